/*
 * Brings up the desktop (X session, private bus, notification daemon, optional tray host) and
 * holds one Xlib connection of the test's own for finding windows. Each lookup syncs with the
 * server, walks the window tree from the root depth first and turns the first match into a
 * ScreenWindow in root coordinates. Pointer, keyboard and screenshot actions run xdotool or import
 * as separate programs. The tray icon, menu and toast helpers build on the lookups with polling
 * waits. QuillmateProcess starts the staged executable with a rewritten environment and counts its
 * debug lines in the captured standard output.
 */
#include "support/quillmate-desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <thread>

#include "support/screen-pixels.h"

namespace qm::test {

using namespace std::chrono_literals;

// Adjacent-literal concatenation: QM_BINARY_DIR must expand to a string literal.
std::string staged_program_folder() {
  return QM_BINARY_DIR "/stage";
}

// The test's own connection, held for the desktop's life (the server resets when its
// last client leaves, and a program connecting during a reset is refused).
struct Desktop::XConnection {
  Display* display = nullptr;
  // Sizes of every window created since watch_new_windows, appended by new_window_sizes and never
  // cleared.
  std::vector<std::pair<int, int>> created;
  ~XConnection() {
    if (display) XCloseDisplay(display);
  }
};

namespace {

// XSetErrorHandler installs this for the whole process. A window destroyed mid-walk then makes the
// Xlib call report failure instead of passing to Xlib's default handler, which ends the process.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;  // windows come and go while the tree is walked
}

// Every viewable window under `window` for which `wanted` holds.
template <typename Wanted>
void collect(Display* display, Window window, const Wanted& wanted, std::vector<Window>& found) {
  // A match is pushed before its descendants, and siblings come in XQueryTree's stacking order
  // (bottom first), so found.front() is the first match in that walk.
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      wanted(window, attributes)) {
    found.push_back(window);
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A window that vanished mid-walk fails the query, and its subtree is skipped.
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(display, children[i], wanted, found);
  if (children) XFree(children);
}

// Compares against the name XFetchName reads. A window without a name never matches, and the
// string Xlib allocates is freed after the comparison.
void collect_named(Display* display, Window window, const std::string& name, std::vector<Window>& found) {
  collect(
      display, window,
      [&](Window w, const XWindowAttributes&) {
        char* window_name = nullptr;
        if (!XFetchName(display, w, &window_name) || !window_name) return false;
        const bool same = name == window_name;
        XFree(window_name);
        return same;
      },
      found);
}

std::optional<Window> find_named(Display* display, Window window, const std::string& name) {
  std::vector<Window> found;
  collect_named(display, window, name, found);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace

Desktop::Desktop() : Desktop(Options{}) {}

// Members start in declaration order: the session, the private bus, then dunst and the tray in the
// body, after the connection is opened. If XOpenDisplay fails, display stays null and the lookups
// return nothing.
Desktop::Desktop(Options options)
    : session_(XSession::Options{
          .window_manager = options.window_manager, .manager = options.manager, .nested = options.nested}),
      x_(std::make_unique<XConnection>()) {
  x_->display = XOpenDisplay(session_.display().c_str());
  XSetErrorHandler(ignore_errors);
  dunst_ = start_dunst(session_);
  if (options.tray_host) start_tray_host();
}

Desktop::~Desktop() = default;

void Desktop::start_tray_host(TrayProgram program) {
  // Resetting first destroys the old host before the new one is constructed, so two tray hosts
  // never run at once.
  tray_.reset();
  tray_ = std::make_unique<TrayHost>(session_, program, TrayHost::Align::Right);
}

void Desktop::stop_tray_host() {
  tray_.reset();
}

std::optional<ScreenWindow> Desktop::window_named(const std::string& name) {
  Display* d = x_->display;
  if (!d) return std::nullopt;
  // XSync makes the server handle every request sent so far and hands pending errors to the
  // handler before the walk.
  XSync(d, False);
  return describe(find_named(d, DefaultRootWindow(d), name));
}

std::optional<ScreenWindow> Desktop::window_sized(int width, int height) {
  Display* d = x_->display;
  if (!d) return std::nullopt;
  XSync(d, False);
  std::vector<Window> found;
  collect(
      d, DefaultRootWindow(d),
      [&](Window, const XWindowAttributes& a) { return a.width == width && a.height == height; }, found);
  return describe(found.empty() ? std::nullopt : std::optional<Window>(found.front()));
}

// SubstructureNotify on the root reports creation of the root's direct children only, that is
// top-level windows. The events queue on this connection until new_window_sizes drains them.
void Desktop::watch_new_windows() {
  if (!x_->display) return;
  XSelectInput(x_->display, DefaultRootWindow(x_->display), SubstructureNotifyMask);
  XSync(x_->display, False);
}

std::vector<std::pair<int, int>> Desktop::new_window_sizes() {
  Display* d = x_->display;
  if (!d) return {};
  XSync(d, False);
  // Drains every queued event and keeps only CreateNotify sizes, which are the sizes at creation
  // before any later resize.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == CreateNotify) x_->created.emplace_back(event.xcreatewindow.width, event.xcreatewindow.height);
  }
  return x_->created;
}

void Desktop::click_in(const ScreenWindow& window, int x, int y) {
  // With zero size, pointer_to's centre is the point itself: a window at (100, 50) with x=10, y=20
  // sends the pointer to (110, 70).
  ScreenWindow point{.id = 0, .x = window.x + x, .y = window.y + y, .width = 0, .height = 0, .embedded = false};
  pointer_to(point);
  run_program({"xdotool", "click", "1"});
}

// Callers sync first, and this adds no sync of its own. Any parent other than the root counts as
// embedded, so a top-level that a window manager has reparented into a frame counts too.
std::optional<ScreenWindow> Desktop::describe(std::optional<unsigned long> window) {
  Display* d = x_->display;
  if (!window) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, *window, &attributes)) return std::nullopt;
  ScreenWindow found;
  found.id = *window;
  found.width = attributes.width;
  found.height = attributes.height;
  Window child = 0;
  XTranslateCoordinates(d, *window, DefaultRootWindow(d), 0, 0, &found.x, &found.y, &child);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, *window, &root, &parent, &children, &count)) {
    found.embedded = parent != root;
    if (children) XFree(children);
  }
  return found;
}

std::string Desktop::active_window_name() {
  std::string out;
  if (run_program({"xdotool", "getactivewindow", "getwindowname"}, &out) != 0) return {};
  // Only one trailing newline is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int Desktop::count_named(const std::string& name) {
  if (!x_->display) return 0;
  XSync(x_->display, False);
  std::vector<Window> found;
  collect_named(x_->display, DefaultRootWindow(x_->display), name, found);
  return static_cast<int>(found.size());
}

std::optional<ScreenWindow> Desktop::wait_for_window(const std::string& name, std::chrono::milliseconds limit) {
  std::optional<ScreenWindow> found;
  // found is reassigned on each poll, so after a time-out it holds the last, empty result.
  eventually([&] { return (found = window_named(name)).has_value(); }, limit);
  return found;
}

bool Desktop::wait_until_gone(const std::string& name, std::chrono::milliseconds limit) {
  return eventually([&] { return !window_named(name); }, limit);
}

// Polls the icon for up to 5 s and returns once its place and size have held for 300 ms, or the
// last place seen. A poll that misses the icon neither breaks the loop nor restarts the timer.
std::optional<ScreenWindow> Desktop::docked_icon(std::chrono::milliseconds limit) {
  std::optional<ScreenWindow> icon;
  const auto placed = [&] {
    icon = window_named("Quillmate tray icon");
    return icon && icon->embedded && icon->width > 1 && icon->height > 1;
  };
  if (!eventually(placed, limit)) return std::nullopt;
  // The host may lay its icons out anew after the first placement.
  auto last = *icon;
  auto same_since = std::chrono::steady_clock::now();
  const auto deadline = same_since + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    if (!placed()) continue;
    if (icon->x != last.x || icon->y != last.y || icon->width != last.width || icon->height != last.height) {
      last = *icon;
      same_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - same_since >= 300ms) {
      break;
    }
  }
  return last;
}

void Desktop::pointer_to(const ScreenWindow& window) {
  // Integer centre: a width of 23 gives an offset of 11.
  const std::string x = std::to_string(window.x + window.width / 2);
  const std::string y = std::to_string(window.y + window.height / 2);
  run_program({"xdotool", "mousemove", x, y});
  // The result is not checked, so after 5 s the caller goes on wherever the pointer is.
  eventually(
      [&] {
        std::string out;
        run_program({"xdotool", "getmouselocation", "--shell"}, &out);
        return out.find("X=" + x + "\n") != std::string::npos && out.find("Y=" + y + "\n") != std::string::npos;
      },
      5s);
}

void Desktop::click_icon(int button, int count) {
  // May wait up to 30 s; without an icon nothing is clicked.
  const auto icon = docked_icon();
  if (!icon) return;
  pointer_to(*icon);
  run_program({"xdotool", "click", "--repeat", std::to_string(count), "--delay", "80", std::to_string(button)});
}

bool Desktop::choose_menu_entry(int downs) {
  // A right click. The result is false if the menu never appears, otherwise true only once it has
  // closed.
  click_icon(3);
  // The menu is named once it has the keyboard.
  if (!wait_for_window("Quillmate menu", 5s)) return false;
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "30"};
  for (int i = 0; i < downs; ++i) argv.emplace_back("Down");
  argv.emplace_back("Return");
  run_program(argv);
  return wait_until_gone("Quillmate menu", 5s);
}

std::vector<std::string> Desktop::toast_summaries() {
  // Closing every shown toast first is what lets the history list include them; a history entry
  // without a summary gives an empty string.
  dunstctl({"close-all"});
  // The history comes newest first.
  std::vector<std::string> summaries;
  for (const auto& entry : dunst_history()) {
    const auto summary = entry.find("summary");
    summaries.push_back(summary == entry.end() ? std::string() : summary->second);
  }
  std::reverse(summaries.begin(), summaries.end());
  return summaries;
}

std::vector<std::string> Desktop::wait_for_toasts(std::size_t count, std::chrono::milliseconds limit) {
  std::vector<std::string> summaries;
  // On a time-out this returns the latest list, which can be shorter than `count`.
  eventually([&] { return (summaries = toast_summaries()).size() >= count; }, limit);
  return summaries;
}

void Desktop::screenshot(const std::string& png) {
  run_program({"import", "-display", display(), "-window", "root", png});
}

// Inherited APPDATA, XDG_CONFIG_HOME and DISPLAY are dropped, and DISPLAY and APPDATA are set for
// this desktop, so XDG_CONFIG_HOME is unset in the program. argv[0] is the full path, as
// posix_spawn needs.
QuillmateProcess::QuillmateProcess(Desktop& desktop, Options options) {
  ProgramOptions o;
  o.argv = {staged_program_folder() + "/quillmate"};
  o.argv.insert(o.argv.end(), options.args.begin(), options.args.end());
  o.env = environment_without({"APPDATA", "XDG_CONFIG_HOME", "DISPLAY"},
                              {"DISPLAY=" + desktop.display(), "APPDATA=" + options.appdata});
  o.cwd = options.cwd.empty() ? staged_program_folder() : options.cwd;
  o.terminal_stdin = options.terminal;
  program_ = std::make_unique<RunningProgram>(std::move(o));
}

int QuillmateProcess::count_of(const std::string& text) const {
  const std::string out = program_->out();
  int n = 0;
  // Counts non-overlapping matches over the whole output so far: "aa" in "aaaa" counts 2.
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// Polling stops early if the program exits; the final count then decides, so lines printed before
// the exit still count.
bool QuillmateProcess::wait_for_line(const std::string& text, int times, std::chrono::milliseconds limit) {
  return eventually([&] { return count_of(text) >= times || !program_->running(); }, limit) &&
         count_of(text) >= times;
}

bool QuillmateProcess::wait_until_active(std::chrono::milliseconds limit) {
  return wait_for_line("Quillmate Activated\n", 1, limit);
}

}  // namespace qm::test
