#!/usr/bin/python3
"""Reads a dialog of another program over AT-SPI, as a screen reader would: waits (up to two
minutes) for a dialog or alert with buttons in a program of the desktop and prints one JSON line
with the texts of its labels and the names of its push buttons, in the order the dialog holds
them. (An alert is named after its kind, "Warning", not its window title.)
  dialog_texts.py
Prints {"labels": [...], "buttons": [...]}, or {"error": "..."} when no such dialog shows."""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

WINDOW_ROLES = {Atspi.Role.DIALOG, Atspi.Role.ALERT}


def find_window():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            win = app.get_child_at_index(j)
            if win is not None and win.get_role() in WINDOW_ROLES:
                return win
    return None


def collect(node, out, depth=0):
    if node is None or depth > 30:
        return
    role = node.get_role()
    if role == Atspi.Role.LABEL and node.get_name():
        out["labels"].append(node.get_name())
    elif role == Atspi.Role.PUSH_BUTTON:
        out["buttons"].append(node.get_name())
    for i in range(node.get_child_count()):
        collect(node.get_child_at_index(i), out, depth + 1)


def main():
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            win = find_window()
            if win is not None:
                out = {"labels": [], "buttons": []}
                collect(win, out)
                if out["buttons"]:
                    print(json.dumps(out, ensure_ascii=False), flush=True)
                    return
        except Exception:  # a program leaving the bus meanwhile: ask again
            pass
        time.sleep(0.1)
    print(json.dumps({"error": "no dialog"}), flush=True)


main()
