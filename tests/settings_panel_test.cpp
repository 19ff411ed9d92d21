// The settings window in a real X session (Xvfb, openbox) over a real database file:
// its lifecycle, the menu, the pages, real clicks on the lists, drops (also real XDND
// drags from another client), removal and the FAQ rows. Each page is also saved as a screenshot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Help_View.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/config-panel/panel-internal.h"
#include "assets/config-panel/panel.h"
#include "assets/loadingUI-fonts.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "main/gui-jobs.h"
#include "main/gui-loop.h"
#include "support/app-database.h"
#include "support/screen-pixels.h"
#include "support/shortcut-fixture.h"
#include "support/x-session.h"
#include "support/xdnd-source.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Standard output into a file for a while; what was written is passed on afterwards.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    path_ = dir_.path() + "/stdout";
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() {
    const std::string captured = text();
    ::dup2(saved_, 1);
    ::close(saved_);
    std::fwrite(captured.data(), 1, captured.size(), stdout);
    std::fflush(stdout);
  }
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool has_line(const std::string& line) const { return ("\n" + text()).find("\n" + line + "\n") != std::string::npos; }

 private:
  test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Runs f on this thread under the toolkit's lock and wakes the GUI loop afterwards.
template <typename F>
auto gui(F f) {
  Fl::lock();
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    Fl::unlock();
    Fl::awake();
  } else {
    auto result = f();
    Fl::unlock();
    Fl::awake();
    return result;
  }
}

// One settings_panel_thread, watched: whether it has ended.
class PanelThread {
 public:
  PanelThread() : done_(std::make_shared<std::atomic<bool>>(false)) {
    std::thread([done = done_] {
      settings_panel_thread();
      done->store(true);
    }).detach();
  }
  bool done() const { return done_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

struct Point {
  int x, y;
};

class SettingsPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new SuiteState();
    std::atomic<bool> started{false};
    state_->loop = std::thread([&started] {
      init_toolkit();
      register_window_fonts();
      mark_gui_loop_ready();
      started = true;
      while (!stop_.load()) gui_loop_pass();
      Fl::unlock();
    });
    while (!started.load()) std::this_thread::sleep_for(10ms);
  }
  static void TearDownTestSuite() {
    stop_ = true;
    Fl::awake();
    state_->loop.join();
    fs::current_path(state_->old_cwd);
    delete state_;
  }

  // The window, opened by a panel thread unless it is open already; true when this
  // call built it.
  static bool ensure_window() {
    if (window_mapped()) return false;
    const bool built = gui([] { return panel::settings_window == nullptr; });
    state_->opener = std::make_unique<PanelThread>();
    EXPECT_TRUE(test::eventually([] { return window_mapped(); }, 20s));
    wait_until_placed();
    return built;
  }

  // The window manager places a new window after it is mapped: wait until the window
  // stays where the toolkit believes it is, so that points aimed at it land there.
  static void wait_until_placed() {
    Point last{-1, -1};
    EXPECT_TRUE(test::eventually(
        [&] {
          const Point now = on_screen(0, 0);
          const bool known = gui([now] {
            return now.x == panel::settings_window->x() && now.y == panel::settings_window->y();
          });
          const bool still = now.x == last.x && now.y == last.y;
          last = now;
          if (!(known && still)) std::this_thread::sleep_for(100ms);
          return known && still;
        },
        20s));
  }

  static bool window_mapped() {
    return gui([] {
      return panel::settings_window != nullptr && panel::settings_window->shown() != 0 &&
             panel::settings_window->visible() != 0;
    });
  }

  // Where a window point is on the screen.
  static Point on_screen(int x, int y) {
    return gui([x, y] {
      ::Window child;
      int rx = 0, ry = 0;
      XTranslateCoordinates(fl_display, fl_xid(panel::settings_window), RootWindow(fl_display, fl_screen), x, y,
                            &rx, &ry, &child);
      return Point{rx, ry};
    });
  }

  static void click(Point p) {
    ASSERT_EQ(test::run_program({"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}),
              0);
  }
  static void click_window(int x, int y) { click(on_screen(x, y)); }

  static std::string title() {
    return gui([] { return std::string(panel::settings_window->label()); });
  }

  static std::vector<Fl_Group*> visible_pages() {
    return gui([] {
      std::vector<Fl_Group*> shown;
      for (Fl_Group* page : panel::settings_pages) {
        if (page->visible() != 0) shown.push_back(page);
      }
      return shown;
    });
  }

  static void choose(const char* path) {
    gui([path] {
      const Fl_Menu_Item* item = panel::settings_menu->find_item(path);
      ASSERT_NE(item, nullptr) << path;
      panel::settings_menu->picked(item);
    });
  }

  // The rows of a list page: each row's group, check button, label text and trash frame.
  struct Row {
    Fl_Group* group;
    Fl_Check_Button* check;
    std::string label;
    Fl_Box* trash;
  };
  static std::vector<Row> rows_of(Fl_Scroll* scroll) {
    return gui([scroll] {
      std::vector<Row> rows;
      for (int i = 0; i < scroll->children(); ++i) {
        auto* list = dynamic_cast<Fl_Pack*>(scroll->child(i));
        if (list == nullptr) continue;
        for (int r = 0; r < list->children(); ++r) {
          auto* row = static_cast<Fl_Group*>(list->child(r));
          auto* group = static_cast<Fl_Group*>(row->child(0));
          rows.push_back(Row{group, static_cast<Fl_Check_Button*>(group->child(0)), group->child(1)->label(),
                             row->children() > 1 ? static_cast<Fl_Box*>(row->child(1)) : nullptr});
        }
      }
      return rows;
    });
  }
  static Fl_Scroll* scroll_of(Fl_Group* page) {
    return gui([page]() -> Fl_Scroll* {
      for (int i = 0; i < page->children(); ++i) {
        if (auto* scroll = dynamic_cast<Fl_Scroll*>(page->child(i))) return scroll;
      }
      return nullptr;
    });
  }
  static std::string failure_text(Fl_Scroll* scroll) {
    return gui([scroll] {
      for (int i = 0; i < scroll->children(); ++i) {
        auto* box = dynamic_cast<Fl_Box*>(scroll->child(i));
        if (box != nullptr && box->label() != nullptr) return std::string(box->label());
      }
      return std::string();
    });
  }
  // Waits until the lists have had their scroll to the top and are drawn: a list places
  // its rows when it is drawn, and the scroll moves them.
  static void settle_lists() {
    EXPECT_TRUE(test::eventually([] { return gui([] { return !panel::scroll_to_top_pending(); }); }, 20s));
    gui([] { Fl::flush(); });
  }
  // Clicks the label text of a row.
  static void click_row_label(const Row& row) {
    const auto [x, y] = gui([&row] { return Point{row.group->x() + 90, row.group->y() + 18}; });
    click_window(x, y);
  }

  // The Add Application page's drop zone: the group of the widgets drawn over it.
  static Fl_Group* drop_zone() {
    return gui([]() -> Fl_Group* {
      for (int i = 0; i < panel::add_application_page->children(); ++i) {
        if (auto* zone = dynamic_cast<panel::Handled<Fl_Group>*>(panel::add_application_page->child(i))) return zone;
      }
      return nullptr;
    });
  }
  // The page's status label, the box at y 360.
  static Fl_Box* add_application_status() {
    return gui([] {
      const auto find = [](const auto& self, Fl_Group* group) -> Fl_Box* {
        for (int i = 0; i < group->children(); ++i) {
          if (auto* box = dynamic_cast<Fl_Box*>(group->child(i)); box != nullptr && box->y() == 360) return box;
          if (auto* inner = group->child(i)->as_group()) {
            if (Fl_Box* box = self(self, inner)) return box;
          }
        }
        return nullptr;
      };
      return find(find, panel::add_application_page);
    });
  }

  // The path of a real drag from another client, as a file manager makes it: from the
  // first of the window's points to the last, straight from each to the next in steps of
  // at most 20 pixels; in root coordinates.
  static std::vector<test::XdndPoint> drag_path(const std::vector<Point>& points) {
    std::vector<test::XdndPoint> path;
    Point at = points.front();
    const auto add = [&] {
      const Point p = on_screen(at.x, at.y);
      path.push_back({p.x, p.y});
    };
    add();
    for (const Point& next : points) {
      while (at.x != next.x || at.y != next.y) {
        at.x += std::clamp(next.x - at.x, -20, 20);
        at.y += std::clamp(next.y - at.y, -20, 20);
        add();
      }
    }
    return path;
  }

  static void screenshot(const std::string& name) {
    // Let the window draw itself first.
    std::this_thread::sleep_for(300ms);
    gui([] { Fl::flush(); });
    std::this_thread::sleep_for(200ms);
    const fs::path dir = fs::path(QM_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    test::run_program({"import", "-display", state_->session.display(), "-window", "root",
                       (dir / ("settings-" + name + ".png")).string()});
  }

  static std::vector<std::string> db_column(const std::string& sql) {
    test::RawDatabase raw(state_->root.path() + "/Quillmate/db/application.v2.4.db");
    return raw.column(sql);
  }
  static std::vector<std::string> recorded_urls() {
    std::ifstream in(state_->record_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  struct SuiteState {
    SuiteState() {
      // The window's pictures, copied so a test can take one away.
      fs::copy(fs::path(QM_BINARY_DIR) / "stage" / "images", fs::path(work.path()) / "images",
               fs::copy_options::recursive);
      if (fs::exists(fs::path(QM_BINARY_DIR) / "stage" / "fonts")) {
        fs::copy(fs::path(QM_BINARY_DIR) / "stage" / "fonts", fs::path(work.path()) / "fonts",
                 fs::copy_options::recursive);
      }
      old_cwd = fs::current_path();
      fs::current_path(work.path());
      // A recording xdg-open first on PATH.
      record_file = bin.path() + "/opened";
      const std::string recorder = bin.path() + "/xdg-open";
      std::ofstream(recorder) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record_file << "'\n";
      ::chmod(recorder.c_str(), 0755);
      production_mode = true;
    }
    test::XSession session{{.window_manager = true}};
    test::TempDir root, work, bin;
    test::ScopedEnv appdata{"APPDATA", root.path()};
    test::ScopedEnv website{"QUILLMATE_WEBSITE_URL", "https://quillmate.test"};
    test::ScopedEnv path{"PATH", bin.path() + ":" + std::getenv("PATH")};
    std::string record_file;
    fs::path old_cwd;
    std::thread loop;
    std::unique_ptr<PanelThread> opener;
  };
  static inline SuiteState* state_ = nullptr;
  static inline std::atomic<bool> stop_{false};
};

// The window the window manager reports as active, read on a connection of its own.
unsigned long active_window() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const char* name = "_NET_ACTIVE_WINDOW";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                     nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
  unsigned long window = 0;
  if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
    window = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  std::free(atom);
  xcb_disconnect(c);
  return window;
}

// The close box: the window manager's WM_DELETE_WINDOW message to the window.
void press_close_box() {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = fl_xid(panel::settings_window);
  e.xclient.message_type = XInternAtom(fl_display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(fl_display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(fl_display, e.xclient.window, False, NoEventMask, &e);
  XFlush(fl_display);
}

TEST_F(SettingsPanel, OpensOnceIsRaisedAndIsShownAgainWithAFreshAnswer) {
  set_debug_switch(true);
  StdoutCapture out;
  PanelThread first;
  ASSERT_TRUE(test::eventually([] { return window_mapped(); }, 20s));
  EXPECT_EQ(title(), "Quillmate V2.3.5.0 Patent Pending | Settings");
  EXPECT_EQ(visible_pages(), std::vector<Fl_Group*>{panel::settings_page});
  EXPECT_EQ(gui([] { return panel::settings_window->w() * 1000 + panel::settings_window->h(); }), 800650);
  // Every page and the menu's items by their texts, the tab included.
  EXPECT_EQ(gui([] { return panel::settings_pages.size(); }), 6u);
  for (const char* item : {"&File/Settings\t", "&File/Select Apps\t", "&File/Exit\t", "&Help/FAQ\t",
                           "&Help/Learn Shorthand\t", "&Help/Support\t"}) {
    EXPECT_NE(gui([item] { return panel::settings_menu->find_item(item); }), nullptr) << item;
  }
  EXPECT_EQ(gui([] { return panel::settings_menu->find_item("&File/Settings"); }), nullptr);

  // A second request while it is open raises it and ends at once; the first one waits.
  const unsigned long xid = gui([] { return fl_xid(panel::settings_window); });
  ASSERT_TRUE(test::eventually([&] { return active_window() == xid; }));
  auto* other = gui([] {
    auto* window = new Fl_Window(300, 200, "another window");
    window->end();
    window->show();
    return window;
  });
  const unsigned long other_xid = gui([other] { return fl_xid(other); });
  ASSERT_TRUE(test::eventually([&] { return active_window() == other_xid; }));
  PanelThread second;
  EXPECT_TRUE(test::eventually([&] { return active_window() == xid; }));
  gui([other] {
    other->hide();
    delete other;
  });
  EXPECT_TRUE(test::eventually([&] { return second.done(); }));
  EXPECT_FALSE(first.done());

  // File > Exit hides it, and the first requester hears of it.
  choose("&File/Exit\t");
  EXPECT_TRUE(test::eventually([&] { return first.done(); }));
  EXPECT_FALSE(window_mapped());
  EXPECT_TRUE(test::eventually([&] { return out.has_line("Settings Panel closed"); }));

  // Shown again: the same window, the page it had.
  gui([] { panel::show_apps_page(panel::settings_window, panel::apps_page); });
  const auto* built = gui([] { return panel::settings_window; });
  gui([] { panel::settings_window->hide(); });
  PanelThread third;
  ASSERT_TRUE(test::eventually([] { return window_mapped(); }, 20s));
  EXPECT_EQ(gui([] { return panel::settings_window; }), built);
  EXPECT_EQ(title(), "Quillmate V2.3.5.0 Patent Pending | Apps");
  EXPECT_EQ(visible_pages(), std::vector<Fl_Group*>{panel::apps_page});
  EXPECT_FALSE(third.done());

  // Shown once more while not marked open: the earlier requester's channel loses its
  // sender, so it ends with Empty, without the line.
  const auto closed_lines = [&] {
    std::size_t n = 0;
    const std::string text = out.text();
    for (std::size_t at = text.find("Settings Panel closed"); at != std::string::npos;
         at = text.find("Settings Panel closed", at + 1))
      ++n;
    return n;
  };
  PanelThread fourth;
  EXPECT_TRUE(test::eventually([&] { return third.done(); }));
  EXPECT_FALSE(fourth.done());
  EXPECT_EQ(closed_lines(), 1u);

  // The close box.
  gui([] { press_close_box(); });
  EXPECT_TRUE(test::eventually([&] { return fourth.done(); }));
  EXPECT_FALSE(window_mapped());
  EXPECT_TRUE(test::eventually([&] { return closed_lines() == 2u; }));
  set_debug_switch(false);
}

TEST_F(SettingsPanel, SwitchersSetTheTitleAndTheHelpMenuOpensTheSite) {
  ensure_window();
  const struct {
    void (*switcher)(Fl_Window*, Fl_Group*);
    Fl_Group** page;
    const char* suffix;
  } switchers[] = {
      {panel::show_settings_page, &panel::settings_page, " | Settings"},
      {panel::show_apps_page, &panel::apps_page, " | Apps"},
      {panel::show_add_application_page, &panel::add_application_page, " | Add Application"},
      {panel::show_confirm_removal_page, &panel::confirm_removal_page, " | Confirm Removal"},
  };
  for (const auto& s : switchers) {
    gui([&s] { s.switcher(panel::settings_window, *s.page); });
    EXPECT_EQ(title(), std::string("Quillmate V2.3.5.0 Patent Pending") + s.suffix);
    EXPECT_EQ(visible_pages(), std::vector<Fl_Group*>{*s.page});
  }
  choose("&File/Select Apps\t");
  EXPECT_EQ(title(), "Quillmate V2.3.5.0 Patent Pending | Apps");
  choose("&File/Settings\t");
  EXPECT_EQ(visible_pages(), std::vector<Fl_Group*>{panel::settings_page});

  choose("&Help/FAQ\t");
  choose("&Help/Learn Shorthand\t");
  choose("&Help/Support\t");
  // One argument each, the address.
  EXPECT_TRUE(test::eventually([] { return recorded_urls().size() == 3; })) << recorded_urls().size();
  auto urls = recorded_urls();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"1|https://quillmate.test/", "1|https://quillmate.test/",
                                            "1|https://quillmate.test/faq"}));
  EXPECT_EQ(title(), "Quillmate V2.3.5.0 Patent Pending | Settings");
  EXPECT_TRUE(window_mapped());

  // A real click on the menu bar and its Help > FAQ item.
  const Point help = on_screen(gui([] {
    int x = 0;
    // The second top-level item starts after the first one's text.
    fl_font(panel::settings_menu->textfont(), panel::settings_menu->textsize());
    x = static_cast<int>(fl_width("File")) + 30;
    return x;
  }), 15);
  test::ChildProcess clicks({"xdotool", "mousemove", std::to_string(help.x), std::to_string(help.y), "click", "1",
                       "sleep", "0.5", "key", "Down", "key", "Return"});
  EXPECT_TRUE(test::eventually([] { return recorded_urls().size() == 4; })) << recorded_urls().size();
  EXPECT_EQ(recorded_urls().back(), "1|https://quillmate.test/faq");
}

TEST_F(SettingsPanel, SettingsRowsAreTickedAndAClickIsStoredAndApplied) {
  StdoutCapture out;
  if (ensure_window()) {
    // Two rows: 80 pixels each.
    EXPECT_TRUE(test::eventually([&] { return out.has_line("Height 160"); }));
  }
  choose("&File/Settings\t");
  Fl_Scroll* scroll = scroll_of(panel::settings_page);
  ASSERT_NE(scroll, nullptr);
  settle_lists();
  auto rows = rows_of(scroll);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Quillmate Auto Start-Up");
  EXPECT_EQ(rows[1].label, "User Inserted Space Auto Rejoin");
  EXPECT_TRUE(gui([&] { return rows[0].check->value() == 1 && rows[1].check->value() == 1; }));
  screenshot("settings-page");

  ASSERT_TRUE(update_software_settings());
  ASSERT_TRUE(setting_space_rejoin.load());
  click_row_label(rows[1]);
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return rows[1].check->value() == 0; }); }));
  EXPECT_TRUE(test::eventually([] { return !setting_space_rejoin.load(); }));
  EXPECT_FALSE(settings_lookup("user_space_rejoin_action"));
  EXPECT_EQ(db_column("SELECT active FROM settings ORDER BY rowid"), (std::vector<std::string>{"true", "0"}));
  EXPECT_TRUE(setting_auto_start_up.load());

  click_row_label(rows[0]);
  EXPECT_TRUE(test::eventually([] { return !setting_auto_start_up.load(); }));
  click_row_label(rows[1]);
  EXPECT_TRUE(test::eventually([] { return setting_space_rejoin.load(); }));
  EXPECT_EQ(db_column("SELECT active FROM settings ORDER BY rowid"), (std::vector<std::string>{"0", "1"}));
  // A toggle that cannot be stored is undone on screen, and nothing changes.
  {
    test::RawDatabase raw(state_->root.path() + "/Quillmate/db/application.v2.4.db");
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
  }
  click_row_label(rows[1]);
  EXPECT_TRUE(test::eventually([&] { return out.text().find("Error: Process sql error: refused") != std::string::npos; }));
  EXPECT_TRUE(gui([&] { return rows[1].check->value() == 1; }));
  EXPECT_TRUE(setting_space_rejoin.load());
  {
    test::RawDatabase raw(state_->root.path() + "/Quillmate/db/application.v2.4.db");
    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), "");
  }

  // A new start reads what was stored.
  settings_map().clear();
  ASSERT_TRUE(update_software_settings());
  EXPECT_FALSE(setting_auto_start_up.load());
  EXPECT_TRUE(setting_space_rejoin.load());
}

TEST_F(SettingsPanel, AppsRowsToggleInTheDatabaseAndTheEnabledList) {
  StdoutCapture out;
  const bool built = ensure_window();
  choose("&File/Select Apps\t");
  Fl_Scroll* scroll = scroll_of(panel::apps_page);
  settle_lists();
  auto rows = rows_of(scroll);
  ASSERT_EQ(rows.size(), 15u);
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row.label);
  std::vector<std::string> defaults;
  for (const auto& row : default_softwares()) defaults.emplace_back(row.label);
  EXPECT_EQ(labels, defaults);
  EXPECT_TRUE(gui([&] { return rows[0].check->value() == 1 && rows[1].check->value() == 0; }));
  EXPECT_EQ(gui([&] { return std::string(rows[1].trash->label()); }), "2");
  // The list is built at the first build; its height line comes half a second later.
  if (built) {
    EXPECT_TRUE(test::eventually([&] { return out.has_line("Height 1200"); }));
  }
  screenshot("apps-page");

  ASSERT_TRUE(update_enabled_apps());
  click_row_label(rows[1]);  // Excel, off
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return rows[1].check->value() == 1; }); }));
  EXPECT_TRUE(test::eventually([] {
    const auto list = working_window_list();
    return std::find(list->begin(), list->end(), "EXCEL.EXE") != list->end();
  }));
  EXPECT_EQ(db_column("SELECT active FROM softwares_list WHERE rowid = 2"), std::vector<std::string>{"1"});
  click_row_label(rows[0]);  // Word, on
  EXPECT_TRUE(test::eventually([] {
    const auto list = working_window_list();
    return std::find(list->begin(), list->end(), "WINWORD.EXE") == list->end();
  }));
  EXPECT_EQ(db_column("SELECT active FROM softwares_list WHERE rowid = 1"), std::vector<std::string>{"0"});

  // A toggle that cannot be stored is undone on screen; the enabled list stays.
  {
    test::RawDatabase raw(state_->root.path() + "/Quillmate/db/application.v2.4.db");
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON softwares_list BEGIN SELECT RAISE(ABORT, 'refused'); "
                       "END"),
              "");
  }
  click_row_label(rows[2]);  // PowerPoint, on
  EXPECT_TRUE(test::eventually([&] { return out.text().find("Error: Process sql error: refused") != std::string::npos; }));
  EXPECT_TRUE(gui([&] { return rows[2].check->value() == 1; }));
  {
    const auto list = working_window_list();
    EXPECT_NE(std::find(list->begin(), list->end(), "POWERPNT.EXE"), list->end());
    test::RawDatabase raw(state_->root.path() + "/Quillmate/db/application.v2.4.db");
    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), "");
  }

  // The table cannot be read: the red label in the list's place.
  {
    test::TempDir broken;
    std::ofstream(broken.path() + "/Quillmate") << "a file where the data folder should be";
    test::ScopedEnv appdata("APPDATA", broken.path());
    StdoutCapture lines;
    gui([] { panel::build_apps_list(); });
    EXPECT_EQ(failure_text(scroll), "Fail to load softwares list!");
    EXPECT_TRUE(test::eventually([&] { return lines.has_line("Height 40"); }));
    EXPECT_TRUE(rows_of(scroll).empty());
    screenshot("apps-page-failed");
    // The red text is really drawn in the middle of the list's area.
    const auto [sx, sy, sw, sh] = gui([scroll] { return std::array<int, 4>{scroll->x(), scroll->y(), scroll->w(), scroll->h()}; });
    const Point corner = on_screen(sx, sy);
    const auto pixels = test::grab_screen(state_->session.display(), corner.x, corner.y, sw, sh);
    EXPECT_GT(test::count_near(pixels, {255, 0, 0}, 60), 200);
  }
  gui([] { panel::build_apps_list(); });
  EXPECT_EQ(rows_of(scroll).size(), 15u);
}

// Drops as the toolkit hands them over: an entry, a release, then the text as a paste.
struct DropCase {
  std::string text;
  std::string status;  // empty: no message at all
  Fl_Color colour;
  std::vector<std::string> added;  // names of the rows added by it
};

TEST_F(SettingsPanel, DropsAddApplicationsOrSayWhyNot) {
  ensure_window();
  choose("&File/Select Apps\t");
  gui([] { panel::go_to_add_application_page(nullptr, panel::settings_window); });
  EXPECT_EQ(title(), "Quillmate V2.3.5.0 Patent Pending | Add Application");
  screenshot("add-application-page");

  test::TempDir files;
  const std::string dir = files.path();
  std::ofstream(dir + "/notes.txt") << "text";
  fs::create_directories(dir + "/folder");
  test::write_bytes(dir + "/tool.lnk", test::shortcut_bytes(test::ShortcutLinkInfo::WithLocalPath,
                                                            "C:\\Program Files\\Tool\\tool.exe"));
  test::write_bytes(dir + "/empty.lnk", test::shortcut_bytes(test::ShortcutLinkInfo::WithoutLocalPath));
  std::ofstream(dir + "/broken.lnk") << "garbage";
  std::ofstream(dir + "/my-editor") << "#!/bin/sh\n";
  ::chmod((dir + "/my-editor").c_str(), 0755);
  fs::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/launched-tool") << "#!/bin/sh\n";
  ::chmod((dir + "/bin/launched-tool").c_str(), 0755);
  std::ofstream(dir + "/tool.desktop") << "[Desktop Entry]\nType=Application\nName=Launched Tool\nExec="
                                       << dir << "/bin/launched-tool %U\n";
  const std::string uri = "file://" + dir;
  const std::string exists = "Error: App 'notepad.exe' already exists in the list.";

  const DropCase cases[] = {
      {uri + "/notepad.exe\r\n", "Application added successfully", FL_DARK_GREEN, {"notepad.exe"}},
      {uri + "/notepad.exe\r\n", exists, FL_RED, {}},
      {uri + "/notes.txt", "Unsupported file", FL_RED, {}},
      {uri + "/folder", "Unsupported file", FL_RED, {}},
      {uri + "/SETUP.EXE", "Unsupported file", FL_RED, {}},
      {uri + "/first.exe\r\n" + uri + "/second.exe\r\n", "Application added successfully", FL_DARK_GREEN,
       {"second.exe"}},
      {uri + "/tool.lnk", "Application added successfully", FL_DARK_GREEN, {"tool.exe"}},
      {uri + "/empty.lnk", "Unsupported file", FL_RED, {}},
      {uri + "/broken.lnk", "Unsupported file", FL_RED, {}},
      {uri + "/my-editor", "Application added successfully", FL_DARK_GREEN, {"my-editor"}},
      {uri + "/tool.desktop", "Application added successfully", FL_DARK_GREEN, {"launched-tool"}},
  };
  Fl_Box* status = add_application_status();
  Fl_Widget* zone = drop_zone();
  ASSERT_NE(status, nullptr);
  const auto deliver = [&](const std::string& text, bool dragged) {
    return gui([&] {
      if (dragged) {
        zone->handle(FL_DND_ENTER);
        zone->handle(FL_DND_DRAG);
        zone->handle(FL_DND_RELEASE);
      }
      std::vector<char> copy(text.begin(), text.end());
      copy.push_back('\0');
      Fl::e_text = copy.data();
      Fl::e_length = static_cast<int>(text.size());
      const int used = zone->handle(FL_PASTE);
      Fl::e_text = nullptr;
      Fl::e_length = 0;
      return used;
    });
  };
  for (const DropCase& c : cases) {
    const auto before = db_column("SELECT name FROM softwares_list ORDER BY rowid");
    EXPECT_EQ(deliver(c.text, true), 1) << c.text;
    EXPECT_EQ(gui([&] { return std::string(status->label() ? status->label() : ""); }), c.status) << c.text;
    EXPECT_EQ(gui([&] { return status->labelcolor(); }), c.colour) << c.text;
    EXPECT_TRUE(gui([&] { return status->visible() != 0; })) << c.text;
    auto after = db_column("SELECT name FROM softwares_list ORDER BY rowid");
    auto expected = before;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(after, expected) << c.text;
  }
  // The added rows: on, labelled, in the enabled list and in the rebuilt Apps list.
  EXPECT_EQ(db_column("SELECT label || ':' || active FROM softwares_list WHERE rowid > 15 ORDER BY rowid"),
            (std::vector<std::string>{"notepad:1", "second:1", "tool:1", "my-editor:1", "Launched Tool:1"}));
  const auto enabled = working_window_list();
  EXPECT_NE(std::find(enabled->begin(), enabled->end(), "launched-tool"), enabled->end());
  const auto rows = rows_of(scroll_of(panel::apps_page));
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.back().label, "Launched Tool");
  screenshot("add-application-status");

  // A paste that did not end a drag, and a drag that left, are not drops.
  gui([&] { status->hide(); });
  EXPECT_EQ(deliver(uri + "/other.exe", false), 0);
  gui([&] {
    zone->handle(FL_DND_ENTER);
    zone->handle(FL_DND_RELEASE);
    zone->handle(FL_DND_LEAVE);
  });
  EXPECT_EQ(deliver(uri + "/other.exe", false), 0);
  EXPECT_EQ(db_column("SELECT count(*) FROM softwares_list WHERE name = 'other.exe'"),
            std::vector<std::string>{"0"});
  EXPECT_FALSE(gui([&] { return status->visible() != 0; }));

  // The message goes after two seconds; an earlier message's timeout hides a later one.
  deliver(uri + "/a.txt", true);
  std::this_thread::sleep_for(1s);
  deliver(uri + "/third.exe", true);
  EXPECT_EQ(gui([&] { return std::string(status->label()); }), "Application added successfully");
  // Hidden while the later message's own timeout is still running.
  ASSERT_TRUE(test::eventually([&] { return gui([&] { return status->visible() == 0; }); }, 10s));
  EXPECT_TRUE(gui([&] { return panel::status_timeout_pending(status); }));
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return !panel::status_timeout_pending(status); }); }, 10s));
  EXPECT_FALSE(gui([&] { return status->visible() != 0; }));
}

TEST_F(SettingsPanel, ARealDragIsDroppedAnywhereOverTheZone) {
  ensure_window();
  gui([] { panel::show_add_application_page(panel::settings_window, panel::add_application_page); });
  Fl_Box* status = add_application_status();
  ASSERT_NE(status, nullptr);
  const unsigned long xid = gui([] { return fl_xid(panel::settings_window); });
  // Each drop follows the one before within two seconds, so from the second on its
  // message is still shown over the zone, as when a user adds several applications.
  const struct {
    const char* where;
    Point point;
    const char* uri_name;
    const char* label;
  } cases[] = {
      {"a blank part", {150, 480}, "Real%20App.exe", "Real App"},
      {"the picture", {400, 246}, "picture.exe", "picture"},
      {"the heading", {400, 316}, "heading.exe", "heading"},
      {"the instruction (under the last message)", {400, 366}, "instruction.exe", "instruction"},
      {"the heading's end", {520, 316}, "heading-end.exe", "heading-end"},
      {"the top, under the page's title bar", {400, 90}, "top.exe", "top"},
      {"the button on its lower edge", {400, 555}, "edge.exe", "edge"},
  };
  for (const auto& c : cases) {
    gui([&] { status->copy_label(""); });
    // Pressed left of the window, moved in along the row of the point.
    test::XdndDrop drop(xid, drag_path({{-40, c.point.y}, c.point}),
                        std::string("file:///opt/tools/") + c.uri_name + "\r\n", {});
    ASSERT_TRUE(test::eventually([&] { return drop.finished() || !drop.error().empty(); }, 20s)) << c.where;
    EXPECT_EQ(drop.error(), "") << c.where;
    EXPECT_TRUE(drop.accepted()) << c.where;
    EXPECT_TRUE(drop.data_sent()) << c.where;
    EXPECT_TRUE(test::eventually([&] {
      return gui([&] { return std::string(status->label() != nullptr ? status->label() : ""); }) ==
             "Application added successfully";
    })) << c.where;
    EXPECT_EQ(gui([&] { return status->labelcolor(); }), FL_DARK_GREEN) << c.where;
    EXPECT_EQ(db_column(std::string("SELECT label FROM softwares_list WHERE name = '") + c.label + ".exe'"),
              std::vector<std::string>{c.label})
        << c.where;
  }
}

// The texts of the Add Application page as a drag hovers over the zone's middle, after it
// came in across the page, and once it has left: every text stays drawn. The drag icon
// moving over the page has the window draw itself again part by part.
TEST_F(SettingsPanel, ADragOverThePageLeavesEveryTextDrawn) {
  ensure_window();
  gui([] { panel::show_add_application_page(panel::settings_window, panel::add_application_page); });
  Fl_Box* status = add_application_status();
  ASSERT_NE(status, nullptr);
  gui([&] { status->hide(); });
  // The page from its title bar to the button, the window's full width.
  constexpr int kTop = 40, kHeight = 540;
  const auto texts = [] {
    gui([] {
      Fl::flush();
      XSync(fl_display, False);
    });
    const Point corner = on_screen(0, kTop);
    return test::grab_screen(state_->session.display(), corner.x, corner.y, panel::kWindowWidth, kHeight);
  };
  const std::vector<test::Rgb> before = texts();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(panel::kWindowWidth * kHeight));
  // Pixels that differ from before the drag, outside the drag icon beside the pointer
  // (at that point of the window).
  const auto changed = [&](const std::vector<test::Rgb>& now, Point pointer) {
    constexpr int kFrom = test::XdndDrop::kIconOffset, kTo = kFrom + test::XdndDrop::kIconSize;
    int count = 0;
    for (std::size_t i = 0; i < now.size() && i < before.size(); ++i) {
      const int x = static_cast<int>(i) % panel::kWindowWidth, y = kTop + static_cast<int>(i) / panel::kWindowWidth;
      const bool under_icon =
          x >= pointer.x + kFrom && x < pointer.x + kTo && y >= pointer.y + kFrom && y < pointer.y + kTo;
      const auto& a = now[i];
      const auto& b = before[i];
      if (!under_icon && (a.r != b.r || a.g != b.g || a.b != b.b)) ++count;
    }
    return count;
  };

  // In under the page's title bar, back along the instruction, up and on to the middle of
  // the heading: the icon passes over every text's ends.
  const Point middle{400, 316};
  const unsigned long xid = gui([] { return fl_xid(panel::settings_window); });
  test::XdndDrop drag(xid, drag_path({{-40, 100}, {700, 100}, {700, 356}, {100, 356}, {100, 316}, middle}),
                      "file:///opt/tools/hover.exe\r\n", {.hold = true});
  ASSERT_TRUE(test::eventually([&] { return drag.hovering() || !drag.error().empty(); }, 20s));
  ASSERT_EQ(drag.error(), "");
  EXPECT_TRUE(drag.accepted());
  const std::vector<test::Rgb> hovering = texts();
  screenshot("add-application-drag-hovering");
  EXPECT_EQ(changed(hovering, middle), 0);

  drag.end(test::XdndDrop::End::Leave);
  ASSERT_TRUE(test::eventually([&] { return drag.finished() || !drag.error().empty(); }, 20s));
  EXPECT_EQ(drag.error(), "");
  // The icon's window is gone: what was under it is drawn again too.
  EXPECT_TRUE(test::eventually([&] { return changed(texts(), {-100, -100}) == 0; }));
  screenshot("add-application-drag-left");
  EXPECT_FALSE(drag.data_sent());
  EXPECT_FALSE(gui([&] { return status->visible() != 0; }));
  EXPECT_EQ(db_column("SELECT count(*) FROM softwares_list WHERE name = 'hover.exe'"), std::vector<std::string>{"0"});
}

TEST_F(SettingsPanel, TrashThenOkRemovesAndCancelKeeps) {
  ASSERT_TRUE(load_softwares_list());
  ASSERT_TRUE(add_software("removable.exe", "removable"));
  ensure_window();
  gui([] { panel::build_apps_list(); });
  choose("&File/Select Apps\t");
  Fl_Scroll* scroll = scroll_of(panel::apps_page);
  // The last row scrolled into view, once the rebuilt list has its top again.
  const auto show_last_row = [scroll] {
    settle_lists();
    gui([scroll] {
      auto* list = static_cast<Fl_Pack*>(scroll->child(0));
      Fl_Widget* last = list->child(list->children() - 1);
      const int below = last->y() + last->h() + 10 - (scroll->y() + scroll->h());
      if (below > 0) scroll->scroll_to(0, scroll->yposition() + below);
      Fl::flush();
    });
  };
  show_last_row();
  auto rows = rows_of(scroll);
  ASSERT_FALSE(rows.empty());
  const Row last = rows.back();
  ASSERT_EQ(last.label, "removable");
  const std::string id = gui([&] { return std::string(last.trash->label()); });
  const auto trash_centre = [&](const Row& row) {
    return gui([&row] { return Point{row.trash->x() + row.trash->w() / 2, row.trash->y() + row.trash->h() / 2}; });
  };

  StdoutCapture out;
  Point p = trash_centre(last);
  click_window(p.x, p.y);
  ASSERT_TRUE(test::eventually([] { return visible_pages() == std::vector<Fl_Group*>{panel::confirm_removal_page}; }));
  EXPECT_EQ(gui([] { return std::string(panel::removal_label->label()); }), "removable");
  EXPECT_TRUE(out.has_line("Deleting app with id2: " + id));
  screenshot("confirm-removal-page");

  // Cancel keeps it.
  gui([] { Fl_Pack* buttons = nullptr;
    for (int i = 0; i < panel::confirm_removal_page->children(); ++i)
      if (auto* pack = dynamic_cast<Fl_Pack*>(panel::confirm_removal_page->child(i))) buttons = pack;
    buttons->child(1)->do_callback(); });
  EXPECT_EQ(visible_pages(), std::vector<Fl_Group*>{panel::apps_page});
  EXPECT_EQ(db_column("SELECT count(*) FROM softwares_list WHERE name = 'removable.exe'"),
            std::vector<std::string>{"1"});

  // OK removes it, and the list is rebuilt.
  show_last_row();
  rows = rows_of(scroll);
  p = trash_centre(rows.back());
  click_window(p.x, p.y);
  ASSERT_TRUE(test::eventually([] { return visible_pages() == std::vector<Fl_Group*>{panel::confirm_removal_page}; }));
  const Point ok = gui([] {
    Fl_Pack* buttons = nullptr;
    for (int i = 0; i < panel::confirm_removal_page->children(); ++i)
      if (auto* pack = dynamic_cast<Fl_Pack*>(panel::confirm_removal_page->child(i))) buttons = pack;
    Fl_Widget* button = buttons->child(0);
    return Point{button->x() + button->w() / 2, button->y() + button->h() / 2};
  });
  click_window(ok.x, ok.y);
  ASSERT_TRUE(test::eventually([] { return visible_pages() == std::vector<Fl_Group*>{panel::apps_page}; }));
  EXPECT_TRUE(out.has_line("App Deleted " + id));
  EXPECT_EQ(db_column("SELECT count(*) FROM softwares_list WHERE name = 'removable.exe'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(scroll).size(), rows.size() - 1);

  // Without its picture a trash frame carries no id: the label is not found, and OK
  // deletes nothing.
  fs::rename("images/trash.png", "images/trash.png.away");
  gui([] { panel::build_apps_list(); });
  fs::rename("images/trash.png.away", "images/trash.png");
  settle_lists();
  rows = rows_of(scroll);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(gui([&] { return rows[0].trash->label(); }), nullptr);
  p = trash_centre(rows[0]);
  click_window(p.x, p.y);
  ASSERT_TRUE(test::eventually([] { return visible_pages() == std::vector<Fl_Group*>{panel::confirm_removal_page}; }));
  EXPECT_EQ(gui([] { return std::string(panel::removal_label->label()); }), "Label not found");
  const std::size_t count = rows.size();
  click_window(ok.x, ok.y);
  ASSERT_TRUE(test::eventually([] { return visible_pages() == std::vector<Fl_Group*>{panel::apps_page}; }));
  EXPECT_TRUE(out.has_line("App Deleted "));
  EXPECT_EQ(rows_of(scroll).size(), count);
}

TEST_F(SettingsPanel, FaqRowsOpenAndCloseWithTheirArrows) {
  ensure_window();
  // No menu item shows the page; the test shows it to look at it and click it.
  gui([] {
    for (Fl_Group* page : panel::settings_pages) page->hide();
    panel::faq_page->show();
  });
  struct FaqRow {
    Fl_Group* row;
    Fl_Box* question;
    Fl_Box* arrow;
    Fl_Box* answer;
  };
  const auto faq_rows = gui([] {
    std::vector<FaqRow> rows;
    auto* list = static_cast<Fl_Pack*>(panel::faq_scroll->child(0));
    for (int i = 0; i + 1 < list->children(); i += 2) {
      auto* row = static_cast<Fl_Group*>(list->child(i));
      rows.push_back(FaqRow{row, static_cast<Fl_Box*>(row->child(1)), static_cast<Fl_Box*>(row->child(2)),
                            static_cast<Fl_Box*>(list->child(i + 1))});
    }
    return rows;
  });
  ASSERT_EQ(faq_rows.size(), 5u);
  for (const FaqRow& r : faq_rows) {
    gui([&r] {
      EXPECT_EQ(r.row->h(), panel::faq_question_height(r.question->label(), 2, 20, 0)) << r.question->label();
      EXPECT_EQ(r.answer->h(), panel::faq_answer_height(r.answer->label(), 3, 20)) << r.answer->label();
      EXPECT_EQ(r.answer->visible(), 0);
    });
  }
  EXPECT_EQ(gui([] { return panel::faq_question_height("How can I learn more shorthand?", 2, 20, 0); }), 50);
  EXPECT_EQ(gui([] { return panel::faq_question_height("", 2, 20, 0); }), 40);
  EXPECT_EQ(gui([&] { return faq_rows[0].answer->h(); }), 40);  // "Content 1"
  EXPECT_GT(gui([&] { return faq_rows[1].answer->h(); }), 60);
  screenshot("faq-page");

  Fl_PNG_Image up("images/dropdown-arrow-up.png"), down("images/dropdown-arrow-down.png");
  const auto arrow_is = [&](const FaqRow& r, Fl_PNG_Image& picture) {
    return gui([&] {
      Fl_Image* shown = r.arrow->image();
      return shown != nullptr && shown->w() == picture.w() && shown->h() == picture.h() &&
             std::memcmp(shown->data()[0], picture.data()[0],
                         static_cast<std::size_t>(picture.w() * picture.h() * picture.d())) == 0;
    });
  };
  const FaqRow& first = faq_rows[0];
  EXPECT_TRUE(arrow_is(first, down));
  // Each arrow picture is loaded once: every row shows the same one, and clicks bring it back.
  const Fl_Image* down_picture = gui([&] { return first.arrow->image(); });
  for (const FaqRow& r : faq_rows) EXPECT_EQ(gui([&] { return r.arrow->image(); }), down_picture);
  const Point q = gui([&] { return Point{first.row->x() + 60, first.row->y() + 10}; });
  click_window(q.x, q.y);
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return first.answer->visible() != 0; }); }));
  EXPECT_TRUE(arrow_is(first, up));
  const Fl_Image* up_picture = gui([&] { return first.arrow->image(); });
  // The answer opens under its question and moves the next question down.
  EXPECT_TRUE(test::eventually([&] {
    return gui([&] {
      return first.answer->y() == first.row->y() + first.row->h() + 10 &&
             faq_rows[1].row->y() == first.answer->y() + first.answer->h() + 10;
    });
  }));
  screenshot("faq-page-open");
  click_window(q.x, q.y);
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return first.answer->visible() == 0; }); }));
  EXPECT_TRUE(arrow_is(first, down));
  EXPECT_EQ(gui([&] { return first.arrow->image(); }), down_picture);
  EXPECT_TRUE(test::eventually(
      [&] { return gui([&] { return faq_rows[1].row->y() == first.row->y() + first.row->h() + 10; }); }));
  // Another row opens with the same up picture.
  const Point q2 = gui([&] { return Point{faq_rows[1].row->x() + 60, faq_rows[1].row->y() + 10}; });
  click_window(q2.x, q2.y);
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return faq_rows[1].answer->visible() != 0; }); }));
  EXPECT_EQ(gui([&] { return faq_rows[1].arrow->image(); }), up_picture);
  click_window(q2.x, q2.y);
  EXPECT_TRUE(test::eventually([&] { return gui([&] { return faq_rows[1].answer->visible() == 0; }); }));

  gui([] {
    panel::faq_page->hide();
    panel::instructions_page->show();
  });
  const auto* view = gui([] {
    Fl_Help_View* found = nullptr;
    for (int i = 0; i < panel::instructions_page->children(); ++i)
      if (auto* v = dynamic_cast<Fl_Help_View*>(panel::instructions_page->child(i))) found = v;
    return found;
  });
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(gui([view] { return std::string(view->value() ? view->value() : ""); }), "");
  screenshot("instructions-page");
  gui([] { panel::show_settings_page(panel::settings_window, panel::settings_page); });
}

}  // namespace
}  // namespace qm
