// The notification-area icon: an icon made from ICO bytes, a tooltip, a popup menu
// with check marks, separators, submenus and disabled entries, and the events a user
// makes with it. The icon object runs its own event loop on the thread that built it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/channel.h"

namespace qm {

// What happened at the tray: a menu entry with a number or a text id was chosen,
// or the icon was clicked or double-clicked with the left button.
struct TrayId {
  enum class Kind : std::uint8_t { Number, Text, Click, DoubleClick };
  Kind kind = Kind::Click;
  std::uint32_t number = 0;  // Number only
  std::string text;          // Text only

  static TrayId of_number(std::uint32_t n) { return {Kind::Number, n, {}}; }
  static TrayId of_text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
  static TrayId click() { return {Kind::Click, 0, {}}; }
  static TrayId double_click() { return {Kind::DoubleClick, 0, {}}; }

  bool is_menu_choice() const { return kind == Kind::Number || kind == Kind::Text; }
  bool operator==(const TrayId&) const = default;
};

std::string describe(const TrayId& id);

}  // namespace qm

template <>
struct std::hash<qm::TrayId> {
  std::size_t operator()(const qm::TrayId& id) const noexcept {
    const std::size_t value = id.kind == qm::TrayId::Kind::Text ? std::hash<std::string>{}(id.text)
                                                                : std::hash<std::uint32_t>{}(id.number);
    return value * 31 + static_cast<std::size_t>(id.kind);
  }
};

namespace qm::platform {

// One picture decoded from an ICO file: straight (not premultiplied) alpha,
// pixels top row first as 0xAARRGGBB. The ICO bytes it came from tell two icons apart.
struct TrayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint8_t> ico_bytes;
};

// The icon of an ICO file (32-bit BMP or PNG images) whose size suits `preferred_size`:
// the smallest image at least that big, else the biggest. An error text otherwise.
std::expected<TrayIcon, std::string> tray_icon_from_ico(std::span<const std::uint8_t> bytes,
                                                        int preferred_size = 32);

// One entry of the popup menu as the tray layer draws it.
struct TrayMenuEntry {
  enum class Kind : std::uint8_t { Separator, Checkable, Item, Submenu };
  Kind kind = Kind::Item;
  std::string label;
  TrayId id;
  bool checked = false;
  bool disabled = false;
  std::optional<TrayIcon> icon;
  std::vector<TrayMenuEntry> children;  // Submenu only
};

// Everything the icon is built from. The events are sent on `events`; an empty
// optional sends nothing for that gesture. A right-button release always opens the menu.
struct TrayBuilder {
  Sender<TrayId> events;
  TrayIcon icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  std::optional<TrayId> left_release;
  std::optional<TrayId> double_click;
  std::optional<TrayId> right_release;
  // For tests: called on the loop thread as it begins to apply changes made through the
  // handle, before the requests that applying them sends.
  std::function<void()> applying_changes;
};

// What the event loop reports to its handler (for diagnostics; the loop always
// waits for the next event, it never polls).
enum class TrayLoopEvent : std::uint8_t { Started, Input, Docked, Undocked, Redrawn };
enum class TrayLoopControl : std::uint8_t { Wait, Exit };
using TrayLoopHandler = std::function<TrayLoopControl(TrayLoopEvent)>;

class TrayIconObject {
 public:
  struct Impl;

  // Builds the icon on the calling thread, with a display connection of its own, and
  // docks it in the system tray (now, or as soon as a tray appears). Fails when the
  // display cannot be reached.
  static std::expected<std::unique_ptr<TrayIconObject>, std::string> build(TrayBuilder builder);

  // Removes the icon: ends the event loop and waits (briefly) until it has let go of the display.
  ~TrayIconObject();
  TrayIconObject(const TrayIconObject&) = delete;
  TrayIconObject& operator=(const TrayIconObject&) = delete;

  // The handle's operations; each is safe from any thread, the loop thread draws the result.
  void set_item_checked(const TrayId& id, bool checked);
  std::optional<bool> get_item_checked(const TrayId& id) const;
  void set_icon(const TrayIcon& icon);        // unchanged when the ICO bytes are the same
  void set_tooltip(const std::string& text);  // unchanged when equal; shows at most 127 UTF-16 units
  std::string tooltip() const;

  // The icon's event loop, for the thread that built the icon. Made before the icon
  // is handed to other threads, so that destroying the icon always finds its loop.
  class EventLoop {
   public:
    EventLoop(EventLoop&&) noexcept = default;
    ~EventLoop();
    // Blocks until an event arrives each time; returns when the icon object is
    // destroyed or the handler asks to exit.
    void run(const TrayLoopHandler& handler);

   private:
    friend class TrayIconObject;
    explicit EventLoop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
  };
  EventLoop event_loop_new();

  // Where the icon sits on the screen (root coordinates) and its size; empty while it is not docked.
  struct Geometry {
    int x, y, width, height;
  };
  std::optional<Geometry> docked_geometry() const;

 private:
  explicit TrayIconObject(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Shows at most `limit` UTF-16 units of a UTF-8 text, never cutting a character in two.
std::string cut_utf16_units(const std::string& text, std::size_t limit);

}  // namespace qm::platform
