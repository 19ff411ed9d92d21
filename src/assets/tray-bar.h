// The program's tray icon: its menu description, the listeners and menu handlers
// that its events reach, and the handle through which the icon is changed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/channel.h"
#include "platform/tray.h"

namespace qm {

enum class TrayMenuKind : std::uint8_t { Checkable, Separator, Item, Submenu };

// How a menu entry is identified: a given number, the next automatic number, or a text.
struct MenuItemId {
  enum class Kind : std::uint8_t { Number, Auto, Text };
  Kind kind = Kind::Auto;
  std::uint32_t number = 0;
  std::string text;

  static MenuItemId of_number(std::uint32_t n) { return {Kind::Number, n, {}}; }
  static MenuItemId automatic() { return {Kind::Auto, 0, {}}; }
  static MenuItemId of_text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
};

// A menu handler with a mutex of its own, held while it runs; shared between the
// menu description and the handler map.
class TrayCallback {
 public:
  explicit TrayCallback(std::function<void(TrayId)> function) : function_(std::move(function)) {}
  void operator()(TrayId id) {
    std::lock_guard lock(mutex_);
    function_(std::move(id));
  }

 private:
  std::mutex mutex_;
  std::function<void(TrayId)> function_;
};

using TrayListener = std::function<void(TrayId)>;

struct TrayMenuItem {
  std::vector<TrayMenuItem> children;
  std::optional<std::string> name;
  MenuItemId id;
  std::shared_ptr<TrayCallback> handler;
  std::optional<std::vector<std::uint8_t>> icon;
  std::optional<bool> checked;
  std::optional<bool> disabled;
  TrayMenuKind kind = TrayMenuKind::Item;
};

struct TrayConfig {
  std::string name;  // the tooltip of the new icon
  std::string version;
  std::string company;
  std::vector<TrayMenuItem> menu;
  std::vector<std::uint8_t> icon;  // ICO bytes
};

struct TrayListenerList {
  std::mutex mutex;
  std::vector<TrayListener> listeners;
};

struct TrayHandlerMap {
  std::mutex mutex;
  std::unordered_map<TrayId, std::shared_ptr<TrayCallback>> handlers;
};

// The live icon behind one mutex: every operation on it is made holding `mutex`.
struct TrayHandleState {
  std::mutex mutex;
  std::unique_ptr<platform::TrayIconObject> icon;
};
using TrayHandle = std::shared_ptr<TrayHandleState>;

// The program's one listener list, created on first use.
std::shared_ptr<TrayListenerList> tray_listeners();

// The live tray of the program; empty until the start-up worker stores it. Published
// in one step: a reader sees no handle or the complete one.
TrayHandle tray_handle();
void set_tray_handle(TrayHandle handle);

// Creates the icon on a thread of its own and returns once it exists, or
// "tray initialization error: …" when the tray thread ended without one.
std::expected<TrayHandle, std::string> start_tray(std::shared_ptr<const TrayConfig> config);

void add_tray_listener(TrayListener listener);

// The tray layer's entries for `items`, registering their handlers in `handlers` on the way.
std::vector<platform::TrayMenuEntry> build_tray_menu(const std::vector<TrayMenuItem>& items,
                                                     std::uint32_t& menu_id_counter,
                                                     TrayHandlerMap& handlers);

// Body of the tray thread: builds the menu and the icon, hands the handle over, runs the loop.
void tray_thread(Sender<TrayId> events, Sender<TrayHandle> init, std::shared_ptr<const TrayConfig> config,
                 std::shared_ptr<TrayHandlerMap> handlers);

// The handler of the tray thread's event loop: the loop blocks for the next event.
platform::TrayLoopControl tray_loop_handler(platform::TrayLoopEvent event);

// Body of the dispatcher thread: one event at a time, listeners first, then the menu handler.
void tray_dispatch_loop(Receiver<TrayId> events, std::shared_ptr<TrayListenerList> listeners,
                        std::shared_ptr<TrayHandlerMap> handlers);

// Operations on the live icon; the caller holds `handle.mutex` around each.
void tray_set_item_checked(TrayHandleState& handle, const TrayId& id, bool checked);
std::optional<bool> tray_get_item_checked(TrayHandleState& handle, const TrayId& id);
void tray_set_icon(TrayHandleState& handle, const platform::TrayIcon& icon);
void tray_set_tooltip(TrayHandleState& handle, const std::string& text);

// The two pictures of the icon, 4,286 bytes of ICO data each.
extern const std::array<std::uint8_t, 4286> active_tray_icon;
extern const std::array<std::uint8_t, 4286> inactive_tray_icon;

}  // namespace qm
