#!/usr/bin/python3
"""A stand-in status bar on the session bus, and a client of a tray menu.

  status_notifier.py watcher          serves org.kde.StatusNotifierWatcher and
                                      prints "item BUS PATH" per registration
  status_notifier.py layout BUS PATH  prints the menu as JSON lines
                                      [id, type, label]
  status_notifier.py click BUS PATH ID
                                      clicks the menu entry ID
  status_notifier.py secondary BUS PATH
                                      middle-clicks the icon
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        bus = sender if service.startswith("/") else service
        print("item", bus, path, flush=True)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
        }


def menu_of(bus, name, path):
    item = bus.get_object(name, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return dbus.Interface(bus.get_object(name, menu_path), MENU), item


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    command = sys.argv[1]
    if command == "watcher":
        Watcher(bus)
        print("ready", flush=True)
        GLib.MainLoop().run()
        return
    menu, item = menu_of(bus, sys.argv[2], sys.argv[3])
    if command == "layout":
        _, (_, _, children) = menu.GetLayout(0, -1, ["label", "type"])
        title = item.Get(ITEM, "Title", dbus_interface=dbus.PROPERTIES_IFACE)
        print(json.dumps({"title": str(title)}))
        for child in children:
            child_id, props, _ = child
            print(json.dumps([int(child_id), str(props.get("type", "standard")), str(props.get("label", ""))]))
    elif command == "click":
        menu.Event(int(sys.argv[4]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
    elif command == "secondary":
        item.SecondaryActivate(0, 0, dbus_interface=ITEM)


if __name__ == "__main__":
    main()
