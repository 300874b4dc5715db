#!/usr/bin/python3
"""The real window, driven through WebKitGTK's WebDriver (WebKitWebDriver) as a user would,
against our own service, inside a desktop session of its own (scripts/with_desktop_session.sh):

  the client starts with its window (WebDriver's automation is allowed by --test-automation
  only); the page signs up, creates a room and enters it; the window is hidden with the title
  bar's button; a second client joins the room, and its arrival reaches the user as a toast
  of the application "torvik.lan" (recorded by a small notification service on the session
  bus), not as an event in the hidden page. A second start of the program brings the window
  back; the real pointer drags it by its title bar; a peer's leaving then shows in the page,
  not as a toast. Links go to the desktop's browser (a recorder here) for web addresses only.
  A close request, as Alt+F4 makes, hides the window, and toasts come again. A start with a
  torvik://join/ link while the client runs ends at once and hands the invite over: the page,
  shown again, gets it from GetPendingInvite. The tray's menu, read over D-Bus as a panel
  reads it (a stand-in tray host, tray_watcher.py), holds its three entries; "Открыть" shows
  the hidden window, and "Выйти" ends the client with status 0, without a leak, and takes the
  icon away.

As root the service and each client run in network namespaces of their own, joined by veth
pairs, as entering a room creates a TUN adapter. Otherwise there is no room and no second
client: the hidden window's toast then comes from TestNotification, which the page calls.

    window_e2e_test.py TORVIK TORVIK_SERVER [--screenshot FILE]

FILE receives a picture of the window on the session screen (as root; on the room list
otherwise).
"""
import argparse
import base64
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "e2e"))
from netns import Namespace  # noqa: E402
BRIDGE_CALL = os.path.join(ROOT, "scripts", "bridge_call.py")
FAKE_NOTIFICATIONS = os.path.join(HERE, "fake_notifications.py")
TRAY_WATCHER = os.path.join(HERE, "tray_watcher.py")
HANDED_OVER_INVITE = "e2e-handed-over-invite"
DRIVER = "/usr/bin/WebKitWebDriver"
SERVICE_IP = "10.207.0.1"
API_PORT = 18490
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

USER = {"name": "alice", "email": "alice@example.org", "password": "secret123"}
ROOM = "LAN party"


class Failure(Exception):
    pass


def wait_until(what, probe, ceiling=30, interval=0.1):
    """Polls probe() until it returns a true value, which it returns; fails after ceiling s."""
    deadline = time.monotonic() + ceiling
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what} (last: {last!r})")
        time.sleep(interval)


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class WebDriver:
    """The few commands of the W3C WebDriver protocol this test needs, over plain HTTP."""

    def __init__(self, port, namespace):
        self.port = port
        self.namespace = namespace
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        if self.namespace:
            connection.sock = self.namespace.connect("127.0.0.1", self.port, timeout)
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            answer = json.loads(response.read() or b"{}")
        finally:
            connection.close()
        value = answer.get("value")
        if response.status != 200:
            raise Failure(f"WebDriver {method} {path}: {response.status} {value}")
        return value

    def ready(self):
        try:
            return self.request("GET", "/status", timeout=2).get("ready")
        except (OSError, Failure, ValueError):
            return False

    def start(self, binary, args):
        capabilities = {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}
        value = self.request("POST", "/session", {"capabilities": capabilities}, timeout=120)
        self.session = value["sessionId"]
        # Finding an element waits this long for it to appear.
        self.command("POST", "timeouts", {"implicit": 30000})

    def command(self, method, path, body=None, timeout=60):
        return self.request(method, f"/session/{self.session}/{path}", body, timeout)

    def find(self, xpath):
        return self.command("POST", "element", {"using": "xpath", "value": xpath})[ELEMENT]

    def click(self, xpath):
        element = self.find(xpath)
        self.wait_until_still(element)
        self.command("POST", f"element/{element}/click", {})

    def wait_until_still(self, element):
        """Waits until the element has kept its place for a few frames. A click goes to the
        point where the element was when it was sent: on a screen still sliding in, it can
        miss the element on a slow machine."""
        self.command("POST", "execute/async", {"script": """
            const [element, done] = arguments;
            let last = "", still = 0;
            const look = () => {
              const r = element.getBoundingClientRect();
              const now = [r.x, r.y, r.width, r.height].join();
              still = now === last ? still + 1 : 0;
              last = now;
              if (still >= 3) done(); else requestAnimationFrame(look);
            };
            requestAnimationFrame(look);""", "args": [{ELEMENT: element}]})

    def type(self, xpath, text):
        self.command("POST", f"element/{self.find(xpath)}/value", {"text": text})

    def script(self, source, *args):
        return self.command("POST", "execute/sync", {"script": source, "args": list(args)})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.command("GET", "screenshot")))

    def end(self):
        if self.session:
            try:
                self.command("DELETE", "", timeout=30)
            except (OSError, Failure):
                pass
            self.session = None


def button(text):
    return f"//button[normalize-space()='{text}']"


class Pointer:
    """The real pointer of the X display, moved and pressed through the XTEST extension, so
    that the window gets its input as from a mouse (WebDriver's input goes to the page only)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise Failure("cannot open the X display")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        self.x11.XFlush(self.display)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(title, min_width):
    """Sends the top-level windows named `title` (at least `min_width` wide) the window
    manager's close request, as Alt+F4 or a panel's close command does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the X display")
    try:
        root = x11.XDefaultRootWindow(display)
        protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        root_out, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x11.XQueryTree(display, root, ctypes.byref(root_out), ctypes.byref(parent),
                       ctypes.byref(children), ctypes.byref(count))
        asked = 0
        for i in range(count.value):
            window = children[i]
            name = ctypes.c_char_p()
            if not x11.XFetchName(display, window, ctypes.byref(name)) or not name.value:
                continue
            named = name.value.decode(errors="replace") == title
            x11.XFree(name)
            ints = [ctypes.c_int() for _ in range(2)]
            uints = [ctypes.c_uint() for _ in range(4)]
            x11.XGetGeometry(display, window, ctypes.byref(root_out),
                             *[ctypes.byref(v) for v in ints + uints])
            if not named or uints[0].value < min_width:
                continue
            event = XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = protocols
            event.xclient.format = 32
            event.xclient.data[0] = delete
            x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            asked += 1
        if children:
            x11.XFree(children)
        x11.XFlush(display)
        return asked
    finally:
        x11.XCloseDisplay(display)


# The middle of the title bar's drag region, left of its buttons, in the page's coordinates.
TITLE_BAR_SPOT = """
const bar = document.querySelector('header.title-bar[data-drag-region]').getBoundingClientRect();
const buttons = document.querySelector('header.title-bar [data-drag-exclude]').getBoundingClientRect();
return [Math.round((bar.left + buttons.left) / 2), Math.round(bar.top + bar.height / 2)];
"""

# The in-window toasts of the page (role "status") that name `name`.
# Keeps the results of the answers the page receives from here on, for the test to read.
RECORD_ANSWERS = """
window.__e2eResults = [];
const deliver = window.__torvikDeliver;
window.__torvikDeliver = (json) => {
  const message = JSON.parse(json);
  if ("result" in message) window.__e2eResults.push(message.result);
  deliver(json);
};
"""

PAGE_TOASTS = """
return [...document.querySelectorAll('[role=status]')]
  .filter((e) => e.textContent.includes(arguments[0])).map((e) => e.textContent);
"""


class Test:
    def __init__(self, client_bin, server_bin, screenshot):
        self.client_bin = client_bin
        self.server_bin = server_bin
        self.screenshot_path = screenshot
        self.rooted = os.geteuid() == 0
        self.work = tempfile.mkdtemp(prefix="window-e2e-")
        self.namespaces = {}
        self.processes = []
        self.driver = None
        self.notices_file = os.path.join(self.work, "notifications.jsonl")
        self.service_url = None
        self.b = None

    # --- set-up and tear-down -----------------------------------------------------------

    def wire(self):
        """The service's address lives on its loopback; the window's client ("a") and the
        second client ("b") reach it over veth pairs 10.207.N.1 <-> 10.207.N.2."""
        tag = f"wn{os.getpid()}"
        for key in ("s", "a", "b"):
            self.namespaces[key] = Namespace(tag + key)
        service = self.namespaces["s"]
        service.ip("addr", "add", SERVICE_IP + "/32", "dev", "lo")
        for n, key in enumerate(("a", "b"), start=1):
            ns = self.namespaces[key]
            host_side = f"{service.name}v{n}"
            run("ip", "link", "add", host_side, "netns", service.name, "type", "veth", "peer",
                "name", "eth0", "netns", ns.name)
            service.ip("addr", "add", f"10.207.{n}.1/30", "dev", host_side)
            service.ip("link", "set", host_side, "up")
            ns.ip("addr", "add", f"10.207.{n}.2/30", "dev", "eth0")
            ns.ip("link", "set", "eth0", "up")
            ns.ip("route", "add", SERVICE_IP + "/32", "via", f"10.207.{n}.1")

    def inside(self, key, argv):
        """argv run inside namespace `key` as root, else as it is."""
        if not self.rooted:
            return list(argv)
        return ["ip", "netns", "exec", self.namespaces[key].name, *argv]

    def spawn(self, name, argv, env=None):
        out = open(os.path.join(self.work, name + ".out"), "wb")
        err = open(os.path.join(self.work, name + ".err"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=err,
                                env={**os.environ, **self.client_env(), **(env or {})})
        self.processes.append(proc)
        return proc

    def client_env(self):
        # What the desktop's libraries keep for the life of the process is not a leak of ours.
        # Their code has no frame pointers: only the slow unwinder gives a leak's whole stack.
        return {"ASAN_OPTIONS": "detect_leaks=1:fast_unwind_on_malloc=0", "UBSAN_OPTIONS": "print_stacktrace=1",
                "LSAN_OPTIONS": f"suppressions={os.path.join(HERE, 'lsan_suppressions.txt')}"}

    def start_service(self):
        listen = f"{SERVICE_IP}:{API_PORT}" if self.rooted else "127.0.0.1:0"
        argv = [self.server_bin, "serve", "--listen", listen,
                "--db", os.path.join(self.work, "service.db")]
        if self.rooted:
            argv.append("--insecure-http")
        service = self.spawn("service", self.inside("s", argv))
        out = os.path.join(self.work, "service.out")
        line = wait_until("the service listening",
                          lambda: re.search(r"^listening on (\S+)$", read(out), re.M) or (
                              service.poll() is not None and "ended"))
        if line == "ended":
            raise Failure("the service ended at start")
        self.service_url = f"http://{line.group(1)}"

    def start_second_client(self):
        env = {"XDG_CONFIG_HOME": os.path.join(self.work, "config-b"),
               "TORVIK_API_URL": self.service_url}
        self.spawn("client-b", self.inside(
            "b", [self.client_bin, "--headless", "--listen", "127.0.0.1:0"]), env)
        out = os.path.join(self.work, "client-b.out")
        wait_until("client b's bridge", lambda: re.search(r"^token: ", read(out), re.M))
        field = lambda name: re.search(rf"^{name}: (\S+)$", read(out), re.M).group(1)
        self.b = {"bridge": field("bridge"), "token": field("token")}

    def call_b(self, method, *args):
        argv = self.inside("b", [sys.executable, BRIDGE_CALL, self.b["bridge"], self.b["token"],
                                 method, *[json.dumps(a) for a in args]])
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise Failure(f"client b: {method}: {done.stderr.strip()}")
        return json.loads(done.stdout)

    def start_notifications(self):
        proc = subprocess.Popen([sys.executable, FAKE_NOTIFICATIONS, self.notices_file],
                                stdout=subprocess.PIPE, text=True)
        self.processes.append(proc)
        if proc.stdout.readline().strip() != "ready":
            raise Failure("the notification service did not start")

    def start_keyring(self):
        """The desktop's Secret Service, its login keyring unlocked as a desktop session's is:
        the client keeps its sign-in token there (left to the bus to start, a locked keyring
        would ask for its password, and nobody answers here)."""
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(keyring)
        keyring.stdin.write("test-password")
        keyring.stdin.close()
        wait_until("the Secret Service on the bus", lambda: "boolean true" in subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.secrets"], capture_output=True, text=True).stdout)

    def start_tray_host(self):
        """The stand-in tray host, before the client: its icon registers with it at start."""
        self.tray = subprocess.Popen([sys.executable, TRAY_WATCHER, "serve"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(self.tray)
        if self.tray.stdout.readline().strip() != "ready":
            raise Failure("the tray host did not start")

    def tray_command(self, command):
        self.tray.stdin.write(command + "\n")
        self.tray.stdin.flush()
        return self.tray.stdout.readline().strip()

    def notices(self):
        return [json.loads(line) for line in read(self.notices_file).splitlines() if line]

    def install_browser(self):
        """The desktop's browser for http and https, for the window's client only: it writes
        each address it gets to a file and opens nothing."""
        self.opened_file = os.path.join(self.work, "opened.txt")
        recorder = os.path.join(self.work, "record-url")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >>"{self.opened_file}"\n')
        os.chmod(recorder, 0o755)
        apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "torvik-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config = self.window_env()["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/http=torvik-test-browser.desktop\n"
                    "x-scheme-handler/https=torvik-test-browser.desktop\n")

    def start_window(self):
        """WebKitWebDriver, which starts the client with its window through a small wrapper
        that keeps the client's log, its process id and its exit status."""
        self.client_pid_file = os.path.join(self.work, "client-a.pid")
        self.client_status_file = os.path.join(self.work, "client-a.status")
        wrapper = os.path.join(self.work, "torvik-window")
        with open(wrapper, "w") as f:
            f.write(f"""#!/bin/sh
"{self.client_bin}" "$@" 2>>"{self.work}/client-a.err" &
echo $! >"{self.client_pid_file}"
wait $!
echo $? >"{self.client_status_file}"
""")
        os.chmod(wrapper, 0o755)
        port = free_port()
        self.spawn("driver", self.inside("a", [DRIVER, f"--port={port}"]), self.window_env())
        self.driver = WebDriver(port, self.namespaces.get("a"))
        wait_until("WebKitWebDriver", self.driver.ready)
        self.driver.start(wrapper, ["--test-automation"])

    def window_env(self):
        return {"XDG_CONFIG_HOME": os.path.join(self.work, "config-a"),
                "TORVIK_API_URL": self.service_url}

    def stop(self):
        if self.driver:
            self.driver.end()
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for ns in self.namespaces.values():
            ns.delete()

    def logs(self):
        parts = []
        for name in ("client-a", "client-b", "service", "driver"):
            text = read(os.path.join(self.work, name + ".err"))
            if text:
                parts.append(f"--- {name} ---\n{text[-4000:]}")
        return "\n".join(parts)

    # --- the scenario -------------------------------------------------------------------

    def run(self):
        if self.rooted:
            self.wire()
        else:
            # The window starts without a working adapter helper too; only a room needs it.
            print("  not root: no room is entered (its TUN adapter needs root) and no second")
            print("  client joins; the hidden window's toast comes from TestNotification")
        # Before any client: a client's first call would have the bus start a locked one.
        self.start_keyring()
        self.start_service()
        if self.rooted:
            self.start_second_client()
        self.start_notifications()
        self.start_tray_host()
        self.install_browser()
        self.start_window()
        d = self.driver

        step("the page in the window: title, host and first screen")
        assert d.command("GET", "title") == "torvik.lan"
        assert d.script("return typeof window.torvikHost.postMessage") == "function"
        assert d.command("GET", "url").startswith("torvik-ui://app/")

        step("sign up through the page")
        d.click(button("Отказаться"))  # the consent sheet of a fresh client
        d.click("//button[@role='tab'][normalize-space()='Регистрация']")
        d.type("//input[@id='reg-name']", USER["name"])
        d.type("//input[@id='reg-email']", USER["email"])
        d.type("//input[@id='reg-password']", USER["password"])
        d.type("//input[@id='reg-repeat']", USER["password"])
        d.click("//div[contains(@class,'consent')]//input[@type='checkbox']")
        d.click(button("Зарегистрироваться"))
        d.find("//h1[normalize-space()='Мои комнаты']")

        step("create a room")
        d.click("//header[contains(@class,'rooms-header')]//button[contains(.,'Создать комнату')]")
        d.type("//input[@id='room-name']", ROOM)
        d.find("//div[@role='dialog']//*[@role='radio']")
        d.click(f"//div[@role='dialog']{button('Создать комнату')}")
        card = f"//div[contains(@class,'room-grid')]//button[contains(.,'{ROOM}')]"
        d.find(card)

        invite_url = None
        if self.rooted:
            step("enter it: the session screen")
            d.click(card)
            d.find(f"//h1[normalize-space()='{ROOM}']")
            invite_url = wait_until("the invite link", lambda: d.script(
                "return document.querySelector('.code-box .url')?.textContent.trim()"))
            assert re.match(r"^https?://\S+/\S+$", invite_url), invite_url
            d.find(f"//section[@aria-label='в лобби']//*[normalize-space()='{USER['name']}']")
        if self.screenshot_path:
            d.screenshot(self.screenshot_path)
            print(f"  screenshot: {self.screenshot_path}")

        step("hide the window with the title bar's button")
        # Pressed from the page's script: WebDriver's own click waits for the page to draw its
        # next frame, which a hidden window never does.
        hide = d.find("//header[contains(@class,'title-bar')]//button[contains(@class,'to-tray')]")
        d.script("arguments[0].click();", {ELEMENT: hide})
        wait_until("the page hidden",
                   lambda: d.script("return document.visibilityState") == "hidden")

        if self.rooted:
            step("a peer joins: a toast, not an event in the hidden page")
            guest = self.call_b("LoginAsGuest")["username"]
            assert guest, "the guest's name"
            self.call_b("JoinByInvite", invite_url)
            notice = self.wait_for_notice(f"{guest} подключился")
            assert re.match(r"^Зашёл в комнату · 10\.\d+\.\d+\.\d+$", notice["body"]), notice
            peer = guest
        else:
            step("TestNotification in the hidden window: a toast, not an event")
            self.post_call("TestNotification")
            notice = self.wait_for_notice("TestUser подключился")
            assert notice["body"] == "Зашёл в комнату · 10.66.1.99", notice
            peer = "TestUser"
        assert notice["app_name"] == "torvik.lan", notice
        assert notice["app_icon"] == "torvik-lan", notice
        assert notice["hints"].get("desktop-entry") == "torvik-lan", notice
        assert d.script(PAGE_TOASTS, peer) == [], "an in-window toast while hidden"

        step("a second start brings the window back and ends at once")
        second = subprocess.run(self.inside("a", [self.client_bin]), capture_output=True,
                                text=True, timeout=60,
                                env={**os.environ, **self.client_env(), **self.window_env()})
        assert second.returncode == 0, second.stderr
        wait_until("the page visible again",
                   lambda: d.script("return document.visibilityState") == "visible")

        step("drag the window by its title bar")
        self.drag_window()

        shown = len(self.notices())
        if self.rooted:
            step("the peer leaves: an event in the window, no toast")
            self.call_b("LeaveRoom")
            wait_until("the in-window toast",
                       lambda: any("покинул комнату" in t for t in d.script(PAGE_TOASTS, peer)))
        else:
            step("TestNotification in the shown window: an event, no toast")
            self.post_call("TestNotification")
            wait_until("the in-window toast",
                       lambda: any("подключился к комнате" in t
                                   for t in d.script(PAGE_TOASTS, peer)))
        assert len(self.notices()) == shown, self.notices()[shown:]

        step("links open in the desktop's browser, web addresses only")
        for url in ("file:///etc/passwd", "javascript:alert(1)", "https://example.org/topup?a=1"):
            d.script("window.torvikHost.openURL(arguments[0]);", url)
        wait_until("the browser asked", lambda: read(self.opened_file))
        assert read(self.opened_file) == "https://example.org/topup?a=1\n", read(self.opened_file)

        step("a close request (as Alt+F4) hides the window; toasts again")
        assert ask_to_close("torvik.lan", 860) == 1, "the window to close"
        wait_until("the page hidden",
                   lambda: d.script("return document.visibilityState") == "hidden")
        shown = len(self.notices())
        self.post_call("TestNotification")
        self.wait_for_notice("TestUser подключился")
        assert len(self.notices()) == shown + 1, self.notices()[shown:]

        step("a start with a deep link hands its invite over to the running client")
        # The page's answers are recorded from here on: the handed-over invite comes back as
        # the result of the page's own GetPendingInvite once the window shows again.
        d.script(RECORD_ANSWERS)
        link = f"torvik://join/{HANDED_OVER_INVITE}"
        second = subprocess.run(self.inside("a", [self.client_bin, link]), capture_output=True,
                                text=True, timeout=60,
                                env={**os.environ, **self.client_env(), **self.window_env()})
        assert second.returncode == 0, second.stderr
        wait_until("the page visible again",
                   lambda: d.script("return document.visibilityState") == "visible")
        wait_until("the page given the invite",
                   lambda: HANDED_OVER_INVITE in d.script("return window.__e2eResults"))
        # A link never joins by itself: the page asks first, and this one leads to no room.
        wait_until("the invite dialog saying why", lambda: d.script(
            "return document.querySelector('[role=dialog] [role=alert]')?.textContent ?? ''"
        ).startswith("Не удалось открыть приглашение"))
        d.script("[...document.querySelectorAll('[role=dialog] button')]"
                 ".find((b) => b.textContent === 'Отмена').click()")
        wait_until("the invite dialog gone",
                   lambda: d.script("return document.querySelector('[role=dialog]') === null"))

        step("the tray's menu: its entries; \"Открыть\" shows the hidden window")
        assert self.tray_command("wait-item").startswith("item "), "the tray icon"
        props = json.loads(self.tray_command("properties"))
        assert props.get("IconName") == "torvik-lan", props
        entries = [(e["label"], e["kind"]) for e in json.loads(self.tray_command("menu"))
                   if e["visible"]]
        assert [label for label, kind in entries if kind != "separator"] == \
            ["Открыть", "Отключиться", "Выйти"], entries
        assert [kind for _, kind in entries].index("separator") == 2, entries
        assert ask_to_close("torvik.lan", 860) == 1, "the window to close"
        wait_until("the page hidden",
                   lambda: d.script("return document.visibilityState") == "hidden")
        assert self.tray_command("click Открыть") == "clicked Открыть"
        wait_until("the page visible again",
                   lambda: d.script("return document.visibilityState") == "visible")

        step("\"Выйти\" ends the client cleanly and takes its icon away")
        assert self.tray_command("click Выйти") == "clicked Выйти"
        status = wait_until("the client's exit", lambda: read(self.client_status_file).strip())
        assert status == "0", f"exit status {status}"
        assert self.tray_command("wait-gone") == "gone"

    def drag_window(self):
        """Presses the title bar with the real pointer and moves it: the window follows, and
        ends up moved by as much as the pointer was."""
        d = self.driver
        place = lambda: (lambda r: (r["x"], r["y"]))(d.command("GET", "window/rect"))
        start = place()
        spot_x, spot_y = d.script(TITLE_BAR_SPOT)
        x0, y0 = start[0] + spot_x, start[1] + spot_y
        pointer = Pointer()
        try:
            pointer.move(x0, y0)
            pointer.button(True)
            # The move starts once the page has seen the press; until then the pointer only
            # moves over the page.
            offset = [0]

            def follows():
                offset[0] = min(offset[0] + 2, 40)
                pointer.move(x0 + offset[0], y0 + offset[0])
                return place() != start

            wait_until("the window following the pointer", follows)
            pointer.move(x0 + 90, y0 + 60)
            pointer.button(False)
            wait_until("the window moved with the pointer",
                       lambda: place() == (start[0] + 90, start[1] + 60))
        finally:
            pointer.close()

    def post_call(self, method):
        """A bound-method call posted through the page's host, as the page's bridge does; the
        answer goes to the page's receiver, which drops an id it did not send."""
        self.driver.script(
            "window.torvikHost.postMessage(JSON.stringify({id: 'e2e', method: arguments[0], "
            "args: []}));", method)

    def wait_for_notice(self, summary):
        return wait_until(f"a toast {summary!r}", lambda: next(
            (n for n in self.notices() if n["summary"] == summary), None))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def step(text):
    print(f"- {text}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client")
    parser.add_argument("server")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    test = Test(os.path.abspath(args.client), os.path.abspath(args.server), args.screenshot)
    failed = False
    try:
        test.run()
        print("window e2e: passed")
    except Exception:  # noqa: BLE001 -- any failure is reported with the logs
        failed = True
        traceback.print_exc()
        print(test.logs(), file=sys.stderr)
    finally:
        test.stop()
        if not failed and not os.environ.get("KEEP_E2E_WORK"):
            shutil.rmtree(test.work, ignore_errors=True)
        elif failed:
            print(f"work folder kept: {test.work}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
