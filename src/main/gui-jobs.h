// Running work on the GUI thread from any other thread: a job carries a payload and a
// plain function; the GUI loop runs it and hands back what it gave, either nothing or a
// channel on which a window sends the answer later (typically when the user closes it).
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "assets/app-gui.h"
#include "lib/channel.h"

class Fl_Window;

namespace qm {

namespace payload {
struct Empty {
  bool operator==(const Empty&) const = default;
};
// A handle to a toolkit window; dropping it never touches the window itself.
struct Window {
  Fl_Window* handle = nullptr;
  bool operator==(const Window&) const = default;
};
struct Map {
  DialogData data;
  bool operator==(const Map&) const = default;
};
// A flag (Bool; not so named because of Xlib's Bool macro).
struct Flag {
  bool value = false;
  bool operator==(const Flag&) const = default;
};
}  // namespace payload

// The one value handed into a job and out of it; moved, never shared.
using GuiPayload = std::variant<payload::Empty, payload::Window, payload::Map, payload::Flag>;

inline bool is_empty(const GuiPayload& p) {
  return std::holds_alternative<payload::Empty>(p);
}

// Where a window sends its answer; only the first payload counts.
using GuiResultSender = Sender<GuiPayload>;
using GuiResultReceiver = Receiver<GuiPayload>;
// What a callback gives: nothing (the answer is Empty at once) or the result channel.
using GuiReply = std::optional<GuiResultReceiver>;
// A plain function, run on the GUI thread with the toolkit ready; it must never post a job.
using GuiCallback = GuiReply (*)(GuiPayload);

struct GuiJob {
  GuiPayload payload;
  GuiCallback callback = nullptr;
  Sender<GuiReply> reply;
};

// A fresh result channel: the sender goes to the window's handlers, the receiver back
// to the poster as the callback's reply.
inline std::pair<GuiResultSender, GuiResultReceiver> make_gui_result_channel() {
  return make_channel<GuiPayload>();
}

// A result channel that already holds its answer and has no sender left: the first
// receive gives `answer`, the next one finds the channel closed.
GuiResultReceiver immediate_reply(GuiPayload answer);

// Posts the job and blocks until its answer is known. Every failure answers Empty: the
// loop is not running yet, the job was dropped, or the window released its channel
// without sending. Called on the GUI thread itself it answers Empty at once instead of
// waiting for ever on the loop it blocks.
GuiPayload run_on_gui_thread(GuiCallback callback, GuiPayload payload);

// Queues a job for the GUI loop and wakes it; run_on_gui_thread is the usual way in.
void send_gui_job(GuiJob job);

// True once the toolkit is initialised on the GUI thread; never cleared.
bool gui_loop_ready();
// Called by the GUI thread once the toolkit is ready: jobs are queued from now on.
void mark_gui_loop_ready();
bool on_gui_thread();

// The GUI loop's side: the next queued job, without blocking; and carrying one out.
std::optional<GuiJob> take_gui_job();
void run_gui_job(GuiJob job);

}  // namespace qm
