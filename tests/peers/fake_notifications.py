#!/usr/bin/env python3
"""A fake notification server on a private bus for the window's tests.

fake_notifications.py ADDRESS FOLDER: owns org.freedesktop.Notifications on
the bus at ADDRESS and writes FOLDER/ready. Each Notify call is appended to
FOLDER/notified as one JSON line of its arguments and answered with the next
id (1, 2, ...). For each file FOLDER/click-N that appears (holding a
notification id) it emits ActionInvoked(id, "default") and writes
FOLDER/clicked-N once the signal is on the bus.
"""
import ctypes
import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, folder = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
NAME = "org.freedesktop.Notifications"


def touch(name):
    with open(os.path.join(folder, name + ".tmp"), "w"):
        pass
    os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))


class Notifications(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last = 0

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "nolm-tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, expire):
        self.last += 1
        with open(os.path.join(folder, "notified"), "a") as out:
            out.write(json.dumps({"app": str(app), "replaces": int(replaces), "icon": str(icon),
                                  "summary": str(summary), "body": str(body),
                                  "actions": [str(a) for a in actions],
                                  "hints": {str(k): str(v) for k, v in hints.items()},
                                  "expire": int(expire), "id": self.last}) + "\n")
        return self.last

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, id, action):
        pass


server = Notifications()
if bus.request_name(NAME) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("the name is taken")
touch("ready")
clicks = 0


def poll():
    global clicks
    path = os.path.join(folder, "click-%d" % (clicks + 1))
    if not os.path.exists(path):
        return True
    with open(path) as f:
        text = f.read().strip()
    # The test may not have written the id yet; a raise here would end the poll.
    if not text:
        return True
    clicks += 1
    server.ActionInvoked(dbus.UInt32(int(text)), "default")
    bus.flush()
    touch("clicked-%d" % clicks)
    return True


GLib.timeout_add(10, poll)
GLib.MainLoop().run()
