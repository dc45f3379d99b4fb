#!/usr/bin/python3
"""A scripted desktop portal backend for the desktop portal frontend, on the test's session bus.

Serves org.freedesktop.impl.portal.ScreenCast and (unless the script leaves it out) RemoteDesktop on
/org/freedesktop/portal/desktop under the bus name given as the first argument, with a Session object per
CreateSession and a Request object for every request that is held. Every call the frontend makes is logged. The
test drives it through org.pontra.Test.PortalBackend on /control: Configure (a JSON object merged into the script),
Calls (the log) and Release (answers every held Start).
"""

import json
import sys

from gi.repository import Gio, GLib

PORTAL = "/org/freedesktop/portal/desktop"

REQUEST = """<arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="s" name="app_id" direction="in"/>"""
ANSWER = """<arg type="a{sv}" name="options" direction="in"/><arg type="u" name="response" direction="out"/>
   <arg type="a{sv}" name="results" direction="out"/>"""
SESSION_REQUEST = "<method name='CreateSession'>%s%s</method>" % (REQUEST, ANSWER)
START = "<method name='Start'>%s<arg type='s' name='parent_window' direction='in'/>%s</method>" % (REQUEST, ANSWER)


def notify(name, *args):
    ins = "".join("<arg type='%s' direction='in'/>" % a for a in ("o", "a{sv}") + args)
    return "<method name='%s'>%s</method>" % (name, ins)


XML = """
<node>
 <interface name="org.freedesktop.impl.portal.ScreenCast">
  %(create)s
  <method name="SelectSources">%(request)s%(answer)s</method>
  %(start)s
  <property name="AvailableSourceTypes" type="u" access="read"/>
  <property name="AvailableCursorModes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.RemoteDesktop">
  %(create)s
  <method name="SelectDevices">%(request)s%(answer)s</method>
  %(start)s
  %(notify)s
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.Request">
  <method name="Close"/>
 </interface>
 <interface name="org.pontra.Test.PortalBackend">
  <method name="Configure"><arg type="s" direction="in"/></method>
  <method name="Calls"><arg type="a(ssss)" direction="out"/></method>
  <method name="Release"/>
 </interface>
</node>""" % {
    "create": SESSION_REQUEST,
    "request": REQUEST,
    "answer": ANSWER,
    "start": START,
    "notify": "".join([
        notify("NotifyPointerMotion", "d", "d"),
        notify("NotifyPointerMotionAbsolute", "u", "d", "d"),
        notify("NotifyPointerButton", "i", "u"),
        notify("NotifyPointerAxis", "d", "d"),
        notify("NotifyPointerAxisDiscrete", "u", "i"),
        notify("NotifyKeyboardKeycode", "i", "u"),
        notify("NotifyKeyboardKeysym", "i", "u"),
    ]),
}
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
SCREEN_CAST, REMOTE_DESKTOP, SESSION, REQUEST_IFACE, CONTROL = NODE.interfaces

script = {
    "remote_desktop": True,
    "start_response": 0,
    "hold_start": False,
    "streams": [{"node": 42, "size": [1280, 720], "position": [0, 0]}],
    "devices": 3,
    # Start results of a screen cast carry this (any JSON value) as restore data, and the frontend hands out a
    # restore token for it.
    "restore_data": None,
}
calls = []
held = []
objects = {}


def log(iface, member, path, params):
    calls.append((iface, member, path, params.print_(True)))


def start_results(rd):
    streams = []
    for s in script["streams"]:
        props = {"source_type": GLib.Variant("u", 1)}
        if "size" in s:
            props["size"] = GLib.Variant("(ii)", tuple(s["size"]))
        if "position" in s:
            props["position"] = GLib.Variant("(ii)", tuple(s["position"]))
        streams.append((s["node"], props))
    results = {"streams": GLib.Variant("a(ua{sv})", streams)}
    if rd and script["devices"] is not None:
        results["devices"] = GLib.Variant("u", script["devices"])
    if not rd and script["restore_data"] is not None:
        results["persist_mode"] = GLib.Variant("u", 2)
        data = GLib.Variant("v", GLib.Variant("s", json.dumps(script["restore_data"])))
        results["restore_data"] = GLib.Variant("(suv)", ("pontra-test", 1, data))
    return results


def export(conn, path, iface):
    if path not in objects:
        objects[path] = conn.register_object(path, iface, on_object_call, None, None)


def unexport(conn, path):
    if path in objects:
        conn.unregister_object(objects.pop(path))


def on_object_call(conn, sender, path, iface, method, params, invocation):
    # Session.Close and Request.Close: the object goes, and a Start held on a closed request stays unanswered.
    log(iface, method, path, params)
    unexport(conn, path)
    held[:] = [h for h in held if h[0] != path]
    invocation.return_value(None)


def on_portal_call(conn, sender, path, iface, method, params, invocation):
    log(iface, method, path, params)
    rd = iface == REMOTE_DESKTOP.name
    if method.startswith("Notify"):
        invocation.return_value(None)
        return
    handle, session = params.unpack()[:2]
    if method == "CreateSession":
        export(conn, session, SESSION)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
    elif method == "Start":
        code = script["start_response"]
        answer = GLib.Variant("(ua{sv})", (code, start_results(rd) if code == 0 else {}))
        if script["hold_start"]:
            export(conn, handle, REQUEST_IFACE)
            held.append((handle, invocation, answer))
        else:
            invocation.return_value(answer)
    else:
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))


def on_property(conn, sender, path, iface, name):
    if name == "version":
        return GLib.Variant("u", 1 if iface == REMOTE_DESKTOP.name else 4)
    return GLib.Variant("u", 7)


def on_control(conn, sender, path, iface, method, params, invocation):
    if method == "Configure":
        script.update(json.loads(params.unpack()[0]))
        invocation.return_value(None)
    elif method == "Calls":
        invocation.return_value(GLib.Variant("(a(ssss))", (calls,)))
    elif method == "Release":
        while held:
            handle, answer_to, answer = held.pop(0)
            unexport(conn, handle)
            answer_to.return_value(answer)
        invocation.return_value(None)


def main():
    name = sys.argv[1]
    script.update(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    conn.register_object(PORTAL, SCREEN_CAST, on_portal_call, on_property, None)
    if script["remote_desktop"]:
        conn.register_object(PORTAL, REMOTE_DESKTOP, on_portal_call, on_property, None)
    conn.register_object("/control", CONTROL, on_control, None, None)
    Gio.bus_own_name_on_connection(conn, name, Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


main()
