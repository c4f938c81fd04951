#!/usr/bin/python3
"""Stands in for systemd's manager on a private bus, for the service watcher's tests.

Its units live in a JSON state file, so a stand-in started again after the bus went away
knows them. Each change is also written where the polling watcher looks (unit files under
the machine root and the listing the stand-in systemctl prints), so both ways of watching
see the same machine. Commands come as files cmd-<seq>.json in the control folder,
taken when the process gets SIGUSR1; each done command appends "done <seq>" to the log.

A unit with "unitFile": false is listed but gets no unit file of its own (an instance of a
template, a transient unit): its files are the test's to make.

Command ops: set (name and any of active/type/exec/user/load), add (a new unit, UnitNew),
remove (UnitRemoved, files gone), reload (changes applied between Reloading(true) and
Reloading(false)), bulk (count: that many units added at once), names (the log gets the
bus's connection count), touch (a unit's PropertiesChanged, nothing changed), mode (how the
stand-in misbehaves from now on: "unknown", the methods it answers UnknownMethod as an
older systemd does; "bad_listing", a listing reply of signature a(si); "bad_every": n, such
a reply to every n-th listing of a method).

With FAKE_SYSTEMD_TAKEOVER=1 in its environment it takes systemd's name from the stand-in
that holds it, as a restarted manager's new connection does.
"""
import json
import os
import signal
import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
SERVICE = "org.freedesktop.systemd1.Service"
PROPS = "org.freedesktop.DBus.Properties"

address, state_path, root, systemctl_out, control, log_path = sys.argv[1:7]


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


def unit_path(name):
    out = []
    for i, ch in enumerate(name.encode()):
        c = chr(ch)
        if c.isalnum() and ch < 128 and not (i == 0 and c.isdigit()):
            out.append(c)
        else:
            out.append("_%02x" % ch)
    return "/org/freedesktop/systemd1/unit/" + "".join(out)


def sub_of(active):
    return {"active": "running", "inactive": "dead", "failed": "failed"}.get(active, active)


def quoted(argv):
    return " ".join('"%s"' % a if (" " in a or not a) else a for a in argv)


def write_machine(units):
    with open(state_path + ".tmp", "w") as f:
        json.dump(units, f)
    os.replace(state_path + ".tmp", state_path)
    folder = os.path.join(root, "lib/systemd/system")
    os.makedirs(folder, exist_ok=True)
    for entry in os.listdir(folder):
        if entry not in units:
            os.unlink(os.path.join(folder, entry))
    lines = []
    for name, u in sorted(units.items()):
        text = "[Service]\nType=%s\n" % u.get("type", "simple")
        if u.get("exec"):
            text += "ExecStart=%s\n" % quoted(u["exec"])
        if u.get("user"):
            text += "User=%s\n" % u["user"]
        path = os.path.join(folder, name)
        if u.get("unitFile", True) is False:
            if os.path.lexists(path):
                os.unlink(path)
            lines.append("  %s %s %s %s Unit %s\n" % (name, u.get("load", "loaded"),
                                                     u["active"], sub_of(u["active"]), name))
            continue
        if u.get("load") == "masked":
            if not os.path.islink(path):
                if os.path.lexists(path):
                    os.unlink(path)
                os.symlink("/dev/null", path)
        elif os.path.islink(path):
            os.unlink(path)
        old = open(path).read() if os.path.exists(path) else None
        if u.get("load") == "masked":
            old = text
        if old != text:
            with open(path + ".tmp", "w") as f:
                f.write(text)
            os.replace(path + ".tmp", path)
        lines.append("  %s %s %s %s Unit %s\n" % (name, u.get("load", "loaded"), u["active"],
                                                 sub_of(u["active"]), name))
    with open(systemctl_out + ".tmp", "w") as f:
        f.write("".join(lines))
    os.replace(systemctl_out + ".tmp", systemctl_out)



class Unit(dbus.service.Object):
    def __init__(self, conn, name, mgr):
        self.name = name
        self.mgr = mgr
        dbus.service.Object.__init__(self, conn, unit_path(name))

    def props(self, iface):
        u = self.mgr.units[self.name]
        if iface == UNIT:
            return {
                "Id": dbus.String(self.name),
                "LoadState": dbus.String(u.get("load", "loaded")),
                "ActiveState": dbus.String(u["active"]),
                "SubState": dbus.String(sub_of(u["active"])),
                "FragmentPath": dbus.String(
                    "" if u.get("load", "loaded") != "loaded"
                    else "/lib/systemd/system/" + self.name),
            }
        if iface == SERVICE:
            argv = u.get("exec", [])
            exec_start = dbus.Array(
                [dbus.Struct((argv[0] if argv else "", dbus.Array(argv, signature="s"),
                              False, dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0),
                              dbus.UInt64(0), dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0)),
                             signature="sasbttttuii")] if argv else [],
                signature="(sasbttttuii)")
            return {
                "Type": dbus.String(u.get("type", "simple")),
                "User": dbus.String(u.get("user", "")),
                "ExecStart": exec_start,
                "MainPID": dbus.UInt32(1234 if u["active"] == "active" else 0),
            }
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        self.mgr.count("Get")
        return self.props(iface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        self.mgr.count("GetAll")
        return dbus.Dictionary(self.props(iface), signature="sv")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Manager(dbus.service.Object):
    def __init__(self, conn):
        dbus.service.Object.__init__(self, conn, "/org/freedesktop/systemd1")
        self.conn = conn
        self.units = {}
        if os.path.exists(state_path):
            with open(state_path) as f:
                self.units = json.load(f)
        self.objects = {n: Unit(conn, n, self) for n in self.units}
        self.counts = {}
        self.unknown = set()
        self.bad_listing = False
        self.bad_every = 0
        self.write_machine()

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def write_machine(self):
        write_machine(self.units)


    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Subscribe(self):
        self.count("Subscribe")
        log("call Subscribe")

    def listing(self, method, services_only):
        self.count(method)
        if method in self.unknown:
            raise dbus.exceptions.DBusException(
                "Unknown method %s" % method, name="org.freedesktop.DBus.Error.UnknownMethod")
        if self.bad_listing or (self.bad_every and self.counts[method] % self.bad_every == 0):
            return dbus.Array([dbus.Struct((name, 1), signature="si")
                               for name in sorted(self.units)], signature="(si)")
        out = []
        units = sorted(self.units.items())
        if not services_only:
            # The older listings give every kind of unit.
            units.append(("dbus.socket", {"active": "active"}))
        for name, u in units:
            if services_only and not name.endswith(".service"):
                continue
            out.append(dbus.Struct((name, "Unit " + name, u.get("load", "loaded"), u["active"],
                                    sub_of(u["active"]), "", dbus.ObjectPath(unit_path(name)),
                                    dbus.UInt32(0), "", dbus.ObjectPath("/")),
                                   signature="ssssssouso"))
        return dbus.Array(out, signature="(ssssssouso)")

    # The reply's signature is the returned array's own, so that a wrong one can be sent.
    @dbus.service.method(MANAGER, in_signature="asas", out_signature=None)
    def ListUnitsByPatterns(self, states, patterns):
        return self.listing("ListUnitsByPatterns", True)

    @dbus.service.method(MANAGER, in_signature="as", out_signature=None)
    def ListUnitsFiltered(self, states):
        return self.listing("ListUnitsFiltered", False)

    @dbus.service.method(MANAGER, in_signature="", out_signature=None)
    def ListUnits(self):
        return self.listing("ListUnits", False)

    @dbus.service.signal(MANAGER, signature="so")
    def UnitNew(self, name, path):
        pass

    @dbus.service.signal(MANAGER, signature="so")
    def UnitRemoved(self, name, path):
        pass

    @dbus.service.signal(MANAGER, signature="b")
    def Reloading(self, active):
        pass

    def changed(self, name):
        # The moment the change is visible both ways, on the monotonic clock (benchmarks).
        self.visible = time.monotonic()
        obj = self.objects[name]
        obj.PropertiesChanged(UNIT, dbus.Dictionary(
            {k: v for k, v in obj.props(UNIT).items() if k in ("ActiveState", "SubState")},
            signature="sv"), dbus.Array([], signature="s"))
        obj.PropertiesChanged(SERVICE, dbus.Dictionary(
            {"MainPID": obj.props(SERVICE)["MainPID"]}, signature="sv"),
            dbus.Array([], signature="s"))

    def add(self, name, fields):
        self.units[name] = dict({"active": "inactive"}, **fields)
        self.objects[name] = Unit(self.conn, name, self)
        self.UnitNew(name, dbus.ObjectPath(unit_path(name)))

    def run(self, cmd):
        op = cmd["op"]
        fields = {k: v for k, v in cmd.items() if k not in ("op", "name", "count")}
        if op == "set":
            self.units[cmd["name"]].update(fields)
            self.write_machine()
            self.changed(cmd["name"])
        elif op == "add":
            self.add(cmd["name"], fields)
            self.write_machine()
            self.changed(cmd["name"])
        elif op == "remove":
            name = cmd["name"]
            del self.units[name]
            obj = self.objects.pop(name)
            self.write_machine()
            self.UnitRemoved(name, dbus.ObjectPath(unit_path(name)))
            obj.remove_from_connection()
        elif op == "reload":
            self.Reloading(True)
            self.units[cmd["name"]].update(fields)
            self.write_machine()
            self.Reloading(False)
        elif op == "bulk":
            for i in range(cmd["count"]):
                self.add("bulk-%04d.service" % i, dict({"active": "active",
                         "exec": ["/usr/bin/bulk", str(i)], "user": "nobody"}))
            self.write_machine()
        elif op == "names":
            names = self.conn.list_names()
            log("names %d" % len([n for n in names if n.startswith(":")]))
        elif op == "touch":
            self.changed(cmd["name"])
        elif op == "mode":
            self.unknown = set(cmd.get("unknown", []))
            self.bad_listing = cmd.get("bad_listing", False)
            self.bad_every = cmd.get("bad_every", 0)
        elif op == "counts":
            log("counts " + json.dumps(self.counts, sort_keys=True))


def main():
    if address == "-":
        # The bus is away: a "set" command changes the machine alone, as systemd would
        # while nobody listens.
        with open(state_path) as f:
            units = json.load(f)
        cmd = json.loads(sys.argv[7])
        units[cmd.pop("name")].update({k: v for k, v in cmd.items() if k != "op"})
        write_machine(units)
        return
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(address)
    conn.set_exit_on_disconnect(True)
    mgr = Manager(conn)
    flags = dbus.bus.NAME_FLAG_ALLOW_REPLACEMENT
    if os.environ.get("FAKE_SYSTEMD_TAKEOVER") == "1":
        flags |= dbus.bus.NAME_FLAG_REPLACE_EXISTING
    conn.request_name("org.freedesktop.systemd1", flags)
    loop = GLib.MainLoop()

    def take_commands():
        for entry in sorted(e for e in os.listdir(control) if e.startswith("cmd-")):
            path = os.path.join(control, entry)
            with open(path) as f:
                cmd = json.load(f)
            os.unlink(path)
            mgr.visible = None
            mgr.run(cmd)
            if mgr.visible is not None:
                log("done %s %.6f" % (entry[4:-5], mgr.visible))
            else:
                log("done %s" % entry[4:-5])
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, take_commands)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    log("ready")
    loop.run()


main()
