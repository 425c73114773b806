#!/usr/bin/env python3
"""Runs a command under /usr/bin/time -f %M and samples, every 20 ms, the peak resident
size (VmHWM) of the command itself and of every speech program below it. Prints the
three figures in MB: /usr/bin/time's, the command's own, the largest speech program's
("-" when it started none). The command's output is thrown away; a failing command
prints its exit status instead of the figures."""
import os, subprocess, sys, tempfile, time

def hwm_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None

def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found

def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""

with tempfile.NamedTemporaryFile("r") as report:
    timed = subprocess.Popen(["/usr/bin/time", "-o", report.name, "-f", "%M"] + sys.argv[1:],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    own, program = 0, None
    target = None
    while timed.poll() is None:
        if target is None:
            kids = children(timed.pid)
            target = kids[0] if kids else None
        if target is not None:
            own = max(own, hwm_kb(target) or 0)
            stack = children(target)
            while stack:
                pid = stack.pop()
                if name(pid).startswith("tallowmere-appl"):
                    program = max(program or 0, hwm_kb(pid) or 0)
                stack += children(pid)
        time.sleep(0.02)
    lines = [l for l in report.read().split("\n") if l.strip()]
    if timed.returncode != 0:
        print(f"failed ({lines[0] if lines else timed.returncode})")
        sys.exit(0)
    total = int(lines[-1])
    mb = lambda kb: f"{kb / 1024:8.1f}" if kb is not None else f"{'-':>8}"
    print(f"{mb(total)} {mb(own)} {mb(program)}")
