#include "assets/tray-bar.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/process-flags.h"

namespace qm {

namespace {

std::atomic<std::shared_ptr<TrayHandleState>>& tray_handle_slot() {
  static std::atomic<std::shared_ptr<TrayHandleState>> slot;
  return slot;
}

TrayId resolve_id(const MenuItemId& id, std::uint32_t& counter) {
  switch (id.kind) {
    case MenuItemId::Kind::Number: return TrayId::of_number(id.number);
    case MenuItemId::Kind::Text: return TrayId::of_text(id.text);
    case MenuItemId::Kind::Auto: break;
  }
  return TrayId::of_number(++counter);
}

// The empty list, made on the first use of tray_listeners.
std::shared_ptr<TrayListenerList> init_tray_listeners() { return std::make_shared<TrayListenerList>(); }

}  // namespace

std::shared_ptr<TrayListenerList> tray_listeners() {
  static const auto list = init_tray_listeners();
  return list;
}

TrayHandle tray_handle() {
  return tray_handle_slot().load();
}

void set_tray_handle(TrayHandle handle) {
  tray_handle_slot().store(std::move(handle));
}

void add_tray_listener(TrayListener listener) {
  const auto list = tray_listeners();
  std::lock_guard lock(list->mutex);
  list->listeners.push_back(std::move(listener));
}

std::vector<platform::TrayMenuEntry> build_tray_menu(const std::vector<TrayMenuItem>& items,
                                                     std::uint32_t& menu_id_counter,
                                                     TrayHandlerMap& handlers) {
  using Entry = platform::TrayMenuEntry;
  std::vector<Entry> entries;
  for (const TrayMenuItem& item : items) {
    // Every item draws its id first, so separators and nameless items use up numbers too.
    TrayId id = resolve_id(item.id, menu_id_counter);
    if (item.kind == TrayMenuKind::Separator) {
      Entry separator;
      separator.kind = Entry::Kind::Separator;
      separator.id = std::move(id);
      entries.push_back(std::move(separator));
      continue;
    }
    if (!item.name) continue;
    Entry entry;
    entry.label = *item.name;
    entry.disabled = item.disabled.value_or(false);
    if (item.icon) {
      if (auto icon = platform::tray_icon_from_ico(*item.icon, 16)) entry.icon = std::move(*icon);
    }
    if (item.handler) {
      std::lock_guard lock(handlers.mutex);
      handlers.handlers.insert_or_assign(id, item.handler);
    }
    entry.id = std::move(id);
    switch (item.kind) {
      case TrayMenuKind::Checkable:
        entry.kind = Entry::Kind::Checkable;
        entry.checked = item.checked.value_or(false);
        break;
      case TrayMenuKind::Item: entry.kind = Entry::Kind::Item; break;
      case TrayMenuKind::Submenu:
        entry.kind = Entry::Kind::Submenu;
        entry.children = build_tray_menu(item.children, menu_id_counter, handlers);
        break;
      case TrayMenuKind::Separator: break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

platform::TrayLoopControl tray_loop_handler(platform::TrayLoopEvent) {
  return platform::TrayLoopControl::Wait;
}

void tray_thread(Sender<TrayId> events, Sender<TrayHandle> init, std::shared_ptr<const TrayConfig> config,
                 std::shared_ptr<TrayHandlerMap> handlers) {
  pthread_setname_np(pthread_self(), "tray");
  std::uint32_t menu_id_counter = 0;
  auto menu = build_tray_menu(config->menu, menu_id_counter, *handlers);
  auto icon = platform::tray_icon_from_ico(config->icon);
  if (!icon) {
    std::fprintf(stderr, "Icon loading error: %s\n", icon.error().c_str());
    return;  // dropping `init` tells start_tray that no handle comes
  }
  platform::TrayBuilder builder{.events = std::move(events),
                                .icon = std::move(*icon),
                                .tooltip = config->name,
                                .menu = std::move(menu),
                                .left_release = TrayId::click(),
                                .double_click = TrayId::double_click(),
                                .right_release = std::nullopt,
                                .applying_changes = {}};
  auto built = platform::TrayIconObject::build(std::move(builder));
  if (!built) {
    std::fprintf(stderr, "tray icon build failed: %s\n", built.error().c_str());
    return;
  }
  auto loop = (*built)->event_loop_new();
  auto handle = std::make_shared<TrayHandleState>();
  handle->icon = std::move(*built);
  init.send(std::move(handle));
  init.reset();
  // Runs until the last share of the handle is gone, which in the program is never.
  loop.run(tray_loop_handler);
}

void tray_dispatch_loop(Receiver<TrayId> events, std::shared_ptr<TrayListenerList> listeners,
                        std::shared_ptr<TrayHandlerMap> handlers) {
  pthread_setname_np(pthread_self(), "tray-dispatch");
  while (auto id = events.recv()) {
    std::lock_guard listeners_lock(listeners->mutex);
    for (const TrayListener& listener : listeners->listeners) listener(*id);
    if (id->is_menu_choice()) {
      std::lock_guard handlers_lock(handlers->mutex);
      if (const auto found = handlers->handlers.find(*id); found != handlers->handlers.end()) {
        (*found->second)(*id);
      }
    }
    // Paces the events; a listener being added waits until this one is wholly done.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<TrayHandle, std::string> start_tray(std::shared_ptr<const TrayConfig> config) {
  auto [event_sender, event_receiver] = make_channel<TrayId>();
  auto [init_sender, init_receiver] = make_channel<TrayHandle>();
  auto handlers = std::make_shared<TrayHandlerMap>();
  std::thread(tray_thread, std::move(event_sender), std::move(init_sender), std::move(config), handlers)
      .detach();
  auto handle = init_receiver.recv();
  if (!handle) {
    return std::unexpected(
        std::string("tray initialization error: receiving on an empty and closed channel"));
  }
  std::thread(tray_dispatch_loop, std::move(event_receiver), tray_listeners(), std::move(handlers)).detach();
  return std::move(*handle);
}

void tray_set_item_checked(TrayHandleState& handle, const TrayId& id, bool checked) {
  if (handle.icon) handle.icon->set_item_checked(id, checked);
}

std::optional<bool> tray_get_item_checked(TrayHandleState& handle, const TrayId& id) {
  if (!handle.icon) return std::nullopt;
  return handle.icon->get_item_checked(id);
}

void tray_set_icon(TrayHandleState& handle, const platform::TrayIcon& icon) {
  if (handle.icon) handle.icon->set_icon(icon);
}

void tray_set_tooltip(TrayHandleState& handle, const std::string& text) {
  if (handle.icon) handle.icon->set_tooltip(text);
}

}  // namespace qm
