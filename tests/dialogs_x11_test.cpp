// The message and confirm dialogs as a user meets them: real windows under Xvfb and
// openbox, dismissed with the mouse, the keyboard and the close box.
#include <gtest/gtest.h>

#include <FL/Fl_Button.H>
#include <FL/Fl_Help_View.H>

#include <algorithm>
#include <sstream>
#include <thread>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/app-gui-dialogs.h"
#include "support/gui-thread.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
const std::string kStage = std::string(QM_BINARY_DIR) + "/stage";

// Declared first: the GUI loop is not running yet in this program.
TEST(DialogsBeforeTheLoop, AnswerAtOnceWithTheFailureAnswers) {
  ASSERT_FALSE(gui_loop_ready());
  auto message = std::async(std::launch::async, [] { show_message_dialog(RespondStatus::Error, "never shown"); });
  EXPECT_EQ(message.wait_for(10s), std::future_status::ready);
  auto answer = confirm_dialog("Close Quillmate", "Are you sure you want to close Quillmate?");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Confirm dialog failed.");
}

TEST(DialogBody, IsTheTextBoldAndCentredAfterAnEmptyParagraph) {
  EXPECT_EQ(dialog_body_html("a &lt; b<br>c"), "<p> </p><b><center>a &lt; b<br>c</center></b>");
  EXPECT_EQ(dialog_body_html(""), "<p> </p><b><center></center></b>");
}

class Dialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gui_ = new test::GuiThread(); }
  static void TearDownTestSuite() {
    delete gui_;
    gui_ = nullptr;
  }
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(kStage);
  }
  void TearDown() override {
    // A failed test may leave a dialog up and its caller waiting: hiding it releases the caller.
    gui_->run([] {
      while (Fl_Window* w = Fl::first_window()) w->hide();
    });
    std::filesystem::current_path(previous_);
  }

  // Where the window is on the screen, as the X server has it, once the window manager
  // has stopped moving it (two readings a moment apart agree).
  static std::pair<int, int> where(const test::ShownWindow& w) {
    auto read = [&] {
      std::pair<int, int> at{-1, -1};
      std::istringstream lines(test::output_of({"xwininfo", "-display", gui_->display(), "-id", w.id}));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("Absolute upper-left X:") != std::string::npos) at.first = std::atoi(line.c_str() + line.find(':') + 1);
        if (line.find("Absolute upper-left Y:") != std::string::npos) at.second = std::atoi(line.c_str() + line.find(':') + 1);
      }
      return at;
    };
    std::pair<int, int> at = read();
    test::eventually([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const auto again = read();
      const bool same = again == at;
      at = again;
      return same && at.first >= 0 && framed(w);
    });
    return at;
  }
  // The window manager has taken the window into its frame: it places it no more.
  static bool framed(const test::ShownWindow& w) {
    return with_display([&](::Display* d) {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, std::stoul(w.id), &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      return parent != root;
    });
  }
  template <typename Work>
  static bool with_display(const Work& work) {
    ::Display* d = XOpenDisplay(gui_->display().c_str());
    if (!d) return false;
    const bool result = work(d);
    XCloseDisplay(d);
    return result;
  }
  // Activates the window and waits until the server sends it the keys: a key or click that
  // comes before reaches another window, or lands in the window manager's focus click.
  static bool focus_on(const test::ShownWindow& w) {
    test::run_program({"xdotool", "windowactivate", "--sync", w.id});
    return test::eventually([&] {
      return with_display([&](::Display* d) {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        return focus == std::stoul(w.id);
      });
    });
  }
  // No key is down: a key still held would repeat into the next window that has the focus.
  static bool keys_up() {
    return test::eventually([] {
      return with_display([](::Display* d) {
        char keys[32] = {};
        XQueryKeymap(d, keys);
        return std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; });
      });
    });
  }
  static void click(const test::ShownWindow& w, int x, int y) {
    const auto [wx, wy] = where(w);
    EXPECT_TRUE(focus_on(w)) << "the window never had the focus";
    // Away first: a --sync move to where the pointer already is waits for a motion that never comes.
    test::run_program({"xdotool", "mousemove", "--sync", "0", "0", "mousemove", "--sync", std::to_string(wx + x),
                       std::to_string(wy + y), "click", "1"});
  }
  // Centred on the 1280 x 800 screen; the window manager's frame may move it a little,
  // and may report its own placement first.
  static bool centred(Fl_Window* window) {
    return test::eventually([&] {
      int x = 0, y = 0;
      gui_->run([&] {
        x = window->x();
        y = window->y();
      });
      return std::abs(x - (1280 - 400) / 2) <= 12 && std::abs(y - (800 - 150) / 2) <= 40;
    });
  }
  // Hides every shown dialog when it goes out of scope, so that a failed check never
  // leaves a caller (and the future that waits for it) blocked.
  struct HideAllOnExit {
    ~HideAllOnExit() {
      gui_->run([] {
        while (Fl_Window* w = Fl::first_window()) w->hide();
      });
    }
  };
  // The key as a user types it, into the window once it has the focus; done when it is up again.
  static void key(const test::ShownWindow& w, const std::string& name) {
    EXPECT_TRUE(focus_on(w)) << "the window never had the focus";
    test::run_program({"xdotool", "key", name});
    EXPECT_TRUE(keys_up()) << "a key stays down";
  }
  // Whether, within the deadline, the X server sends the keyboard to the window and the
  // toolkit's focus is on `widget`.
  static bool focus_on(const test::ShownWindow& w, const Fl_Widget* widget) {
    return test::eventually([&] {
      const Fl_Widget* focused = nullptr;
      gui_->run([&] { focused = Fl::focus(); });
      ::Display* d = XOpenDisplay(gui_->display().c_str());
      if (!d) return false;
      ::Window keyboard = 0;
      int revert = 0;
      XGetInputFocus(d, &keyboard, &revert);
      XCloseDisplay(d);
      return focused == widget && keyboard == std::stoul(w.id);
    });
  }
  // The dialog opens with the focus on its text; each Tab moves it on, to Cancel and then
  // to Yes, and Enter presses the button it has reached.
  static void tabs_then_enter(const test::ShownWindow& w, int tabs) {
    std::vector<const Fl_Widget*> order;
    gui_->run([&] { order = {w.window->child(0), w.window->child(2), w.window->child(3)}; });
    for (int i = 0; i < tabs; ++i) {
      ASSERT_TRUE(focus_on(w, order[i])) << "before Tab " << i + 1;
      test::run_program({"xdotool", "key", "Tab"});
    }
    ASSERT_TRUE(focus_on(w, order[tabs])) << "after " << tabs << " Tabs";
    if (tabs == 1) screenshot(w, "confirm-focus-on-cancel");
    test::run_program({"xdotool", "key", "Return"});
  }
  // Saves the window for a person to look at when QM_SCREENSHOT_DIR is set.
  static void screenshot(const test::ShownWindow& w, const std::string& name) {
    if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
      test::run_program({"import", "-display", gui_->display(), "-window", "root", "-crop",
                         fmt::format("{}x{}+{}+{}", w.w + 40, w.h + 60, w.x - 20, w.y - 40), "+repage",
                         std::string(dir) + "/" + name + ".png"});
    }
  }
  static std::vector<test::Rgb> pixels(const test::ShownWindow& w, int x, int y, int width, int height) {
    const auto [wx, wy] = where(w);
    return test::grab_screen(gui_->display(), wx + x, wy + y, width, height);
  }

  static inline test::GuiThread* gui_ = nullptr;
  std::filesystem::path previous_;
};

bool ready(std::future<void>& f, std::chrono::milliseconds limit = 20s) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST_F(Dialogs, EachStatusDressesTheMessageDialog) {
  struct Case {
    std::string respond;  // as a service could send it
    std::string title;
    Fl_Color accent;
  };
  const std::vector<Case> cases = {
      {"error", "Oops, Error!", 0xED1B2E00},   {"success", "Great!", 0x25AE8800},
      {"info", "Acknowledgement!", 0x2196F300}, {"danger", "Warning!", 0xF84D0200},
      {"warning", "", 0xE2755E00},  // no such status: the Null look
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.respond);
    auto caller = std::async(std::launch::async, [&] {
      DialogData data;
      data.emplace("respond", DialogValue::Text(c.respond));
      data.emplace("payload", DialogValue::Text("Something is not going correctly; please try again."));
      run_on_gui_thread(message_dialog_job, payload::Map{std::move(data)});
    });
    HideAllOnExit guard;
    auto shown = test::wait_for_shown(*gui_, c.title, 400, 150);
    ASSERT_EQ(shown.size(), 1u);
    const test::ShownWindow& w = shown[0];
    EXPECT_TRUE(centred(w.window));
    EXPECT_EQ(test::icon_sizes(gui_->display(), w.id), (std::vector<std::pair<long, long>>{{64, 64}}));
    EXPECT_FALSE(ready(caller, 300ms)) << "the caller waits until the dialog is dismissed";
    // Pressed, the OK button shows the status colour.
    const test::Rgb accent{static_cast<int>(c.accent >> 24), static_cast<int>((c.accent >> 16) & 0xFF),
                           static_cast<int>((c.accent >> 8) & 0xFF)};
    const auto [wx, wy] = where(w);
    test::run_program({"xdotool", "mousemove", "--sync", "0", "0", "mousemove", "--sync", std::to_string(wx + 200),
                       std::to_string(wy + 125), "mousedown", "1"});
    EXPECT_TRUE(test::eventually([&] { return test::count_near(pixels(w, 150, 110, 100, 30), accent, 16) > 1500; }))
        << "the pressed OK button is not in the status colour";
    if (c.respond == "error") screenshot(w, "message-error-pressed");
    test::run_program({"xdotool", "mouseup", "1"});
    ASSERT_TRUE(ready(caller));
    EXPECT_TRUE(test::wait_for_shown(*gui_, c.title, 400, 150, 0).empty()) << "dismissed means hidden";
  }
}

TEST_F(Dialogs, EnterDismissesLikeOkAndAMissingIconLeavesTheWindowWithout) {
  test::TempDir empty;  // no ./images/ at all
  std::filesystem::create_directory(empty.path() + "/images");
  std::filesystem::current_path(empty.path());
  auto caller = std::async(std::launch::async, [] { show_message_dialog(RespondStatus::Info, "Press Enter"); });
  HideAllOnExit guard;
  auto shown = test::wait_for_shown(*gui_, "Acknowledgement!", 400, 150);
  ASSERT_EQ(shown.size(), 1u);
  // openbox puts its own 48-pixel icon on a window that brings none: not the status icon.
  const auto sizes = test::icon_sizes(gui_->display(), shown[0].id);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), std::pair<long, long>{64, 64}), 0);
  key(shown[0], "Return");
  EXPECT_TRUE(ready(caller));
}

// Rows of the text view that hold dark (text) pixels, as bands of adjacent rows.
int text_bands(const std::vector<test::Rgb>& view, int width) {
  int bands = 0;
  bool in_band = false;
  for (std::size_t row = 0; row * width < view.size(); ++row) {
    bool dark = false;
    for (int x = 0; x < width; ++x) {
      const auto& p = view[row * width + x];
      dark = dark || p.r + p.g + p.b < 300;
    }
    if (dark && !in_band) ++bands;
    in_band = dark;
  }
  return bands;
}

TEST_F(Dialogs, TheBodyIsHtml) {
  struct Case {
    std::string message;
    int bands;
  };
  const std::vector<Case> cases = {
      {"one line", 1},
      {"first line<br>second line", 2},
      {"&lt;", 1},         // the entity shows a "<"
      {"<i></i>", 0},       // markup takes effect: nothing to see
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto caller = std::async(std::launch::async, [&] { show_message_dialog(RespondStatus::Successful, c.message); });
    HideAllOnExit guard;
    auto shown = test::wait_for_shown(*gui_, "Great!", 400, 150);
    ASSERT_EQ(shown.size(), 1u);
    int bands = -1;
    test::eventually([&] {
      bands = text_bands(pixels(shown[0], 10, 0, 380, 96), 380);
      return bands == c.bands;
    }, 5s);
    EXPECT_EQ(bands, c.bands);
    if (c.bands == 2) screenshot(shown[0], "message-two-lines");
    click(shown[0], 200, 125);
    ASSERT_TRUE(ready(caller));
  }
}

TEST_F(Dialogs, TwoCallersAreEachReleasedByTheirOwnDialog) {
  auto first = std::async(std::launch::async, [] { show_message_dialog(RespondStatus::Info, "first"); });
  auto second = std::async(std::launch::async, [] { show_message_dialog(RespondStatus::Danger, "second"); });
  HideAllOnExit guard;
  auto info = test::wait_for_shown(*gui_, "Acknowledgement!", 400, 150);
  auto danger = test::wait_for_shown(*gui_, "Warning!", 400, 150);
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(danger.size(), 1u);
  // The two windows lie on top of each other: each is brought forward and answered by Enter.
  key(danger[0], "Return");
  EXPECT_TRUE(ready(second));
  EXPECT_FALSE(ready(first, 500ms));
  key(info[0], "Return");
  EXPECT_TRUE(ready(first));
}

TEST_F(Dialogs, MessageJobWithoutAMapShowsNothing) {
  EXPECT_TRUE(is_empty(run_on_gui_thread(message_dialog_job, payload::Empty{})));
  EXPECT_TRUE(is_empty(run_on_gui_thread(message_dialog_job, payload::Flag{true})));
  EXPECT_TRUE(is_empty(run_on_gui_thread(confirm_dialog_job, payload::Window{})));
}

TEST_F(Dialogs, ConfirmAnswersForEveryWayOfClosingIt) {
  enum class Way { YesClick, Enter, CancelClick, Escape, CloseBox, TabThenEnter, TwoTabsThenEnter };
  struct Case {
    Way way;
    const char* name;
    bool answer;
  };
  const std::vector<Case> cases = {
      {Way::YesClick, "Yes clicked", true}, {Way::Enter, "Enter", true}, {Way::CancelClick, "Cancel clicked", false},
      {Way::Escape, "Escape", false},       {Way::CloseBox, "close box", false},
      {Way::TabThenEnter, "Tab, then Enter on Cancel", false},
      {Way::TwoTabsThenEnter, "two Tabs, then Enter on Yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = std::async(std::launch::async, [] {
      return confirm_dialog("Close Quillmate", "Are you sure you want to close Quillmate?");
    });
    HideAllOnExit guard;
    auto shown = test::wait_for_shown(*gui_, "Close Quillmate", 400, 150);
    ASSERT_EQ(shown.size(), 1u);
    const test::ShownWindow& w = shown[0];
    if (c.way == Way::YesClick) {
      EXPECT_EQ(test::icon_sizes(gui_->display(), w.id), (std::vector<std::pair<long, long>>{{256, 256}}));
      EXPECT_TRUE(centred(w.window));
      // The children in their order, and the question's dark grey on the dialog's white.
      std::vector<std::string> labels;
      Fl_Color text_colour = 0;
      gui_->run([&] {
        for (int i = 0; i < w.window->children(); ++i) {
          labels.push_back(w.window->child(i)->label() ? w.window->child(i)->label() : "");
        }
        if (auto* view = dynamic_cast<Fl_Help_View*>(w.window->child(0))) text_colour = view->textcolor();
      });
      EXPECT_EQ(labels, (std::vector<std::string>{"", "", "Cancel", "Yes"}));
      EXPECT_EQ(text_colour, 0x50505000u);
      test::eventually([&] { return test::count_near(pixels(w, 10, 0, 380, 96), {0x50, 0x50, 0x50}, 30) > 150; });
      screenshot(w, "confirm");
    }
    switch (c.way) {
      case Way::YesClick: click(w, 140, 125); break;
      case Way::Enter: key(w, "Return"); break;
      case Way::CancelClick: click(w, 260, 125); break;
      case Way::Escape: key(w, "Escape"); break;
      case Way::CloseBox: test::close_politely(gui_->display(), w.id); break;
      case Way::TabThenEnter: tabs_then_enter(w, 1); break;
      case Way::TwoTabsThenEnter: tabs_then_enter(w, 2); break;
    }
    ASSERT_EQ(caller.wait_for(20s), std::future_status::ready);
    auto answer = caller.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_TRUE(test::wait_for_shown(*gui_, "Close Quillmate", 400, 150, 0).empty());
  }
}

TEST_F(Dialogs, TwoConfirmationsOpenAtOnceAnswerOnlyTheirOwnCallers) {
  auto ask = [](std::string title) {
    return std::async(std::launch::async, [title] { return confirm_dialog(title, "Remove it?"); });
  };
  auto first = ask("First");
  auto second = ask("Second");
  HideAllOnExit guard;
  auto one = test::wait_for_shown(*gui_, "First", 400, 150);
  auto two = test::wait_for_shown(*gui_, "Second", 400, 150);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  key(two[0], "Return");  // Yes on the second
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.get().value_or(false), true);
  EXPECT_NE(first.wait_for(300ms), std::future_status::ready);
  click(one[0], 260, 125);  // Cancel on the first, alone on the screen now
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().value_or(true), false);
  // An empty question still shows a window that answers.
  auto empty = ask("");
  HideAllOnExit blank_guard;
  auto blank = test::wait_for_shown(*gui_, "", 400, 150);
  ASSERT_EQ(blank.size(), 1u);
  click(blank[0], 140, 125);
  ASSERT_EQ(empty.wait_for(20s), std::future_status::ready);
  auto answer = empty.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(*answer);
}

}  // namespace
}  // namespace qm
