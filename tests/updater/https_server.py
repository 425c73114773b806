#!/usr/bin/env python3
"""Static HTTPS server on 127.0.0.1 for the updater tests. Prints its port, then serves ROOT.

A file whose name ends in ".cut" is sent with a Content-Length 1000 bytes longer than its body, and
the connection is closed after the body: a download cut short.
"""
import http.server
import os
import ssl
import sys

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.realpath(os.path.join(root, self.path.lstrip("/").split("?")[0]))
        if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) + (1000 if path.endswith(".cut") else 0)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if path.endswith(".cut"):
            self.close_connection = True

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
