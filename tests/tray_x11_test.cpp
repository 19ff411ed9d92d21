// The tray icon on a real X server with real system trays (trayer, tint2): docking, the
// picture, the tooltip, clicks, the popup menu, docking again in a new tray, and docking
// however slowly or oddly the tray answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <X11/Xlib.h>

#include <atomic>

#include "assets/tray-bar.h"
#include "support/screen-pixels.h"
#include "support/tray-hosts.h"
#include "support/x-session.h"

namespace {

using namespace std::chrono_literals;
using qm::TrayId;
using qm::test::run_program;

// Every tray event the program's listener list sees, in order.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  void add(const TrayId& id) {
    std::lock_guard lock(mutex);
    seen.push_back(qm::describe(id));
    changed.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return seen.size() >= n; });
    return seen;
  }
};

Events& events() {
  static Events* e = [] {
    auto* created = new Events;
    qm::add_tray_listener([created](TrayId id) { created->add(id); });
    return created;
  }();
  return *e;
}

using qm::test::count_near;
using qm::test::eventually;
using qm::test::Rgb;

constexpr Rgb kBlue{26, 134, 254}, kGrey{115, 121, 121}, kWhite{255, 255, 255};

std::shared_ptr<qm::TrayConfig> test_config() {
  auto config = std::make_shared<qm::TrayConfig>();
  config->name = "Quillmate";
  config->version = "V2.3.5.0";
  config->company = "Quillmate Inc.";
  config->icon.assign(qm::active_tray_icon.begin(), qm::active_tray_icon.end());
  auto entry = [](qm::TrayMenuKind kind, std::optional<std::string> name,
                  qm::MenuItemId id = qm::MenuItemId::automatic()) {
    qm::TrayMenuItem item;
    item.kind = kind;
    item.name = std::move(name);
    item.id = std::move(id);
    return item;
  };
  config->menu.push_back(
      entry(qm::TrayMenuKind::Checkable, "Active", qm::MenuItemId::of_text("active_item")));
  config->menu.push_back(entry(qm::TrayMenuKind::Separator, std::nullopt));
  config->menu.push_back(entry(qm::TrayMenuKind::Item, "Settings"));
  auto greyed = entry(qm::TrayMenuKind::Item, "Greyed");
  greyed.disabled = true;
  config->menu.push_back(greyed);
  auto more = entry(qm::TrayMenuKind::Submenu, "More");
  more.children.push_back(entry(qm::TrayMenuKind::Item, "Inner"));
  config->menu.push_back(more);
  config->menu.push_back(entry(qm::TrayMenuKind::Item, "Close"));
  return config;
}

// A system tray that loses the first dock request it gets, as a tray that has only just
// taken its selection may; it embeds the icon on the next one.
class ForgetfulTray {
 public:
  explicit ForgetfulTray(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    const Window root = XDefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 64, 32, 0, 0, 0xFFFFFF);
    XMapWindow(display_, window_);
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ForgetfulTray() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type != ClientMessage || e.xclient.message_type != opcode_ || e.xclient.data.l[1] != 0)
          continue;
        if (++requests_ == 1) continue;  // lost
        const auto icon = static_cast<Window>(e.xclient.data.l[2]);
        XReparentWindow(display_, icon, window_, 0, 0);
        XResizeWindow(display_, icon, 24, 24);
        XMapWindow(display_, icon);
        XFlush(display_);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom opcode_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
};

class TrayOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    events();  // the recording listener, once per program
    events().clear();
  }
  void TearDown() override {
    handle_.reset();  // removes the icon: its loop lets go of the display before the server ends
  }

  std::unique_ptr<qm::test::TrayHost> start_tray_host(
      qm::test::TrayProgram program = qm::test::TrayProgram::Trayer) {
    return std::make_unique<qm::test::TrayHost>(session_, program);
  }

  // Starts the icon; it has asked the tray holding the selection to dock it when this returns.
  testing::AssertionResult start_icon() {
    auto started = qm::start_tray(test_config());
    if (!started) return testing::AssertionFailure() << started.error();
    handle_ = *started;
    return testing::AssertionSuccess();
  }

  std::optional<qm::platform::TrayIconObject::Geometry> geometry() {
    std::lock_guard lock(handle_->mutex);
    return handle_->icon->docked_geometry();
  }

  // Starts the icon and waits until the running tray host has docked it.
  testing::AssertionResult start_and_dock() {
    if (auto started = start_icon(); !started) return started;
    if (!docked()) {
      // What the server holds then, to tell a host that never came from an icon it never took.
      std::string tree;
      run_program({"xwininfo", "-root", "-tree"}, &tree);
      return testing::AssertionFailure() << "the icon never docked; windows:\n" << tree;
    }
    return testing::AssertionSuccess();
  }

  bool docked() {
    const bool placed = eventually(
        [&] {
          auto g = geometry();
          return g && g->width > 1 && g->height > 1;
        },
        25s);  // a loaded machine can take long to start the tray host
    if (!placed) return false;
    // The host may still lay its icons out anew after the first placement; a click aimed at
    // the first place could then miss.
    auto last = geometry();
    auto same_since = std::chrono::steady_clock::now();
    const auto deadline = same_since + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      const auto now = geometry();
      const bool same = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                        now->height == last->height;
      if (!same) {
        last = now;
        same_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - same_since >= 300ms) {
        return true;
      }
    }
    return last.has_value();
  }

  // Waits until the pointer is there: the next xdotool is another client, whose click the
  // server could otherwise take before this move. (xdotool's own --sync never returns when
  // the pointer is there already.)
  void pointer_to_icon() {
    const auto g = *geometry();
    const std::string x = std::to_string(g.x + g.width / 2), y = std::to_string(g.y + g.height / 2);
    run_program({"xdotool", "mousemove", x, y});
    eventually(
        [&] {
          std::string out;
          run_program({"xdotool", "getmouselocation", "--shell"}, &out);
          return out.find("X=" + x + "\n") != std::string::npos &&
                 out.find("Y=" + y + "\n") != std::string::npos;
        },
        5s);
  }

  std::vector<Rgb> icon_pixels(const std::string& png_copy = "") {
    const auto g = *geometry();
    return qm::test::grab_screen(session_.display(), g.x, g.y, g.width, g.height, png_copy);
  }

  // The geometry "x y w h" of the first window whose name matches, if there is one.
  std::optional<std::array<int, 4>> window_named(const std::string& pattern) {
    std::string ids;
    if (run_program({"xdotool", "search", "--onlyvisible", "--name", pattern}, &ids) != 0 || ids.empty()) {
      return std::nullopt;
    }
    std::string out;
    run_program({"xdotool", "getwindowgeometry", "--shell", ids.substr(0, ids.find('\n'))}, &out);
    std::smatch m;
    std::array<int, 4> g{};
    const char* keys[] = {"X", "Y", "WIDTH", "HEIGHT"};
    for (int i = 0; i < 4; ++i) {
      if (!std::regex_search(out, m, std::regex(std::string(keys[i]) + "=(-?\\d+)"))) return std::nullopt;
      g[static_cast<std::size_t>(i)] = std::stoi(m[1]);
    }
    return g;
  }

  qm::test::XSession session_{{.window_manager = true}};
  qm::TrayHandle handle_;
};

TEST_F(TrayOnX, DocksShowsThePictureAndAnswersClicks) {
  auto host = start_tray_host();
  ASSERT_TRUE(start_and_dock());

  // The active picture: blue with the white mark, blended onto the tray's white.
  std::vector<Rgb> pixels;
  ASSERT_TRUE(eventually([&] {
    pixels = icon_pixels(QM_BINARY_DIR "/tray-docked-active.png");
    return count_near(pixels, kBlue) > static_cast<int>(pixels.size()) / 3;
  })) << "blue pixels: "
      << count_near(pixels, kBlue) << " of " << pixels.size();
  EXPECT_GT(count_near(pixels, kWhite, 30), 10);

  pointer_to_icon();
  run_program({"xdotool", "click", "1"});
  EXPECT_EQ(events().wait_for(1), (std::vector<std::string>{"Click"}));
  events().clear();
  std::this_thread::sleep_for(500ms);  // so the next click does not pair with the last one
  run_program({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_EQ(events().wait_for(3), (std::vector<std::string>{"Click", "DoubleClick", "Click"}));
}

TEST_F(TrayOnX, TheTooltipCheckMarkAndPictureFollowTheHandle) {
  auto host = start_tray_host();
  ASSERT_TRUE(start_and_dock());

  pointer_to_icon();
  EXPECT_TRUE(eventually([&] { return window_named("^Quillmate$").has_value(); }, 5s)) << "no tooltip shown";

  const auto inactive = qm::platform::tray_icon_from_ico(qm::inactive_tray_icon);
  ASSERT_TRUE(inactive);
  {
    std::lock_guard lock(handle_->mutex);
    qm::tray_set_item_checked(*handle_, TrayId::of_text("active_item"), true);
  }
  {
    std::lock_guard lock(handle_->mutex);
    qm::tray_set_icon(*handle_, *inactive);
  }
  {
    std::lock_guard lock(handle_->mutex);
    qm::tray_set_tooltip(*handle_, "Quillmate (INACTIVE)");
  }
  {
    std::lock_guard lock(handle_->mutex);
    EXPECT_EQ(qm::tray_get_item_checked(*handle_, TrayId::of_text("active_item")), true);
    EXPECT_EQ(qm::tray_get_item_checked(*handle_, TrayId::of_number(2)), std::nullopt) << "not checkable";
    EXPECT_EQ(qm::tray_get_item_checked(*handle_, TrayId::of_text("nothing")), std::nullopt);
    qm::tray_set_item_checked(*handle_, TrayId::of_text("nothing"), false);
    EXPECT_EQ(qm::tray_get_item_checked(*handle_, TrayId::of_text("active_item")), true);
  }
  std::vector<Rgb> pixels;
  EXPECT_TRUE(eventually([&] {
    pixels = icon_pixels(QM_BINARY_DIR "/tray-docked-inactive.png");
    return count_near(pixels, kGrey) > static_cast<int>(pixels.size()) / 3 && count_near(pixels, kBlue) == 0;
  })) << "grey pixels: "
      << count_near(pixels, kGrey) << " of " << pixels.size();
  EXPECT_TRUE(eventually([&] { return window_named("^Quillmate \\(INACTIVE\\)$").has_value(); }, 5s))
      << "the shown tooltip did not follow";
}

TEST_F(TrayOnX, ARightClickOpensTheMenuAndAChoiceSendsItsId) {
  auto host = start_tray_host();
  ASSERT_TRUE(start_and_dock());

  // By mouse: the first row is "Active".
  pointer_to_icon();
  run_program({"xdotool", "click", "3"});
  std::optional<std::array<int, 4>> menu;
  ASSERT_TRUE(eventually([&] { return (menu = window_named("^Quillmate menu$")).has_value(); }, 5s));
  EXPECT_TRUE(events().wait_for(1, 200ms).empty()) << "a right click sends nothing";
  // The open menu, for a person to look at; it shows its entries drawn.
  EXPECT_TRUE(eventually([&] {
    const auto pixels = qm::test::grab_screen(session_.display(), (*menu)[0], (*menu)[1], (*menu)[2],
                                              (*menu)[3], QM_BINARY_DIR "/tray-menu.png");
    return count_near(pixels, {26, 26, 26}, 40) > 20;
  })) << "no label ink in the menu";
  run_program({"xdotool", "mousemove", std::to_string((*menu)[0] + 30), std::to_string((*menu)[1] + 12),
               "click", "1"});
  EXPECT_EQ(events().wait_for(1), (std::vector<std::string>{"Text(\"active_item\")"}));
  EXPECT_TRUE(eventually([&] { return !window_named("^Quillmate menu$"); }, 3s)) << "the menu stays open";
  events().clear();

  // By keyboard: Down twice skips the separator; then Down passes the disabled entry.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> keys = {
      {{"Down", "Down", "Return"}, {"Number(2)"}},          // Settings
      {{"Down", "Down", "Down", "Return"}, {"Number(4)"}},  // More: a submenu is not chosen
      {{"Escape"}, {}},
  };
  for (const auto& [sequence, expected] : keys) {
    pointer_to_icon();
    run_program({"xdotool", "click", "3"});
    // Named once it has the keyboard.
    ASSERT_TRUE(eventually([&] { return window_named("^Quillmate menu$").has_value(); }, 5s));
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "30"};
    argv.insert(argv.end(), sequence.begin(), sequence.end());
    run_program(argv);
    if (sequence.back() == "Return" && expected.front() == "Number(4)") {
      // The submenu opened beside it; choose its entry.
      ASSERT_TRUE(eventually([&] { return window_named("^Quillmate menu$").has_value(); }, 2s));
      run_program({"xdotool", "key", "Right", "Down", "Return"});
      EXPECT_EQ(events().wait_for(1), (std::vector<std::string>{"Number(5)"}));
    } else {
      EXPECT_EQ(events().wait_for(expected.size(), 1s), expected);
    }
    EXPECT_TRUE(eventually([&] { return !window_named("^Quillmate menu$"); }, 3s));
    events().clear();
  }
}

// The loop's own requests read in what the server has sent meanwhile: a click that comes in
// while the loop draws a change must be handled then, not when some later event wakes the loop.
TEST_F(TrayOnX, AClickThatComesInWhileAChangeIsAppliedIsHandledAtOnce) {
  using qm::platform::TrayIconObject;
  auto host = start_tray_host();
  Display* own = XOpenDisplay(session_.display().c_str());
  ASSERT_NE(own, nullptr);
  std::atomic<Window> icon_window = 0;
  std::atomic<bool> armed = false, sent = false;
  auto channel = qm::make_channel<TrayId>();
  auto& events_out = channel.second;
  qm::platform::TrayBuilder builder;
  builder.events = std::move(channel.first);
  builder.icon = *qm::platform::tray_icon_from_ico(qm::active_tray_icon);
  qm::platform::TrayMenuEntry only;
  only.label = "Only";
  only.id = TrayId::of_number(1);
  builder.menu.push_back(only);
  builder.right_release = TrayId::of_text("right");
  // A right-button release on the icon that the server has before the loop's next request.
  builder.applying_changes = [&] {
    if (!armed.exchange(false)) return;
    XEvent release{};
    release.xbutton.type = ButtonRelease;
    release.xbutton.window = icon_window;
    release.xbutton.root = DefaultRootWindow(own);
    release.xbutton.button = Button3;
    release.xbutton.same_screen = True;
    XSendEvent(own, icon_window, False, ButtonReleaseMask, &release);
    XSync(own, False);
    sent = true;
  };
  std::promise<std::unique_ptr<TrayIconObject>> built;
  auto icon_future = built.get_future();
  std::thread loop_thread([&] {
    auto icon = TrayIconObject::build(std::move(builder));
    if (!icon) return built.set_value(nullptr);
    auto loop = (*icon)->event_loop_new();
    built.set_value(std::move(*icon));
    loop.run([](qm::platform::TrayLoopEvent) { return qm::platform::TrayLoopControl::Wait; });
  });
  auto icon = icon_future.get();
  ASSERT_NE(icon, nullptr);
  struct Ending {
    std::unique_ptr<TrayIconObject>& icon;
    std::thread& thread;
    Display* own;
    ~Ending() {
      icon.reset();
      thread.join();
      XCloseDisplay(own);
    }
  } ending{icon, loop_thread, own};
  // Docked, so that applying a change makes requests that wait for answers.
  ASSERT_TRUE(eventually([&] {
    const auto g = icon->docked_geometry();
    return g && g->width > 1;
  }, 25s));
  std::string id;
  ASSERT_EQ(run_program({"xdotool", "search", "--name", "^Quillmate tray icon$"}, &id), 0);
  icon_window = std::stoul(id);
  armed = true;
  icon->docked_geometry();  // a change to apply: the loop looks where the icon is
  ASSERT_TRUE(eventually([&] { return sent.load(); }, 5s));
  std::optional<TrayId> got;
  eventually([&] { return (got = events_out.try_recv()).has_value(); }, 5s);
  EXPECT_EQ(got, TrayId::of_text("right")) << "the click waits in the queue";
}

TEST_F(TrayOnX, AsksAgainWhenTheTrayLosesTheFirstDockRequest) {
  ForgetfulTray tray(session_.display());
  ASSERT_TRUE(start_and_dock());
  EXPECT_EQ(tray.requests(), 2);
}

TEST_F(TrayOnX, DocksAgainWhenANewTrayAppears) {
  ASSERT_TRUE(start_icon());  // no tray yet: the icon waits
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(geometry().has_value());
  {
    auto host = start_tray_host();
    ASSERT_TRUE(docked()) << "did not dock in the tray that appeared";
  }  // the tray ends
  EXPECT_TRUE(eventually([&] { return !geometry().has_value(); }, 5s)) << "still shown after the tray ended";
  auto second = start_tray_host();
  ASSERT_TRUE(docked()) << "did not dock in the second tray";
  EXPECT_TRUE(eventually([&] {
    auto pixels = icon_pixels();
    return count_near(pixels, kBlue) > static_cast<int>(pixels.size()) / 3;
  }));
}

// What a busy machine or the tray itself does around the icon's request to be docked.
enum class Upset {
  StoppedJustAfterTheRequest,  // the tray is held (SIGSTOP) for 1.5 s, then goes on
  StoppedPastTheAnswerWait,    // held for 5 s: the icon takes the request as lost and asks again
  ManagerJustAfterTheRequest,  // the tray's announcement (MANAGER) comes after the icon asked it
  HandedBackToTheRoot,         // the docked icon is given back to the root; the tray runs on
};

struct UpsetCase {
  qm::test::TrayProgram tray;
  Upset upset;
};

std::string name_of(const UpsetCase& c) {
  const char* upsets[] = {"StoppedJustAfterTheRequest", "StoppedPastTheAnswerWait",
                          "ManagerJustAfterTheRequest", "HandedBackToTheRoot"};
  return qm::test::name_of(c.tray) + "_" + upsets[static_cast<int>(c.upset)];
}
void PrintTo(const UpsetCase& c, std::ostream* out) {
  *out << name_of(c);
}
std::string case_name(const testing::TestParamInfo<UpsetCase>& info) {
  return name_of(info.param);
}

class TrayUpset : public TrayOnX, public testing::WithParamInterface<UpsetCase> {};

// Whenever a tray holds the selection, the icon ends up embedded and shown.
TEST_P(TrayUpset, TheIconEndsUpDockedAndShown) {
  using qm::test::tray_icon_state;
  const auto [program, upset] = GetParam();
  auto host = start_tray_host(program);
  ASSERT_NE(host->wait_until_holding_selection(), 0u)
      << qm::test::name_of(program) << " never took the tray selection";
  switch (upset) {
    case Upset::StoppedJustAfterTheRequest:
    case Upset::StoppedPastTheAnswerWait:
      // Held from before the request, so that the tray finds it waiting when it goes on.
      host->pause();
      ASSERT_TRUE(start_icon());
      std::this_thread::sleep_for(upset == Upset::StoppedJustAfterTheRequest ? 1500ms : 5000ms);
      host->resume();
      break;
    case Upset::ManagerJustAfterTheRequest:
      // Held so that the announcement comes while the request is still unanswered.
      host->pause();
      ASSERT_TRUE(start_icon());
      host->announce();
      host->resume();
      break;
    case Upset::HandedBackToTheRoot: {
      ASSERT_TRUE(start_icon());
      ASSERT_TRUE(qm::test::wait_until_icon_docked(25s)) << describe(tray_icon_state());
      // As a tray gives an icon up: unmapped, then put back on the root (mapped there, the
      // window manager would frame it).
      std::string id, root;
      ASSERT_EQ(run_program({"xdotool", "search", "--name", "^Quillmate tray icon$"}, &id), 0);
      id = id.substr(0, id.find('\n'));
      ASSERT_EQ(run_program({"xwininfo", "-root"}, &root), 0);
      std::smatch root_id;
      ASSERT_TRUE(std::regex_search(root, root_id, std::regex("Window id: (0x[0-9a-f]+)")));
      ASSERT_EQ(run_program({"xdotool", "windowunmap", "--sync", id}), 0);
      ASSERT_EQ(run_program({"xdotool", "windowreparent", id, root_id[1].str()}), 0);
      break;
    }
  }
  EXPECT_TRUE(qm::test::wait_until_icon_docked(15s)) << describe(tray_icon_state());
}

using qm::test::TrayProgram;
INSTANTIATE_TEST_SUITE_P(BothTrays, TrayUpset,
                         testing::Values(UpsetCase{TrayProgram::Trayer, Upset::StoppedJustAfterTheRequest},
                                         UpsetCase{TrayProgram::Trayer, Upset::StoppedPastTheAnswerWait},
                                         UpsetCase{TrayProgram::Trayer, Upset::ManagerJustAfterTheRequest},
                                         UpsetCase{TrayProgram::Trayer, Upset::HandedBackToTheRoot},
                                         UpsetCase{TrayProgram::Tint2, Upset::StoppedJustAfterTheRequest},
                                         UpsetCase{TrayProgram::Tint2, Upset::StoppedPastTheAnswerWait},
                                         UpsetCase{TrayProgram::Tint2, Upset::ManagerJustAfterTheRequest},
                                         UpsetCase{TrayProgram::Tint2, Upset::HandedBackToTheRoot}),
                         case_name);

}  // namespace
