#!/usr/bin/env python3
"""Live captions with translation, on a private sound server.

Plays a few minutes of speech (the pocketsphinx test recordings, looped) into a null sink
whose monitor the system-audio program captions, once without and once with
`--translate-to es`, and reports:
  - the time from each final caption's line to its translation's line (median, worst);
  - the CPU time of the program, and of the translator's programs beside it, per second
    of speech.

Usage: bench/live_translation.py [BUILD_DIR] [--minutes N]   (needs pulseaudio, paplay,
sox, pocketsphinx-testdata and apertium-eng-spa; BUILD_DIR defaults to build)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DATA = "/usr/share/pocketsphinx/test/data"
SINK = "tallowmere_bench_sink"
RATE = 16000


def start_server(work):
    for sub in ("run", "config"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    socket = os.path.join(work, "native")
    with open(os.path.join(work, "pa.pa"), "w") as script:
        script.write(f"load-module module-null-sink sink_name={SINK} rate={RATE} channels=1\n"
                     f"load-module module-native-protocol-unix auth-anonymous=1 socket={socket}\n"
                     f"set-default-sink {SINK}\nset-default-source {SINK}.monitor\n")
    env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=os.path.join(work, "run"),
               XDG_CONFIG_HOME=os.path.join(work, "config"))
    daemon = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(work, "pa.pa"), "--exit-idle-time=-1",
                               "--daemonize=no", f"--log-target=file:{os.path.join(work, 'pa.log')}"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = f"unix:{socket}"
    deadline = time.monotonic() + 15
    while subprocess.run(["pactl", "info"], env=dict(os.environ, PULSE_SERVER=address),
                         capture_output=True).returncode != 0:
        if time.monotonic() > deadline or daemon.poll() is not None:
            sys.exit("pulseaudio did not start")
        time.sleep(0.05)
    return daemon, address


def speech(work, seconds):
    """A raw 16 kHz mono file of `seconds` of read speech: the test recordings, one after another, repeated."""
    cycle = b""
    for name in sorted(os.listdir(os.path.join(DATA, "librivox"))):
        if name.endswith(".wav"):
            cycle += subprocess.run(["sox", os.path.join(DATA, "librivox", name), "-t", "raw", "-r", str(RATE),
                                     "-e", "signed", "-b", "16", "-c", "1", "-"], capture_output=True,
                                    check=True).stdout
    for name in ("goforward.raw", "numbers.raw", "something.raw"):
        with open(os.path.join(DATA, name), "rb") as f:
            cycle += f.read()
    wanted = seconds * RATE * 2
    body = (cycle * (wanted // len(cycle) + 1))[:wanted]
    path = os.path.join(work, "speech.raw")
    with open(path, "wb") as f:
        f.write(body)
    return path


def cpu_seconds(pid):
    """User and system CPU time of the process itself."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(program, address, audio, seconds, translate):
    work = tempfile.mkdtemp(prefix="tallowmere-live-bench-")
    stop = os.path.join(work, "stop")
    argv = [program, "live", "--stop-file", stop, "--no-mic"] + (["--translate-to", "es"] if translate else [])
    env = dict(os.environ, PULSE_SERVER=address)
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    own_cpu = [0.0]
    ended = threading.Event()

    def read():
        for raw in child.stdout:
            lines.append((time.monotonic(), json.loads(raw)))

    def sample():  # the program's own CPU time, up to its end
        while not ended.is_set():
            try:
                own_cpu[0] = cpu_seconds(child.pid)
            except (OSError, IndexError):
                pass
            time.sleep(0.2)

    threads = [threading.Thread(target=read), threading.Thread(target=sample)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 60
    while not subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                             capture_output=True, text=True).stdout.strip():
        if time.monotonic() > deadline:
            sys.exit("the program did not start recording")
        time.sleep(0.05)
    time.sleep(1)  # a fresh null sink feeds a new monitor only after a moment
    subprocess.run(["paplay", "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le", audio], env=env,
                   check=True)
    time.sleep(3)  # the last caption and its translation
    with open(stop, "w") as f:
        f.write("stop")
    # A loaded machine may leave the captioner behind the audio: it catches up before it ends.
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    ended.set()
    for thread in threads:
        thread.join()
    err = child.stderr.read().decode().strip()
    shutil.rmtree(work, ignore_errors=True)
    if err:
        print(f"program's standard error: {err}", file=sys.stderr)

    finals, delays = {}, []
    for at, line in lines:
        key = (line.get("source"), line.get("id"))
        if line.get("type") == "segment" and line.get("isFinal"):
            finals[key] = at
        elif line.get("type") == "translation" and key in finals:
            delays.append(at - finals[key])
    # wait4's usage holds the program and the children it reaped: the translator's programs.
    total = usage.ru_utime + usage.ru_stime
    own = min(own_cpu[0], total)
    return {"captions": len(finals), "translations": len(delays), "delays": delays,
            "cpu": own / seconds, "helpers": (total - own) / seconds}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--minutes", type=float, default=3)
    args = parser.parse_args()
    program = os.path.join(args.build, "bin", "tallowmere-system-audio")
    seconds = int(args.minutes * 60)
    work = tempfile.mkdtemp(prefix="tallowmere-live-bench-")
    daemon, address = start_server(work)
    try:
        audio = speech(work, seconds)
        plain = run(program, address, audio, seconds, translate=False)
        translated = run(program, address, audio, seconds, translate=True)
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(work, ignore_errors=True)

    delays = sorted(translated["delays"])
    print(f"{seconds} s of speech: {translated['captions']} final captions, {translated['translations']} translations")
    if delays:
        print(f"final caption to its translation: median {statistics.median(delays) * 1000:.1f} ms, "
              f"worst {delays[-1] * 1000:.1f} ms")
    print(f"CPU per second of speech, without translation: program {plain['cpu'] * 100:.1f} %")
    print(f"CPU per second of speech, with translation:    program {translated['cpu'] * 100:.1f} %, "
          f"translator programs {translated['helpers'] * 100:.1f} %")


if __name__ == "__main__":
    main()
