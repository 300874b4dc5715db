#!/usr/bin/python3
"""The real tray on a private session bus: it registers with a tray host, shows the
application's icon, title and menu, every entry does its action, and "Выйти" removes the icon
and ends the program cleanly. It registers too when its session bus comes only after it heard
of the host. Run inside scripts/with_desktop_session.sh:

    tray_test.py PATH/TO/tray_probe ICON_THEME_FOLDER
"""

import contextlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gi.repository import GLib  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402


TIMEOUT = 30  # seconds for any one wait


class Probe:
    """The probe program; its output lines are collected while the bus is served."""

    def __init__(self, *command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE)
        self.lines = []
        self._partial = b""
        self.ended = False
        GLib.io_add_watch(self.proc.stdout.fileno(), GLib.PRIORITY_DEFAULT,
                          GLib.IO_IN | GLib.IO_HUP, self._read)

    def _read(self, fd, _condition):
        data = os.read(fd, 4096)
        if not data:
            self.ended = True
            return False
        self._partial += data
        *done, self._partial = self._partial.split(b"\n")
        self.lines.extend(line.decode() for line in done)
        return True

    def expect(self, watcher, *wanted):
        """Waits for the next lines and checks they are `wanted`."""
        start = len(self.consumed) if hasattr(self, "consumed") else 0
        watcher.iterate_until(lambda: len(self.lines) >= start + len(wanted) or self.ended,
                              TIMEOUT)
        got = self.lines[start:start + len(wanted)]
        self.consumed = self.lines[:start + len(wanted)]
        assert got == list(wanted), f"wanted {list(wanted)}, got {got}"


def main():
    program, icon_theme = sys.argv[1], sys.argv[2]
    watcher = TrayWatcher()
    with running(Probe(program)) as probe:
        check(watcher, probe, icon_theme)
    with running(Probe(program, "--late-session-bus")) as probe:
        check_late_bus(watcher, probe)
    print("tray test: ok")


@contextlib.contextmanager
def running(probe):
    try:
        yield probe
    finally:
        if probe.proc.poll() is None:
            probe.proc.kill()
            probe.proc.wait()


def check(watcher, probe, icon_theme):
    probe.expect(watcher, "ready")

    item = watcher.wait_for_item(timeout=TIMEOUT)
    props = item.properties()
    assert props["IconName"] == "torvik-lan", props
    assert props["Title"] == "torvik.lan", props
    assert props["Status"] == "Active", props
    # Run from the build tree, the icon comes from the committed icons.
    assert props["IconThemePath"] == icon_theme, props
    assert os.path.isfile(os.path.join(icon_theme, "hicolor/48x48/apps/torvik-lan.png"))

    menu = item.menu()
    assert [(e.label, e.kind) for e in menu] == [
        ("Открыть", "standard"), ("Отключиться", "standard"), ("", "separator"),
        ("Выйти", "standard")], menu
    assert all(e.enabled and e.visible for e in menu), menu

    item.click("Открыть")
    probe.expect(watcher, "show", "visible")
    item.click("Отключиться")
    probe.expect(watcher, "leave", "left", "show", "visible")
    item.click("Открыть")
    probe.expect(watcher, "show", "visible")

    quit_cleanly(watcher, probe, item)


def check_late_bus(watcher, probe):
    """The indicator alone would never register here: the tray registers its item itself."""
    first_new = len(watcher.items)
    probe.expect(watcher, "ready")
    item = watcher.wait_for_item(first_new, timeout=TIMEOUT)
    assert item.properties()["Status"] == "Active"
    assert [e.label for e in item.menu()] == ["Открыть", "Отключиться", "", "Выйти"]
    quit_cleanly(watcher, probe, item)
    assert len(watcher.items) == first_new + 1, watcher.items  # registered once


def quit_cleanly(watcher, probe, item):
    item.click("Выйти")
    probe.expect(watcher, "quit", "stopped")
    watcher.wait_until_gone(item, TIMEOUT)
    watcher.iterate_until(lambda: probe.ended, TIMEOUT)
    assert probe.proc.wait() == 0
    assert probe.lines == probe.consumed, probe.lines  # nothing ran twice


if __name__ == "__main__":
    main()
