#include "main/key-handling.h"

#include <mutex>

#include "assets/io-processor.h"
#include "assets/window-sensor.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager-foreground.h"
#include "main/hook-controller.h"
#include "main/process-state.h"

namespace qm {

std::atomic<bool> last_click_foreground_enabled{false};

namespace {

// A buffer that a result leaves longer than this loses its first trim_bytes bytes.
constexpr std::size_t kBufferLimit = 499;
constexpr std::size_t kTrimBytes = 301;

KeyHandlingHost& host() {
  static KeyHandlingHost h;
  return h;
}

// A host of its own tells no window. Either way the answer is in foreground_app_enabled after it
// (the window sensor's check stores it itself, in the order the display gave the answers).
ForegroundCheck check_foreground() {
  if (host().check_foreground) {
    const ForegroundCheck check{host().check_foreground(), 0};
    foreground_app_enabled = check.enabled;
    return check;
  }
  return check_foreground_window();
}

// The check asked of the display itself, not of what its events have said so far.
ForegroundCheck check_foreground_anew() {
  forget_foreground_window();
  return check_foreground();
}

// A check in the queue, in its place among the keys: the keys after it go to this window.
void follow_keys_to(const ForegroundCheck& check) {
  if (check.enabled && check.window != 0) switch_typed_buffer_window(check.window);
}

// A focus check queued that has not asked yet sees every move made until it does, and stands for
// them all as long as no key was queued after it: the keys after the moves go where it finds.
struct WaitingFocusCheck {
  bool waiting = false;
  std::uint64_t keys_before = 0;  // keys_queued when it was queued
  std::uint64_t moves = 0;        // the hook's focus moves it stands for
};
std::mutex waiting_check_mutex;
WaitingFocusCheck waiting_check;
// Keys queued so far (the hook thread alone adds to it).
std::atomic<std::uint64_t> keys_queued{0};
// Focus checks queued whose answer is not in foreground_app_enabled yet.
std::atomic<int> focus_checks_unfinished{0};
// The last focus check found the keys following the pointer (key_thread only).
bool keys_followed_pointer = false;

void switch_state(bool active) {
  if (host().switch_state) {
    host().switch_state(active);
  } else {
    set_process_state(active, false);
  }
}

ControlTracker& control_tracker() {
  static ControlTracker tracker;
  return tracker;
}

bool expanding_here() {
  return app_active.load() && foreground_app_enabled.load();
}

// Opens the platform's injection once for a whole replacement, however many runs
// of events the typing inside it opens and closes.
class WholeReplacement final : public KeySink {
 public:
  explicit WholeReplacement(KeySink& inner) : inner_(inner) {}
  void begin() override {
    if (depth_++ == 0) inner_.begin();
  }
  void end() override {
    if (depth_ > 0 && --depth_ == 0) inner_.end();
  }
  bool key(VirtualKey key, bool press) override { return inner_.key(key, press); }
  bool character(char32_t c) override { return inner_.character(c); }
  bool layout_character(char32_t c, std::optional<VirtualKey> key) override {
    return inner_.layout_character(c, key);
  }
  void prepare(const std::u32string& characters) override { inner_.prepare(characters); }
  void wait(std::chrono::milliseconds duration) override { inner_.wait(duration); }
  void yield() override { inner_.yield(); }
  bool catch_up() override { return inner_.catch_up(); }

 private:
  KeySink& inner_;
  int depth_ = 0;
};

// Keys that reach the application without a word to the buffer would put the two
// out of step; when a key cannot be queued, start afresh instead.
void post_key_or_reset(KeyMessage message) {
  if (!key_sequencer().post_key(std::move(message))) reset_typed_buffer();
}

void post_special_or_reset(std::function<void()> task, bool changes_text) {
  if (!key_sequencer().post_special(std::move(task), changes_text) && changes_text) reset_typed_buffer();
}

}  // namespace

std::mutex& replacement_lock() {
  static std::mutex lock;
  return lock;
}

KeySequencer& key_sequencer() {
  // Never destroyed: its threads live as long as the process.
  static auto* sequencer = new KeySequencer(handle_key_message);
  return *sequencer;
}

void set_key_handling_host(KeyHandlingHost h) {
  host() = std::move(h);
}

void on_key_press(std::string text, VirtualKey key) {
  control_tracker().press(key);
  if (!app_active.load()) return;
  // While a focus check is queued before it, the key goes into the queue too: that check decides
  // whether the key's window is enabled. (Read first: a check writes the flag before it ends.)
  if (focus_checks_unfinished.load() == 0 && !foreground_app_enabled.load()) return;
  post_key_or_reset({std::move(text), key, control_tracker().held(), press_counts(hook_controller())});
  ++keys_queued;
}

void on_key_release(std::string, VirtualKey key) {
  control_tracker().release(key);
}

void on_mouse_click(MouseButton, double, double) {
  const bool reset =
      app_active.load() && (foreground_app_enabled.load() || last_click_foreground_enabled.load());
  // In the queue, so that keys typed before the click cannot land in the buffer after
  // it; and off the hook thread, which must never wait for the display while a
  // replacement holds it.
  post_special_or_reset(
      [reset] {
        if (reset) reset_typed_buffer();
        const ForegroundCheck check = check_foreground();
        last_click_foreground_enabled = check.enabled;
        follow_keys_to(check);
      },
      true);
}

void on_focus_move() {
  if (!app_active.load()) return;
  const std::uint64_t moves = press_counts(hook_controller()).focus_moves;
  {
    std::lock_guard lock(waiting_check_mutex);
    if (waiting_check.waiting && waiting_check.keys_before == keys_queued.load()) {
      waiting_check.moves = moves;
      return;
    }
    waiting_check = {true, keys_queued.load(), moves};
  }
  ++focus_checks_unfinished;
  // In the queue, so that the keys typed before the move count for the window they went to,
  // and those after it for the new one.
  const bool posted = key_sequencer().post_special(
      [] {
        std::uint64_t moves_seen = 0, keys_before = 0;
        {
          std::lock_guard lock(waiting_check_mutex);
          waiting_check.waiting = false;
          moves_seen = waiting_check.moves;
          keys_before = waiting_check.keys_before;
        }
        ForegroundCheck check = check_foreground_anew();
        if (press_counts(hook_controller()).focus_moves != moves_seen && keys_queued.load() != keys_before &&
            (check.follows_pointer || keys_followed_pointer)) {
          // The pointer took the keys on again before this check could look, and keys were queued
          // behind it: those before the next move went to a window no one can name now.
          debug_print("Buffer dropped: the keys followed the pointer too fast to tell where they went");
          reset_typed_buffer();
          check.enabled = false;
          foreground_app_enabled = false;
        }
        keys_followed_pointer = check.follows_pointer;
        follow_keys_to(check);
        --focus_checks_unfinished;
      },
      true);
  if (!posted) {
    {
      std::lock_guard lock(waiting_check_mutex);
      waiting_check.waiting = false;
    }
    --focus_checks_unfinished;
    reset_typed_buffer();
  }
}

void on_mouse_drag(MouseButton, double, double) {}

void on_mouse_move(double, double) {}

void on_special_code(SpecialKeyCode code) {
  post_special_or_reset([code] { handle_special_code(code); }, code != SpecialKeyCode::F3);
}

void register_key_listeners(const SharedHookState& hook) {
  add_key_press_listener(hook, on_key_press);
  add_key_release_listener(hook, on_key_release);
  add_click_listener(hook, on_mouse_click);
  add_drag_listener(hook, on_mouse_drag);
  add_move_listener(hook, on_mouse_move);
  add_special_key_listener(hook, on_special_code);
  add_focus_listener(hook, on_focus_move);
}

void handle_key_message(KeyMessage message) {
  // A Return or a Control shortcut pressed since the previous key has already
  // changed the text, though its special code comes only at its release: the
  // buffer no longer ends where the caret is.
  static std::uint64_t withheld_seen = 0;  // key_thread only
  const bool withheld_since = message.presses.withheld_keys != withheld_seen;
  withheld_seen = message.presses.withheld_keys;
  // Queued while expanding here; a click, F3 or the Active switch handled before it
  // in the queue may have ended that.
  if (!expanding_here()) return;
  if (withheld_since) reset_typed_buffer();
  const KeyDecision decision = decide_key(message, setting_space_rejoin.load());
  switch (decision.step) {
    case KeyStep::Nothing: break;
    case KeyStep::Backspace: {
      std::lock_guard lock(engine_lock());
      typed_buffer_backspace();
      break;
    }
    case KeyStep::Reset:
      if (expanding_here()) reset_typed_buffer();
      break;
    case KeyStep::Expand: run_expansion(decision.text, message.presses); break;
    case KeyStep::Append: {
      // A character the engine does not expand still stands before the caret, and
      // it uses up a pending sentence start as any other character does.
      std::lock_guard lock(engine_lock());
      auto& buffer = typed_buffer();
      buffer += decision.text;
      capitalise_next() = false;
      if (buffer.size() > kBufferLimit) buffer.erase(0, kTrimBytes);
      break;
    }
  }
}

void handle_special_code(SpecialKeyCode code) {
  if (code == SpecialKeyCode::F3) {
    const bool active = !app_active.load();
    app_active = active;
    // A Control release made while Inactive was never reported.
    control_tracker().clear();
    switch_state(active);
    return;
  }
  if (expanding_here()) reset_typed_buffer();
}

void run_expansion(std::string text) {
  run_expansion(std::move(text), press_counts(hook_controller()));
}

void run_expansion(std::string text, PressCounts presses) {
  const auto result = expand_typed_text(std::move(text));
  if (!result || (result->new_text.empty() && result->clear_amount == 0)) return;
  std::lock_guard lock(replacement_lock());
  // The window is asked for once more right before: a move that no focus event told of must not
  // send Backspaces into another application. (Before the injection: it holds the display.)
  const auto tracked = tracked_process_id();
  const ForegroundCheck now = check_foreground_anew();
  if (!now.enabled || tracked_process_id() != tracked) {
    debug_print("Replacement dropped: the focus is in another application");
    reset_typed_buffer();
    return;
  }
  if (now.window != 0 && typed_buffer_window() != now.window) {
    // The shorthand's characters, or some of them, went to another window of the application:
    // the Backspaces would erase what was typed there. The keys from now on count for this one.
    debug_print("Replacement dropped: the shorthand was not typed in this window");
    reset_typed_buffer();
    switch_typed_buffer_window(now.window);
    return;
  }
  // Paused from before the injection opens until the hook has seen all of it, so
  // that none of the program's own keys reaches a listener.
  const auto& hook = hook_controller();
  const bool was_listening = is_listening(hook);
  if (was_listening) pause_listening(hook);
  struct Resume {
    const SharedHookState& hook;
    bool on;
    ~Resume() {
      if (on) resume_listening(hook);
    }
  } resume{hook, was_listening};
  WholeReplacement sink(host().sink ? *host().sink : system_key_sink());
  sink.begin();
  // Made ready while other input still flows: what the user types meanwhile is caught up with
  // below like any key typed after the expanded one.
  prepare_typing(result->new_text, sink);
  // The injection holds everyone else's input from now on, and once the hook has
  // caught up, whatever the user typed since the expanded key is in the queue.
  if (!sink.catch_up()) {
    sink.end();
    debug_print("Replacement dropped: the input could not be followed");
    reset_typed_buffer();
    return;
  }
  if (press_counts(hook).focus_moves != presses.focus_moves) {
    // The keys go to another window now: the text to replace is not where they land.
    sink.end();
    debug_print("Replacement dropped: the focus moved meanwhile");
    reset_typed_buffer();
    return;
  }
  if (press_counts(hook) != presses) {
    // A Return, a Control shortcut or a mouse button went down after the key:
    // the application has acted on it, and the Backspaces would not land on the
    // text they are meant for.
    sink.end();
    debug_print("Replacement dropped: the text or the caret changed meanwhile");
    reset_typed_buffer();
    return;
  }
  const auto pending = key_sequencer().pending_inputs();
  const ReplacementPlan plan = plan_replacement(*result, pending, setting_space_rejoin.load());
  if (!plan.send) {
    sink.end();
    debug_print("Replacement dropped: the text changed meanwhile");
    reset_typed_buffer();
    return;
  }
  if (pending.size() > 0) debug_print("Keys typed meanwhile: {}", pending.size());
  const bool typed = replace_text(hook, plan.clear_amount, plan.text, sink).has_value();
  sink.end();
  if (typed) {
    debug_print("Replacement typed");
  } else {
    debug_print("Replacement cut short");
  }
}

}  // namespace qm
