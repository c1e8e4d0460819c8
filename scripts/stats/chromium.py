"""Debian's chromium, headless, driven over its DevTools pipe.

  with Chromium() as browser:
      page = browser.open("file:///.../report.html")   # waits for the load
      value = page.evaluate("document.title")
      page.screenshot("/tmp/report.png")
      page.requests                                    # every URL the page asked for

The browser runs with a fresh profile and home folder (removed at the end:
the user's own home stays as it was), no first-run chores and no
network services of its own (no QUIC, no background networking, no component
updates, no sync); with --no-sandbox only when running as root, where the
sandbox cannot start. The program is the first of ZENTRIK_CHROMIUM, chromium
and chromium-browser found on PATH.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-pipe"]


class BrowserError(Exception):
    pass


def find_chromium():
    for name in (os.environ.get("ZENTRIK_CHROMIUM"), "chromium", "chromium-browser"):
        if name:
            path = shutil.which(name)
            if path:
                return path
    raise BrowserError("no chromium: install Debian's chromium (scripts/setup does) or name the"
                       " program in ZENTRIK_CHROMIUM")


def _moved_up(fd):
    """|fd| moved to a number of at least 10 (closed on exec)."""
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


class Chromium:
    def __init__(self, width=1400, height=1000, timeout=60):
        self.width, self.height, self.timeout = width, height, timeout
        self.folder = tempfile.mkdtemp(prefix="chromium-")
        self.profile = os.path.join(self.folder, "profile")
        commands_read, self.commands = os.pipe()
        self.replies, replies_write = os.pipe()
        # The browser reads commands on descriptor 3 and writes replies on 4:
        # the child's ends move there, from numbers that cannot be 3 or 4.
        # Every other descriptor of this process is closed on exec, as Python
        # makes them.
        commands_read, replies_write = _moved_up(commands_read), _moved_up(replies_write)
        flags = FLAGS + ["--user-data-dir=" + self.profile,
                         f"--window-size={width},{height}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")

        def pipes_on_3_and_4():
            os.dup2(commands_read, 3)
            os.dup2(replies_write, 4)

        # Beside the profile the browser keeps crash reports and a settings
        # cache in the user's home folder: here they go into this folder too.
        home = os.path.join(self.folder, "home")
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.log = open(os.path.join(self.folder, "chromium.log"), "w")
        self.process = subprocess.Popen([find_chromium()] + flags + ["about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, close_fds=False,
                                        preexec_fn=pipes_on_3_and_4, env=environment)
        os.close(commands_read)
        os.close(replies_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close")
            except BrowserError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for fd in (self.commands, self.replies):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise BrowserError("chromium did not answer in time")
            ready, _, _ = select.select([self.replies], [], [], 0.5)
            if ready:
                chunk = os.read(self.replies, 1 << 20)
                if not chunk:
                    raise BrowserError("chromium closed its pipe (exit %s)" % self.process.poll())
                self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def send(self, method, params=None, session=None):
        """Sends one command and returns its result; events that come before
        the answer are kept in self.events."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + self.timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for_event(self, method, session, deadline):
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        self.send("Page.enable", session=session)
        self.send("Network.enable", session=session)
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False}, session=session)
        self.send("Page.navigate", {"url": url}, session=session)
        self.wait_for_event("Page.loadEventFired", session, time.monotonic() + self.timeout)
        page.requests = [e["params"]["request"]["url"] for e in self.events
                         if e.get("method") == "Network.requestWillBeSent"
                         and e.get("sessionId") == session]
        return page


class Page:
    def __init__(self, browser, session):
        self.browser, self.session, self.requests = browser, session, []

    def evaluate(self, expression):
        """The value of a JavaScript expression (JSON-serialisable), computed
        in the page."""
        result = self.browser.send("Runtime.evaluate",
                                   {"expression": expression, "returnByValue": True,
                                    "awaitPromise": True}, session=self.session)
        if "exceptionDetails" in result:
            raise BrowserError("script failed: " + json.dumps(result["exceptionDetails"])[:500])
        return result["result"].get("value")

    def screenshot(self, path, full_page=True):
        """Writes a PNG of the page (all of it, or the window) to |path|."""
        params = {"format": "png"}
        if full_page:
            size = self.browser.send("Page.getLayoutMetrics", session=self.session)
            content = size.get("cssContentSize") or size["contentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": content["width"],
                              "height": content["height"], "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.browser.send("Page.captureScreenshot", params, session=self.session)["data"]
        with open(path, "wb") as file:
            file.write(base64.b64decode(data))
