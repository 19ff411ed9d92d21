#!/usr/bin/python3
"""text-widget.py tk|gtk|tty FILE [TITLE]: one text widget of a real toolkit with the keyboard focus, for tests.

Tk's Text or GTK 3's TextView, as the toolkit's own key handling fills it; or, run in a terminal
(xterm), the terminal's input as it is typed. FILE is written once,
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


def run_tty(path, _title):
    """The terminal's line as it is typed (run inside xterm): Backspace and DEL erase a character."""
    import termios

    fd = sys.stdin.fileno()
    mode = termios.tcgetattr(fd)
    mode[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(fd, termios.TCSANOW, mode)
    text = bytearray()
    save(path, "")
    while True:
        data = os.read(fd, 4096)
        if not data:
            return
        for byte in data:
            if byte in (0x08, 0x7F):
                # A whole UTF-8 character.
                while text and (text[-1] & 0xC0) == 0x80:
                    text.pop()
                if text:
                    text.pop()
            else:
                text.append(byte)
        save(path, text.decode("utf-8", errors="replace"))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("tk", "gtk", "tty"):
        sys.stderr.write("usage: text-widget.py tk|gtk|tty FILE [TITLE]\n")
        sys.exit(2)
    title = sys.argv[3] if len(sys.argv) == 4 else "qm-text-widget"
    {"tk": run_tk, "gtk": run_gtk, "tty": run_tty}[sys.argv[1]](sys.argv[2], title)
