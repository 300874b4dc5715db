#!/usr/bin/python3
"""A stand-in for the desktop's tray host, for tests on a private session bus.

Tray icons register with org.kde.StatusNotifierWatcher; without one on the bus the
application's indicator never appears there. This watcher owns that name, records the items
that register, reads an item's properties and its menu over com.canonical.dbusmenu, and
clicks menu entries the way a panel does.

As a module (the caller runs no main loop of its own; the waits iterate GLib's):

    watcher = TrayWatcher()              # owns the name on $DBUS_SESSION_BUS_ADDRESS
    item = watcher.wait_for_item()       # the first item that registers
    item.properties()                    # {"IconName": "torvik-lan", "Title": ..., ...}
    item.menu()                          # [MenuEntry(id, label, kind, enabled, visible), ...]
    item.click("Открыть")                # sends the "clicked" event to that entry
    watcher.wait_until_gone(item)        # its bus name vanished or it turned Passive
    watcher.iterate_until(lambda: ...)   # runs the bus until a condition holds

As a program (one command per line on stdin, one answer per line on stdout):

    tray_watcher.py serve
      prints "ready" once it owns the name, then answers:
      wait-item       -> "item SERVICE PATH"
      properties      -> one JSON object
      menu            -> one JSON list of {"id", "label", "kind", "enabled", "visible"}
      click LABEL     -> "clicked LABEL" ("error no entry LABEL" when there is none)
      wait-gone       -> "gone"
    and ends at the end of its input.

A wait lasts until its condition holds, or fails after the `timeout` it is given.
"""

import json
import sys
import threading
from dataclasses import asdict, dataclass

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


@dataclass
class MenuEntry:
    id: int
    label: str
    kind: str  # "standard" or "separator"
    enabled: bool
    visible: bool


class TrayItem:
    """One registered item: its bus name and object path."""

    def __init__(self, bus, service, path):
        self.bus = bus
        self.service = service
        self.path = path
        self.status = None  # the last NewStatus it announced
        self.gone = False

    def __repr__(self):
        return f"TrayItem({self.service} {self.path})"

    def properties(self):
        reply = self.bus.call_sync(
            self.service, self.path, "org.freedesktop.DBus.Properties", "GetAll",
            GLib.Variant("(s)", (ITEM_INTERFACE,)), GLib.VariantType("(a{sv})"),
            Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    def _menu_path(self):
        return self.properties()["Menu"]

    def menu(self):
        """The top level of the item's menu, in order."""
        reply = self.bus.call_sync(
            self.service, self._menu_path(), MENU_INTERFACE, "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
            Gio.DBusCallFlags.NONE, -1, None)
        _revision, (_root, _props, children) = reply.unpack()
        entries = []
        for child_id, props, _grandchildren in children:
            entries.append(MenuEntry(
                id=child_id,
                label=props.get("label", ""),
                kind=props.get("type", "standard"),
                enabled=props.get("enabled", True),
                visible=props.get("visible", True)))
        return entries

    def click(self, label):
        """Clicks the first visible entry with this label; KeyError when there is none."""
        for entry in self.menu():
            if entry.label == label and entry.kind != "separator" and entry.visible:
                # Sent as a panel does, without waiting for a reply: the item may act on
                # the click before it answers, "Выйти" by ending its process.
                message = Gio.DBusMessage.new_method_call(
                    self.service, self._menu_path(), MENU_INTERFACE, "Event")
                message.set_body(
                    GLib.Variant("(isvu)", (entry.id, "clicked", GLib.Variant("s", ""), 0)))
                message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
                self.bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
                self.bus.flush_sync(None)
                return entry
        raise KeyError(label)


class TrayWatcher:
    """Owns org.kde.StatusNotifierWatcher on the session bus and records registrations."""

    def __init__(self, bus=None):
        self.bus = bus or Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        self._owned = None
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self._registration = self.bus.register_object(
            WATCHER_PATH, info, self._on_method, self._on_property, None)
        self._owner = Gio.bus_own_name_on_connection(
            self.bus, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
            lambda *_: self._set_owned(True), lambda *_: self._set_owned(False))
        self.iterate_until(lambda: self._owned is not None)
        if not self._owned:
            raise RuntimeError(f"{WATCHER_NAME} is owned by someone else on this bus")

    def _set_owned(self, owned):
        self._owned = owned

    def close(self):
        Gio.bus_unown_name(self._owner)
        self.bus.unregister_object(self._registration)

    @staticmethod
    def iterate_until(condition, timeout=None):
        """Runs the bus until `condition` holds; TimeoutError after `timeout` seconds."""
        context = GLib.MainContext.default()
        expired = []
        timer = timeout and GLib.timeout_add(int(timeout * 1000), lambda: expired.append(1))
        try:
            while not condition():
                if expired:
                    raise TimeoutError(f"still waiting after {timeout} s")
                context.iteration(True)
        finally:
            if timer and not expired:
                GLib.source_remove(timer)

    def _on_property(self, _bus, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [f"{i.service}{i.path}" for i in self.items if not i.gone])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _on_method(self, _bus, sender, _path, _interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (arg,) = params.unpack()
            # Items name either their object path (on the caller's connection) or a bus name
            # (with the usual path).
            if arg.startswith("/"):
                item = TrayItem(self.bus, sender, arg)
            else:
                item = TrayItem(self.bus, arg, "/StatusNotifierItem")
            self._follow(item)
            self.items.append(item)
            self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                 GLib.Variant("(s)", (f"{item.service}{item.path}",)))
        invocation.return_value(None)

    def _follow(self, item):
        def vanished(*_):
            item.gone = True

        def new_status(_bus, _sender, _path, _interface, _signal, params):
            item.status = params.unpack()[0]

        Gio.bus_watch_name_on_connection(self.bus, item.service, Gio.BusNameWatcherFlags.NONE,
                                         None, vanished)
        self.bus.signal_subscribe(item.service, ITEM_INTERFACE, "NewStatus", item.path, None,
                                  Gio.DBusSignalFlags.NONE, new_status)

    def wait_for_item(self, index=0, timeout=None):
        """The index-th item that registered, once it has."""
        self.iterate_until(lambda: len(self.items) > index, timeout)
        return self.items[index]

    def wait_until_gone(self, item, timeout=None):
        """Returns once the item's bus name vanished or it announced the status Passive."""
        self.iterate_until(lambda: item.gone or item.status == "Passive", timeout)


def _stdin_lines():
    """The lines of stdin as they come, while the bus keeps being served; None at the end."""
    lines = []

    def read():
        for line in sys.stdin:
            GLib.idle_add(lines.append, line)  # wakes the main context
        GLib.idle_add(lines.append, None)

    threading.Thread(target=read, daemon=True).start()
    while True:
        TrayWatcher.iterate_until(lambda: lines)
        line = lines.pop(0)
        if line is None:
            return
        yield line


def serve():
    watcher = TrayWatcher()
    item = None
    print("ready", flush=True)
    for line in _stdin_lines():
        command, _, argument = line.rstrip("\n").partition(" ")
        if command == "wait-item":
            item = watcher.wait_for_item()
            print(f"item {item.service} {item.path}", flush=True)
            continue
        if item is None:
            print("error no item yet: send wait-item first", flush=True)
            continue
        if command == "properties":
            print(json.dumps(item.properties(), ensure_ascii=False), flush=True)
        elif command == "menu":
            print(json.dumps([asdict(e) for e in item.menu()], ensure_ascii=False), flush=True)
        elif command == "click":
            try:
                item.click(argument)
                print(f"clicked {argument}", flush=True)
            except KeyError:
                print(f"error no entry {argument}", flush=True)
        elif command == "wait-gone":
            watcher.wait_until_gone(item)
            print("gone", flush=True)
        else:
            print(f"error unknown command {command}", flush=True)
    watcher.close()


if __name__ == "__main__":
    if sys.argv[1:] != ["serve"]:
        sys.stderr.write("usage: tray_watcher.py serve\n")
        sys.exit(2)
    serve()
