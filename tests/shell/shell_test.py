"""The desktop shell's real window under Xvfb, around a scripted application.

Run by CTest one case per entry, python3 shell_test.py WindowTest.test_x, each on an X display of
its own (Xvfb).
The scripted application (tests/shell/scripted_app.cpp) logs every call it receives, so each
test checks what reached the application through the real window, web view and page.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SCRIPTED_APP = os.environ.get("TAMSO_SCRIPTED_APP", "")
PROGRAM = os.environ.get("TAMSO_PROGRAM", "")
DRAG_SOURCE = os.environ.get("TAMSO_DRAG_SOURCE", "")
CLOSE_WINDOW = os.environ.get("TAMSO_CLOSE_WINDOW", "")
ARTIFACTS = os.environ.get("TAMSO_ARTIFACTS", tempfile.gettempdir())
TOOLS = ["Xvfb", "xdotool", "xclip", "xwininfo", "import", "convert", "WebKitWebDriver"]
TITLE = "Tamso Server"
# The page's title, which the window takes: the folder and whether it is served, then the name.
TITLE_PATTERN = f"(^| – ){TITLE}$"


# Generous: a loaded two-core machine can take many seconds to bring up a web view. Speed is
# measured by the benchmarks, never asserted here.
def wait_for(what, predicate, timeout=60.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def window_name(window):
    return run("xdotool", "getwindowname", window).stdout.strip()


def run(*command, **options):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=30, **options)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Sandbox:
    """A fresh home and XDG folders, no session bus, and the log of the scripted application."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tamso-shell-")
        # Apache started by root serves as another account, which must reach the sites in here.
        os.chmod(self.root, 0o755)
        self.log_path = os.path.join(self.root, "calls.log")
        self.env = dict(os.environ)
        # No session bus, and none started on demand: the shell must not need one.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={self.root}/no-bus"
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            folder = os.path.join(self.root, name.lower())
            os.makedirs(folder, mode=0o700)
            self.env[name] = folder
        self.env.update(GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", TAMSO_TEST_LOG=self.log_path,
                        TAMSO_TEST_INSTANCE=f"tamso-shell-test-{os.getpid()}")

    def calls(self):
        """The calls logged so far, as (operation, arguments) pairs."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as log:
            return [(line.split(" ", 1)[0], json.loads(line.split(" ", 1)[1])) for line in log if " " in line]

    def wait_call(self, operation, timeout=60.0):
        return wait_for(f"the call {operation}", lambda: [args for name, args in self.calls() if name == operation],
                        timeout)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def window_id(timeout=60.0):
    def search():
        found = run("xdotool", "search", "--onlyvisible", "--name", TITLE_PATTERN).stdout.split()
        return found[0] if found else None
    return wait_for("the window", search, timeout)


def is_viewable(window):
    return "IsViewable" in run("xwininfo", "-id", window).stdout


def screenshot(window, name):
    path = os.path.join(ARTIFACTS, name)
    os.makedirs(ARTIFACTS, exist_ok=True)
    run("import", "-window", window, path)
    colours = run("convert", path, "-format", "%k", "info:").stdout.strip()
    return path, int(colours or 0)


class ShellCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in TOOLS if shutil.which(tool) is None] + (
            [] if os.environ.get("DISPLAY") else ["an X display"])
        if missing and os.environ.get("CI") == "true":
            raise AssertionError(f"missing in CI: {missing}; scripts/bootstrap installs them")
        if missing:
            raise unittest.SkipTest(f"missing: {missing}")

    def setUp(self):
        self.sandbox = Sandbox()
        self.processes = []
        self.addCleanup(self.sandbox.cleanup)
        self.addCleanup(self.stop_all)

    def start(self, *command):
        process = subprocess.Popen(command or [SCRIPTED_APP], env=self.sandbox.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def window_id(self, timeout=60.0):
        try:
            return window_id(timeout)
        except AssertionError as missing:
            raise AssertionError(f"{missing}; the programs started: {self.describe_processes()}") from None

    def wait_call(self, operation, timeout=60.0):
        try:
            return self.sandbox.wait_call(operation, timeout)
        except AssertionError as missing:
            calls = [name for name, _ in self.sandbox.calls()]
            raise AssertionError(f"{missing}; calls so far {calls}; the programs started: "
                                 f"{self.describe_processes()}") from None

    def describe_processes(self):
        """Each started program's exit status and the end of its output (running ones are killed)."""
        described = []
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            output = process.communicate(timeout=10)[0] or ""
            described.append(f"exit {process.returncode}, output {output[-2000:]!r}")
        return "; ".join(described) + f"; {describe_display()}"

    def assert_ends_with_zero(self, process):
        try:
            status = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the process did not end")
        self.assertEqual(status, 0, process.stdout.read())


class WindowTest(ShellCase):
    def test_window_shows_the_page(self):
        started = time.monotonic()
        self.start()
        window = self.window_id()
        self.wait_call("GetState")
        page_calls = time.monotonic() - started
        _, colours = wait_for("the rendered page", lambda: (lambda shot: shot if shot[1] > 200 else None)(
            screenshot(window, "shell-window.png")))
        rendered = time.monotonic() - started
        print(f"start: page's first call after {page_calls:.2f} s, rendered page on screen after {rendered:.2f} s"
              f" ({colours} colours)")
        geometry = run("xwininfo", "-id", window).stdout
        self.assertIn("Width: 720", geometry)
        self.assertIn("Height: 860", geometry)
        self.assertEqual(self.sandbox.calls()[0][0], "startup")

    def test_second_launch_hands_over(self):
        first = self.start()
        window = self.window_id()
        self.wait_call("GetState")
        run("xdotool", "windowunmap", "--sync", window)
        self.assertFalse(is_viewable(window))

        second = self.start(SCRIPTED_APP, "--ignored", "argument")
        self.assertEqual(second.wait(timeout=5), 0)
        self.wait_call("show")
        wait_for("the window brought back", lambda: is_viewable(window), timeout=5)
        self.assertIsNone(first.poll())
        self.assertEqual(len([name for name, _ in self.sandbox.calls() if name == "startup"]), 1)

    def test_ends_with_status_zero(self):
        ways = {
            "close button": lambda process, window: run(CLOSE_WINDOW, window),
            "SIGTERM": lambda process, window: process.send_signal(signal.SIGTERM),
        }
        for way, close in ways.items():
            with self.subTest(way):
                process = self.start()
                window = self.window_id()
                self.wait_call("GetState")
                close(process, window)
                self.assert_ends_with_zero(process)
                self.assertEqual(self.sandbox.calls()[-1][0], "shutdown")
                os.remove(self.sandbox.log_path)

    def test_right_click_opens_no_menu(self):
        # The web view's own menu offers Reload, which would throw the page's state away.
        self.start()
        window = self.window_id()
        self.wait_call("GetState")
        wait_for("the rendered page", lambda: screenshot(window, "shell-menu.png")[1] > 200)

        def shown_windows():
            return set(run("xdotool", "search", "--onlyvisible", "--class", "tamso-shell-scripted").stdout.split())
        before = shown_windows()
        run("xdotool", "mousemove", "--window", window, 200, 300, "click", "3")
        time.sleep(1.5)
        self.assertEqual(shown_windows(), before)

    def test_drop_reaches_the_page(self):
        folder = os.path.join(self.sandbox.root, "my site ä #1")
        os.makedirs(folder)
        self.start()
        window = self.window_id()
        self.wait_call("GetState")
        drag_and_drop(folder, window)
        self.assertEqual(self.wait_call("InspectFolder"), [[folder]])


SITES = {
    # kind: (file, its content with {marker})
    "static": ("index.html", "<!doctype html><title>{marker}</title>"),
    "php": ("index.php", "<?php echo '<title>' . '{marker}' . '</title>';"),
}


def site_folder(sandbox, kind):
    """A site whose page names this test run, so a stray server is never mistaken for ours."""
    site = os.path.join(sandbox.root, f"site-{kind}")
    os.makedirs(site)
    marker = f"tamso shell test {os.getpid()} {kind}"
    name, content = SITES[kind]
    with open(os.path.join(site, name), "w", encoding="utf-8") as page:
        page.write(content.replace("{marker}", marker))
    return site, marker


def serving_port(marker):
    for port in range(8080, 8181):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as response:
                if marker in response.read().decode(errors="replace"):
                    return port
        except OSError:
            continue
    return None


class ProgramTest(ShellCase):
    """The shipped program with the real App: drop a folder, see it served, then close."""

    def setUp(self):
        super().setUp()
        self.sandbox.env["TAMSO_SERVER_DATA"] = os.path.join(self.sandbox.root, "data")
        self.sandbox.env["TAMSO_SERVER_RUNTIMES"] = os.environ.get("TAMSO_TEST_RUNTIMES", "")

    def test_serves_a_dropped_folder_and_stops_on_close(self):
        for kind in SITES:
            with self.subTest(kind):
                site, marker = site_folder(self.sandbox, kind)
                program = self.start(PROGRAM)
                window = self.window_id()
                # A drop before the page's script has subscribed would go unheard.
                wait_for("the page on screen", lambda: screenshot(window, "program-start.png")[1] > 200)
                time.sleep(1)
                drag_and_drop(site, window)
                port = wait_for("the dropped site served", lambda: serving_port(marker), timeout=40, step=0.5)
                wait_for("the served folder in the title",
                         lambda: window_name(window) == f"site-{kind} – served on port {port} – {TITLE}")
                time.sleep(2)
                helpers = {pid: resident_kib(pid) for pid in descendants(program.pid)}
                print(f"{kind} site served, idle: program {resident_kib(program.pid)} KiB resident, "
                      f"children {helpers} KiB")
                wait_for("the page on screen", lambda: screenshot(window, f"program-serving-{kind}.png")[1] > 200)

                run(CLOSE_WINDOW, window)
                self.assert_ends_with_zero(program)
                with self.assertRaises(OSError):
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1)
                # Every helper and run-time process ends with the program.
                wait_for("the children's end", lambda: not [pid for pid in helpers if os.path.exists(f"/proc/{pid}")],
                         timeout=5)

    def test_toggle_through_webdriver(self):
        site, marker = site_folder(self.sandbox, "static")
        driver = WebDriver(self.sandbox, program=PROGRAM)
        self.addCleanup(driver.close)
        # A drop before the page's script has subscribed would go unheard.
        wait_for("the page's script", lambda: driver.script("arguments[0](document.readyState === 'complete');"))
        drag_and_drop(site, self.window_id())
        port = wait_for("the dropped site served", lambda: serving_port(marker), timeout=30, step=0.5)
        wait_for("the stop button", lambda: driver.text("#toggle") == "Stop server")

        driver.click("#toggle")
        wait_for("the server stopped", lambda: driver.text("#toggle") == "Start server")
        self.assertIsNone(serving_port(marker))
        driver.click("#toggle")
        wait_for("the server started again", lambda: serving_port(marker) == port, timeout=30, step=0.5)


def drag_and_drop(path, window):
    """Drags `path` from a file-manager-like window onto the page, as a user does."""
    run("xdotool", "windowmove", "--sync", window, 300, 0)
    source = subprocess.Popen([DRAG_SOURCE, path])
    try:
        wait_for("the drag source", lambda: run("xdotool", "search", "--onlyvisible", "--name", "^Drag Source$").stdout)
        run("xdotool", "mousemove", "--sync", 60, 60, "mousedown", "1")
        for x in range(80, 660, 40):
            run("xdotool", "mousemove", "--sync", x, 200 + x // 10)
            time.sleep(0.03)
        run("xdotool", "mouseup", "1")
    finally:
        time.sleep(0.5)
        source.kill()
        source.wait()


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def descendants(pid):
    children = run("pgrep", "-P", pid).stdout.split()
    return [int(child) for child in children] + [grand for child in children for grand in descendants(child)]


class WebDriver:
    """The few WebDriver commands the tests need, against WebKitWebDriver driving the shell."""

    def __init__(self, sandbox, folder=None, program=None):
        self.port = free_port()
        self.status_path = os.path.join(sandbox.root, "status")
        # The driver starts the program itself; this wrapper keeps its exit status for the test.
        wrapper = os.path.join(sandbox.root, "launch")
        with open(wrapper, "w", encoding="utf-8") as script:
            script.write(f'#!/bin/sh\ncd "{folder or sandbox.root}"\n"{program or SCRIPTED_APP}"\necho $? > "{self.status_path}"\n')
        os.chmod(wrapper, 0o755)
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=sandbox.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for("the driver", self.ready)
            capabilities = {"webkitgtk:browserOptions": {"binary": wrapper, "args": []}}
            self.session = self.send("POST", "/session",
                                     {"capabilities": {"alwaysMatch": capabilities}})["sessionId"]
        except (AssertionError, OSError):
            self.driver.kill()
            self.driver.wait()
            raise

    def ready(self):
        try:
            return self.send("GET", "/status")
        except OSError:
            return None

    def send(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"WebDriver {method} {path}: {error.read().decode()}") from None

    def script(self, source, *args):
        """Runs async script whose last argument is the callback, and returns what it passes on."""
        return self.send("POST", f"/session/{self.session}/execute/async", {"script": source, "args": list(args)})

    def call(self, operation, *args):
        """The page's own binding: {ok, value} or {ok: false, error, isError}."""
        return self.script(
            "const done = arguments[arguments.length - 1];"
            "window.tamso.call(...Array.from(arguments).slice(0, -1)).then("
            "  (value) => done({ok: true, value}),"
            "  (error) => done({ok: false, error: error.message, isError: error instanceof Error}));",
            operation, *args)

    def element(self, selector):
        found = self.send("POST", f"/session/{self.session}/element", {"using": "css selector", "value": selector})
        return next(iter(found.values()))

    def click(self, selector):
        self.send("POST", f"/session/{self.session}/element/{self.element(selector)}/click", {})

    def text(self, selector):
        return self.send("GET", f"/session/{self.session}/element/{self.element(selector)}/text")

    def exit_status(self):
        wait_for("the program's end", lambda: os.path.exists(self.status_path) and open(self.status_path).read())
        with open(self.status_path, encoding="utf-8") as status:
            return int(status.read())

    def close(self):
        try:
            self.send("DELETE", f"/session/{self.session}")
        except (AssertionError, OSError):
            pass
        self.driver.terminate()
        self.driver.wait()


class PageTest(ShellCase):
    def setUp(self):
        super().setUp()
        self.driver = WebDriver(self.sandbox)
        self.addCleanup(lambda: self.driver.close())
        self.wait_page_started()

    def wait_page_started(self):
        # The scripted state has a folder, so the page's start ends with loading its options;
        # a test's own calls come after that.
        self.wait_call("GetProjectOptions")

    def restart_driver(self, folder):
        self.driver.close()
        os.remove(self.sandbox.log_path)
        self.driver = WebDriver(self.sandbox, folder)
        self.wait_page_started()

    def test_calls_and_events(self):
        tricky = {"text": "quote \" back \\ </script> \u2028 line\nnext ä 日本", "list": [1, 2.5, None, True]}
        cases = [
            ("Echo", [tricky, "x"], {"ok": True, "value": [tricky, "x"]}),
            ("Echo", [], {"ok": True, "value": []}),
            ("Fail", ["error.apacheConfig: line 3 \"x\"\nAH00526"],
             {"ok": False, "error": "error.apacheConfig: line 3 \"x\"\nAH00526", "isError": True}),
            ("NoSuchOperation", [], {"ok": False, "error": "error.unknownOperation", "isError": True}),
        ]
        for operation, args, expected in cases:
            with self.subTest(operation=operation, args=args):
                self.assertEqual(self.driver.call(operation, *args), expected)
                self.assertEqual(self.sandbox.calls()[-1], (operation, args))

        # Events reach every subscriber, with their data intact.
        heard = self.driver.script(
            "const done = arguments[0]; const heard = [];"
            "window.tamso.on('language:changed', (data) => heard.push(['language', data]));"
            "window.tamso.on('server:state', (data) => { heard.push(['state', data]); done(heard); });"
            "window.tamso.call('Emit', 'language:changed', {language: 'ja'})"
            "  .then(() => window.tamso.call('Emit', 'server:state', {folder: '\\u2028\");alert(1);//'}));")
        self.assertEqual(heard, [["language", {"language": "ja"}], ["state", {"folder": "\u2028\");alert(1);//"}]])

    def test_navigation_stays_inside(self):
        outcome = self.driver.script(
            "const done = arguments[0];"
            "fetch('http://127.0.0.1:9/').then(() => 'fetched', () => 'refused').then((fetched) => {"
            "  window.location.href = 'https://example.invalid/';"
            "  setTimeout(() => done([fetched, window.location.href]), 500); });")
        self.assertEqual(outcome, ["refused", "app://localhost/index.html"])

    def test_dialog_answer_reaches_the_app(self):
        # The dialog opens in the working folder and answers with it when accepted as it is:
        # typing into GTK's chooser depends on its completion and search timing.
        target = os.path.join(self.sandbox.root, "mapped folder ä")
        os.makedirs(target)
        settings = os.path.join(self.sandbox.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w", encoding="utf-8") as keyfile:
            keyfile.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        self.sandbox.env["GSETTINGS_BACKEND"] = "keyfile"
        self.restart_driver(target)

        # The call answers only once the dialog has, so it is left running in the page.
        self.driver.script("window.tamso.call('ChooseMappingTarget', true).then("
                           "(path) => { window.answer = path; }, (error) => { window.answer = error.message; });"
                           "arguments[0]();")
        dialog = wait_for("the dialog", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                     "^Choose a target folder$").stdout.split())[0]
        run("xdotool", "windowfocus", "--sync", dialog)
        time.sleep(0.5)
        run("xdotool", "key", "--clearmodifiers", "alt+o")
        answer = wait_for("the answer", lambda: self.driver.script("arguments[0](window.answer ?? null);"))
        self.assertEqual(answer, target)
        self.assertIn(("chosen", [target]), self.sandbox.calls())

    def test_closing_fails_an_open_dialog(self):
        self.driver.script("window.tamso.call('ChooseMappingTarget', false); arguments[0]();")
        dialog = wait_for("the dialog", lambda: run("xdotool", "search", "--onlyvisible", "--name",
                                                     "^Choose a target file$").stdout.split())
        self.assertTrue(dialog)
        # A modal dialog holds back the window's own close button, as on any desktop; the
        # session's end or a signal still closes the program.
        os.kill(self.wait_call("startup")[0][0], signal.SIGTERM)
        self.assertEqual(self.driver.exit_status(), 0)
        calls = self.sandbox.calls()
        self.assertIn(("chosen", ["error: error.quitting"]), calls)
        # The dialog's call ends on its own thread while the App shuts down on another, so its
        # closing record may land on either side; no call may begin after the shutdown.
        self.assertEqual([name for name, _ in calls if name != "chosen"][-1], "shutdown")

    def test_copied_url_is_on_the_clipboard(self):
        url = "http://192.168.1.20:8080/seite ä.php?x=1&y=2"
        self.assertEqual(self.driver.call("CopyURL", url), {"ok": True, "value": None})
        self.assertEqual(run("xclip", "-o", "-selection", "clipboard").stdout, url)

    def test_quit_app(self):
        self.driver.script("arguments[0](); setTimeout(() => window.tamso.call('QuitApp'), 100);")
        self.assertEqual(self.driver.exit_status(), 0)
        self.assertEqual(self.sandbox.calls()[-1][0], "shutdown")

    def test_toggle_click(self):
        window = self.window_id()
        wait_for("the folder in the title", lambda: window_name(window) == f"site – not served – {TITLE}")
        self.driver.click("#toggle")
        wait_for("the server started", lambda: self.driver.text("#toggle") == "Stop server")
        wait_for("the served folder in the title",
                 lambda: window_name(window) == f"site – served on port 8080 – {TITLE}")
        self.driver.click("#toggle")
        wait_for("the server stopped", lambda: self.driver.text("#toggle") == "Start server")
        self.assertEqual(len(self.wait_call("ToggleServer")), 2)

    def test_linux_firewall_advice(self):
        # The page tells the system from the web view; WebKitGTK must name Linux for it.
        platform, advice = self.driver.script(
            "arguments[0]([navigator.platform, document.querySelector('.help-list li:nth-child(4)').textContent]);")
        self.assertRegex(platform, "^Linux")
        self.assertIn("sudo ufw allow 8080:8180/tcp", advice)


DISPLAY_SERVER = None


def start_display():
    """Starts an Xvfb that picks a free display number itself (-displayfd): parallel cases cannot
    both take one, as they can when a number is guessed from lock files beforehand."""
    global DISPLAY_SERVER
    if shutil.which("Xvfb") is None:
        return
    read_end, write_end = os.pipe()
    DISPLAY_SERVER = subprocess.Popen(
        # -noreset: when its last client leaves, as when one case's program has ended before the
        # next starts, the server would otherwise reset and refuse connections for a moment.
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    if not number:
        raise SystemExit(f"Xvfb did not start: {DISPLAY_SERVER.communicate(timeout=10)[1]}")
    os.environ["DISPLAY"] = f":{number}"
    os.environ.pop("XAUTHORITY", None)


def describe_display():
    if DISPLAY_SERVER is None:
        return f"display {os.environ.get('DISPLAY')} (not ours)"
    if DISPLAY_SERVER.poll() is None:
        return f"display {os.environ['DISPLAY']} running"
    return f"display {os.environ['DISPLAY']} ended with {DISPLAY_SERVER.returncode}"


def stop_display():
    if DISPLAY_SERVER is not None and DISPLAY_SERVER.poll() is None:
        DISPLAY_SERVER.terminate()
        DISPLAY_SERVER.wait(timeout=10)


if __name__ == "__main__":
    start_display()
    try:
        unittest.main(verbosity=2)
    finally:
        stop_display()
