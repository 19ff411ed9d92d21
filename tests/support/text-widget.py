#!/usr/bin/python3
"""text-widget.py tk|gtk|tty FILE [TITLE [X,Y]]: one text widget of a real toolkit with the keyboard focus, for tests.

Tk's Text or GTK 3's TextView, as the toolkit's own key handling fills it; or, run in a terminal
(xterm), the terminal's input as it is typed. FILE is written once,
empty, when the window has the focus, and after every change, whole (through a temporary file and
a rename, so a reader never sees half of it). The window's title is TITLE, by default "qm-text-widget";
its top left corner is at X,Y, by default 100,100.

Two more windows of the same process, as an editor has them: F5 opens a dialog over the window
(title TITLE-dialog) whose entry holds «keep», its text in FILE.dialog; F6 a second top-level
window (TITLE-second) with a text widget of its own, in FILE.second. Each takes the focus and
writes its file when it has it, and after every change.

A context menu, opened by the right mouse button or the Menu key, as editors have one: "Mark"
(mnemonic m) changes no text, "Quote" (mnemonic q) inserts «"» at the caret. Each time it is up
(it then holds the keyboard), FILE.menu gets one more line «menu»; a chosen entry adds its name.
A combo box above the text, values «alpha», «beta», «gamma»; F7 opens its list (which holds the
keyboard too; FILE.menu gets a line «list»); its text is in FILE.combo after every change.
"""
import os
import sys


def save(path, text):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(partial, path)


def run_tk(path, title, position):
    import tkinter

    root = tkinter.Tk(className="qm-text-widget")
    root.title(title)
    root.geometry("500x300+%d+%d" % position)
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

    def announce_once(widget, write_now):
        seen = {"done": False}

        def on_focus(_event=None):
            if not seen["done"]:
                seen["done"] = True
                write_now()

        widget.bind("<FocusIn>", on_focus, add="+")

    def open_dialog(_event=None):
        dialog = tkinter.Toplevel(root)
        dialog.title(title + "-dialog")
        dialog.transient(root)
        dialog.geometry("300x80+150+150")
        value = tkinter.StringVar(dialog, "keep")
        entry = tkinter.Entry(dialog, textvariable=value)
        entry.pack(fill="both", expand=True)
        entry.icursor("end")
        value.trace_add("write", lambda *_: save(path + ".dialog", value.get()))
        announce_once(entry, lambda: save(path + ".dialog", value.get()))
        dialog.after(50, entry.focus_force)
        return "break"

    def open_second(_event=None):
        window = tkinter.Toplevel(root)
        window.title(title + "-second")
        window.geometry("500x300+650+100")
        second = tkinter.Text(window)
        second.pack(fill="both", expand=True)

        def second_changed(_event=None):
            if second.edit_modified():
                second.edit_modified(False)
                second.after_idle(lambda: save(path + ".second", second.get("1.0", "end-1c")))

        second.bind("<<Modified>>", second_changed)
        announce_once(second, lambda: save(path + ".second", ""))
        window.after(50, second.focus_force)
        return "break"

    def note(line):
        with open(path + ".menu", "a", encoding="utf-8") as out:
            out.write(line + "\n")

    def mark():
        note("mark")

    def quote():
        note("quote")
        text.insert("insert", '"')

    menu = tkinter.Menu(root, tearoff=0)
    menu.add_command(label="Mark", underline=0, command=mark)
    menu.add_command(label="Quote", underline=0, command=quote)
    # Mapped once the menu holds the keyboard and pointer (tk_popup grabs before it returns).
    menu.bind("<Map>", lambda _e: note("menu"))

    def popup_at_pointer(event):
        menu.tk_popup(event.x_root, event.y_root)
        return "break"

    def popup_at_caret(_event=None):
        x, y, _w, h = text.bbox("insert") or (0, 0, 0, 0)
        menu.tk_popup(text.winfo_rootx() + x, text.winfo_rooty() + y + h)
        return "break"

    text.bind("<Button-3>", popup_at_pointer)
    text.bind("<Key-Menu>", popup_at_caret)

    from tkinter import ttk

    combo_value = tkinter.StringVar(root, "alpha")
    combo = ttk.Combobox(root, textvariable=combo_value, values=("alpha", "beta", "gamma"))
    combo.pack(side="top", fill="x", before=text)
    combo_value.trace_add("write", lambda *_: save(path + ".combo", combo_value.get()))
    save(path + ".combo", combo_value.get())

    # The list is up and holds the keyboard once its window is mapped.
    popdown = root.tk.call("ttk::combobox::PopdownWindow", combo)
    root.tk.call("bind", popdown, "<Map>", root.register(lambda: note("list")))

    def open_list(_event=None):
        root.tk.call("ttk::combobox::Post", combo)
        return "break"

    root.bind_all("<F5>", open_dialog)
    root.bind_all("<F6>", open_second)
    root.bind_all("<F7>", open_list)
    root.after(50, text.focus_force)
    root.mainloop()


def run_gtk(path, title, position):
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    window = Gtk.Window(title=title)
    window.set_default_size(500, 300)
    window.move(*position)
    view = Gtk.TextView()
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    combo = Gtk.ComboBoxText()
    for value in ("alpha", "beta", "gamma"):
        combo.append_text(value)
    combo.set_active(0)
    box.pack_start(combo, False, False, 0)
    box.pack_start(view, True, True, 0)
    window.add(box)
    combo.connect("changed", lambda c: save(path + ".combo", c.get_active_text() or ""))
    save(path + ".combo", combo.get_active_text())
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
    # An entry that takes the focus keeps its text unselected, as a dialog's field often does.
    Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)

    def announce_once(widget, write_now):
        seen = {"done": False}

        def on_focus(_widget, _event):
            if not seen["done"]:
                seen["done"] = True
                write_now()
            return False

        widget.connect("focus-in-event", on_focus)

    def open_dialog():
        dialog = Gtk.Dialog(title=title + "-dialog", transient_for=window)
        dialog.set_default_size(300, 80)
        entry = Gtk.Entry()
        entry.set_text("keep")
        dialog.get_content_area().add(entry)
        entry.connect("changed", lambda e: save(path + ".dialog", e.get_text()))
        announce_once(entry, lambda: save(path + ".dialog", entry.get_text()))
        dialog.show_all()
        dialog.present()
        entry.grab_focus()
        entry.set_position(-1)

    def open_second():
        second_window = Gtk.Window(title=title + "-second")
        second_window.set_default_size(500, 300)
        second_window.move(650, 100)
        second = Gtk.TextView()
        second_window.add(second)
        second_buffer = second.get_buffer()
        second_buffer.connect(
            "changed",
            lambda b: save(path + ".second", b.get_text(b.get_start_iter(), b.get_end_iter(), True)),
        )
        announce_once(second, lambda: save(path + ".second", ""))
        second_window.show_all()
        second_window.present()
        second.grab_focus()

    def note(line):
        with open(path + ".menu", "a", encoding="utf-8") as out:
            out.write(line + "\n")

    def insert_quote(_item):
        note("quote")
        buffer.insert_at_cursor('"')

    menu = Gtk.Menu()
    for label, action in (("_Mark", lambda _i: note("mark")), ("_Quote", insert_quote)):
        item = Gtk.MenuItem.new_with_mnemonic(label)
        item.connect("activate", action)
        menu.append(item)
    menu.show_all()
    menu.attach_to_widget(view, None)
    # The menu holds the keyboard from its popup on; its window is mapped after that.
    menu.connect("map-event", lambda _m, _e: note("menu") or False)

    def button_pressed(_widget, event):
        if event.button == 3:
            menu.popup_at_pointer(event)
            return True
        return False

    view.connect("button-press-event", button_pressed)
    combo.connect("notify::popup-shown", lambda c, _p: c.get_property("popup-shown") and note("list"))

    def key_pressed(_widget, event):
        if event.keyval == Gdk.KEY_F5:
            open_dialog()
            return True
        if event.keyval == Gdk.KEY_F6:
            open_second()
            return True
        if event.keyval == Gdk.KEY_F7:
            combo.popup()
            return True
        if event.keyval == Gdk.KEY_Menu:
            menu.popup_at_widget(view, Gdk.Gravity.NORTH_WEST, Gdk.Gravity.NORTH_WEST, event)
            return True
        return False

    window.connect("key-press-event", key_pressed)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()
    view.grab_focus()
    Gtk.main()


def run_tty(path, _title, _position):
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
    if len(sys.argv) not in (3, 4, 5) or sys.argv[1] not in ("tk", "gtk", "tty"):
        sys.stderr.write("usage: text-widget.py tk|gtk|tty FILE [TITLE [X,Y]]\n")
        sys.exit(2)
    title = sys.argv[3] if len(sys.argv) >= 4 else "qm-text-widget"
    position = tuple(int(n) for n in sys.argv[4].split(",")) if len(sys.argv) == 5 else (100, 100)
    {"tk": run_tk, "gtk": run_gtk, "tty": run_tty}[sys.argv[1]](sys.argv[2], title, position)
