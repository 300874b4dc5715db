#!/usr/bin/python3
"""A notification service for tests: owns org.freedesktop.Notifications on the session bus
and writes each Notify call it gets as one JSON line to FILE ({"app_name", "app_icon",
"summary", "body", "hints"}). Prints "ready" once it owns the name; ends on SIGTERM.

    fake_notifications.py FILE
"""
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, PATH)
        self.out = out
        self.last_id = 0

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        record = {
            "app_name": str(app_name),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "hints": {str(key): str(value) for key, value in hints.items()},
        }
        self.out.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.out.flush()
        self.last_id += 1
        return self.last_id

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "torvik.lan tests", "1.0", "1.2")

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    bus = dbus.SessionBus()
    with open(sys.argv[1], "a", encoding="utf-8") as out:
        server = Notifications(bus, out)
        name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
        print("ready", flush=True)
        loop.run()
        del name, server


if __name__ == "__main__":
    main()
