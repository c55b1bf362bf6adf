#!/usr/bin/env python3
"""A fake logind on a private bus for the suspend tests.

fake_logind.py ADDRESS FOLDER: owns org.freedesktop.login1 on the bus at
ADDRESS, writes FOLDER/ready, then for each file FOLDER/sleep-N that appears
emits PrepareForSleep(true) from /org/freedesktop/login1 and writes
FOLDER/slept-N once the signal is on the bus.

Manager.Inhibit(what, who, why, mode) answers one end of a pipe and writes
FOLDER/inhibited-N holding "what who why mode"; once every holder of that
end has closed it, FOLDER/released-N appears.
"""
import ctypes
import os
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, folder = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
if bus.request_name("org.freedesktop.login1") != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("the name is taken")


def touch(name, text=""):
    with open(os.path.join(folder, name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))


inhibitors = [0]


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss",
                         out_signature="h")
    def Inhibit(self, what, who, why, mode):
        inhibitors[0] += 1
        n = inhibitors[0]
        read_end, write_end = os.pipe()

        def closed(fd, condition):
            os.close(fd)
            touch("released-%d" % n)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, closed)
        touch("inhibited-%d" % n, " ".join([what, who, why, mode]))
        answer = dbus.types.UnixFd(write_end)  # a copy: ours goes now
        os.close(write_end)
        return answer


manager = Manager(bus, "/org/freedesktop/login1")
sent = [0]


def poll():
    if os.path.exists(os.path.join(folder, "sleep-%d" % (sent[0] + 1))):
        sent[0] += 1
        message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep")
        message.append(dbus.Boolean(True))
        bus.send_message(message)
        bus.flush()
        touch("slept-%d" % sent[0])
    return True


touch("ready")
GLib.timeout_add(10, poll)
GLib.MainLoop().run()
