// Shared between the input hook and the input simulation of this process: the running hooks'
// marker windows (so an injection can mark its start and end in each hook's event stream) and
// Xlib error reporting for our own display connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct _XDisplay;

namespace qm::platform::x11 {

// Name of the client-message type that marks an injection: data.l[0] is 1 at its start and 0 at its
// end, data.l[1] the injection's number.
inline constexpr const char* kInjectionMarkAtom = "_QUILLMATE_INJECTION_MARK";

struct HookEntry {
  unsigned long window = 0;        // the hook's own unmapped window; client messages to it reach only it
  std::uint64_t acknowledged = 0;  // the number of the last injection whose end the hook has seen
  std::uint64_t started = 0;       // the number of the last injection whose start the hook has seen
  bool alive = true;
};

class HookRegistry {
 public:
  std::shared_ptr<HookEntry> add(unsigned long window);
  void remove(const std::shared_ptr<HookEntry>& entry);
  std::vector<std::shared_ptr<HookEntry>> hooks();
  void acknowledge(const std::shared_ptr<HookEntry>& entry, std::uint64_t number);
  // True once every one of the hooks has seen the end of injection `number` (or has ended).
  bool wait_acknowledged(const std::vector<std::shared_ptr<HookEntry>>& hooks, std::uint64_t number,
                         std::chrono::steady_clock::duration timeout);
  // The same for the start of injection `number`: once true, each hook has handed on every event
  // that came before that injection.
  void acknowledge_start(const std::shared_ptr<HookEntry>& entry, std::uint64_t number);
  bool wait_started(const std::vector<std::shared_ptr<HookEntry>>& hooks, std::uint64_t number,
                    std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<HookEntry>> hooks_;
};

HookRegistry& hook_registry();

// The key codes that simulated input of this process may bind to characters for a stroke. A change
// to them alone leaves the keyboard as the user types on it, so the hook need not read the keymap
// anew (which would wait on the server, perhaps while an injection holds it).
void set_spare_key_codes(const std::vector<unsigned char>& codes);
bool only_spare_key_codes(int first, int count);
// Simulated input has found a spare code bound by someone else: the hook's keymap may be behind.
void note_foreign_binding();
std::uint64_t foreign_bindings();

// Xlib reports protocol errors through one process-wide handler. Ours records errors on the
// connections registered here and leaves every other connection to the handler installed before.
void watch_errors(_XDisplay* display);
void unwatch_errors(_XDisplay* display);
// A lost connection ends only what uses it, not the process: `lost` is set and Xlib's calls on the
// connection return at once from then on (until close_display).
void survive_connection_loss(_XDisplay* display, std::atomic<bool>* lost);
// Xlib's own handler for a lost connection ends the process at once from whichever thread noticed.
// Ours leaves the connections above to their owners and ends the process through
// platform::end_process for any other (the toolkit's). Installed by watch_errors too.
void install_io_error_handler();
// Closes a connection opened with the calls above: unwatch_errors, XCloseDisplay, and only then
// forgets that it may be lost (closing a lost connection reports the loss once more).
void close_display(_XDisplay* display);
// The number of errors seen on the connection so far.
std::uint64_t error_count(_XDisplay* display);

}  // namespace qm::platform::x11
