#include "main/gui-jobs.h"

#include <atomic>
#include <exception>
#include <thread>

#include <FL/Fl.H>

#include "lib/process-flags.h"

namespace qm {

namespace {

struct JobChannel {
  Sender<GuiJob> sender;
  Receiver<GuiJob> receiver;
};

// Made on first use and never destroyed: detached threads may still post while the
// process exits.
JobChannel& job_channel() {
  static JobChannel* channel = [] {
    auto [sender, receiver] = make_channel<GuiJob>();
    return new JobChannel{std::move(sender), std::move(receiver)};
  }();
  return *channel;
}

std::atomic<bool> loop_ready{false};
std::atomic<std::thread::id> gui_thread_id{};

}  // namespace

GuiResultReceiver immediate_reply(GuiPayload answer) {
  auto [sender, receiver] = make_gui_result_channel();
  sender.send(std::move(answer));
  return std::move(receiver);  // the sender goes out of scope here: the channel is closed behind the answer
}

bool gui_loop_ready() {
  return loop_ready.load(std::memory_order_acquire);
}

void mark_gui_loop_ready() {
  gui_thread_id.store(std::this_thread::get_id());
  job_channel();
  loop_ready.store(true, std::memory_order_release);
}

bool on_gui_thread() {
  return gui_loop_ready() && gui_thread_id.load() == std::this_thread::get_id();
}

void send_gui_job(GuiJob job) {
  job_channel().sender.send(std::move(job));
  // After the job is queued: a loop that has just found the queue empty is woken again.
  Fl::awake();
}

std::optional<GuiJob> take_gui_job() {
  return job_channel().receiver.try_recv();
}

void run_gui_job(GuiJob job) {
  if (job.callback == nullptr) return;  // nothing to run: the poster gets Empty
  GuiReply reply;
  try {
    reply = job.callback(std::move(job.payload));
  } catch (const std::exception& error) {
    // A failing job is dropped: its poster's reply channel closes and it gets Empty.
    debug_print("GUI job failed: {}", error.what());
    return;
  } catch (...) {
    debug_print("GUI job failed");
    return;
  }
  // A poster that no longer waits makes the send fail; the reply is released with it.
  job.reply.send(std::move(reply));
}

GuiPayload run_on_gui_thread(GuiCallback callback, GuiPayload payload) {
  if (!gui_loop_ready()) return payload::Empty{};
  if (on_gui_thread()) {
    debug_print("a GUI job was posted from the GUI thread and is not run");
    return payload::Empty{};
  }
  auto [reply_sender, reply_receiver] = make_channel<GuiReply>();
  send_gui_job(GuiJob{std::move(payload), callback, std::move(reply_sender)});
  std::optional<GuiReply> reply = reply_receiver.recv();
  if (!reply || !reply->has_value()) return payload::Empty{};
  std::optional<GuiPayload> answer = (*reply)->recv();
  if (!answer) return payload::Empty{};
  return std::move(*answer);
}

}  // namespace qm
