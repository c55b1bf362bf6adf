#!/usr/bin/env python3
"""A fake logind on a private bus for the presence tests.

fake_logind.py ADDRESS FOLDER: owns org.freedesktop.login1 on the bus at
ADDRESS, writes FOLDER/ready, then for each file FOLDER/sleep-N that appears
emits PrepareForSleep(true) from /org/freedesktop/login1 and writes
FOLDER/slept-N once the signal is on the bus.
"""
import ctypes
import os
import signal
import sys
import time

import dbus
import dbus.lowlevel

address, folder = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)

bus = dbus.bus.BusConnection(address)
if bus.request_name("org.freedesktop.login1") != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("the name is taken")


def touch(name):
    with open(os.path.join(folder, name + ".tmp"), "w"):
        pass
    os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))


touch("ready")
sent = 0
while True:
    if os.path.exists(os.path.join(folder, "sleep-%d" % (sent + 1))):
        sent += 1
        message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep")
        message.append(dbus.Boolean(True))
        bus.send_message(message)
        bus.flush()
        touch("slept-%d" % sent)
    else:
        time.sleep(0.01)
