// The real quillmate executable while the keyboard focus moves without a click: the window
// manager moves it (as a keyboard switch does) and typing goes on at once, or a window of
// another application maps itself and takes the focus while the user types. Every key counts
// for the window it goes to, from the moment the focus moves; nothing is ever expanded into,
// or erased from, a window that is not enabled. In Tk and GTK 3, the enabled editor in the
// enabled Python, the other in a copy of it under another name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "support/active-program.h"
#include "support/text-widget.h"
#include "support/x-text-window.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::xdotool;

using test::kPython;
using test::kTextWidget;

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// «a » and the words «btw » as the enabled editor shows them: each whole word expanded but,
// with `last_dropped`, the last.
std::string expanded_words(const std::string& typed, bool last_dropped) {
  const std::string word = "btw ";
  std::string out = typed.substr(0, 2);
  std::size_t at = 2;
  for (; at + word.size() <= typed.size(); at += word.size()) {
    out += last_dropped && at + 2 * word.size() > typed.size() ? word : "by the way ";
  }
  return out + typed.substr(at);
}

class FocusMoves : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    program_ = new test::ActiveProgram({kPython.filename().string()});
    other_python_ = program_->appdata() + "/qm-other-python";
    fs::copy_file(kPython, other_python_);
  }
  static void TearDownTestSuite() { delete program_; }

  void SetUp() override {
    ASSERT_TRUE(quillmate().program().running()) << quillmate().program().out();
    ASSERT_TRUE(fs::exists(other_python_));
  }

  static test::QuillmateProcess& quillmate() { return program_->quillmate(); }

  struct Editor {
    std::string file;
    std::string title;
    test::ChildProcess process;
  };

  // A text widget of the toolkit under test, which takes the focus as its window maps. Not
  // waited for: the caller waits for what it needs.
  Editor launch(bool enabled) {
    Editor editor;
    editor.title = "qm-focus-" + std::to_string(++editors_);
    editor.file = program_->appdata() + "/" + editor.title + ".txt";
    editor.process = program_->desktop().session().spawn(
        {enabled ? kPython.string() : other_python_, kTextWidget, GetParam(), editor.file, editor.title});
    return editor;
  }

  // The enabled editor once it has the focus and the program has seen it there.
  Editor open_enabled() {
    const int seen = quillmate().count_of("Window Change buffer sense\n");
    Editor editor = launch(true);
    EXPECT_TRUE(eventually([&] { return fs::exists(editor.file); }, 20s)) << "the editor has no focus";
    EXPECT_TRUE(quillmate().wait_for_line("Window Change buffer sense\n", seen + 1))
        << "the program never saw the editor";
    return editor;
  }

  std::string window_of(const Editor& editor) {
    const auto window = program_->desktop().wait_for_window(editor.title);
    EXPECT_TRUE(window) << editor.title << " has no window";
    return window ? std::to_string(window->id) : std::string();
  }

  static inline test::ActiveProgram* program_ = nullptr;
  static inline std::string other_python_;
  static inline int editors_ = 0;
};

// «a bt» in the enabled editor; the focus to the other one and «w x » at once: it gets just
// that, no Backspaces, no «by the way». Back and «w teh x » at once: «btw» is the buffer's,
// with nothing of the other editor's keys in it, and erases exactly «btw»; «teh» expands too.
TEST_P(FocusMoves, KeysTypedRightAfterASwitchCountForTheWindowTheyGoTo) {
  Editor other = launch(false);
  ASSERT_TRUE(eventually([&] { return fs::exists(other.file); }, 20s)) << "the other editor has no focus";
  const std::string other_window = window_of(other);
  Editor mine = open_enabled();
  const std::string my_window = window_of(mine);
  ASSERT_FALSE(other_window.empty() || my_window.empty());

  xdotool({"type", "--delay", "20", "a bt"});
  ASSERT_EQ(test::settled_text(mine.file, "a bt"), "a bt");
  xdotool({"windowactivate", "--sync", other_window, "type", "--delay", "20", "w x "});
  EXPECT_EQ(test::settled_text(other.file, "w x "), "w x ") << "keys of the window left behind";
  xdotool({"windowactivate", "--sync", my_window, "type", "--delay", "20", "w teh x "});
  EXPECT_EQ(test::settled_text(mine.file, "a by the way the x "), "a by the way the x ");
  EXPECT_EQ(contents(other.file), "w x ");
}

// Words typed on while another application's window opens and takes the focus: those before
// the move are the enabled editor's (each «btw » expanded), those after reach the new window
// exactly as typed.
TEST_P(FocusMoves, AWindowThatTakesTheFocusWhileTheUserTypesGetsItsKeysAsTyped) {
  Editor mine = open_enabled();
  const std::string word = "btw ";
  std::string typed = "a ";
  xdotool({"type", "--delay", "15", typed});
  const auto type_word = [&] {
    xdotool({"type", "--delay", "15", word});
    typed += word;
  };
  for (int i = 0; i < 3; ++i) type_word();
  Editor other = launch(false);
  // Typing goes on until the new window has had a few words.
  for (int i = 0; i < 300 && contents(other.file).size() < 3 * word.size(); ++i) type_word();
  type_word();
  const std::string theirs = test::settled_text(other.file, "");
  ASSERT_GE(theirs.size(), 3 * word.size()) << "the window never took the focus";
  ASSERT_LT(theirs.size(), typed.size());
  ASSERT_EQ(typed.substr(typed.size() - theirs.size()), theirs) << "the new window's text is not as typed";
  // The enabled editor has what was typed before the move, each whole word expanded; the last
  // one's replacement may have been dropped for the move (it would have gone to the new window),
  // and the keys typed while the new window was still taking its focus may have reached neither.
  const std::size_t moved_at = typed.size() - theirs.size();
  const std::string mine_now =
      test::settled_text(mine.file, expanded_words(typed.substr(0, moved_at), false));
  bool one_of_them = false;
  for (std::size_t end = 2; end <= moved_at && !one_of_them; ++end) {
    const std::string before = typed.substr(0, end);
    one_of_them = mine_now == expanded_words(before, false) || mine_now == expanded_words(before, true);
  }
  EXPECT_TRUE(one_of_them) << "the enabled editor has «" << mine_now << "» for «" << typed.substr(0, moved_at)
                           << "»";
  EXPECT_EQ(contents(other.file), theirs);
}

INSTANTIATE_TEST_SUITE_P(, FocusMoves, ::testing::Values("tk", "gtk"),
                         [](const ::testing::TestParamInfo<std::string>& c) { return c.param; });

// Where the keys go besides the enabled editor's own window: another window of the same
// program, a prompt of another program that holds the keyboard or takes the focus, and a
// desktop whose window manager ended or never ran. Each case starts a desktop of its own and
// checks the text of every window it made.
enum class Elsewhere { Dialog, SecondWindow, GrabbingPrompt, FocusPrompt, ManagerGone, NoManager };

struct ElsewhereCase {
  const char* name;
  Elsewhere where;
};

void PrintTo(const ElsewhereCase& c, std::ostream* out) {
  *out << c.name;
}

const ElsewhereCase kElsewhere[] = {
    {"dialog", Elsewhere::Dialog},
    {"second_window", Elsewhere::SecondWindow},
    {"grabbing_prompt", Elsewhere::GrabbingPrompt},
    {"focus_prompt", Elsewhere::FocusPrompt},
    {"manager_gone", Elsewhere::ManagerGone},
    {"no_manager", Elsewhere::NoManager},
};

class KeysGoElsewhere : public ::testing::TestWithParam<std::tuple<ElsewhereCase, std::string>> {
 protected:
  Elsewhere where() const { return std::get<0>(GetParam()).where; }
  const std::string& toolkit() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    program_ = std::make_unique<test::ActiveProgram>(
        std::vector<std::string>{kPython.filename().string()},
        test::Desktop::Options{.tray_host = false, .window_manager = where() != Elsewhere::NoManager});
    ASSERT_TRUE(quillmate().program().running()) << quillmate().program().out();
    other_python_ = program_->appdata() + "/qm-other-python";
    fs::copy_file(kPython, other_python_);
  }

  test::QuillmateProcess& quillmate() { return program_->quillmate(); }
  test::Desktop& desktop() { return program_->desktop(); }

  struct Editor {
    std::string file;
    std::string title;
    test::ChildProcess process;
    unsigned long window = 0;
  };

  // An editor of the toolkit under test with its top left corner at x, y, once its window has
  // the focus (and, when it is enabled, the program has seen it there).
  Editor open_editor(bool enabled, int x) {
    Editor editor;
    editor.title = std::string(enabled ? "qm-mine" : "qm-other");
    editor.file = program_->appdata() + "/" + editor.title + ".txt";
    const int seen = quillmate().count_of("Window Change buffer sense\n");
    editor.process =
        desktop().session().spawn({enabled ? kPython.string() : other_python_, kTextWidget, toolkit(),
                                   editor.file, editor.title, std::to_string(x) + ",100"});
    const auto window = desktop().wait_for_window(editor.title);
    EXPECT_TRUE(window) << editor.title << " has no window";
    if (window) editor.window = window->id;
    if (where() == Elsewhere::NoManager && window) {
      // Nothing gives a new window the focus but the program itself, or the user.
      xdotool({"windowfocus", "--sync", std::to_string(editor.window)});
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(editor.file); }, 20s)) << editor.title << " has no focus";
    if (enabled) {
      EXPECT_TRUE(quillmate().wait_for_line("Window Change buffer sense\n", seen + 1))
          << "the program never saw the editor";
    }
    return editor;
  }

  static void type(const std::string& text) { xdotool({"type", "--delay", "20", text}); }
  static void activate(const Editor& editor) {
    xdotool({"windowactivate", "--sync", std::to_string(editor.window)});
  }
  // A click near the bottom right corner of the editor's text, which puts the caret at its end.
  void click_at_end(const Editor& editor) {
    const auto window = desktop().window_named(editor.title);
    ASSERT_TRUE(window);
    desktop().click_in(*window, window->width - 10, window->height - 10);
  }
  static void pointer_over(const Editor& editor) {
    xdotool({"mousemove", "--window", std::to_string(editor.window), "250", "150"});
  }

  std::unique_ptr<test::ActiveProgram> program_;
  std::string other_python_;
};

// Sets the keyboard focus to PointerRoot: keys go to the window under the pointer.
void focus_pointer_root() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

TEST_P(KeysGoElsewhere, EveryWindowGetsExactlyWhatWasTypedThereAndItsOwnExpansions) {
  switch (where()) {
    case Elsewhere::Dialog: {
      // «a bt» in the editor; its dialog opens over it and takes the focus; «w x » there is the
      // dialog's alone. Back in the editor the buffer is its own again: «w x » ends «btw».
      Editor mine = open_editor(true, 100);
      type("a bt");
      ASSERT_EQ(test::settled_text(mine.file, "a bt"), "a bt");
      const std::string dialog = mine.file + ".dialog";
      xdotool({"key", "F5"});
      ASSERT_TRUE(eventually([&] { return fs::exists(dialog); }, 20s)) << "the dialog has no focus";
      type("w x ");
      EXPECT_EQ(test::settled_text(dialog, "keepw x "), "keepw x ");
      EXPECT_EQ(contents(mine.file), "a bt");
      activate(mine);
      type("w x ");
      EXPECT_EQ(test::settled_text(mine.file, "a by the way x "), "a by the way x ");
      EXPECT_EQ(contents(dialog), "keepw x ");
      break;
    }
    case Elsewhere::SecondWindow: {
      // «zz » in the second window, «a bt» in the first, «w x » in the second, «w x » in the
      // first, each switch by the keyboard: each window's shorthands are its own.
      Editor mine = open_editor(true, 100);
      const std::string second = mine.file + ".second";
      xdotool({"key", "F6"});
      ASSERT_TRUE(eventually([&] { return fs::exists(second); }, 20s)) << "the second window has no focus";
      const auto second_window = desktop().wait_for_window(mine.title + "-second");
      ASSERT_TRUE(second_window);
      Editor other_window{second, mine.title + "-second", {}, second_window->id};
      type("zz ");
      ASSERT_EQ(test::settled_text(second, "zz "), "zz ");
      activate(mine);
      type("a bt");
      ASSERT_EQ(test::settled_text(mine.file, "a bt"), "a bt");
      activate(other_window);
      type("w x ");
      EXPECT_EQ(test::settled_text(second, "zz w x "), "zz w x ");
      EXPECT_EQ(contents(mine.file), "a bt");
      activate(mine);
      type("w x ");
      EXPECT_EQ(test::settled_text(mine.file, "a by the way x "), "a by the way x ");
      EXPECT_EQ(contents(second), "zz w x ");
      break;
    }
    case Elsewhere::GrabbingPrompt:
    case Elsewhere::FocusPrompt: {
      // A prompt of a program that is not enabled (this test's own) over the editor: the keys
      // typed while it is there are its own, exactly; afterwards the editor's buffer is as it was.
      const bool grabs = where() == Elsewhere::GrabbingPrompt;
      Editor mine = open_editor(true, 100);
      type("a bt");
      ASSERT_EQ(test::settled_text(mine.file, "a bt"), "a bt");
      {
        test::XTextWindow prompt({.override_redirect = true, .grab_keyboard = grabs, .x = 700, .y = 400});
        const std::string typed = "w x a btw x ";
        type(typed);
        EXPECT_EQ(prompt.wait_for_length(typed.size(), 10s), typed);
        EXPECT_EQ(prompt.wait_until_quiet(300ms, 5s), typed);
        EXPECT_EQ(test::settled_text(mine.file, "a bt"), "a bt");
      }
      // Without the grab the focus never left; a prompt that took it gives it back to the root.
      if (!grabs) activate(mine);
      type("w x ");
      EXPECT_EQ(test::settled_text(mine.file, "a by the way x "), "a by the way x ");
      break;
    }
    case Elsewhere::ManagerGone: {
      // The window manager ends with the enabled editor focused (the focus falls back to
      // PointerRoot): the editor under the pointer gets the keys, and only an enabled one its
      // expansions.
      Editor other = open_editor(false, 650);
      Editor mine = open_editor(true, 100);
      desktop().session().stop_window_manager();
      ASSERT_TRUE(desktop().wait_for_window(other.title));
      pointer_over(other);
      type("a btw x ");
      EXPECT_EQ(test::settled_text(other.file, "a btw x "), "a btw x ");
      EXPECT_EQ(contents(mine.file), "");
      click_at_end(mine);
      type("a btw x ");
      EXPECT_EQ(test::settled_text(mine.file, "a by the way x "), "a by the way x ");
      EXPECT_EQ(contents(other.file), "a btw x ");
      break;
    }
    case Elsewhere::NoManager: {
      // No window manager ever: the window holding the focus is the foreground, and with the
      // focus at PointerRoot the window under the pointer.
      Editor other = open_editor(false, 650);
      Editor mine = open_editor(true, 100);
      type("a btw x ");
      EXPECT_EQ(test::settled_text(mine.file, "a by the way x "), "a by the way x ");
      focus_pointer_root();
      pointer_over(other);
      type("a btw x ");
      EXPECT_EQ(test::settled_text(other.file, "a btw x "), "a btw x ");
      EXPECT_EQ(contents(mine.file), "a by the way x ");
      click_at_end(mine);
      type("a btw x ");
      EXPECT_EQ(test::settled_text(mine.file, "a by the way x a by the way x "),
                "a by the way x a by the way x ");
      EXPECT_EQ(contents(other.file), "a btw x ");
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, KeysGoElsewhere,
                         ::testing::Combine(::testing::ValuesIn(kElsewhere), ::testing::Values("tk", "gtk")),
                         [](const ::testing::TestParamInfo<std::tuple<ElsewhereCase, std::string>>& c) {
                           return std::string(std::get<0>(c.param).name) + "_" + std::get<1>(c.param);
                         });

// Where the server sends the keys, asked of the server itself: a window of the toolkit under test
// is found from the focus (or, with the focus at PointerRoot or on the root, from the pointer)
// by its top-level ancestor. Waits first until the focus has stayed put for 300 ms: a window
// manager may still be answering a focus set by someone else.
class ServerView {
 public:
  ServerView() : display_(XOpenDisplay(nullptr)) {}
  ~ServerView() {
    if (display_) XCloseDisplay(display_);
  }
  ServerView(const ServerView&) = delete;
  ServerView& operator=(const ServerView&) = delete;

  // Which of `windows` gets the keys now; -1 for none of them.
  int keys_window(const std::vector<unsigned long>& windows) {
    Window focus = settled_focus();
    if (focus == PointerRoot || focus == root()) {
      Window root_back = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(display_, root(), &root_back, &child, &rx, &ry, &wx, &wy, &mask);
      focus = child;
    }
    for (Window w = focus; w != 0 && w != root();) {
      for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i] == w) return static_cast<int>(i);
      }
      // A frame holds its client: look inside it too.
      Window root_back = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, w, &root_back, &parent, &children, &count)) return -1;
      for (unsigned c = 0; c < count; ++c) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
          if (windows[i] == children[c] || within(children[c], windows[i])) {
            XFree(children);
            return static_cast<int>(i);
          }
        }
      }
      if (children) XFree(children);
      w = parent;
    }
    return -1;
  }

  // Another client holds the keyboard (a menu, a launcher): a grab of our own fails.
  bool keyboard_grabbed() {
    const int result = XGrabKeyboard(display_, root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return result == AlreadyGrabbed;
  }

  void set_focus(Window focus) {
    XSetInputFocus(display_, focus, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // Waits until the keyboard focus is in the top-level window titled `title` (on it or on a window
  // inside it), asking every millisecond: the moment the server sends that window the keys.
  bool wait_for_focus_in(const std::string& title, std::chrono::milliseconds limit) {
    // A window that goes while it is looked at is no error of the test's.
    const auto handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool in = focus_is_in(title);
    while (!in && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      in = focus_is_in(title);
    }
    XSetErrorHandler(handler);
    return in;
  }
  Window root() { return DefaultRootWindow(display_); }

 private:
  // 0 once the window is gone.
  Window parent_of(Window w) {
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, w, &root_back, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
  }

  bool within(Window window, Window ancestor) {
    for (Window w = window; w != 0 && w != root(); w = parent_of(w)) {
      if (w == ancestor) return true;
    }
    return false;
  }

  bool focus_is_in(const std::string& title) {
    for (Window w = focus_now(); w != None && w != PointerRoot && w != root();) {
      char* name = nullptr;
      const bool named = XFetchName(display_, w, &name) && name != nullptr && title == name;
      if (name) XFree(name);
      if (named) return true;
      w = parent_of(w);
    }
    return false;
  }

  Window focus_now() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }
  Window settled_focus() {
    Window last = focus_now();
    auto since = std::chrono::steady_clock::now();
    const auto limit = since + 5s;
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
      const Window now = focus_now();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= 300ms) {
        break;
      }
    }
    return last;
  }

  Display* display_;
};

// The editors of a case: "mine" (enabled) and "other" (the same interpreter under another
// name), or mine and its own second window; what each must hold, checked exactly.
class ManagedDesktop {
 public:
  ManagedDesktop(const std::string& toolkit, test::Desktop::Options options,
                 const std::vector<std::string>& more_enabled = {})
      : program_(enabled_with(more_enabled), options), toolkit_(toolkit) {
    other_python_ = program_.appdata() + "/qm-other-python";
    fs::copy_file(kPython, other_python_);
  }

  struct Editor {
    std::string file;
    std::string title;
    test::ChildProcess process;
    unsigned long window = 0;
    std::string text;  // what it must hold
  };

  test::QuillmateProcess& quillmate() { return program_.quillmate(); }
  test::Desktop& desktop() { return program_.desktop(); }
  bool managed() const { return managed_; }

  // An editor at x, given the focus (by the manager, or without one by the test) and, when it is
  // enabled, seen there by the program.
  Editor& open(bool enabled, int x) {
    auto& editor = *editors_.emplace_back(std::make_unique<Editor>());
    editor.title = std::string(enabled ? "qm-mine" : "qm-other");
    editor.file = program_.appdata() + "/" + editor.title + ".txt";
    const int seen = quillmate().count_of("Window Change buffer sense\n");
    editor.process =
        desktop().session().spawn({enabled ? kPython.string() : other_python_, kTextWidget, toolkit_,
                                   editor.file, editor.title, std::to_string(x) + ",100"});
    const auto window = desktop().wait_for_window(editor.title);
    EXPECT_TRUE(window) << editor.title << " has no window";
    if (window) editor.window = window->id;
    if (!managed_ && window) xdotool({"windowfocus", "--sync", std::to_string(editor.window)});
    EXPECT_TRUE(eventually([&] { return fs::exists(editor.file); }, 20s)) << editor.title << " has no focus";
    if (enabled) {
      EXPECT_TRUE(quillmate().wait_for_line("Window Change buffer sense\n", seen + 1))
          << "the program never saw the editor";
    }
    return editor;
  }

  // A new window of `kind` ("xterm", or the toolkit's editor), enabled or not, returned the moment
  // the server sends it the keys (and, for an editor, its text widget has taken them), whether or
  // not the program has seen it yet. With `activate`, the test asks the manager to activate it as
  // soon as it is there, as a switch by the keyboard does: a manager that keeps the focus where the
  // user was typing gives none to a new window by itself.
  Editor& open_at_once(const std::string& kind, bool enabled, int x, bool activate) {
    auto& editor = *editors_.emplace_back(std::make_unique<Editor>());
    editor.title = std::string(enabled ? "qm-new-mine-" : "qm-new-other-") + std::to_string(editors_.size());
    editor.file = program_.appdata() + "/" + editor.title + ".txt";
    if (kind == "xterm") {
      const std::string other_xterm = program_.appdata() + "/qm-other-xterm";
      if (!enabled && !fs::exists(other_xterm)) fs::copy_file(kXterm, other_xterm);
      editor.process = desktop().session().spawn(
          {enabled ? kXterm.string() : other_xterm, "-title", editor.title, "-geometry",
           "+" + std::to_string(x) + "+100", "-e", kPython.string(), kTextWidget, "tty", editor.file},
          {"LC_ALL=C.UTF-8"});
    } else {
      editor.process =
          desktop().session().spawn({enabled ? kPython.string() : other_python_, kTextWidget, kind,
                                     editor.file, editor.title, std::to_string(x) + ",100"});
    }
    if (activate) {
      const auto window = desktop().wait_for_window(editor.title);
      EXPECT_TRUE(window) << editor.title << " has no window";
      if (window) xdotool({"windowactivate", std::to_string(window->id)});
    }
    ServerView server;
    EXPECT_TRUE(server.wait_for_focus_in(editor.title, 20s)) << editor.title << " never got the focus";
    if (kind != "xterm") {
      // The toolkit hands the keys to its text widget once that has taken the focus (it writes the
      // file then).
      EXPECT_TRUE(eventually([&] { return fs::exists(editor.file); }, 20s))
          << editor.title << " has no focus";
    }
    return editor;
  }

  // Mine's own second window (F6 in mine, which must have the keys).
  Editor& open_second(const Editor& mine) {
    auto& editor = *editors_.emplace_back(std::make_unique<Editor>());
    editor.title = mine.title + "-second";
    editor.file = mine.file + ".second";
    xdotool({"key", "F6"});
    EXPECT_TRUE(eventually([&] { return fs::exists(editor.file); }, 20s)) << "the second window has no focus";
    const auto window = desktop().wait_for_window(editor.title);
    EXPECT_TRUE(window);
    if (window) editor.window = window->id;
    return editor;
  }

  // Every editor holds exactly what it must; on a failure, the program's own account of it.
  void expect_texts(const std::string& step) {
    bool all = true;
    for (const auto& editor : editors_) {
      const std::string text = test::settled_text(editor->file, editor->text);
      EXPECT_EQ(text, editor->text) << editor->title << ", " << step;
      all = all && text == editor->text;
    }
    if (!all && !told_) {
      told_ = true;
      ADD_FAILURE() << "the program's lines:\n" << quillmate().program().out();
    }
  }

  static void type(const std::string& text) { xdotool({"type", "--delay", "20", text}); }
  static void pointer_over(const Editor& editor) {
    xdotool({"mousemove", "--window", std::to_string(editor.window), "250", "150"});
  }
  // A click near the bottom right corner of the editor's text, which puts the caret at its end
  // (and, with a manager, gives the editor the focus).
  void click_at_end(const Editor& editor) {
    const auto window = desktop().window_named(editor.title);
    ASSERT_TRUE(window);
    desktop().click_in(*window, window->width - 10, window->height - 10);
  }

  // Back in mine: its own shorthand expands there.
  void expect_mine_expands(Editor& mine, const std::string& step) {
    click_at_end(mine);
    if (!managed_) xdotool({"windowfocus", "--sync", std::to_string(mine.window)});
    type("a btw x ");
    mine.text += "a by the way x ";
    expect_texts(step + ", then back in mine");
  }

  // «a btw x » typed now: the window the server sends it to gets it, expanded only in mine.
  void type_where_the_server_says(Editor& mine, Editor& other, const std::string& step) {
    ServerView server;
    const int to = server.keys_window({mine.window, other.window});
    type("a btw x ");
    // A manager may still move a focus left at the root long after it looked settled (xfwm4 on a
    // busy machine): then the keys went where the server says after them, never anywhere else.
    const int after = server.keys_window({mine.window, other.window});
    if (after != to && matches(mine, other, after)) {
      add(mine, other, after);
      expect_texts(step + " (the manager moved the focus meanwhile)");
      return;
    }
    add(mine, other, to);
    expect_texts(step);
  }

  void set_managed(bool managed) { managed_ = managed; }

  static inline const fs::path kXterm = "/usr/bin/xterm";

 private:
  static void add(Editor& mine, Editor& other, int to) {
    if (to == 0) mine.text += "a by the way x ";
    if (to == 1) other.text += "a btw x ";
  }
  // Every editor holds what it would after the keys went to `to`.
  bool matches(const Editor& mine, const Editor& other, int to) {
    for (const auto& editor : editors_) {
      std::string expected = editor->text;
      if (to == 0 && editor.get() == &mine) expected += "a by the way x ";
      if (to == 1 && editor.get() == &other) expected += "a btw x ";
      if (test::settled_text(editor->file, expected) != expected) return false;
    }
    return true;
  }

  static std::vector<std::string> enabled_with(const std::vector<std::string>& more) {
    std::vector<std::string> enabled = {kPython.filename().string()};
    enabled.insert(enabled.end(), more.begin(), more.end());
    return enabled;
  }

  test::ActiveProgram program_;
  std::string toolkit_;
  std::string other_python_;
  std::vector<std::unique_ptr<Editor>> editors_;
  bool managed_ = true;
  bool told_ = false;
};

// The focus left at PointerRoot or on the root, by a client or by a launcher that ends, under
// each window manager: the keys go to the window under the pointer, and only mine, enabled,
// expands. Every case checks each editor's text exactly and ends back in mine.
enum class Away { FocusSet, Rofi, Dmenu };

struct AwayCase {
  const char* name;
  const char* manager;
  Away away;
};

void PrintTo(const AwayCase& c, std::ostream* out) {
  *out << c.name << "_" << c.manager;
}

const AwayCase kAway[] = {
    {"focus_set", "openbox", Away::FocusSet}, {"focus_set", "xfwm4", Away::FocusSet},
    {"focus_set", "fluxbox", Away::FocusSet}, {"focus_set", "i3", Away::FocusSet},
    {"rofi", "openbox", Away::Rofi},          {"rofi", "xfwm4", Away::Rofi},
    {"rofi", "fluxbox", Away::Rofi},          {"rofi", "i3", Away::Rofi},
    {"dmenu", "openbox", Away::Dmenu},        {"dmenu", "xfwm4", Away::Dmenu},
    {"dmenu", "fluxbox", Away::Dmenu},        {"dmenu", "i3", Away::Dmenu},
};

class FocusLeftToThePointer : public ::testing::TestWithParam<AwayCase> {};

TEST_P(FocusLeftToThePointer, KeysGoToTheWindowUnderThePointerAndOnlyMineExpands) {
  const AwayCase& c = GetParam();
  ManagedDesktop desk("tk", {.tray_host = false, .window_manager = true, .manager = c.manager});
  ASSERT_TRUE(desk.quillmate().program().running()) << desk.quillmate().program().out();
  auto& other = desk.open(false, 650);
  auto& mine = desk.open(true, 100);
  ASSERT_NE(other.window, 0u);
  ASSERT_NE(mine.window, 0u);
  desk.click_at_end(mine);
  desk.type("a btw x ");
  mine.text = "a by the way x ";
  desk.expect_texts("mine at first");
  ServerView server;
  if (c.away == Away::FocusSet) {
    for (const bool at_pointer_root : {true, false}) {
      for (auto* over : {&other, &mine}) {
        const std::string step = std::string(at_pointer_root ? "PointerRoot" : "root") + ", pointer over " +
                                 (over == &mine ? "mine" : "other");
        ManagedDesktop::pointer_over(*over);
        server.set_focus(at_pointer_root ? PointerRoot : server.root());
        desk.type_where_the_server_says(mine, other, step);
        desk.expect_mine_expands(mine, step);
      }
    }
    return;
  }
  // A launcher over mine with the pointer resting over other, cancelled with Escape.
  ManagedDesktop::pointer_over(other);
  auto launcher = desk.desktop().session().spawn(
      c.away == Away::Rofi ? std::vector<std::string>{"rofi", "-dmenu"} : std::vector<std::string>{"dmenu"});
  ASSERT_TRUE(eventually([&] { return server.keyboard_grabbed(); }, 20s))
      << "the launcher never took the keyboard";
  xdotool({"key", "Escape"});
  EXPECT_GE(launcher.wait(10000), 0) << "the launcher did not end";
  desk.type_where_the_server_says(mine, other, "after the launcher");
  desk.expect_mine_expands(mine, "after the launcher");
}

INSTANTIATE_TEST_SUITE_P(, FocusLeftToThePointer, ::testing::ValuesIn(kAway),
                         [](const ::testing::TestParamInfo<AwayCase>& c) {
                           return std::string(c.param.name) + "_" + c.param.manager;
                         });

// Menus and popup lists of mine hold the keyboard while they are up: keys typed there are no
// text for any buffer, never get an expansion, and end the buffer of the window behind them (an
// entry may have changed its text). A case per toolkit and way in.
enum class Popup { MenuByMouse, MenuByKey, ChangingEntry, HarmlessEntry, ComboList };

struct PopupCase {
  const char* name;
  Popup popup;
};

void PrintTo(const PopupCase& c, std::ostream* out) {
  *out << c.name;
}

const PopupCase kPopups[] = {
    {"menu_by_mouse", Popup::MenuByMouse},    {"menu_by_key", Popup::MenuByKey},
    {"changing_entry", Popup::ChangingEntry}, {"harmless_entry", Popup::HarmlessEntry},
    {"combo_list", Popup::ComboList},
};

class PopupsOfMine : public ::testing::TestWithParam<std::tuple<PopupCase, std::string>> {};

int lines_of(const std::string& file, const std::string& line) {
  std::ifstream in(file);
  int count = 0;
  for (std::string read; std::getline(in, read);) count += read == line;
  return count;
}

TEST_P(PopupsOfMine, KeysTypedThereAreTextForNoBufferAndEndMine) {
  const Popup popup = std::get<0>(GetParam()).popup;
  ManagedDesktop desk(std::get<1>(GetParam()), {.tray_host = false, .window_manager = true});
  ASSERT_TRUE(desk.quillmate().program().running()) << desk.quillmate().program().out();
  auto& mine = desk.open(true, 100);
  ASSERT_NE(mine.window, 0u);
  ServerView server;
  const std::string notes = mine.file + ".menu";
  const auto wait_for_note = [&](const std::string& line) {
    const int before = lines_of(notes, line);
    return [&notes, line, before] { return eventually([&] { return lines_of(notes, line) > before; }, 20s); };
  };
  switch (popup) {
    case Popup::MenuByMouse:
    case Popup::MenuByKey:
    case Popup::ComboList: {
      // «a », the menu or list up, «btw » there and Escape: nothing of it in the text.
      desk.type("a ");
      mine.text = "a ";
      desk.expect_texts("before the popup");
      auto up = wait_for_note(popup == Popup::ComboList ? "list" : "menu");
      if (popup == Popup::MenuByMouse) {
        const auto window = desk.desktop().window_named(mine.title);
        ASSERT_TRUE(window);
        xdotool({"mousemove", "--window", std::to_string(window->id), "200", "100", "click", "3"});
      } else {
        xdotool({"key", popup == Popup::ComboList ? "F7" : "Menu"});
      }
      ASSERT_TRUE(up()) << "the popup never came up";
      ASSERT_TRUE(eventually([&] { return server.keyboard_grabbed(); }, 20s))
          << "the popup holds no keyboard";
      desk.type("btw ");
      xdotool({"key", "Escape"});
      ASSERT_TRUE(eventually([&] { return !server.keyboard_grabbed(); }, 20s)) << "the popup never closed";
      desk.expect_texts("after the popup");
      EXPECT_EQ(test::settled_text(mine.file + ".combo", "alpha"), "alpha");
      break;
    }
    case Popup::ChangingEntry:
    case Popup::HarmlessEntry: {
      // «a bt», an entry of the menu by its mnemonic, «w x »: the buffer of before is gone, so
      // «btw» (which is not what the text holds after «"») is never expanded.
      const bool changes = popup == Popup::ChangingEntry;
      desk.type("a bt");
      mine.text = "a bt";
      desk.expect_texts("before the menu");
      auto up = wait_for_note("menu");
      xdotool({"key", "Menu"});
      ASSERT_TRUE(up()) << "the menu never came up";
      ASSERT_TRUE(eventually([&] { return server.keyboard_grabbed(); }, 20s)) << "the menu holds no keyboard";
      auto chosen = wait_for_note(changes ? "quote" : "mark");
      xdotool({"key", changes ? "q" : "m"});
      ASSERT_TRUE(chosen()) << "the entry never ran";
      ASSERT_TRUE(eventually([&] { return !server.keyboard_grabbed(); }, 20s)) << "the menu never closed";
      desk.type("w x ");
      mine.text += changes ? "\"w x " : "w x ";
      desk.expect_texts("after the entry");
      break;
    }
  }
  desk.expect_mine_expands(mine, "after the popup");
}

INSTANTIATE_TEST_SUITE_P(, PopupsOfMine,
                         ::testing::Combine(::testing::ValuesIn(kPopups), ::testing::Values("tk", "gtk")),
                         [](const ::testing::TestParamInfo<std::tuple<PopupCase, std::string>>& c) {
                           return std::string(std::get<0>(c.param).name) + "_" + std::get<1>(c.param);
                         });

// No window manager, the focus at PointerRoot: a shorthand spread over two windows (mine and
// its second window, or mine and other) as the pointer moves is never expanded; each window
// holds exactly what was typed over it.
class PointerMovesWithoutAManager : public ::testing::TestWithParam<bool> {};

TEST_P(PointerMovesWithoutAManager, KeysCountForTheWindowUnderThePointerWhenEachIsTyped) {
  const bool same_program = GetParam();
  ManagedDesktop desk("tk", {.tray_host = false, .window_manager = false});
  desk.set_managed(false);
  ASSERT_TRUE(desk.quillmate().program().running()) << desk.quillmate().program().out();
  auto* second = same_program ? nullptr : &desk.open(false, 650);
  auto& mine = desk.open(true, 100);
  if (same_program) second = &desk.open_second(mine);
  ASSERT_NE(mine.window, 0u);
  ASSERT_NE(second->window, 0u);
  ServerView server;
  server.set_focus(PointerRoot);
  ManagedDesktop::pointer_over(mine);
  desk.type("a b");
  ManagedDesktop::pointer_over(*second);
  desk.type("tw");
  ManagedDesktop::pointer_over(mine);
  desk.type(" x ");
  mine.text = "a b x ";
  second->text = "tw";
  desk.expect_texts("spread over two windows");
  // Still at PointerRoot, over mine: its own shorthand expands.
  desk.type("a btw x ");
  mine.text += "a by the way x ";
  desk.expect_texts("over mine");
}

INSTANTIATE_TEST_SUITE_P(, PointerMovesWithoutAManager, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& c) {
                           return c.param ? "one_program" : "two_programs";
                         });

// A new window typed into the moment the server gives it the focus, before the program can have
// looked at it: the window has the keys from the first one on. A new window of an enabled program
// gets its shorthand expanded exactly, one of a program that is not enabled gets the keys as typed;
// the window that had the focus before keeps its text and its own expansions.
struct AtOnceCase {
  const char* kind;  // "xterm", or the toolkit of the editor
  const char* manager;
  bool activate;  // xfwm4 gives a new xterm no focus of its own accord; Tk takes it itself
};

void PrintTo(const AtOnceCase& c, std::ostream* out) {
  *out << c.kind << "_" << c.manager;
}

class NewWindowTypedAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(NewWindowTypedAtOnce, HasTheKeysFromItsFirstOne) {
  const AtOnceCase& c = GetParam();
  ManagedDesktop desk("tk", {.tray_host = false, .window_manager = true, .manager = c.manager}, {"xterm"});
  ASSERT_TRUE(desk.quillmate().program().running()) << desk.quillmate().program().out();
  auto& mine = desk.open(true, 100);
  ASSERT_NE(mine.window, 0u);
  desk.type("a btw x ");
  mine.text = "a by the way x ";
  desk.expect_texts("mine at first");
  for (const bool enabled : {true, false}) {
    const std::string step = std::string("a new ") + (enabled ? "enabled " : "other ") + c.kind;
    auto& fresh = desk.open_at_once(c.kind, enabled, 650, c.activate);
    desk.type("a btw x ");
    fresh.text = enabled ? "a by the way x " : "a btw x ";
    desk.expect_texts(step);
    desk.expect_mine_expands(mine, step);
  }
}

INSTANTIATE_TEST_SUITE_P(, NewWindowTypedAtOnce,
                         ::testing::Values(AtOnceCase{"xterm", "openbox", false},
                                           AtOnceCase{"tk", "openbox", false},
                                           AtOnceCase{"xterm", "xfwm4", true},
                                           AtOnceCase{"tk", "xfwm4", false}),
                         [](const ::testing::TestParamInfo<AtOnceCase>& c) {
                           return std::string(c.param.kind) + "_" + c.param.manager;
                         });

}  // namespace
}  // namespace qm
