#!/usr/bin/env python3
"""Whole roads through the real desktop program, as a user meets them.

Each road runs inside its own headless desktop (tests/support/desktop-session.sh:
Xvfb, a private session bus, the accessibility bus, PulseAudio with a microphone
sink and a system sink, fresh HOME and XDG folders), against the real `tallowmere`
driven through WebKitWebDriver (its pages) and XTest (xdotool: keys, the pointer),
with the real helper programs and a real history.db.

    roads.py --bin BUILD/bin --artefacts DIR ROAD

Exits 0 when the road passed, 1 otherwise. Screenshots of every step land in DIR/ROAD/. A line "road ROAD: N.NN s"
gives the road's wall time; with --figures, resident memory and idle CPU too.

Every wait is on a condition with a generous time-out, scaled by the build's known
slowness (TALLOWMERE_TEST_SLOWNESS, set by the build for debug and sanitizer builds);
nothing relies on a sleep, and no keystroke is assumed to land: what a field holds is
read back before it is used.
"""

import argparse
import base64
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

SAMPLE = Path("/usr/share/pocketsphinx/test/data/goforward.raw")
SPOKEN = "go forward ten meters"
# How many times slower than an optimised build this one runs.
SLOWNESS = float(os.environ.get("TALLOWMERE_TEST_SLOWNESS") or 1)


def scaled(seconds):
    return seconds * SLOWNESS


TIMEOUT = scaled(60.0)


class Failure(Exception):
    pass


def wait_for(condition, what, timeout=TIMEOUT, interval=0.05):
    """Polls `condition` until it returns a true value; that value is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def config_dir():
    return Path(os.environ["XDG_CONFIG_HOME"]) / "Tallowmere"


def log_file():
    return Path(os.environ["XDG_STATE_HOME"]) / "org.tallowmere.Tallowmere" / "logs" / "Tallowmere.log"


def read_text(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return ""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def descendants(pid):
    """Every process below `pid`, from /proc."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        for task in Path(f"/proc/{parent}/task").glob("*"):
            try:
                children = (task / "children").read_text().split()
            except OSError:
                continue
            for child in map(int, children):
                found.append(child)
                queue.append(child)
    return found


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (OSError, IndexError):
        return False


def flat(path):
    """Whether the picture is one colour: a window shot before its first paint."""
    answer = subprocess.run(["identify", "-format", "%[fx:standard_deviation]", str(path)],
                            capture_output=True, text=True, check=False, timeout=scaled(60))
    return answer.returncode == 0 and answer.stdout.strip() == "0"


def shoot_painted(take, path, wait=10):
    """Takes a picture with `take(path)` again until it shows more than one colour, for
    at most `wait` seconds: a window just shown paints its first frame a moment later.
    A picture that stays one colour is kept as it is; no test asks for its content."""
    deadline = time.monotonic() + scaled(wait)
    while take(path) and flat(path) and time.monotonic() < deadline:
        time.sleep(0.2)


class Artefacts:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for old in self.folder.glob("*.png"):
            old.unlink()
        self.count = 0

    def path(self, name):
        self.count += 1
        return self.folder / f"{self.count:02d}-{name}.png"

    def screen(self, name):
        """The whole X screen."""
        def take(path):
            return subprocess.run(["import", "-window", "root", str(path)], check=False,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=scaled(60)).returncode == 0
        shoot_painted(take, self.path(name))


class Driver:
    """WebKitWebDriver and one session with the program."""

    def __init__(self, program, args=(), artefacts=None):
        self.program = str(program)
        self.artefacts = artefacts
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={self.port}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._ready(), "WebKitWebDriver to answer")
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.program, "args": ["--automation", *args]}}}}
        self.started = time.monotonic()
        answer = self.request("POST", "/session", capabilities, timeout=scaled(180))
        if "sessionId" not in answer.get("value", {}):
            raise Failure(f"no WebDriver session: {answer}")
        self.session = f"/session/{answer['value']['sessionId']}"
        self.main_handle = self.request("GET", self.session + "/window")["value"]

    def _ready(self):
        try:
            return self.request("GET", "/status", timeout=scaled(5))["value"]["ready"]
        except (OSError, KeyError, ValueError):
            return False

    def request(self, method, path, body=None, timeout=scaled(120)):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            return json.loads(error.read() or b"{}")

    def app_pid(self):
        for pid in descendants(self.process.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.program):
                    return pid
            except OSError:
                continue
        return None

    def js(self, script, *args):
        answer = self.request("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})
        value = answer.get("value")
        if isinstance(value, dict) and "error" in value:
            raise Failure(f"script failed: {value.get('message', value)}")
        return value

    def invoke(self, command, args=None):
        """One of the program's own commands, from the current page: (ok, value)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__TALLOWMERE__.invoke(arguments[0], arguments[1])"
                  ".then((v) => done({ok: true, value: v}), (e) => done({ok: false, value: String(e)}));")
        answer = self.request("POST", self.session + "/execute/async",
                              {"script": script, "args": [command, args or {}]})
        value = answer.get("value") or {}
        return value.get("ok", False), value.get("value")

    def handles(self):
        return self.request("GET", self.session + "/window/handles").get("value", [])

    def switch(self, handle):
        self.request("POST", self.session + "/window", {"handle": handle})

    def switch_to_url(self, fragment, timeout=TIMEOUT):
        """Switches to the window whose page address holds `fragment`."""
        def find():
            for handle in self.handles():
                self.switch(handle)
                url = self.request("GET", self.session + "/url").get("value", "")
                if isinstance(url, str) and fragment in url:
                    return handle
            return None
        return wait_for(find, f"a window showing {fragment}", timeout)

    def shot(self, name):
        """The current window's page, as WebKit draws it."""
        if not self.artefacts:
            return
        def take(path):
            answer = self.request("GET", self.session + "/screenshot")
            if not isinstance(answer.get("value"), str):
                return False
            path.write_bytes(base64.b64decode(answer["value"]))
            return True
        shoot_painted(take, self.artefacts.path(name))

    def wait_js(self, script, what, timeout=TIMEOUT):
        return wait_for(lambda: self.js(script), what, timeout, interval=0.1)

    def user_click(self, selector, what=None, using="css selector"):
        """Clicks the first element matching `selector` as the user does: WebDriver's element
        click, which WebKit delivers as real input (a script's click() is not the user's)."""
        def find():
            found = self.request("POST", self.session + "/element", {"using": using, "value": selector})
            element = next(iter((found.get("value") or {}).values()), None)
            return element if isinstance(element, str) else None
        element = wait_for(find, what or selector, interval=0.1)
        answer = self.request("POST", f"{self.session}/element/{element}/click", {})
        if answer.get("value") is not None:
            raise Failure(f"clicking {what or selector}: {answer}")

    def click(self, selector, what=None):
        """Clicks the first enabled element matching `selector` once it is there."""
        self.wait_js(f"const e = document.querySelector({json.dumps(selector)}); return !!e && !e.disabled;",
                     what or selector)
        self.js(f"document.querySelector({json.dumps(selector)}).click();")

    def close(self):
        pid = self.app_pid()
        try:
            self.request("DELETE", self.session, timeout=scaled(60))
        except OSError:
            pass
        if pid:
            try:
                wait_for(lambda: not alive(pid), "the program to end after the session", scaled(30))
            except Failure:
                os.kill(pid, 9)
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


# --- Fixtures --------------------------------------------------------------------------

def make_model(source_root, text=SPOKEN, name="ggml-base.bin"):
    """A generated Whisper model in the models folder, so the wizard's model step is met."""
    models = config_dir() / "models"
    models.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(source_root / "tests" / "whisper" / "make_ggml_models.py"), "whisper",
                    "--preset", "test", "--mode", "scripted", "--text", text, str(models / name)],
                   check=True, timeout=scaled(120))


def seed_settings(**changes):
    """A settings file past the first launch (the wizard would take the focus)."""
    settings = {"hotkey": "alt+d", "model": "base", "engine": "apple_speech", "firstLaunch": False}
    settings.update(changes)
    config_dir().mkdir(parents=True, exist_ok=True)
    (config_dir() / "settings.json").write_text(json.dumps(settings, indent=2))


def settings_file():
    try:
        return json.loads((config_dir() / "settings.json").read_text())
    except (OSError, ValueError):
        return None


def sessions(mode=None):
    path = config_dir() / "history.db"
    if not path.exists():
        return []
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=scaled(30)) as db:
        rows = db.execute("SELECT id, mode, source_path FROM sessions ORDER BY created_at").fetchall()
        result = []
        for session_id, session_mode, source_path in rows:
            if mode and session_mode != mode:
                continue
            texts = db.execute("SELECT source, text FROM segments WHERE session_id = ? ORDER BY start_ms",
                               (session_id,)).fetchall()
            result.append({"id": session_id, "mode": session_mode, "source_path": source_path, "segments": texts})
        return result


def sample_wav(folder):
    """The sample recording with a WAV header, for the import roads."""
    import wave
    out = Path(folder) / "goforward.wav"
    with wave.open(str(out), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(16000)
        wav.writeframes(SAMPLE.read_bytes())
    return out


def grant_accessibility():
    """What the user grants in the permissions step: the accessibility bus switched on."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                    "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                    "<true>"], check=True, stdout=subprocess.DEVNULL, timeout=scaled(30))


def visible_windows():
    listing = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True, text=True,
                             timeout=scaled(30))
    return listing.stdout.split()


def x_window_name(window):
    return subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True,
                          timeout=scaled(30)).stdout.strip()


def imported(path):
    """The stored session of an imported file, once its text is there."""
    for session in sessions():
        texts = " ".join(text for _, text in session["segments"]).lower()
        if session.get("source_path") == str(path) and texts:
            if SPOKEN not in texts:
                raise Failure(f"the session of {path} holds {texts!r}")
            return session
    return None


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=scaled(30))


def primary_selection():
    """The X primary selection: a GTK field's text once all of it is selected."""
    done = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True, text=True,
                          timeout=scaled(30))
    return done.stdout if done.returncode == 0 else None


def set_clipboard(text):
    # xclip stays behind to serve the clipboard until another program takes it over.
    subprocess.run(["xclip", "-selection", "clipboard"], input=text, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(30))


def answer_with_return(window, what, ready=lambda: True):
    """Presses Return in `window` until it closes. A press may go astray (the focus not
    there yet, the dialog still busy), so each one is given time to close the window
    before the next; once it is gone nothing is pressed, as Return would reach another
    window. `ready` prepares each press and says whether to make it."""
    def answered():
        if window not in visible_windows():
            return True
        if not ready():
            return False
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Return")
        try:
            return wait_for(lambda: window not in visible_windows(), what, scaled(10))
        except Failure:
            return False
    wait_for(answered, what, interval=0)


def answer_file_dialog(windows_before, path):
    """Answers the file dialog that opened after `windows_before` with `path`, pasted as a
    user would: into an open dialog's location field, which a paste opens (typing would
    open it on the first "/" and may lose that keystroke), or into a save dialog's name
    field. A keystroke may be lost, so the field is read back before Return, and the path
    pasted again until it holds it."""
    dialog = wait_for(lambda: [w for w in visible_windows() if w not in windows_before and x_window_name(w)],
                      "the file dialog")[0]
    set_clipboard(str(path))

    def pasted():
        xdotool("windowfocus", "--sync", dialog)
        # The paste replaces what is selected: the name a save dialog offers, an earlier try.
        xdotool("key", "ctrl+a")
        xdotool("key", "ctrl+v")
        xdotool("key", "ctrl+a")
        return primary_selection() == str(path)
    # The dialog takes the path only once it has looked it up: Return again until it closes.
    answer_with_return(dialog, "the file dialog to take the path", pasted)


def clipboard_text():
    """What the X clipboard holds, as another program pastes it (None when nothing is there)."""
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=30)
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


def tray_activate(service, x=400, y=10):
    """A left click on the tray icon, as a tray host reports it."""
    bus_name, _, path = service.partition("/")
    gdbus("--dest", bus_name, "--object-path", "/" + path if path else "/StatusNotifierItem", "--method",
          "org.kde.StatusNotifierItem.Activate", str(x), str(y))


def tray_icon(service):
    """The tray item's symbolic icon as a host finds it: its file under the item's icon theme
    path, or None when the item names no icon."""
    bus_name, _, path = service.partition("/")
    def read(name):
        answer = gdbus("--dest", bus_name, "--object-path", "/" + path if path else "/StatusNotifierItem",
                       "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)
        return re.search(r"<'([^']*)'>", answer).group(1)
    name, theme = read("IconName"), read("IconThemePath")
    return Path(theme) / "hicolor" / "scalable" / "status" / f"{name}.svg" if name else None


def tray_icon_of(service, phase):
    """The tray item's icon file once it is the one of `phase` ("idle", "recording", ...)."""
    icon = tray_icon(service)
    return icon if icon and f"-{phase}-" in icon.name else None


def gdbus(*args):
    done = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=scaled(60))
    if done.returncode != 0:
        raise Failure(f"gdbus {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def click_tray_item(service, label):
    """Clicks the item `label` of the tray's menu, as a tray host does on a user's click."""
    bus_name, _, path = service.partition("/")
    path = "/" + path if path else "/StatusNotifierItem"
    menu = gdbus("--dest", bus_name, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", "Menu")
    menu_path = re.search(r"objectpath '([^']+)'", menu).group(1)
    layout = gdbus("--dest", bus_name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "@as []")
    items = {found.group(2): found.group(1)
             for found in re.finditer(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)}
    if label not in items:
        raise Failure(f"the tray menu has no {label!r}: {sorted(items)}")
    gdbus("--dest", bus_name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event",
          items[label], "clicked", "<int32 0>", "0")


def record_streams():
    """The record streams of clients; the microphone's own stream on its sink's monitor
    (client "-") is the sound server's."""
    listing = subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True, text=True, timeout=scaled(30))
    return [line for line in listing.stdout.splitlines() if line.strip() and line.split("\t")[2:3] != ["-"]]


def play_into(sink, loops=1):
    for _ in range(loops):
        subprocess.run(["paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                        f"--device={sink}", str(SAMPLE)], check=True, timeout=scaled(60))


class Helper:
    """A separate program of the tests, its standard output read line by line."""

    def __init__(self, argv):
        self.argv = argv
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, line):
        wait_for(lambda: line in self.lines, f'"{line}" from {Path(self.argv[0]).name}')

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


class TextTarget(Helper):
    """A separate GTK program with one focused entry (the dictation tests' own)."""

    def __init__(self, program):
        super().__init__([str(program)])
        self.wait_line("ready")

    def text(self):
        changes = [line.split(" ", 2) for line in self.lines if line.startswith("changed ")]
        return changes[-1][2] if changes and len(changes[-1]) == 3 else ""


def hold_shortcut(press, release, driver, timeout=TIMEOUT):
    """Holds the shortcut until the overlay shows recording and the microphone is open.

    The shortcut is grabbed during start-up, which says nothing when it is done: a
    press that came too early is let go and tried again.
    """
    deadline = time.monotonic() + timeout
    while True:
        streams_before = len(record_streams())
        xdotool("keydown", *press)
        try:
            wait_for(lambda: "recording" in (driver.js("return window.__states;") or []) and
                     len(record_streams()) > streams_before, "recording", timeout=scaled(5))
            return
        except Failure:
            xdotool(*sum((["keyup", key] for key in release), []))
            if time.monotonic() >= deadline:
                raise Failure("the held shortcut never started a recording")


# The overlay's states, in order, as the page shows them.
WATCH_OVERLAY = """
window.__states = [];
const seen = () => {
  const dot = document.querySelector('.overlay-dot');
  const state = dot ? [...dot.classList].filter((c) => c !== 'overlay-dot').join(' ') : 'none';
  if (window.__states[window.__states.length - 1] !== state) window.__states.push(state);
};
new MutationObserver(seen).observe(document.documentElement, {subtree: true, childList: true, attributes: true});
seen();
return true;
"""


# --- The roads -------------------------------------------------------------------------

class Roads:
    def __init__(self, options):
        self.bin = Path(options.bin).resolve()
        self.program = self.bin / "tallowmere"
        self.source = Path(options.source).resolve()
        self.artefacts = Artefacts(Path(options.artefacts) / options.road)
        self.figures = options.figures
        self.helpers = Path(options.helpers or self.bin).resolve()

    def driver(self, *args):
        return Driver(self.program, args, self.artefacts)

    # 1 ----------------------------------------------------------------------------------
    def first_launch(self):
        make_model(self.source)
        driver = self.driver()
        try:
            wait_for(lambda: driver.js("return !!document.querySelector('.wizard-step');"), "the wizard")
            print(f"wizard shown {time.monotonic() - driver.started:.2f} s after the session's start")
            self.artefacts.screen("wizard-on-screen")
            for step in range(7):
                driver.wait_js(f"return document.querySelector('.wizard-step')?.dataset.step === '{step}';",
                               f"wizard step {step + 1}")
                driver.shot(f"wizard-step-{step + 1}")
                driver.click(".wizard-primary", f"the wizard's primary button on step {step + 1}")
            wait_for(lambda: (settings_file() or {}).get("firstLaunch") is False,
                     'settings.json to hold "firstLaunch": false')
            driver.wait_js("return !document.querySelector('.wizard-step') && !!document.querySelector('.popover-header');",
                           "the popover after the wizard")
            driver.shot("popover-after-wizard")
        finally:
            driver.close()

        driver = self.driver()
        try:
            driver.wait_js("return !!document.querySelector('.popover-header, .wizard-step');", "the second start's page")
            driver.shot("second-start")
            if driver.js("return !!document.querySelector('.wizard-step');"):
                raise Failure("the second start showed the wizard again")
        finally:
            driver.close()

    # 2 ----------------------------------------------------------------------------------
    def dictation(self):
        seed_settings()
        grant_accessibility()
        host = Helper([str(self.helpers / "tallowmere-tray-host")])
        host.wait_line("owned")
        driver = self.driver()
        target = None
        try:
            driver.switch_to_url("overlay.html")
            driver.js(WATCH_OVERLAY)
            wait_for(lambda: "started" in read_text(log_file()), "the program's start in its log")
            item = wait_for(lambda: next((line.split(" ", 1)[1] for line in host.lines
                                          if line.startswith("registered ")), None), "the tray item to register")
            target = TextTarget(self.helpers / "dictation-text-target")
            self.artefacts.screen("target-focused")
            hold_shortcut(["alt+d"], ["d", "alt"], driver)
            try:
                self.artefacts.screen("recording")
                # The tray's icon of the phase, by name, where the program's icons lie.
                icon = wait_for(lambda: tray_icon_of(item, "recording"), "the tray's recording icon")
                if not icon.is_file():
                    raise Failure(f"the tray names the icon {icon}, which is not there")
                play_into("virtmic_sink")
            finally:
                xdotool("keyup", "d", "keyup", "alt")
            wait_for(lambda: target.text() == SPOKEN, f'the entry to hold "{SPOKEN}"', interval=0.1)
            if not wait_for(lambda: tray_icon_of(item, "idle"), "the tray's idle icon").is_file():
                raise Failure("the tray's idle icon is not there")
            self.artefacts.screen("dictated")
            states = driver.js("return window.__states;")
            if "recording" not in states or "transcribing" not in states or \
                    states.index("recording") > states.index("transcribing"):
                raise Failure(f"the overlay did not show recording then transcribing: {states}")
            stored = wait_for(lambda: sessions("dictation"), "a stored dictation session")
            texts = " ".join(text for _, text in stored[-1]["segments"])
            if SPOKEN not in texts.lower():
                raise Failure(f"the stored dictation holds {texts!r}")
        finally:
            if target:
                target.close()
            driver.close()
            host.close()

    # 4 ----------------------------------------------------------------------------------
    def import_files(self):
        seed_settings()
        folder = Path(tempfile.mkdtemp(prefix="import-"))
        chosen = sample_wav(folder)
        dropped = folder / "dropped take.wav"
        dropped.write_bytes(chosen.read_bytes())
        driver = self.driver()
        source = None
        try:
            ok, error = driver.invoke("open_capture_window", {"view": "import"})
            if not ok:
                raise Failure(f"open_capture_window: {error}")
            driver.switch_to_url("capture.html")
            driver.wait_js("return !!document.querySelector('.drop-zone-heading');", "the Import tab")
            driver.shot("import-tab")

            # Chosen through the dialog, answered as a user would: the path typed into
            # its location field.
            windows_before = visible_windows()
            driver.click(".drop-zone .btn.primary", "the Import tab's browse button")
            answer_file_dialog(windows_before, chosen)
            wait_for(lambda: imported(chosen), "the chosen file's session", scaled(180))
            driver.wait_js("return !!document.querySelector('.drop-zone .btn.primary:not([disabled])');",
                           "the Import tab to take another file")
            driver.shot("chosen-imported")

            # Dropped onto the tab from another program.
            source = Helper([str(self.helpers / "tallowmere-drag-source"), str(dropped)])
            source.wait_line("ready")
            rect = driver.request("GET", driver.session + "/window/rect")["value"]
            cx, cy, cw, ch = (int(rect[key]) for key in ("x", "y", "width", "height"))
            sx, sy = 1600, 200
            xdotool("mousemove", str(sx), str(sy), "mousedown", "1")
            try:
                target = (cx + cw // 2, cy + ch // 2)
                steps = iter(range(10 ** 6))
                # Past the drag threshold, then over the page step by step until it is dropped.
                def moved():
                    step = next(steps)
                    t = min(step, 20) / 20
                    x = int(sx + (target[0] - sx) * t) + step % 2
                    y = int(sy + (target[1] - sy) * t)
                    xdotool("mousemove", str(x), str(y))
                    return step >= 24 and driver.js("return document.querySelector('.drop-zone-heading')"
                                                    "?.textContent === 'Drop to transcribe';")
                wait_for(moved, "the Import tab to see the drag")
                self.artefacts.screen("dragging")
            finally:
                xdotool("mouseup", "1")
            wait_for(lambda: imported(dropped), "the dropped file's session", scaled(180))
            driver.shot("dropped-imported")
        finally:
            if source:
                source.close()
            driver.close()

    def history(self):
        seed_settings()
        folder = Path(tempfile.mkdtemp(prefix="history-"))
        stored = subprocess.run([str(self.bin / "tallowmere-cli"), "transcribe", str(sample_wav(folder))],
                                capture_output=True, text=True, timeout=scaled(180))
        if stored.returncode != 0:
            raise Failure(f"tallowmere-cli transcribe: {stored.stderr}")
        session_id = sessions()[-1]["id"]
        driver = self.driver()
        try:
            self.open_capture(driver, "history")
            driver.wait_js("return !!document.querySelector('input.history-search');", "the History tab's search")
            driver.js("const field = document.querySelector('input.history-search');"
                      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'forward');"
                      "field.dispatchEvent(new Event('input', {bubbles: true}));")
            driver.wait_js("return [...document.querySelectorAll('.history-rows button')]"
                           ".some((row) => row.textContent.toLowerCase().includes('forward'));", "the search's hit")
            driver.shot("search-hit")
            driver.js("[...document.querySelectorAll('.history-rows button')]"
                      ".find((row) => row.textContent.toLowerCase().includes('forward')).click();")
            driver.wait_js("return !!document.querySelector('.delete-button');", "the selected session's detail")
            driver.shot("selected")

            # The detail's Copy button, read back as another program pastes it.
            if clipboard_text():
                raise Failure(f"the clipboard holds {clipboard_text()!r} before Copy")
            driver.user_click(".copy-button", "the detail's Copy button")
            driver.wait_js("return document.querySelector('.copy-button')?.textContent === 'Copied!';",
                           'the Copy button to read "Copied!"')
            copied = wait_for(clipboard_text, "the transcript on the clipboard")
            if SPOKEN not in copied.lower():
                raise Failure(f"Copy put {copied!r} on the clipboard")
            driver.shot("copied")

            # Markdown through the page's Export menu and the save dialog.
            path = folder / "exported.md"
            driver.click(".export-menu > button.btn", "the Export button")
            driver.wait_js("return !!document.querySelector('.export-menu-item');", "the export formats")
            windows_before = visible_windows()
            driver.js("[...document.querySelectorAll('.export-menu-item')]"
                      ".find((item) => item.textContent === 'Markdown').click();")
            answer_file_dialog(windows_before, path)
            # The page's menu offers no subtitle formats: SRT through the command that
            # writes a subtitle export to a path.
            srt = folder / "exported.srt"
            ok, error = driver.invoke("export_subtitle_to_path", {"id": session_id, "format": "srt", "path": str(srt)})
            if not ok:
                raise Failure(f"export_subtitle_to_path srt: {error}")
            for exported_path, expected in ((path, "# "), (srt, " --> ")):
                exported = wait_for(lambda: exported_path.exists() and read_text(exported_path),
                                    f"the export {exported_path.name}")
                if SPOKEN not in exported.lower() or expected not in exported:
                    raise Failure(f"the export {exported_path.name} holds {exported!r}")
            driver.shot("exported")

            windows_before = visible_windows()
            driver.click(".delete-button", "the Delete button")
            confirm = wait_for(lambda: [w for w in visible_windows() if w not in windows_before and x_window_name(w)],
                               "the delete confirmation")[0]
            self.artefacts.screen("delete-confirmation")
            answer_with_return(confirm, "the confirmation to be answered")
            wait_for(lambda: all(session["id"] != session_id for session in sessions()), "the session to be deleted")
            driver.shot("deleted")
        finally:
            driver.close()

    def open_capture(self, driver, view):
        ok, error = driver.invoke("open_capture_window", {"view": view})
        if not ok:
            raise Failure(f"open_capture_window: {error}")
        driver.switch_to_url("capture.html")

    def start_capture(self, driver, opened=False):
        """Both sources and live subtitles, the Capture tab's defaults."""
        if not opened:
            self.open_capture(driver, "capture")
        driver.click(".capture-main.primary", "the Capture tab's start button")
        wait_for(lambda: (driver.invoke("get_capture_recording_status")[1] or {}).get("isRecording"),
                 "the capture to record")
        driver.wait_js("return document.querySelector('.capture-status-label')?.textContent === 'Recording';",
                       "the Capture tab to show the recording")

    def capture(self):
        seed_settings()
        host = Helper([str(self.helpers / "tallowmere-tray-host")])
        host.wait_line("owned")
        driver = self.driver()
        try:
            before = len(sessions())
            item = wait_for(lambda: next((line.split(" ", 1)[1] for line in host.lines
                                          if line.startswith("registered ")), None), "the tray item to register")
            click_tray_item(item, "Start Capture…")
            driver.switch_to_url("capture.html")
            self.start_capture(driver, opened=True)
            driver.shot("recording")
            players = [threading.Thread(target=play_into, args=(sink,)) for sink in ("virtmic_sink", "system_sink")]
            for player in players:
                player.start()
            for player in players:
                player.join()
            self.artefacts.screen("recording-with-subtitles")
            driver.click(".capture-main.live", "the Capture tab's stop button")
            stored = wait_for(lambda: len(sessions()) > before and sessions()[-1], "the capture's session", scaled(180))
            sources = {source for source, _ in stored["segments"]}
            if not {"mic", "system"} <= sources:
                raise Failure(f"the capture's session holds the sources {sorted(sources)}")
            driver.shot("stopped")
            self.open_capture(driver, "history")
            driver.wait_js("return document.querySelectorAll('.history-rows button').length > 0;",
                           "the History tab's list")
            driver.shot("history")
            driver.js("document.querySelector('.history-rows button').click();")
            driver.wait_js("const text = document.body.innerText;"
                           "return !!document.querySelector('.delete-button') && text.includes('You') && text.includes('Others');",
                           'the capture\'s detail with "You" and "Others"')
            driver.shot("capture-detail")
        finally:
            driver.close()
            host.close()

    def crash(self):
        seed_settings()
        driver = self.driver()
        try:
            self.start_capture(driver)
            play_into("virtmic_sink")
            recovery = config_dir() / "recovery"
            wait_for(lambda: recovery.is_dir() and any(recovery.iterdir()), "the capture's recovery files")
            self.artefacts.screen("before-the-kill")
            pid = driver.app_pid()
            os.kill(pid, 9)
            wait_for(lambda: not alive(pid), "the program to die")
        finally:
            driver.close()
        before = len(sessions())
        driver = self.driver()
        try:
            self.open_capture(driver, "capture")
            driver.wait_js("return !!document.querySelector('.recovery-notice .recovery-row');", "the recovery notice")
            driver.shot("recovery-notice")
            driver.click(".recovery-notice .recovery-row .btn:not(.ghost)", "the notice's recover button")
            wait_for(lambda: len(sessions()) > before, "the recovered session", scaled(180))
            driver.wait_js("return !document.querySelector('.recovery-notice .recovery-row');",
                           "the notice to go once recovered")
            driver.shot("recovered")
        finally:
            driver.close()

    def settings(self):
        """The changes are made through the commands the settings tabs call, from that
        window's page; the shortcut, the theme and the diagnostics are the real program's."""
        seed_settings()
        grant_accessibility()
        host = Helper([str(self.helpers / "tallowmere-tray-host")])
        host.wait_line("owned")
        driver = self.driver()
        target = None
        try:
            ok, error = driver.invoke("open_settings_window")
            if not ok:
                raise Failure(f"open_settings_window: {error}")
            settings_window = driver.switch_to_url("settings.html")
            driver.wait_js("return document.readyState === 'complete' && !!window.__TALLOWMERE__;", "the settings page")
            driver.wait_js("return !!document.querySelector('section.settings-section');", "the settings form")
            driver.shot("settings")

            def change(**fields):
                ok, current = driver.invoke("get_settings")
                if not ok:
                    raise Failure(f"get_settings: {current}")
                current.update(fields)
                ok, error = driver.invoke("update_settings", {"newSettings": current})
                if not ok:
                    raise Failure(f"update_settings: {error}")

            # Another shortcut, then a dictation with it.
            change(hotkey="alt+k")
            wait_for(lambda: (settings_file() or {}).get("hotkey") == "alt+k", "the new shortcut in settings.json")
            driver.switch_to_url("overlay.html")
            driver.js(WATCH_OVERLAY)
            target = TextTarget(self.helpers / "dictation-text-target")
            hold_shortcut(["alt+k"], ["k", "alt"], driver)
            try:
                play_into("virtmic_sink")
            finally:
                xdotool("keyup", "k", "keyup", "alt")
            wait_for(lambda: target.text() == SPOKEN, f'the entry to hold "{SPOKEN}" through alt+k', interval=0.1)
            self.artefacts.screen("dictated-with-alt-k")
            target.close()
            target = None

            # The popover, shown again from the tray, names the new shortcut.
            item = wait_for(lambda: next((line.split(" ", 1)[1] for line in host.lines
                                          if line.startswith("registered ")), None), "the tray item to register")
            driver.switch(driver.main_handle)
            driver.js("window.__TALLOWMERE__.window.hide(); return true;")
            def shown_again():
                # A click right after the popover hid itself is part of the same gesture: asked again.
                if driver.js("return document.visibilityState;") == "hidden":
                    tray_activate(item)
                return driver.js("return document.visibilityState === 'visible' &&"
                                 " document.querySelector('.instruction')?.textContent;")
            instruction = wait_for(shown_again, "the popover shown from the tray", interval=0.5)
            if instruction != "Hold Alt+K to dictate":
                instruction = driver.wait_js("const t = document.querySelector('.instruction')?.textContent;"
                                             "return t === 'Hold Alt+K to dictate' && t;",
                                             "the popover to name the new shortcut")
            driver.shot("popover-with-alt-k")

            # The theme, followed by the pages.
            driver.switch(settings_window)
            for theme, dark in (("dark", True), ("light", False)):
                change(theme=theme)
                driver.switch(driver.main_handle)
                driver.wait_js(f"return matchMedia('(prefers-color-scheme: dark)').matches === {str(dark).lower()};",
                               f"the popover to follow the {theme} theme")
                driver.shot(f"popover-{theme}")
                driver.switch(settings_window)

            ok, diagnostics = driver.invoke("collect_diagnostics")
            if not ok or not diagnostics:
                raise Failure(f"collect_diagnostics: {diagnostics}")
            (self.artefacts.folder / "diagnostics.json").write_text(json.dumps(diagnostics, indent=2))

            # "Copy diagnostics", pressed as the user does, and pasted by another program.
            # The dictation above left its text there.
            if (clipboard_text() or "").startswith("Tallowmere Diagnostics"):
                raise Failure("the clipboard holds diagnostics before Copy diagnostics")
            driver.switch(settings_window)
            driver.user_click("//button[normalize-space()='Copy diagnostics']", 'the "Copy diagnostics" button',
                              using="xpath")
            driver.wait_js("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Copied!');",
                           'the button to read "Copied!"')
            driver.shot("diagnostics-copied")
            copied = wait_for(lambda: (clipboard_text() or "").startswith("Tallowmere Diagnostics") and clipboard_text(),
                              "the diagnostics on the clipboard")
            # Up to the log, which goes on meanwhile, the report the command gives.
            head = diagnostics.split("--- Recent log")[0]
            if not copied.startswith(head):
                raise Failure(f"Copy diagnostics put {copied[:300]!r} on the clipboard, not {head!r}")
            (self.artefacts.folder / "diagnostics-pasted.txt").write_text(copied)
        finally:
            if target:
                target.close()
            driver.close()
            host.close()

    def panes(self):
        """The system-settings buttons open the running desktop's settings program at the
        pane (stand-ins on PATH record how they were started), and the popover's
        accessibility banner grants the access itself: no Linux panel holds it."""
        seed_settings()
        programs = Path(tempfile.mkdtemp(prefix="settings-programs-"))
        record = programs / "started"
        stand_in = programs / "gnome-control-center"
        stand_in.write_text(f'#!/bin/sh\necho "gnome-control-center $*" >> "{record}"\n')
        stand_in.chmod(0o755)
        # The program inherits these through WebKitWebDriver.
        os.environ["PATH"] = f"{programs}:{os.environ['PATH']}"
        os.environ["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME"
        driver = self.driver()
        try:
            if driver.invoke("check_accessibility") != (True, False):
                raise Failure("the accessibility bus is on before the road grants it")
            banner = "[data-testid=accessibility-banner]"
            driver.wait_js(f"return document.querySelector('{banner} button')?.textContent === 'Allow';",
                           "the accessibility banner with its Allow button")
            driver.shot("accessibility-banner")
            driver.click(f"{banner} button", "the banner's Allow button")
            # The page's status poll sees the grant within its 2 s, and the banner goes.
            driver.wait_js(f"return !document.querySelector('{banner}');", "the banner to go once granted")
            ok, status = driver.invoke("get_app_status")
            if not ok or status.get("accessibilityGranted") is not True:
                raise Failure(f"get_app_status after the grant: {status}")
            enabled = gdbus("--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                            "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled")
            if "true" not in enabled:
                raise Failure(f"the accessibility bus says {enabled.strip()}")
            driver.shot("accessibility-granted")

            # (Translation opens the software centre on a package instead: the command tests cover it.)
            panes = (("open_microphone_settings", "sound"), ("open_accessibility_settings", "universal-access"),
                     ("open_screen_recording_settings", "sound"))
            for count, (command, panel) in enumerate(panes, 1):
                ok, value = driver.invoke(command)
                if not ok or value is not None:
                    raise Failure(f"{command}: {value}")
                wait_for(lambda: len(read_text(record).splitlines()) >= count, f"{command} to start the settings")
                if read_text(record).splitlines()[-1] != f"gnome-control-center {panel}":
                    raise Failure(f"{command} started {read_text(record).splitlines()[-1]!r}")
        finally:
            driver.close()


def rss_kib(pid):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    fields = read_text(f"/proc/{pid}/stat").rsplit(")", 1)[-1].split()
    return int(fields[11]) + int(fields[12]) if len(fields) > 12 else 0


def idle_figures(roads):
    """Resident memory after start and CPU use over 60 s idle, the program alone and
    with its web processes. Not a CTest test: a measurement."""
    seed_settings()
    process = subprocess.Popen([str(roads.program), "--hidden"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: "started" in read_text(log_file()), "the program's start in its log")
        # The pages of both windows have loaded once their web processes are there.
        wait_for(lambda: len(descendants(process.pid)) >= 2, "the web processes")
        time.sleep(5)  # a measurement: let start-up's work settle
        tree = [process.pid, *descendants(process.pid)]
        print(f"resident memory idle after start: program {rss_kib(process.pid) / 1024:.1f} MiB, "
              f"with its web processes {sum(map(rss_kib, tree)) / 1024:.1f} MiB")
        before_own, before_all = cpu_ticks(process.pid), sum(map(cpu_ticks, tree))
        time.sleep(60)  # the measured span
        tree = [process.pid, *descendants(process.pid)]
        ticks = os.sysconf("SC_CLK_TCK")
        own = (cpu_ticks(process.pid) - before_own) / ticks / 60 * 100
        everything = (sum(map(cpu_ticks, tree)) - before_all) / ticks / 60 * 100
        print(f"CPU idle over 60 s: program {own:.2f} % of one core, with its web processes {everything:.2f} %")
    finally:
        process.terminate()
        process.wait(30)


def capture_figures(roads):
    """Resident memory before and after a long capture, both sinks fed by looping
    players (TALLOWMERE_CAPTURE_SECONDS, default 600). A measurement, not a test."""
    seconds = float(os.environ.get("TALLOWMERE_CAPTURE_SECONDS", "600"))
    seed_settings()
    driver = roads.driver()
    try:
        pid = driver.app_pid()
        roads.start_capture(driver)
        tree = lambda: [pid, *descendants(pid)]
        print(f"resident memory at the capture's start: program {rss_kib(pid) / 1024:.1f} MiB, "
              f"with its children {sum(map(rss_kib, tree())) / 1024:.1f} MiB")
        end = time.monotonic() + seconds
        def loop(sink):
            while time.monotonic() < end:
                play_into(sink)
        players = [threading.Thread(target=loop, args=(sink,)) for sink in ("virtmic_sink", "system_sink")]
        for player in players:
            player.start()
        for player in players:
            player.join()
        print(f"resident memory after {seconds:.0f} s of capture: program {rss_kib(pid) / 1024:.1f} MiB, "
              f"with its children {sum(map(rss_kib, tree())) / 1024:.1f} MiB")
        before = len(sessions())
        stop_started = time.monotonic()
        driver.click(".capture-main.live", "the Capture tab's stop button")
        wait_for(lambda: len(sessions()) > before, "the capture's session", scaled(1800))
        print(f"stop to stored session: {time.monotonic() - stop_started:.1f} s")
    finally:
        driver.close()


ROADS = {"first_launch": Roads.first_launch, "dictation": Roads.dictation, "import": Roads.import_files,
         "history": Roads.history, "crash": Roads.crash, "capture": Roads.capture, "settings": Roads.settings,
         "panes": Roads.panes, "figures": idle_figures, "capture_figures": capture_figures}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the folder holding tallowmere and its helpers")
    parser.add_argument("--helpers", help="the folder of the test programs, when --bin is an install prefix")
    parser.add_argument("--source", default=str(Path(__file__).resolve().parents[2]))
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--figures", action="store_true")
    parser.add_argument("road", choices=sorted(ROADS))
    options = parser.parse_args()
    roads = Roads(options)
    # A sanitizer build's reports go to files of their own (the driver swallows the
    # program's standard error); any report fails the road.
    reports = roads.artefacts.folder / "sanitizer"
    for old in roads.artefacts.folder.glob("sanitizer.*"):
        old.unlink()
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        os.environ[variable] = ":".join(filter(None, [os.environ.get(variable), f"log_path={reports}"]))
    started = time.monotonic()
    try:
        ROADS[options.road](roads)
    except Failure as failure:
        roads.artefacts.screen("failure")
        print(f"road {options.road}: FAILED: {failure}", file=sys.stderr)
        print(read_text(log_file())[-4000:], file=sys.stderr)
        return 1
    elapsed = time.monotonic() - started
    found = [path for path in roads.artefacts.folder.glob("sanitizer.*") if path.stat().st_size > 0]
    if found:
        for path in found:
            print(read_text(path)[-4000:], file=sys.stderr)
        print(f"road {options.road}: FAILED: sanitizer reports in {found}", file=sys.stderr)
        return 1
    print(f"road {options.road}: {elapsed:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
