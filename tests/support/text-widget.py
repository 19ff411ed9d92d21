#!/usr/bin/python3
"""text-widget.py tk|gtk FILE [TITLE]: one text widget of a real toolkit with the keyboard focus, for tests.

Tk's Text or GTK 3's TextView, as the toolkit's own key handling fills it. FILE is written once,
empty, when the window has the focus, and after every change, whole (through a temporary file and
a rename, so a reader never sees half of it). The window's title is TITLE, by default "qm-text-widget".
"""
import os
import sys


def save(path, text):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(partial, path)


def run_tk(path, title):
    import tkinter

    root = tkinter.Tk(className="qm-text-widget")
    root.title(title)
    root.geometry("500x300+100+100")
    text = tkinter.Text(root)
    text.pack(fill="both", expand=True)
    state = {"announced": False, "pending": False}

    def write():
        state["pending"] = False
        # Tk's text always ends with a line feed of its own.
        save(path, text.get("1.0", "end-1c"))

    def changed(_event=None):
        if text.edit_modified():
            text.edit_modified(False)
            if not state["pending"]:
                state["pending"] = True
                text.after_idle(write)

    def focused(_event=None):
        if not state["announced"]:
            state["announced"] = True
            save(path, "")

    text.bind("<<Modified>>", changed)
    text.bind("<FocusIn>", focused)
    root.after(50, text.focus_force)
    root.mainloop()


def run_gtk(path, title):
    import gi

    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    window = Gtk.Window(title=title)
    window.set_default_size(500, 300)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()
    state = {"announced": False, "pending": False}

    def write():
        state["pending"] = False
        save(path, buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True))
        return False

    def changed(_buffer):
        if not state["pending"]:
            state["pending"] = True
            GLib.idle_add(write)

    def focused(_widget, _event):
        if not state["announced"]:
            state["announced"] = True
            save(path, "")
        return False

    buffer.connect("changed", changed)
    view.connect("focus-in-event", focused)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()
    view.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("tk", "gtk"):
        sys.stderr.write("usage: text-widget.py tk|gtk FILE [TITLE]\n")
        sys.exit(2)
    title = sys.argv[3] if len(sys.argv) == 4 else "qm-text-widget"
    (run_tk if sys.argv[1] == "tk" else run_gtk)(sys.argv[2], title)
