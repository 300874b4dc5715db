#!/usr/bin/python3
"""The real tray on a private session bus: it registers with a tray host, shows the
application's icon, title and menu, every entry does its action, and "Выйти" removes the icon
and ends the program cleanly. Run inside scripts/with_desktop_session.sh:

    tray_test.py PATH/TO/tray_probe ICON_THEME_FOLDER
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gi.repository import GLib  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402


class Probe:
    """The probe program; its output lines are collected while the bus is served."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdout=subprocess.PIPE)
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
        watcher.iterate_until(lambda: len(self.lines) >= start + len(wanted) or self.ended)
        got = self.lines[start:start + len(wanted)]
        self.consumed = self.lines[:start + len(wanted)]
        assert got == list(wanted), f"wanted {list(wanted)}, got {got}"


def main():
    program, icon_theme = sys.argv[1], sys.argv[2]
    watcher = TrayWatcher()
    probe = Probe(program)
    try:
        check(watcher, probe, icon_theme)
    finally:
        if probe.proc.poll() is None:
            probe.proc.kill()
            probe.proc.wait()
    print("tray test: ok")


def check(watcher, probe, icon_theme):
    probe.expect(watcher, "ready")

    item = watcher.wait_for_item()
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

    item.click("Выйти")
    probe.expect(watcher, "quit", "stopped")
    watcher.wait_until_gone(item)
    watcher.iterate_until(lambda: probe.ended)
    assert probe.proc.wait() == 0
    assert probe.lines == probe.consumed, probe.lines  # nothing ran twice


if __name__ == "__main__":
    main()
