#!/usr/bin/python3
"""Sends the signals of systemd's manager from a connection that is not systemd's, each one
addressed to the connection of one process, as any local user of a system bus may.

  spoof_signals.py ADDRESS PID RATE SECONDS

A round of four: a unit's PropertiesChanged, UnitNew, the end of a daemon-reload, and the
bus's NameOwnerChanged naming this connection systemd's new owner. RATE signals a second
for SECONDS seconds; prints "sent N" at the end.
"""
import sys
import time

import dbus
import dbus.lowlevel

address, pid, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
conn = dbus.bus.BusConnection(address)
bus = conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
target = None
for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
    if not name.startswith(":") or name == conn.get_unique_name():
        continue
    try:
        if bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") == pid:
            target = name
    except dbus.exceptions.DBusException:
        pass
if target is None:
    sys.exit("no connection of process %d" % pid)

UNIT = "/org/freedesktop/systemd1/unit/a_2eservice"


def signal(path, iface, member, signature, *args):
    m = dbus.lowlevel.SignalMessage(path, iface, member)
    m.set_destination(target)
    m.append(*args, signature=signature)
    return m


rounds = [
    lambda: signal(UNIT, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                   "org.freedesktop.systemd1.Unit", {"ActiveState": dbus.String("failed")}, []),
    lambda: signal("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew",
                   "so", "x.service", dbus.ObjectPath("/org/freedesktop/systemd1/unit/x_2eservice")),
    lambda: signal("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "Reloading",
                   "b", False),
    lambda: signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                   "org.freedesktop.systemd1", "", conn.get_unique_name()),
]
sent = 0
start = time.monotonic()
while True:
    elapsed = time.monotonic() - start
    if elapsed >= seconds:
        break
    # Catch up to the rate, then sleep a millisecond.
    while sent < elapsed * rate:
        conn.send_message(rounds[sent % len(rounds)]())
        sent += 1
    conn.flush()
    time.sleep(0.001)
while sent < rate * seconds:
    conn.send_message(rounds[sent % len(rounds)]())
    sent += 1
conn.flush()
print("sent %d" % sent)
