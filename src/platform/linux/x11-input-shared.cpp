#include "platform/linux/x11-input-shared.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "platform/process-exit.h"

namespace qm::platform::x11 {

std::shared_ptr<HookEntry> HookRegistry::add(unsigned long window) {
  auto entry = std::make_shared<HookEntry>();
  entry->window = window;
  std::lock_guard lock(mutex_);
  hooks_.push_back(entry);
  return entry;
}

void HookRegistry::remove(const std::shared_ptr<HookEntry>& entry) {
  {
    std::lock_guard lock(mutex_);
    entry->alive = false;
    std::erase(hooks_, entry);
  }
  changed_.notify_all();
}

std::vector<std::shared_ptr<HookEntry>> HookRegistry::hooks() {
  std::lock_guard lock(mutex_);
  return hooks_;
}

void HookRegistry::acknowledge(const std::shared_ptr<HookEntry>& entry, std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    entry->acknowledged = std::max(entry->acknowledged, number);
  }
  changed_.notify_all();
}

bool HookRegistry::wait_acknowledged(const std::vector<std::shared_ptr<HookEntry>>& hooks,
                                     std::uint64_t number, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::all_of(hooks.begin(), hooks.end(),
                       [&](const auto& h) { return !h->alive || h->acknowledged >= number; });
  });
}

void HookRegistry::acknowledge_start(const std::shared_ptr<HookEntry>& entry, std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    entry->started = std::max(entry->started, number);
  }
  changed_.notify_all();
}

bool HookRegistry::wait_started(const std::vector<std::shared_ptr<HookEntry>>& hooks, std::uint64_t number,
                                std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::all_of(hooks.begin(), hooks.end(),
                       [&](const auto& h) { return !h->alive || h->started >= number; });
  });
}

HookRegistry& hook_registry() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* registry = new HookRegistry;
  return *registry;
}

namespace {

struct SpareCodes {
  std::mutex mutex;
  std::array<bool, 256> spare{};
};

SpareCodes& spare_codes() {
  static auto* codes = new SpareCodes;
  return *codes;
}

}  // namespace

void set_spare_key_codes(const std::vector<unsigned char>& codes) {
  auto& s = spare_codes();
  std::lock_guard lock(s.mutex);
  s.spare.fill(false);
  for (const unsigned char c : codes) s.spare[c] = true;
}

namespace {
std::atomic<std::uint64_t> foreign_binding_count{0};
}  // namespace

void note_foreign_binding() {
  foreign_binding_count.fetch_add(1);
}

std::uint64_t foreign_bindings() {
  return foreign_binding_count.load();
}

bool only_spare_key_codes(int first, int count) {
  if (first < 0 || count < 0 || first + count > 256) return false;
  auto& s = spare_codes();
  std::lock_guard lock(s.mutex);
  for (int c = first; c < first + count; ++c) {
    if (!s.spare[static_cast<std::size_t>(c)]) return false;
  }
  return true;
}

namespace {

struct ErrorWatch {
  std::mutex mutex;
  std::map<Display*, std::uint64_t> counts;
  std::set<Display*> survivors;
  XErrorHandler previous = nullptr;
  bool installed = false;
  bool io_installed = false;
};

ErrorWatch& error_watch() {
  static auto* watch = new ErrorWatch;
  return *watch;
}

int on_error(Display* display, XErrorEvent* event) {
  auto& w = error_watch();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(w.mutex);
    const auto it = w.counts.find(display);
    if (it != w.counts.end()) {
      ++it->second;
      return 0;
    }
    previous = w.previous;
  }
  return previous ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  auto& w = error_watch();
  {
    std::lock_guard lock(w.mutex);
    // Returning lets Xlib call the connection's own exit handler, which marks it lost.
    if (w.survivors.contains(display)) return 0;
  }
  platform::end_process(1);
}

void install_io_error_handler_locked(ErrorWatch& w) {
  if (w.io_installed) return;
  w.io_installed = true;
  XSetIOErrorHandler(on_io_error);
}

}  // namespace

void install_io_error_handler() {
  auto& w = error_watch();
  std::lock_guard lock(w.mutex);
  install_io_error_handler_locked(w);
}

void watch_errors(Display* display) {
  auto& w = error_watch();
  std::lock_guard lock(w.mutex);
  w.counts[display] = 0;
  if (!w.installed) {
    w.previous = XSetErrorHandler(on_error);
    w.installed = true;
  }
  install_io_error_handler_locked(w);
}

void unwatch_errors(Display* display) {
  auto& w = error_watch();
  std::lock_guard lock(w.mutex);
  w.counts.erase(display);
}

void close_display(Display* display) {
  unwatch_errors(display);
  XCloseDisplay(display);
  auto& w = error_watch();
  std::lock_guard lock(w.mutex);
  w.survivors.erase(display);
}

void survive_connection_loss(Display* display, std::atomic<bool>* lost) {
  {
    auto& w = error_watch();
    std::lock_guard lock(w.mutex);
    w.survivors.insert(display);
    install_io_error_handler_locked(w);
  }
  XSetIOErrorExitHandler(
      display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, lost);
}

std::uint64_t error_count(Display* display) {
  auto& w = error_watch();
  std::lock_guard lock(w.mutex);
  const auto it = w.counts.find(display);
  return it == w.counts.end() ? 0 : it->second;
}

}  // namespace qm::platform::x11
