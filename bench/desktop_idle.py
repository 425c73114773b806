#!/usr/bin/env python3
"""The measurements of bench/desktop_idle.sh, run inside its desktop session.

    desktop_idle.py BUILD_DIR UI_DIST_DIR
"""

import os
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from roads import Helper, descendants, gdbus, log_file, read_text, seed_settings, wait_for  # noqa: E402

IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
SETTLE_SECONDS = float(os.environ.get("SETTLE_SECONDS", "5"))
FRAME_RUNS = int(os.environ.get("FRAME_RUNS", "5"))  # 0 leaves the new windows out
TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    text = read_text(f"/proc/{pid}/stat")
    return text.rsplit(")", 1)[1].split() if ")" in text else []


def tree(pid):
    return [pid, *descendants(pid)]


def tree_ticks(pid):
    """CPU of the tree: each live process's own time and that of the children it reaped."""
    total = 0
    for member in tree(pid):
        fields = stat_fields(member)
        if len(fields) > 14:
            total += sum(int(value) for value in fields[11:15])
    return total


def ticks_by_process(pid):
    """Each process of the tree by its name (the program as "program"): its own CPU and its reaped children's."""
    found = {}
    for member in tree(pid):
        fields = stat_fields(member)
        if len(fields) > 14:
            name = "program" if member == pid else read_text(f"/proc/{member}/comm").strip()
            found[(member, name)] = sum(int(value) for value in fields[11:15])
    return found


def pss_kib(pid):
    total = 0
    for member in tree(pid):
        match = re.search(r"^Pss:\s+(\d+)", read_text(f"/proc/{member}/smaps_rollup"), re.M)
        total += int(match.group(1)) if match else 0
    return total


def web_processes(pid):
    return sum(1 for member in descendants(pid) if read_text(f"/proc/{member}/comm").startswith("WebKitWebProces"))


def set_accessibility(enabled):
    gdbus("--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
          "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>" if enabled else "<false>")


class Spawns:
    """Every process that appears below the given roots while it watches (polled every 10 ms)."""

    def __init__(self, roots):
        self.roots = roots
        self.known = {root: set(self._members(root)) for root in roots}
        self.new = {root: [] for root in roots}
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    @staticmethod
    def _members(root):
        members = []
        for pid in descendants(root):
            fields = stat_fields(pid)
            if len(fields) > 19:
                members.append((pid, fields[19]))
        return members

    def _watch(self):
        while self.running:
            for root in self.roots:
                for member in self._members(root):
                    if member not in self.known[root]:
                        self.known[root].add(member)
                        self.new[root].append(read_text(f"/proc/{member[0]}/comm").strip() or str(member[0]))
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()


class Program:
    def __init__(self, name, argv, ready, env=None):
        self.name = name
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: ready(self), f"{name} to start", timeout=120)
        wait_for(lambda: web_processes(self.pid) >= 1, f"the web process of {name}", timeout=120)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Probe(Helper):
    """first_frame_probe: new windows' first frames on the X screen."""

    def events(self, kind, since=0):
        return [line.split() for line in self.lines[since:] if line.startswith(kind + " ")]

    def first_window(self, trigger):
        """Runs `trigger` and answers (trigger to map, to first frame, to first content) in ms
        for the window it maps, once that window has shown content."""
        since = len(self.lines)
        started = time.monotonic_ns()
        trigger()
        mapped = wait_for(lambda: next(iter(self.events("mapped", since)), None), "a new window")
        window = mapped[1]
        stamp = lambda kind: next((int(e[2]) for e in self.events(kind, since) if e[1] == window), None)
        content = wait_for(lambda: stamp("content"), "the new window's first content", timeout=60)
        figures = tuple((value - started) / 1e6 for value in (int(mapped[2]), stamp("frame"), content))
        return window, figures

    def close(self, window):
        since = len(self.lines)
        self.process.stdin.write(f"close {window}\n")
        self.process.stdin.flush()
        wait_for(lambda: any(e[1] == window for e in self.events("gone", since)), "the window to close")


def tray_trigger(host, program_pid):
    """The gdbus call that clicks the program's "Start Capture…" in its tray menu."""
    def registered():
        for line in reversed(host.lines):
            if line.startswith("registered "):
                return line.split(" ", 1)[1]
        return None
    service = wait_for(registered, "the tray item to register")
    bus_name, _, path = service.partition("/")
    path = "/" + path if path else "/StatusNotifierItem"
    menu = gdbus("--dest", bus_name, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", "Menu")
    menu_path = re.search(r"objectpath '([^']+)'", menu).group(1)
    layout = gdbus("--dest", bus_name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "@as []")
    item = re.search(r"\((\d+), \{[^}]*'label': <'Start Capture…'>", layout).group(1)
    return lambda: gdbus("--dest", bus_name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event",
                         item, "clicked", "<int32 0>", "0")


def floor_trigger(action):
    return lambda: gdbus("--dest", "org.tallowmere.Floor", "--object-path", "/org/tallowmere/Floor", "--method",
                         "org.gtk.Actions.Activate", action, "[]", "{}")


def ms(values):
    return f"median {statistics.median(values):6.1f} (min {min(values):.1f}, max {max(values):.1f})"


def round_of(accessibility, build, dist, host, probe):
    set_accessibility(accessibility)
    seed_settings()
    log = log_file()
    if log.exists():
        log.unlink()
    app = Program("tallowmere", [str(build / "bin" / "tallowmere"), "--hidden"],
                  lambda _: "started" in read_text(log))
    # The floor paints as the program chose to (with WebKit's compositor, or without it where OpenGL
    # draws in software), or, with FLOOR=bare, as WebKit does by default.
    uncomposited = "painted without compositing" in read_text(log)
    floor_alike = uncomposited and os.environ.get("FLOOR", "alike") != "bare"
    floor_env = dict(os.environ, **({"WEBKIT_DISABLE_COMPOSITING_MODE": "1"} if floor_alike else {}))
    floor = Program("the floor", [str(build / "bin" / "desktop_floor"), str(dist)], lambda p: "ready" in p.lines,
                    env=floor_env)
    try:
        time.sleep(SETTLE_SECONDS)  # a measurement: let start-up's work settle
        title = (f"accessibility {'granted' if accessibility else 'not granted'}; the program paints "
                 f"{'without compositing (OpenGL draws in software)' if uncomposited else 'through the compositor'}, "
                 f"the floor {'alike' if floor_alike == uncomposited else 'through the compositor (bare)'}")
        print(f"\n== {title} ==")
        settled_pss = {p.name: pss_kib(p.pid) for p in (app, floor)}
        spawns = Spawns([app.pid, floor.pid])
        parts = {p.name: ticks_by_process(p.pid) for p in (app, floor)}
        before = {p.name: (tree_ticks(p.pid), sum(int(v) for v in stat_fields(p.pid)[11:13])) for p in (app, floor)}
        started = time.monotonic()
        time.sleep(IDLE_SECONDS)  # the measured span
        span = time.monotonic() - started
        after = {p.name: (tree_ticks(p.pid), sum(int(v) for v in stat_fields(p.pid)[11:13])) for p in (app, floor)}
        spawns.stop()
        # Memory at the end of the idle minute: what start-up left behind, not its passing work.
        pss = {p.name: pss_kib(p.pid) for p in (app, floor)}
        webs = {p.name: web_processes(p.pid) for p in (app, floor)}
        for p in (app, floor):
            whole = (after[p.name][0] - before[p.name][0]) / TICKS / span * 100
            own = (after[p.name][1] - before[p.name][1]) / TICKS / span * 100
            started_programs = spawns.new[p.pid]
            now = ticks_by_process(p.pid)
            shares = ", ".join(f"{name} {(now[key] - then) / TICKS / span * 100:.2f} %"
                               for key, then in parts[p.name].items() if key in now for name in [key[1]])
            print(f"{p.name:10s} idle CPU over {span:.0f} s: {whole:.2f} % of a core for the tree "
                  f"({own:.2f} % the program alone); programs started: {len(started_programs)}"
                  f"{' (' + ', '.join(sorted(set(started_programs))) + ')' if started_programs else ''}"
                  f"\n           by process: {shares}")
        for p in (app, floor):
            print(f"{p.name:10s} idle PSS of the tree: {pss[p.name] / 1024:.1f} MiB "
                  f"({settled_pss[p.name] / 1024:.1f} MiB {SETTLE_SECONDS:.0f} s after start); "
                  f"web processes: {webs[p.name]}")
        print(f"idle PSS, program / floor: {pss['tallowmere'] / pss['the floor']:.2f}x "
              f"({settled_pss['tallowmere'] / settled_pss['the floor']:.2f}x {SETTLE_SECONDS:.0f} s after start)")

        if FRAME_RUNS == 0:
            return
        app_open = tray_trigger(host, app.pid)
        cases = [("tallowmere capture window", app_open), ("floor small page", floor_trigger("open-small")),
                 ("floor capture page", floor_trigger("open-capture")),
                 ("floor capture, shown loaded", floor_trigger("open-capture-loaded")),
                 ("floor capture, markup in page", floor_trigger("open-capture-static")),
                 ("floor capture markup, no code", floor_trigger("open-capture-markup"))]
        # Each window once before the runs: the pages' code is then in the web process's cache,
        # and the floor has the capture page's rendered markup for its copy.
        for _, trigger in cases[:3]:
            window, _ = probe.first_window(trigger)
            time.sleep(1)  # a measurement: the page renders what it renders after its first content
            probe.close(window)
        figures = {name: [] for name, _ in cases}
        for run in range(FRAME_RUNS):
            for name, trigger in cases if run % 2 == 0 else reversed(cases):
                window, timing = probe.first_window(trigger)
                figures[name].append(timing)
                if run == FRAME_RUNS - 1 and name == cases[0][0]:
                    # With a third window open: its web processes and the memory of the tree.
                    time.sleep(2)
                    print(f"with the capture window open: web processes {web_processes(app.pid)}, "
                          f"PSS {pss_kib(app.pid) / 1024:.1f} MiB")
                if run == FRAME_RUNS - 1 and name == cases[2][0]:
                    time.sleep(2)
                    print(f"the floor with its capture page open: web processes {web_processes(floor.pid)}, "
                          f"PSS {pss_kib(floor.pid) / 1024:.1f} MiB")
                probe.close(window)
                time.sleep(0.5)  # a measurement: the closed window's work ends before the next
        print(f"new window, trigger to ... in ms over {FRAME_RUNS} runs:")
        for name, runs in figures.items():
            print(f"  {name:26s} map {ms([r[0] for r in runs])}; first frame {ms([r[1] for r in runs])}; "
                  f"first content {ms([r[2] for r in runs])}")
        small = statistics.median(r[2] for r in figures["floor small page"])
        ours = statistics.median(r[2] for r in figures["tallowmere capture window"])
        print(f"first content, program / floor's small page: {ours / small:.2f}x")
    finally:
        app.stop()
        floor.stop()


def main():
    build, dist = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    host = Helper([str(build / "bin" / "tallowmere-tray-host")])
    host.wait_line("owned")
    probe = Probe([str(build / "bin" / "first_frame_probe")])
    probe.wait_line("ready")
    try:
        rounds = {"off": (False,), "on": (True,)}.get(os.environ.get("ACCESSIBILITY", "both"), (False, True))
        for accessibility in rounds:
            round_of(accessibility, build, dist, host, probe)
    finally:
        Helper.close(probe)
        host.close()


if __name__ == "__main__":
    sys.exit(main())
