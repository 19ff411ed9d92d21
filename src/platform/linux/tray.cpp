// The tray icon on X11: an XEmbed system-tray client on a display connection of its
// own, with a tooltip and a popup menu drawn here with core X requests. Only the loop
// thread talks to the display; other threads change the model and wake the loop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/tray.h"

namespace qm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The dock request opcode carried in data.l[1] of a _NET_SYSTEM_TRAY_OPCODE message.
constexpr long kSystemTrayRequestDock = 0;
// The mapped flag in _XEMBED_INFO, asking the embedder to show the icon once it is taken in.
constexpr long kXEmbedMapped = 1;
// A second left press within this time and within kDoubleClickDistance pixels on each axis counts
// as a double click.
constexpr auto kDoubleClickTime = std::chrono::milliseconds(400);
constexpr int kDoubleClickDistance = 4;
// Time between the pointer entering the icon and the tooltip appearing.
constexpr auto kTooltipDelay = std::chrono::milliseconds(600);
// One dock request at a time: trays do not all take a second request for an icon calmly (trayer
// embeds it on the first and hands it back to the root on the second; tint2 ignores the second).
// So a tray that was asked is asked again only once it has taken the icon in and handed it back,
// or after a long silence, since a tray that has only just taken its selection may drop a request.
// A tray that is merely slow and then handles both gives the icon back, and is asked once more.
// At most kAsksPerTray requests go to one tray, so one that keeps refusing makes no loop.
constexpr auto kAnswerWait = std::chrono::seconds(3);  // doubled after each unanswered request
// With the doubling in try_dock, the waits after the four requests are 3, 6, 12 and 24 seconds.
constexpr int kAsksPerTray = 4;
// Tooltips are cut to this many UTF-16 units, both when shown and when read back.
constexpr std::size_t kTooltipUnits = 127;

// X errors on our connections (a tray that vanished mid-request) are expected and
// ignored; errors on other connections go to whoever handled them before.
std::mutex error_mutex;
// Displays whose X errors are swallowed; shared by every thread under error_mutex.
std::set<Display*> quiet_displays;
// The handler that was installed before on_x_error; errors on other displays are passed to it.
XErrorHandler previous_error_handler = nullptr;

// The Xlib error handler is process-wide, so the display pointer decides whether an error is
// swallowed.
int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(error_mutex);
    if (quiet_displays.count(display)) return 0;
  }
  return previous_error_handler ? previous_error_handler(display, event) : 0;
}

// Installs the handler once per process; later calls only add their display to the set.
void make_errors_quiet(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_error_handler = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(error_mutex);
  quiet_displays.insert(display);
}

// Called before XCloseDisplay, so a later connection that reuses the same pointer value is not
// silenced.
void forget_display(Display* display) {
  std::lock_guard lock(error_mutex);
  quiet_displays.erase(display);
}

// Decodes UTF-8 into the 16-bit characters the core font calls take: the lead byte sets the
// length, continuation bytes give 6 bits each, and anything above U+FFFF becomes U+FFFD. Example:
// C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, stored as {0x00, 0xE9}. A sequence cut short at the end
// uses the bytes that are present.
std::vector<XChar2b> to_ucs2(const std::string& text) {
  std::vector<XChar2b> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t code = c;
    std::size_t length = 1;
    if (c >= 0xF0)
      code = c & 0x07, length = 4;
    else if (c >= 0xE0)
      code = c & 0x0F, length = 3;
    else if (c >= 0xC0)
      code = c & 0x1F, length = 2;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (code > 0xFFFF) code = 0xFFFD;
    out.push_back({static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF)});
  }
  return out;
}

// Colour components from 0 to 1.
struct Rgb {
  double r, g, b;
};

// One open level of the popup menu.
struct MenuLevel {
  Window window = 0;
  std::vector<TrayMenuEntry> entries;
  // Holds entries.size() + 1 values, so row i spans row_top[i] up to row_top[i + 1].
  std::vector<int> row_top;  // y of each row, plus the bottom as the last value
  // x and y are root coordinates of the level's window.
  int x = 0, y = 0, width = 0, height = 0;
  // The row under the pointer or chosen by keys; -1 for none.
  int hover = -1;
};

}  // namespace

// Shared through shared_ptr by the icon object and its EventLoop, so whichever ends last frees it.
// The fields are grouped by which threads touch them.
struct TrayIconObject::Impl {
  // Set once at build.
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  Window icon_window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
  GC gc = nullptr;
  XFontStruct* font = nullptr;
  Atom tray_selection = 0, manager_atom = 0, opcode_atom = 0, xembed_info_atom = 0;
  // An eventfd that other threads write to so the loop's poll returns.
  int wake_fd = -1;
  // Ids sent for a left release, a double click and a right release; a missing id sends nothing.
  std::optional<TrayId> left_release, double_click, right_release;
  // Called on the loop thread just before pending model changes are applied.
  std::function<void()> applying_changes;

  // Shared with other threads.
  mutable std::mutex model_mutex;
  std::vector<TrayMenuEntry> menu;
  TrayIcon icon;
  std::string tooltip;
  // Set by the setters under model_mutex and cleared by apply_model_changes.
  bool icon_dirty = false, tooltip_dirty = false, menu_dirty = false;
  std::optional<Geometry> geometry;
  // The tray may move the icon without telling it; a caller asks the loop to look now.
  std::uint64_t geometry_asked = 0, geometry_answered = 0;
  std::condition_variable geometry_changed;
  Sender<TrayId> events;
  // Cleared by close_display, so docked_geometry stops waiting for a loop that is gone.
  bool display_open = true;

  std::mutex life_mutex;
  std::condition_variable life_changed;
  // loop_made is set by event_loop_new and loop_done when the loop ends; quit asks the loop to
  // stop.
  bool loop_made = false, loop_done = false, quit = false;

  // The loop thread's own state.
  Window manager = 0;       // the tray that held the selection when last looked at
  int asks = 0;             // requests sent to it
  bool unanswered = false;  // it has not taken the icon in since the last request
  bool embedded = false;
  bool mapped = false;
  // The icon window's current size, taken from ConfigureNotify.
  int width = 1, height = 1;
  Clock::time_point last_press{};
  int last_press_x = 0, last_press_y = 0;
  std::optional<Clock::time_point> tooltip_due;
  std::optional<Clock::time_point> redock_due;  // while a request is unanswered
  Window tooltip_window = 0;
  std::vector<MenuLevel> menus;

  // If a loop ran, close_display has already run and does nothing here.
  ~Impl() {
    close_display();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Frees the menus, tooltip, font, GC and icon window, and syncs so errors from those requests
  // arrive while the display is still in the quiet set. Under model_mutex it then drops the event
  // sender, clears the geometry and wakes docked_geometry waiters. Repeated calls return at once
  // because display is null.
  void close_display() {
    if (!display) return;
    close_menus();
    hide_tooltip();
    if (font) XFreeFont(display, font);
    if (gc) XFreeGC(display, gc);
    if (icon_window) XDestroyWindow(display, icon_window);
    XSync(display, False);
    forget_display(display);
    XCloseDisplay(display);
    display = nullptr;
    std::lock_guard lock(model_mutex);
    events.reset();
    geometry.reset();
    display_open = false;
    geometry_changed.notify_all();
  }

  // Adds 1 to the eventfd counter; the descriptor is non-blocking, so a writer never waits, and a
  // failed write still leaves a nonzero counter that wakes the loop.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
  }

  void send(const std::optional<TrayId>& id) {
    if (id) events.send(*id);
  }

  // Scales 0..1 to 0..65535 (0.5 gives 32767) and allocates the nearest colour in the default
  // colormap, or uses black when allocation fails.
  unsigned long pixel(Rgb c) const {
    XColor colour{};
    colour.red = static_cast<unsigned short>(c.r * 65535);
    colour.green = static_cast<unsigned short>(c.g * 65535);
    colour.blue = static_cast<unsigned short>(c.b * 65535);
    colour.flags = DoRed | DoGreen | DoBlue;
    return XAllocColor(display, colormap, &colour) ? colour.pixel : XBlackPixel(display, screen);
  }

  // ---- docking ----

  Window parent_of(Window window) {
    // Returns 0 when XQueryTree fails, for example for a window that is gone.
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
  }

  // Asks the tray that holds the selection to dock the icon, unless that tray holds the icon,
  // has not answered the last request yet, or has been asked often enough.
  void try_dock() {
    // The server grab keeps the owner from changing between the lookup and XSelectInput; watching
    // the owner's structure delivers its DestroyNotify.
    XGrabServer(display);
    const Window owner = XGetSelectionOwner(display, tray_selection);
    if (owner) XSelectInput(display, owner, StructureNotifyMask);
    XUngrabServer(display);
    XFlush(display);
    // A new owner, or none, starts its count afresh.
    if (owner != manager) manager = owner, asks = 0, unanswered = false, redock_due.reset();
    if (!owner) {
      redock_due.reset();  // MANAGER will say when a tray is there
      return;
    }
    if (unanswered || embedded || asks >= kAsksPerTray) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = manager;
    event.xclient.message_type = opcode_atom;
    event.xclient.format = 32;
    // Data follows the system tray spec: timestamp, opcode, then the window to dock.
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kSystemTrayRequestDock;
    event.xclient.data.l[2] = static_cast<long>(icon_window);
    XSendEvent(display, manager, False, NoEventMask, &event);
    XFlush(display);
    ++asks;
    unanswered = true;
    // Example: after the second request the wait is 3 s × 2 = 6 s.
    redock_due = Clock::now() + kAnswerWait * (1 << (asks - 1));
  }

  // The tray has not answered for long: take the request as lost.
  void on_answer_overdue() {
    // Clearing unanswered lets try_dock ask again, still limited to kAsksPerTray requests.
    redock_due.reset();
    unanswered = false;
    try_dock();
  }

  // Records the icon's root position and size while it is mapped and nullopt otherwise, then
  // answers every pending docked_geometry ticket.
  void update_geometry() {
    std::optional<Geometry> now;
    if (mapped) {
      int x = 0, y = 0;
      Window child = 0;
      if (XTranslateCoordinates(display, icon_window, root, 0, 0, &x, &y, &child)) {
        now = Geometry{x, y, width, height};
      }
    }
    std::lock_guard lock(model_mutex);
    geometry = now;
    geometry_answered = geometry_asked;
    geometry_changed.notify_all();
  }

  // ---- the icon ----

  void draw_icon() {
    // The icon is copied under the lock so setters are not held up while it is drawn.
    if (!mapped || width <= 0 || height <= 0) return;
    TrayIcon picture;
    {
      std::lock_guard lock(model_mutex);
      picture = icon;
    }
    // The background shows the tray through (ParentRelative); blend the icon onto it.
    XClearWindow(display, icon_window);
    // The window is read back after clearing so the tray's background shows under the icon's
    // transparent parts.
    XImage* image = XGetImage(display, icon_window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return;
    // The icon fills a centred square. Example: a 32 × 24 window gives side 24 and left 4.
    const int side = std::min(width, height);
    const int left = (width - side) / 2, top = (height - side) / 2;
    const unsigned long rmask = image->red_mask, gmask = image->green_mask, bmask = image->blue_mask;
    // Scales a masked channel to 0..1. Example: mask 0xF800 has shift 11, so the channel divides
    // by 31.
    auto channel = [](unsigned long value, unsigned long mask) {
      if (!mask) return 0.0;
      const int shift = __builtin_ctzl(mask);
      return static_cast<double>((value & mask) >> shift) / static_cast<double>(mask >> shift);
    };
    // The reverse of channel: rounds 0..1 back into the mask's bits.
    auto pack = [](double v, unsigned long mask) {
      if (!mask) return 0UL;
      const int shift = __builtin_ctzl(mask);
      return (static_cast<unsigned long>(std::lround(v * static_cast<double>(mask >> shift))) << shift) &
             mask;
    };
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Box filter over the source pixels that this pixel covers (premultiplied).
        const double sx0 = static_cast<double>(x) * picture.width / side;
        const double sx1 = static_cast<double>(x + 1) * picture.width / side;
        const double sy0 = static_cast<double>(y) * picture.height / side;
        const double sy1 = static_cast<double>(y + 1) * picture.height / side;
        double a = 0, r = 0, g = 0, b = 0, weight = 0;
        for (int py = static_cast<int>(sy0); py < std::min(picture.height, static_cast<int>(std::ceil(sy1)));
             ++py) {
          const double wy = std::min<double>(py + 1, sy1) - std::max<double>(py, sy0);
          for (int px = static_cast<int>(sx0); px < std::min(picture.width, static_cast<int>(std::ceil(sx1)));
               ++px) {
            const double w = wy * (std::min<double>(px + 1, sx1) - std::max<double>(px, sx0));
            const std::uint32_t p = picture.pixels[static_cast<std::size_t>(py * picture.width + px)];
            // Pixels are ARGB with alpha in the top byte. Colours are premultiplied while summing,
            // then divided by the weight, and composed as source over the tray background.
            const double pa = ((p >> 24) & 0xFF) / 255.0;
            a += w * pa;
            r += w * pa * ((p >> 16) & 0xFF) / 255.0;
            g += w * pa * ((p >> 8) & 0xFF) / 255.0;
            b += w * pa * (p & 0xFF) / 255.0;
            weight += w;
          }
        }
        // Weight stays zero only when the picture has no pixels, which leaves the background
        // untouched.
        if (weight <= 0) continue;
        a /= weight, r /= weight, g /= weight, b /= weight;
        const unsigned long under = XGetPixel(image, left + x, top + y);
        const double out_r = r + channel(under, rmask) * (1 - a);
        const double out_g = g + channel(under, gmask) * (1 - a);
        const double out_b = b + channel(under, bmask) * (1 - a);
        XPutPixel(image, left + x, top + y, pack(out_r, rmask) | pack(out_g, gmask) | pack(out_b, bmask));
      }
    }
    XPutImage(display, icon_window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XDestroyImage(image);
  }

  // ---- text ----

  int text_width(const std::string& text) const {
    // Without a font, 7 pixels per byte is assumed.
    if (!font) return static_cast<int>(text.size()) * 7;
    const auto chars = to_ucs2(text);
    return XTextWidth16(font, chars.data(), static_cast<int>(chars.size()));
  }

  // Without a font, a line is taken as 13 pixels high.
  int line_height() const { return font ? font->ascent + font->descent : 13; }

  void draw_text(Window window, int x, int baseline, const std::string& text, Rgb colour) {
    if (!font) return;
    XSetForeground(display, gc, pixel(colour));
    const auto chars = to_ucs2(text);
    XDrawString16(display, window, gc, x, baseline, chars.data(), static_cast<int>(chars.size()));
  }

  Window make_popup_window(int x, int y, int w, int h) {
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager from placing or decorating the popup; save-under
    // lets the server restore what it covered.
    attributes.override_redirect = True;
    attributes.save_under = True;
    attributes.background_pixel = pixel({0.97, 0.97, 0.97});
    attributes.border_pixel = pixel({0.55, 0.55, 0.55});
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            LeaveWindowMask | KeyPressMask;
    const Window window = XCreateWindow(
        display, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 1, CopyFromParent,
        InputOutput, CopyFromParent,
        CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    XMapRaised(display, window);
    return window;
  }

  // ---- tooltip ----

  void show_tooltip() {
    // Clears the deadline first so the loop does not show the tooltip again. Nothing is shown when
    // the text is empty or a menu is open. The tooltip goes 4 pixels below the icon, or above it
    // when it would pass the bottom edge. Example: icon at y = 1060, height 24, h = 19 on a
    // 1080-high screen: 1088 + 19 passes 1080, so ty = 1060 − 19 − 4 = 1037.
    tooltip_due.reset();
    std::string text;
    {
      std::lock_guard lock(model_mutex);
      text = cut_utf16_units(tooltip, kTooltipUnits);
    }
    hide_tooltip();
    if (text.empty() || !menus.empty()) return;
    const int w = text_width(text) + 10, h = line_height() + 6;
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display, icon_window, root, 0, 0, &x, &y, &child);
    const int screen_w = XDisplayWidth(display, screen), screen_h = XDisplayHeight(display, screen);
    int ty = y + height + 4;
    if (ty + h > screen_h) ty = y - h - 4;
    const int tx = std::clamp(x, 0, std::max(0, screen_w - w - 2));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel({1.0, 1.0, 0.88});
    attributes.border_pixel = pixel({0.3, 0.3, 0.3});
    attributes.event_mask = ExposureMask;
    tooltip_window =
        XCreateWindow(display, root, tx, ty, static_cast<unsigned>(w), static_cast<unsigned>(h), 1,
                      CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    XStoreName(display, tooltip_window, text.c_str());
    XMapRaised(display, tooltip_window);
  }

  // Redraws on Expose with the same cut text; the baseline is 3 pixels below the top plus the font
  // ascent.
  void draw_tooltip() {
    std::string text;
    {
      std::lock_guard lock(model_mutex);
      text = cut_utf16_units(tooltip, kTooltipUnits);
    }
    XClearWindow(display, tooltip_window);
    draw_text(tooltip_window, 5, 3 + (font ? font->ascent : 10), text, {0, 0, 0});
  }

  void hide_tooltip() {
    if (tooltip_window) XDestroyWindow(display, tooltip_window);
    tooltip_window = 0;
  }

  // ---- popup menu ----

  static constexpr int kRowPad = 5, kLeft = 26, kRight = 22, kSeparator = 9;

  // Rows are at least 22 pixels high.
  int row_height() const { return std::max(line_height() + 2 * kRowPad, 22); }

  // Lays out rows from y = 2, with a width of at least 120 or the widest label plus margins, and 2
  // pixels below the last row. A submenu too far right flips to the parent's left side; a root
  // menu shifts left. A submenu too low is pushed up to fit; a root menu opens above the point
  // instead.
  void open_menu(std::vector<TrayMenuEntry> entries, int x, int y, bool beside_parent, int parent_left) {
    MenuLevel level;
    level.entries = std::move(entries);
    int w = 120, h = 2;
    for (const auto& entry : level.entries) {
      level.row_top.push_back(h);
      h += entry.kind == TrayMenuEntry::Kind::Separator ? kSeparator : row_height();
      if (entry.kind != TrayMenuEntry::Kind::Separator)
        w = std::max(w, kLeft + text_width(entry.label) + kRight);
    }
    level.row_top.push_back(h);
    h += 2;
    const int screen_w = XDisplayWidth(display, screen), screen_h = XDisplayHeight(display, screen);
    if (x + w > screen_w) x = beside_parent ? parent_left - w : screen_w - w - 2;
    if (y + h > screen_h) y = beside_parent ? screen_h - h - 2 : y - h;
    level.x = std::max(0, x), level.y = std::max(0, y), level.width = w, level.height = h;
    level.window = make_popup_window(level.x, level.y, w, h);
    // Only the first level grabs; with owner_events True, events over the submenus' windows still
    // reach them.
    if (menus.empty()) {
      // Grab so that a click anywhere else closes the menu; a refused grab leaves it usable.
      XGrabPointer(display, level.window, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      XGrabKeyboard(display, level.window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    }
    // Named once it takes the keys: who sees the name may type into the menu.
    XStoreName(display, level.window, "Quillmate menu");
    menus.push_back(std::move(level));
  }

  // Shows the current model; menu_dirty is cleared because this copy is up to date. An empty menu
  // opens nothing.
  void open_root_menu(int x, int y) {
    close_menus();
    hide_tooltip();
    tooltip_due.reset();
    std::vector<TrayMenuEntry> entries;
    {
      std::lock_guard lock(model_mutex);
      entries = menu;
      menu_dirty = false;
    }
    if (entries.empty()) return;
    open_menu(std::move(entries), x, y, false, 0);
  }

  // Destroys every level from the given index up, and releases the grabs once none is left.
  void close_menus_from(std::size_t level) {
    while (menus.size() > level) {
      XDestroyWindow(display, menus.back().window);
      menus.pop_back();
    }
    if (menus.empty()) {
      XUngrabPointer(display, CurrentTime);
      XUngrabKeyboard(display, CurrentTime);
    }
  }
  void close_menus() {
    if (!menus.empty()) close_menus_from(0);
  }

  // Separators and disabled entries can never be chosen or reached by arrow keys.
  static bool selectable(const TrayMenuEntry& e) {
    return e.kind != TrayMenuEntry::Kind::Separator && !e.disabled;
  }

  // Draws separators as a middle line, fills the hovered enabled row, and inks disabled rows grey,
  // the hovered row white and others dark. A check mark replaces the entry's icon, and submenus
  // get an arrow at the right.
  void draw_menu(MenuLevel& level) {
    XClearWindow(display, level.window);
    for (std::size_t i = 0; i < level.entries.size(); ++i) {
      const TrayMenuEntry& entry = level.entries[i];
      const int top = level.row_top[i], bottom = level.row_top[i + 1];
      if (entry.kind == TrayMenuEntry::Kind::Separator) {
        XSetForeground(display, gc, pixel({0.78, 0.78, 0.78}));
        XDrawLine(display, level.window, gc, 6, (top + bottom) / 2, level.width - 7, (top + bottom) / 2);
        continue;
      }
      const bool hot = static_cast<int>(i) == level.hover && !entry.disabled;
      if (hot) {
        XSetForeground(display, gc, pixel({0.10, 0.53, 1.0}));
        XFillRectangle(display, level.window, gc, 2, top, static_cast<unsigned>(level.width - 4),
                       static_cast<unsigned>(bottom - top));
      }
      const Rgb ink = entry.disabled ? Rgb{0.6, 0.6, 0.6} : hot ? Rgb{1, 1, 1} : Rgb{0.1, 0.1, 0.1};
      const int middle = (top + bottom) / 2;
      if (entry.kind == TrayMenuEntry::Kind::Checkable && entry.checked) {
        XSetForeground(display, gc, pixel(ink));
        XSetLineAttributes(display, gc, 2, LineSolid, CapRound, JoinRound);
        XPoint tick[3] = {{8, static_cast<short>(middle)},
                          {12, static_cast<short>(middle + 4)},
                          {19, static_cast<short>(middle - 4)}};
        XDrawLines(display, level.window, gc, tick, 3, CoordModeOrigin);
        XSetLineAttributes(display, gc, 0, LineSolid, CapButt, JoinMiter);
      } else if (entry.icon) {
        draw_small_icon(level.window, *entry.icon, 5, middle - 8, hot);
      }
      draw_text(level.window, kLeft, middle + (font ? (font->ascent - font->descent) / 2 : 4), entry.label,
                ink);
      if (entry.kind == TrayMenuEntry::Kind::Submenu) {
        XSetForeground(display, gc, pixel(ink));
        XPoint arrow[3] = {{static_cast<short>(level.width - 14), static_cast<short>(middle - 4)},
                           {static_cast<short>(level.width - 10), static_cast<short>(middle)},
                           {static_cast<short>(level.width - 14), static_cast<short>(middle + 4)}};
        XFillPolygon(display, level.window, gc, arrow, 3, Convex, CoordModeOrigin);
      }
    }
  }

  // Samples a 16 × 16 nearest-neighbour grid from the picture (every second pixel of a 32-pixel
  // icon), blends each pixel over the row's background and skips transparent ones.
  void draw_small_icon(Window window, const TrayIcon& picture, int x, int y, bool hot) {
    const Rgb back = hot ? Rgb{0.10, 0.53, 1.0} : Rgb{0.97, 0.97, 0.97};
    for (int py = 0; py < 16; ++py) {
      for (int px = 0; px < 16; ++px) {
        const std::uint32_t p = picture.pixels[static_cast<std::size_t>(
            (py * picture.height / 16) * picture.width + px * picture.width / 16)];
        const double a = ((p >> 24) & 0xFF) / 255.0;
        if (a <= 0) continue;
        XSetForeground(display, gc,
                       pixel({((p >> 16) & 0xFF) / 255.0 * a + back.r * (1 - a),
                              ((p >> 8) & 0xFF) / 255.0 * a + back.g * (1 - a),
                              (p & 0xFF) / 255.0 * a + back.b * (1 - a)}));
        XDrawPoint(display, window, gc, x + px, y + py);
      }
    }
  }

  // Which open level and row lie under a root position; level -1 when none.
  std::pair<int, int> hit(int x_root, int y_root) const {
    // Searches from the topmost level down, so a submenu wins where it overlaps its parent. The
    // bounds include 2 extra pixels for the border; padding rows give row -1.
    for (int l = static_cast<int>(menus.size()) - 1; l >= 0; --l) {
      const MenuLevel& m = menus[static_cast<std::size_t>(l)];
      if (x_root < m.x || x_root >= m.x + m.width + 2 || y_root < m.y || y_root >= m.y + m.height + 2)
        continue;
      const int y = y_root - m.y;
      for (std::size_t i = 0; i < m.entries.size(); ++i) {
        if (y >= m.row_top[i] && y < m.row_top[i + 1]) return {l, static_cast<int>(i)};
      }
      return {l, -1};
    }
    return {-1, -1};
  }

  // Does nothing when the row is unchanged; otherwise closes deeper levels, redraws and, for an
  // enabled submenu with children, opens it at the parent's right edge level with the row.
  void set_hover(std::size_t level, int row) {
    MenuLevel& m = menus[level];
    if (m.hover == row) return;
    m.hover = row;
    close_menus_from(level + 1);
    draw_menu(menus[level]);
    if (row < 0) return;
    const TrayMenuEntry& entry = menus[level].entries[static_cast<std::size_t>(row)];
    if (entry.kind == TrayMenuEntry::Kind::Submenu && !entry.disabled && !entry.children.empty()) {
      const MenuLevel& parent = menus[level];
      open_menu(entry.children, parent.x + parent.width,
                parent.y + parent.row_top[static_cast<std::size_t>(row)], true, parent.x);
    }
  }

  // The id is copied first because close_menus destroys the entry; the menus are gone before the
  // id is sent.
  void choose(std::size_t level, int row) {
    if (row < 0) return;
    const TrayMenuEntry& entry = menus[level].entries[static_cast<std::size_t>(row)];
    if (!selectable(entry) || entry.kind == TrayMenuEntry::Kind::Submenu) return;
    const TrayId id = entry.id;
    close_menus();
    events.send(id);
  }

  // Wraps around: from no hover, the first step picks the first or last row. At most n rows are
  // tried, so a level with nothing selectable ends on the last row tried. Example: n = 4, hover 3,
  // step +1 gives 0.
  void move_hover(int step) {
    MenuLevel& m = menus.back();
    const int n = static_cast<int>(m.entries.size());
    int row = m.hover;
    for (int tries = 0; tries < n; ++tries) {
      row = row < 0 ? (step > 0 ? 0 : n - 1) : (row + step + n) % n;
      if (selectable(m.entries[static_cast<std::size_t>(row)])) break;
    }
    set_hover(menus.size() - 1, row);
  }

  void on_menu_key(XKeyEvent& key) {
    // Column 0 ignores Shift, so the keys work with either case.
    const KeySym sym = XLookupKeysym(&key, 0);
    const std::size_t level = menus.size() - 1;
    switch (sym) {
      case XK_Escape: close_menus(); break;
      case XK_Left:
        // Left closes the current submenu, or the whole menu from the root level.
        if (level > 0)
          close_menus_from(level);
        else
          close_menus();
        break;
      case XK_Up: move_hover(-1); break;
      case XK_Down: move_hover(1); break;
      case XK_Right:
        // Hovering a submenu entry opened it; Right moves into it.
        if (menus.size() > 1 && menus.back().hover < 0) move_hover(1);
        break;
      case XK_Return:
      case XK_KP_Enter:
      case XK_space: choose(level, menus[level].hover); break;
      default: break;
    }
  }

  // ---- events ----

  void handle(XEvent& event) {
    switch (event.type) {
      case ClientMessage:
        // A MANAGER message on the root carries the selection atom in data.l[1].
        if (event.xclient.window == root && event.xclient.message_type == manager_atom &&
            static_cast<Atom>(event.xclient.data.l[1]) == tray_selection) {
          try_dock();  // a tray has taken the selection (perhaps the one asked already)
        }
        break;
      case DestroyNotify:
        // The tray window is gone; its counters are dropped, and the next MANAGER starts docking
        // again.
        if (event.xdestroywindow.window == manager)
          manager = 0, asks = 0, unanswered = false, redock_due.reset();
        break;
      case ReparentNotify:
        if (event.xreparent.window != icon_window) break;
        // Any parent other than the root counts as embedded.
        embedded = event.xreparent.parent != root;
        if (embedded) {
          unanswered = false;  // taken in: the request is answered
          redock_due.reset();
          break;
        }
        // Handed back to the root: out of sight until a tray takes the icon in. A tray that ended
        // has given up its selection (the next one sends MANAGER); one that still holds it is asked
        // again, unless a request is out already (a tray may put the icon on the root once more as
        // it lets go of it, after it was asked).
        // The event may be old news: a tray asked just before may have taken the icon in and
        // shown it since, so it is hidden only while it is still on the root.
        XGrabServer(display);
        if (parent_of(icon_window) == root) XUnmapWindow(display, icon_window);
        XUngrabServer(display);
        XFlush(display);
        try_dock();
        break;
      case MapNotify:
        if (event.xmap.window == icon_window) mapped = true, update_geometry(), draw_icon();
        break;
      case UnmapNotify:
        if (event.xunmap.window == icon_window) mapped = false, update_geometry();
        break;
      case ConfigureNotify:
        if (event.xconfigure.window == icon_window) {
          width = event.xconfigure.width, height = event.xconfigure.height;
          update_geometry();
          draw_icon();
        }
        break;
      case Expose:
        // A nonzero count means more Expose events follow; drawing waits for the last one.
        if (event.xexpose.count != 0) break;
        if (event.xexpose.window == icon_window) {
          update_geometry();
          draw_icon();
        } else if (event.xexpose.window == tooltip_window) {
          draw_tooltip();
        } else {
          for (auto& m : menus)
            if (m.window == event.xexpose.window) draw_menu(m);
        }
        break;
      case EnterNotify:
        // A tooltip is scheduled only while no menu is open.
        if (event.xcrossing.window == icon_window && menus.empty())
          tooltip_due = Clock::now() + kTooltipDelay;
        break;
      case LeaveNotify:
        if (event.xcrossing.window == icon_window) tooltip_due.reset(), hide_tooltip();
        break;
      case ButtonPress: on_button_press(event.xbutton); break;
      case ButtonRelease: on_button_release(event.xbutton); break;
      case MotionNotify:
        if (!menus.empty()) {
          const auto [level, row] = hit(event.xmotion.x_root, event.xmotion.y_root);
          if (level >= 0) set_hover(static_cast<std::size_t>(level), row);
        }
        break;
      case KeyPress:
        if (!menus.empty()) on_menu_key(event.xkey);
        break;
      default: break;
    }
  }

  // Any press hides the tooltip. With a menu open, a press outside every level closes it and a
  // press inside is left to the release. A second left press within the time and distance limits
  // sends double_click and resets last_press, so a third press starts a new pair.
  void on_button_press(XButtonEvent& button) {
    tooltip_due.reset();
    hide_tooltip();
    if (!menus.empty()) {
      if (hit(button.x_root, button.y_root).first < 0) close_menus();
      return;
    }
    if (button.window != icon_window || button.button != Button1) return;
    const auto now = Clock::now();
    if (now - last_press <= kDoubleClickTime &&
        std::abs(button.x_root - last_press_x) <= kDoubleClickDistance &&
        std::abs(button.y_root - last_press_y) <= kDoubleClickDistance) {
      last_press = {};
      send(double_click);
      return;
    }
    last_press = now;
    last_press_x = button.x_root, last_press_y = button.y_root;
  }

  // With a menu open, a release over a row chooses it. A left release sends left_release on every
  // click, including both clicks of a double click; a right release sends right_release and then
  // opens the root menu at the pointer.
  void on_button_release(XButtonEvent& button) {
    if (!menus.empty()) {
      const auto [level, row] = hit(button.x_root, button.y_root);
      if (level >= 0) choose(static_cast<std::size_t>(level), row);
      return;
    }
    if (button.window != icon_window) return;
    if (button.button == Button1) {
      send(left_release);
    } else if (button.button == Button3) {
      send(right_release);
      open_root_menu(button.x_root, button.y_root);
    }
  }

  // Takes and clears the flags under the lock and does the X work without it. The applying_changes
  // hook runs only when something is pending. The tooltip is rebuilt only while it is shown.
  void apply_model_changes() {
    bool icon_changed = false, tooltip_changed = false, menu_changed = false, geometry_wanted = false;
    {
      std::lock_guard lock(model_mutex);
      geometry_wanted = geometry_asked != geometry_answered;
      std::swap(icon_changed, icon_dirty);
      std::swap(tooltip_changed, tooltip_dirty);
      std::swap(menu_changed, menu_dirty);
    }
    if (applying_changes && (geometry_wanted || icon_changed || tooltip_changed || menu_changed)) applying_changes();
    if (geometry_wanted) update_geometry();
    if (icon_changed) draw_icon();
    if (tooltip_changed && tooltip_window) show_tooltip();
    if (menu_changed && !menus.empty()) {
      // Only check marks change after the build; refresh them in the open levels.
      std::lock_guard lock(model_mutex);
      // std::function lets the lambda call itself. Check marks are copied by position from the
      // model into the open levels, down through their children.
      std::function<void(std::vector<TrayMenuEntry>&, const std::vector<TrayMenuEntry>&)> refresh =
          [&](std::vector<TrayMenuEntry>& shown, const std::vector<TrayMenuEntry>& model) {
            for (std::size_t i = 0; i < shown.size() && i < model.size(); ++i) {
              shown[i].checked = model[i].checked;
              refresh(shown[i].children, model[i].children);
            }
          };
      for (auto& m : menus) refresh(m.entries, menu);
    }
    if (menu_changed)
      for (auto& m : menus) draw_menu(m);
  }
};

// Opens a display connection of its own and an eventfd, interns atoms for the default screen
// (screen 0 gives _NET_SYSTEM_TRAY_S0), moves the builder's model in and makes the 24 × 24 icon
// window. On an early failure the Impl destructor closes whatever was opened.
std::expected<std::unique_ptr<TrayIconObject>, std::string> TrayIconObject::build(TrayBuilder builder) {
  auto impl = std::make_shared<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return std::unexpected(std::string("cannot open the X display"));
  make_errors_quiet(impl->display);
  Display* d = impl->display;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(fmt::format("eventfd failed: {}", std::strerror(errno)));
  impl->screen = XDefaultScreen(d);
  impl->root = XRootWindow(d, impl->screen);
  impl->visual = XDefaultVisual(d, impl->screen);
  impl->depth = XDefaultDepth(d, impl->screen);
  impl->colormap = XDefaultColormap(d, impl->screen);
  impl->tray_selection = XInternAtom(d, fmt::format("_NET_SYSTEM_TRAY_S{}", impl->screen).c_str(), False);
  impl->manager_atom = XInternAtom(d, "MANAGER", False);
  impl->opcode_atom = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  impl->xembed_info_atom = XInternAtom(d, "_XEMBED_INFO", False);
  impl->events = std::move(builder.events);
  impl->icon = std::move(builder.icon);
  impl->tooltip = std::move(builder.tooltip);
  impl->menu = std::move(builder.menu);
  impl->left_release = std::move(builder.left_release);
  impl->double_click = std::move(builder.double_click);
  impl->right_release = std::move(builder.right_release);
  impl->applying_changes = std::move(builder.applying_changes);

  XSetWindowAttributes attributes{};
  // ParentRelative lets the tray's background show through, which draw_icon blends onto.
  attributes.background_pixmap = ParentRelative;
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                          EnterWindowMask | LeaveWindowMask;
  impl->icon_window = XCreateWindow(d, impl->root, 0, 0, 24, 24, 0, impl->depth, InputOutput, impl->visual,
                                    CWBackPixmap | CWEventMask, &attributes);
  impl->width = impl->height = 24;
  XStoreName(d, impl->icon_window, "Quillmate tray icon");
  // Trays that size icons by request (XEmbed sockets) read the wanted size from the hints.
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PMinSize | PBaseSize;
  hints->min_width = hints->min_height = hints->base_width = hints->base_height = 24;
  XSetWMNormalHints(d, impl->icon_window, hints);
  XFree(hints);
  XClassHint class_hint{const_cast<char*>("quillmate"), const_cast<char*>("Quillmate")};
  XSetClassHint(d, impl->icon_window, &class_hint);
  // _XEMBED_INFO holds version 0 and the mapped flag.
  const long xembed_info[2] = {0, kXEmbedMapped};
  XChangeProperty(d, impl->icon_window, impl->xembed_info_atom, impl->xembed_info_atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(xembed_info), 2);
  impl->gc = XCreateGC(d, impl->icon_window, 0, nullptr);
  // Fonts are tried in order; with none, text is not drawn and sizes use the fallbacks.
  for (const char* name : {"-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1", "fixed"}) {
    if ((impl->font = XLoadQueryFont(d, name))) break;
  }
  if (impl->font) XSetFont(d, impl->gc, impl->font->fid);
  // The tray announces itself with MANAGER on the root window.
  XSelectInput(d, impl->root, StructureNotifyMask);
  // The first dock request; with no tray yet, docking waits for MANAGER.
  impl->try_dock();
  // Makes the server process the setup requests, so their errors arrive before build returns.
  XSync(d, False);
  return std::unique_ptr<TrayIconObject>(new TrayIconObject(std::move(impl)));
}

TrayIconObject::TrayIconObject(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets quit and, if a loop exists and has not ended, wakes it and waits up to 3 seconds for it to
// close the display. The Impl itself is freed when its last owner goes.
TrayIconObject::~TrayIconObject() {
  std::unique_lock lock(impl_->life_mutex);
  impl_->quit = true;
  if (impl_->loop_made && !impl_->loop_done) {
    impl_->wake();
    impl_->life_changed.wait_for(lock, std::chrono::seconds(3), [&] { return impl_->loop_done; });
  }
}

// loop_made tells the destructor there is a loop to wait for.
TrayIconObject::EventLoop TrayIconObject::event_loop_new() {
  std::lock_guard lock(impl_->life_mutex);
  impl_->loop_made = true;
  return EventLoop(impl_);
}

// Marks the loop done even if run was never called, so the icon object's destructor does not wait
// for it; a moved-from loop holds no Impl.
TrayIconObject::EventLoop::~EventLoop() {
  if (!impl_) return;
  std::lock_guard lock(impl_->life_mutex);
  impl_->loop_done = true;
  impl_->life_changed.notify_all();
}

// Each turn checks quit, drains Xlib's queue, applies model changes, flushes and then polls until
// the nearest deadline. The handler runs at start and after each input event; Exit stops the loop
// once the current batch is handled. On the way out it closes the display and marks itself done.
void TrayIconObject::EventLoop::run(const TrayLoopHandler& handler) {
  Impl& t = *impl_;
  bool exit = handler(TrayLoopEvent::Started) == TrayLoopControl::Exit;
  while (!exit) {
    {
      std::lock_guard lock(t.life_mutex);
      if (t.quit) break;
    }
    while (XPending(t.display)) {
      XEvent event;
      XNextEvent(t.display, &event);
      t.handle(event);
      if (handler(TrayLoopEvent::Input) == TrayLoopControl::Exit) exit = true;
    }
    t.apply_model_changes();
    XFlush(t.display);
    // The round trips of the changes read whatever the server had sent by then into Xlib's
    // queue, where the wait below would not see it: a click there would wait for the next event.
    if (XEventsQueued(t.display, QueuedAlready) > 0) continue;
    // -1 blocks until the display or the eventfd is readable.
    int timeout = -1;
    for (const auto& due : {t.tooltip_due, t.redock_due}) {
      if (!due) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now());
      // An overdue deadline gives 0, so poll returns at once.
      const int ms = static_cast<int>(std::max<long>(0, left.count()));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    pollfd fds[2] = {{XConnectionNumber(t.display), POLLIN, 0}, {t.wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    // EINTR just starts the next turn.
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter, so the next poll blocks again.
      [[maybe_unused]] const auto got = ::read(t.wake_fd, &count, sizeof count);
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;  // the display is gone
    if (t.tooltip_due && Clock::now() >= *t.tooltip_due) t.show_tooltip();
    if (t.redock_due && Clock::now() >= *t.redock_due) t.on_answer_overdue();
  }
  t.close_display();
  // The icon object may already be waiting for this: tell it the display is released.
  std::lock_guard lock(t.life_mutex);
  t.loop_done = true;
  t.life_changed.notify_all();
}

// Sets every checkable entry with this id at any depth, and wakes the loop only when one matched.
void TrayIconObject::set_item_checked(const TrayId& id, bool checked) {
  std::function<bool(std::vector<TrayMenuEntry>&)> set = [&](std::vector<TrayMenuEntry>& entries) {
    bool found = false;
    for (auto& e : entries) {
      if (e.kind == TrayMenuEntry::Kind::Checkable && e.id == id) e.checked = checked, found = true;
      // Recurses even after a match, so duplicate ids all change.
      found = set(e.children) || found;
    }
    return found;
  };
  {
    std::lock_guard lock(impl_->model_mutex);
    if (!set(impl_->menu)) return;
    impl_->menu_dirty = true;
  }
  impl_->wake();
}

// Returns the first checkable match, searched depth first; nullopt when none has the id.
std::optional<bool> TrayIconObject::get_item_checked(const TrayId& id) const {
  std::function<std::optional<bool>(const std::vector<TrayMenuEntry>&)> get =
      [&](const std::vector<TrayMenuEntry>& entries) -> std::optional<bool> {
    for (const auto& e : entries) {
      if (e.kind == TrayMenuEntry::Kind::Checkable && e.id == id) return e.checked;
      if (auto inner = get(e.children)) return inner;
    }
    return std::nullopt;
  };
  std::lock_guard lock(impl_->model_mutex);
  return get(impl_->menu);
}

void TrayIconObject::set_icon(const TrayIcon& icon) {
  {
    std::lock_guard lock(impl_->model_mutex);
    // Equality is judged by ico_bytes alone.
    if (impl_->icon.ico_bytes == icon.ico_bytes) return;
    impl_->icon = icon;
    impl_->icon_dirty = true;
  }
  impl_->wake();
}

void TrayIconObject::set_tooltip(const std::string& text) {
  {
    std::lock_guard lock(impl_->model_mutex);
    if (impl_->tooltip == text) return;
    impl_->tooltip = text;
    impl_->tooltip_dirty = true;
  }
  impl_->wake();
}

std::string TrayIconObject::tooltip() const {
  std::lock_guard lock(impl_->model_mutex);
  // Returns the same cut text the tooltip shows.
  return cut_utf16_units(impl_->tooltip, kTooltipUnits);
}

// Takes a ticket and waits up to a second for the loop to answer it or for the display to close,
// then returns the stored geometry, which may be older when the wait timed out.
std::optional<TrayIconObject::Geometry> TrayIconObject::docked_geometry() const {
  std::unique_lock lock(impl_->model_mutex);
  const std::uint64_t ticket = ++impl_->geometry_asked;
  impl_->wake();
  // The loop answers at once unless it is gone or busy; then the last known place.
  impl_->geometry_changed.wait_for(lock, std::chrono::seconds(1), [&] {
    return impl_->geometry_answered >= ticket || !impl_->display_open;
  });
  return impl_->geometry;
}

}  // namespace qm::platform
