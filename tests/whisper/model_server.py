#!/usr/bin/env python3
"""A model-hosting server on 127.0.0.1 for the download tests.

Usage: model_server.py ROUTES_JSON REQUEST_LOG

Prints the port it listens on as one line, then serves until killed. ROUTES_JSON
maps request paths to answers, read again on every request:

  {"status": 404}                          an error status with a short body
  {"status": 404, "cut": true}             an error status whose stated body never comes
  {"redirect": "/elsewhere"}               302 to another path
  {"file": PATH, "mode": "length"}         the file with a Content-Length
  {"file": PATH, "mode": "chunked"}        the file chunked, no length stated
  {"file": PATH, "mode": "short"}          states the full length, sends half, closes
  {"file": PATH, "mode": "broken"}         chunked, half the file, then the connection drops
  {"file": PATH, "mode": "close"}          HTTP/1.0 without a length: the file, then the connection closes
  {"file": PATH, "stated": N}              states N as the length, sends the whole file, closes
  {"stall": N, "send": M}                  states N as the length, sends M zero bytes, then nothing
                                           until the client goes away ("send": -1: not even the head)
  optional "chunk": bytes per write, "delay": seconds between writes

Unknown paths answer 404. Every request path is appended to REQUEST_LOG.
"""

import http.server
import json
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.server.request_log, "a") as log:
            log.write(self.path + "\n")
        with open(self.server.routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404}
        if "redirect" in route:
            self.send_response(302)
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in route and route.get("cut"):
            self.send_response(route["status"])
            self.send_header("Content-Length", "1000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall" in route:
            self.stall(route)
            return
        if "status" in route:
            body = b"no such file\n"
            self.send_response(route["status"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(route["file"], "rb") as f:
            data = f.read()
        chunk = route.get("chunk", 65536)
        delay = route.get("delay", 0)
        mode = route.get("mode", "length")
        if "stated" in route:
            mode = "stated"
        if mode == "close":
            self.protocol_version = "HTTP/1.0"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode in ("chunked", "broken"):
            self.send_header("Transfer-Encoding", "chunked")
        elif mode == "stated":
            self.send_header("Content-Length", str(route["stated"]))
        elif mode != "close":
            self.send_header("Content-Length", str(len(data)))
        if mode in ("short", "broken", "close", "stated"):
            self.send_header("Connection", "close")
        self.end_headers()
        if mode in ("short", "broken"):
            data = data[: len(data) // 2]
        try:
            for start in range(0, len(data), chunk):
                piece = data[start:start + chunk]
                if mode in ("chunked", "broken"):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                if delay:
                    time.sleep(delay)
            if mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            return
        if mode in ("short", "broken", "close", "stated"):
            self.close_connection = True

    def stall(self, route):
        if route.get("send", 0) >= 0:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(route["stall"]))
            self.end_headers()
            self.wfile.write(bytes(route.get("send", 0)))
            self.wfile.flush()
        # Nothing more: the read ends when the client closes the connection.
        try:
            self.rfile.read(1)
        except (ConnectionResetError, OSError):
            pass
        self.close_connection = True


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes_path = sys.argv[1]
    server.request_log = sys.argv[2]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
