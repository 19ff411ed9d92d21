// The tray's menu description and its event dispatch, without a display.
#include "assets/tray-bar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "lib/channel.h"

namespace {

using qm::MenuItemId;
using qm::TrayCallback;
using qm::TrayId;
using qm::TrayMenuItem;
using qm::TrayMenuKind;
using Entry = qm::platform::TrayMenuEntry;

// Every item gets a no-op handler, so registration shows up in the handler map; a test resets it
// to check the case with no handler.
TrayMenuItem item(TrayMenuKind kind, std::optional<std::string> name, MenuItemId id = MenuItemId::automatic(),
                  std::vector<TrayMenuItem> children = {}) {
  TrayMenuItem i;
  i.kind = kind;
  i.name = std::move(name);
  i.id = std::move(id);
  i.children = std::move(children);
  i.handler = std::make_shared<TrayCallback>([](TrayId) {});
  return i;
}
TrayMenuItem separator() {
  return item(TrayMenuKind::Separator, std::nullopt);
}

// "kind:label=id" for every entry, children in brackets.
std::string flatten(const std::vector<Entry>& entries) {
  // Example: a checked item "Active" with text id active_item flattens to
  // check+:Active=Text("active_item"). Separators get no label, and children are flattened
  // recursively inside brackets.
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += " ";
    switch (e.kind) {
      case Entry::Kind::Separator: out += "sep"; break;
      case Entry::Kind::Checkable: out += (e.checked ? "check+" : "check-"); break;
      case Entry::Kind::Item: out += "item"; break;
      case Entry::Kind::Submenu: out += "sub"; break;
    }
    if (e.kind != Entry::Kind::Separator) out += ":" + e.label;
    out += "=" + qm::describe(e.id);
    if (e.disabled) out += "(disabled)";
    if (!e.children.empty()) out += " [" + flatten(e.children) + "]";
  }
  return out;
}

// Sorting makes the output independent of the map's iteration order. The sort is by text, so
// "Number(10)" would come before "Number(2)".
std::string handler_ids(const qm::TrayHandlerMap& map) {
  std::vector<std::string> ids;
  for (const auto& [id, _] : map.handlers) ids.push_back(qm::describe(id));
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

// what labels a failing case; entries is the expected flatten() result and handlers the expected
// handler_ids().
struct MenuCase {
  const char* what;
  std::vector<TrayMenuItem> items;
  std::string entries;
  std::string handlers;
};

TEST(BuildTrayMenu, NumbersEntriesAndRegistersHandlers) {
  TrayMenuItem checked_active = item(TrayMenuKind::Checkable, "Active", MenuItemId::of_text("active_item"));
  checked_active.checked = true;
  TrayMenuItem disabled = item(TrayMenuKind::Item, "Greyed");
  disabled.disabled = true;
  TrayMenuItem no_handler = item(TrayMenuKind::Item, "Plain");
  // An item whose handler is reset must still be listed but must not be registered.
  no_handler.handler.reset();

  // Expected results per case. Automatic ids come from the counter in order, separators included,
  // while text and given ids leave it unchanged. Separators get numbers but are never registered.
  // A nameless entry consumes a number but is left out. A submenu takes its number before its
  // children do and is registered itself. Disabled entries are still registered.
  const std::vector<MenuCase> cases = {
      {"automatic ids: separators use numbers, text ids use none",
       {item(TrayMenuKind::Checkable, "Active", MenuItemId::of_text("active_item")), separator(),
        item(TrayMenuKind::Item, "Settings"), item(TrayMenuKind::Item, "Manage"),
        item(TrayMenuKind::Item, "About"), separator(), item(TrayMenuKind::Item, "Close")},
       "check-:Active=Text(\"active_item\") sep=Number(1) item:Settings=Number(2) item:Manage=Number(3) "
       "item:About=Number(4) sep=Number(5) item:Close=Number(6)",
       "Number(2) Number(3) Number(4) Number(6) Text(\"active_item\")"},
      {"a nameless entry is left out but uses up its number",
       {item(TrayMenuKind::Item, "A"), item(TrayMenuKind::Item, std::nullopt), item(TrayMenuKind::Item, "B")},
       "item:A=Number(1) item:B=Number(3)",
       "Number(1) Number(3)"},
      {"given numbers stay and do not move the counter",
       {item(TrayMenuKind::Item, "A", MenuItemId::of_number(40)), item(TrayMenuKind::Item, "B")},
       "item:A=Number(40) item:B=Number(1)",
       "Number(1) Number(40)"},
      {"submenu children follow the submenu's own number",
       {item(TrayMenuKind::Item, "A"),
        item(TrayMenuKind::Submenu, "More", MenuItemId::automatic(),
             {item(TrayMenuKind::Item, "X"), separator(), item(TrayMenuKind::Item, "Y")}),
        item(TrayMenuKind::Item, "B")},
       "item:A=Number(1) sub:More=Number(2) [item:X=Number(3) sep=Number(4) item:Y=Number(5)] "
       "item:B=Number(6)",
       "Number(1) Number(2) Number(3) Number(5) Number(6)"},
      {"check marks and disabled flags are carried; no handler, no registration",
       {checked_active, disabled, no_handler},
       "check+:Active=Text(\"active_item\") item:Greyed=Number(1)(disabled) item:Plain=Number(2)",
       "Number(1) Text(\"active_item\")"},
  };
  // Each case starts from a fresh counter of 0 and an empty map, so the numbers in the strings
  // start at 1.
  for (const auto& c : cases) {
    qm::TrayHandlerMap handlers;
    std::uint32_t counter = 0;
    EXPECT_EQ(flatten(qm::build_tray_menu(c.items, counter, handlers)), c.entries) << c.what;
    EXPECT_EQ(handler_ids(handlers), c.handlers) << c.what;
  }
}

TEST(BuildTrayMenu, ALaterRegistrationOfTheSameIdReplacesTheEarlier) {
  auto first = item(TrayMenuKind::Item, "A", MenuItemId::of_text("x"));
  auto second = item(TrayMenuKind::Item, "B", MenuItemId::of_text("x"));
  qm::TrayHandlerMap handlers;
  std::uint32_t counter = 0;
  qm::build_tray_menu({first, second}, counter, handlers);
  ASSERT_EQ(handlers.handlers.size(), 1u);
  // Compares shared_ptr identity: the entry must hold the second item's own handler.
  EXPECT_EQ(handlers.handlers.at(TrayId::of_text("x")), second.handler);
}

// Three bytes are no ICO, so that entry's icon is dropped; the bytes of active_tray_icon are kept.
TEST(BuildTrayMenu, AnEntryIconThatIsNoIcoIsLeftOut) {
  auto entry = item(TrayMenuKind::Item, "A");
  entry.icon = std::vector<std::uint8_t>{1, 2, 3};
  auto with_icon = item(TrayMenuKind::Item, "B");
  with_icon.icon = std::vector<std::uint8_t>(qm::active_tray_icon.begin(), qm::active_tray_icon.end());
  qm::TrayHandlerMap handlers;
  std::uint32_t counter = 0;
  const auto entries = qm::build_tray_menu({entry, with_icon}, counter, handlers);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].icon.has_value());
  EXPECT_TRUE(entries[1].icon.has_value());
}

// Records every call, in order, as "who:id".
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
    changed.notify_all();
  }
  // Gives false when fewer than n calls arrive within 5 s, so a stuck dispatch fails the test
  // instead of hanging it.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Runs tray_dispatch_loop on its own thread, fed through a channel. The listener list and handler
// map are shared_ptrs held by both sides, so a test can fill them after the loop starts. Passing a
// list swaps in that one, such as the global one from tray_listeners().
struct Dispatcher {
  qm::Sender<TrayId> events;
  std::shared_ptr<qm::TrayListenerList> listeners = std::make_shared<qm::TrayListenerList>();
  std::shared_ptr<qm::TrayHandlerMap> handlers = std::make_shared<qm::TrayHandlerMap>();
  std::thread thread;

  explicit Dispatcher(std::shared_ptr<qm::TrayListenerList> list = nullptr) {
    if (list) listeners = std::move(list);
    auto [sender, receiver] = qm::make_channel<TrayId>();
    events = std::move(sender);
    thread = std::thread(qm::tray_dispatch_loop, std::move(receiver), listeners, handlers);
  }
  ~Dispatcher() {
    // The loop ends only when the channel closes, so the sender must be released before the join
    // or the join would wait forever.
    events.reset();  // closing the channel ends the loop
    thread.join();
  }
};

TEST(TrayDispatch, ListenersRunBeforeTheHandlerAndClicksReachListenersOnly) {
  Log log;
  Dispatcher d;
  d.listeners->listeners.push_back([&](TrayId id) { log.add("L1:" + qm::describe(id)); });
  d.listeners->listeners.push_back([&](TrayId id) { log.add("L2:" + qm::describe(id)); });
  d.handlers->handlers[TrayId::of_number(2)] =
      std::make_shared<TrayCallback>([&](TrayId id) { log.add("H2:" + qm::describe(id)); });
  d.handlers->handlers[TrayId::of_text("active_item")] =
      std::make_shared<TrayCallback>([&](TrayId id) { log.add("Hactive:" + qm::describe(id)); });

  // A menu choice reaches the listeners in order, then its handler. Click, DoubleClick and a
  // number with no handler reach the listeners only.
  const std::vector<std::pair<TrayId, std::vector<std::string>>> table = {
      {TrayId::of_number(2), {"L1:Number(2)", "L2:Number(2)", "H2:Number(2)"}},
      {TrayId::of_text("active_item"),
       {"L1:Text(\"active_item\")", "L2:Text(\"active_item\")", "Hactive:Text(\"active_item\")"}},
      {TrayId::click(), {"L1:Click", "L2:Click"}},
      {TrayId::double_click(), {"L1:DoubleClick", "L2:DoubleClick"}},
      {TrayId::of_number(9), {"L1:Number(9)", "L2:Number(9)"}},  // no handler for it
  };
  std::vector<std::string> expected;
  for (const auto& [id, calls] : table) {
    d.events.send(id);
    expected.insert(expected.end(), calls.begin(), calls.end());
  }
  ASSERT_TRUE(log.wait_for_count(expected.size()));
  // The 50 ms pause lets any extra call arrive before the snapshot, so a duplicate would show up
  // in the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may come
  EXPECT_EQ(log.snapshot(), expected);
}

TEST(TrayDispatch, HandlesOneEventAtATimeInOrder) {
  Log log;
  Dispatcher d;
  std::atomic<int> in_flight{0}, overlaps{0};
  // in_flight goes up when an event reaches the first listener and down at its end: in the handler
  // for Number(1), in the second listener for clicks. Going up while already nonzero means two
  // events overlapped.
  d.listeners->listeners.push_back([&](TrayId id) {
    if (in_flight.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    log.add(qm::describe(id));
  });
  d.handlers->handlers[TrayId::of_number(1)] = std::make_shared<TrayCallback>([&](TrayId) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    in_flight.fetch_sub(1);
  });
  d.listeners->listeners.push_back([&](TrayId id) {
    if (!id.is_menu_choice()) in_flight.fetch_sub(1);
  });
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    // Even i sends Number(1) and odd i sends Click, so the ten events alternate between
    // handler-ended and listener-ended ones.
    const TrayId id = i % 2 ? TrayId::click() : TrayId::of_number(1);
    expected.push_back(qm::describe(id));
    d.events.send(id);  // all queued at once, from this thread
  }
  ASSERT_TRUE(log.wait_for_count(expected.size()));
  EXPECT_EQ(log.snapshot(), expected);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(TrayDispatch, AListenerAddedDuringAnEventIsCalledFromTheNextEventOn) {
  Log log;
  // Uses the global listener list, because add_tray_listener adds to that one.
  Dispatcher d(qm::tray_listeners());
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool in_first = false, release_first = false;
  qm::add_tray_listener([&](TrayId id) {
    log.add("old:" + qm::describe(id));
    // Only Number(1) blocks on the gate; Number(2) passes straight through.
    if (id.kind != TrayId::Kind::Number || id.number != 1) return;
    std::unique_lock lock(gate_mutex);
    in_first = true;
    gate.notify_all();
    gate.wait(lock, [&] { return release_first; });
  });
  d.events.send(TrayId::of_number(1));
  {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return in_first; });
  }
  std::atomic<bool> added{false};
  std::thread adder([&] {
    qm::add_tray_listener([&](TrayId id) { log.add("new:" + qm::describe(id)); });
    added = true;
  });
  // After 30 ms the adder is expected still to be blocked by the event being dispatched.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(added.load()) << "the add must wait for the event being dispatched";
  {
    std::lock_guard lock(gate_mutex);
    release_first = true;
    gate.notify_all();
  }
  adder.join();
  // Sent after the add has finished, so Number(2) reaches the old and the new listener, in that
  // order: three entries in all.
  d.events.send(TrayId::of_number(2));
  ASSERT_TRUE(log.wait_for_count(3));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"old:Number(1)", "old:Number(2)", "new:Number(2)"}));
}

TEST(StartTray, FailsWithTheInitializationErrorWhenTheIconCannotBeMade) {
  // Keeps DISPLAY to put back afterwards; an empty copy means it is unset at the end.
  const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  const struct {
    const char* what;
    std::vector<std::uint8_t> icon;
    const char* display;
  } cases[] = {
      // A header that promises an image it lacks.
      {"bytes that are no usable ICO", {0, 0, 1, 0, 1, 0, 32, 32}, nullptr},
      {"no display to put it on", {qm::active_tray_icon.begin(), qm::active_tray_icon.end()}, ":98765"},
  };
  for (const auto& c : cases) {
    // A null display leaves DISPLAY as it is, so only the icon can make that case fail.
    if (c.display) ::setenv("DISPLAY", c.display, 1);
    auto config = std::make_shared<qm::TrayConfig>();
    config->name = "Quillmate";
    config->icon = c.icon;
    auto result = qm::start_tray(config);
    ASSERT_FALSE(result.has_value()) << c.what;
    // Both causes must give this same error text.
    EXPECT_EQ(result.error(), "tray initialization error: receiving on an empty and closed channel")
        << c.what;
  }
  if (previous.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", previous.c_str(), 1);
  }
}

}  // namespace
