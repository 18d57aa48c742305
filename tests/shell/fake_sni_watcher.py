#!/usr/bin/python3
"""A small StatusNotifierWatcher for the tray tests: owns org.kde.StatusNotifierWatcher on the
session bus, records the items that register, and answers commands read from standard input,
one per line, with one JSON line each on standard output:
  wait            -> {"registered": "<bus name>", "path": "<object path>"} once an item registered
                     (it waits up to two minutes for one)
  props           -> the item's org.kde.StatusNotifierItem properties
  layout          -> {"items": [{"id": n, "label": "...", "enabled": bool, "type": "..."}]}
  click LABEL     -> sends the menu's "clicked" event to the item labelled LABEL
It prints {"ready": true} once it owns the name."""
import json
import sys
import threading

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

loop = GLib.MainLoop()
state = {"items": [], "event": threading.Event()}
conn_holder = {}


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            bus_name, obj_path = sender, service
        else:
            bus_name, obj_path = service, "/StatusNotifierItem"
        state["items"].append((bus_name, obj_path))
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus_name + obj_path,)))
        state["event"].set()
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [b + p for b, p in state["items"]])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(bus_name, path, iface, method, params, reply_type):
    conn = conn_holder["conn"]
    return conn.call_sync(bus_name, path, iface, method, params, GLib.VariantType(reply_type),
                          Gio.DBusCallFlags.NONE, 60000, None).unpack()


def flatten(node, acc):
    ident, props, children = node
    if ident != 0:
        acc.append({"id": ident, "label": props.get("label", ""), "enabled": props.get("enabled", True),
                    "type": props.get("type", "standard")})
    for child in children:
        flatten(child, acc)
    return acc


def layout(bus_name, menu_path):
    _, root = call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return flatten(root, [])


def serve_stdin():
    for line in sys.stdin:
        words = line.strip().split(" ", 1)
        try:
            if words[0] == "wait":
                state["event"].wait(120)
                if state["items"]:
                    out({"registered": state["items"][-1][0], "path": state["items"][-1][1]})
                else:
                    out({"error": "no item registered"})
                continue
            bus_name, obj_path = state["items"][-1]
            props = call(bus_name, obj_path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
            if words[0] == "props":
                out({k: v for k, v in props.items() if isinstance(v, (str, int, bool))})
            elif words[0] == "layout":
                out({"items": layout(bus_name, props["Menu"])})
            elif words[0] == "click":
                target = [i for i in layout(bus_name, props["Menu"]) if i["label"] == words[1]]
                if not target:
                    out({"error": "no such item"})
                    continue
                call(bus_name, props["Menu"], "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (target[0]["id"], "clicked", GLib.Variant("i", 0), 0)), "()")
                out({"clicked": words[1]})
            else:
                out({"error": "unknown command"})
        except Exception as e:  # the test reads the failure as an answer
            out({"error": str(e)})
    GLib.idle_add(loop.quit)


def on_bus(conn, name):
    conn_holder["conn"] = conn
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    out({"ready": True})
    threading.Thread(target=serve_stdin, daemon=True).start()


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
loop.run()
