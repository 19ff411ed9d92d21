// GUI jobs against the real toolkit loop under a private X server: answers for every
// way a job can end, posters at the same time, and a burst from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "main/gui-jobs.h"
#include "main/gui-loop.h"
#include "support/x-session.h"

namespace qm {
namespace {

std::atomic<int> callbacks_run{0};

GuiReply count_and_give_nothing(GuiPayload) {
  ++callbacks_run;
  return std::nullopt;
}

// Declared first: no loop runs in this program yet.
TEST(GuiJobsBeforeTheLoop, PostAnswersEmptyWithoutRunningTheCallback) {
  ASSERT_FALSE(gui_loop_ready());
  DialogData data;
  data.emplace("payload", DialogValue::Text("dropped"));
  const GuiPayload answer = run_on_gui_thread(count_and_give_nothing, payload::Map{std::move(data)});
  EXPECT_TRUE(is_empty(answer));
  EXPECT_EQ(callbacks_run.load(), 0);
}

TEST(GuiJobsBeforeTheLoop, ImmediateReplyGivesItsPayloadOnceThenIsClosed) {
  GuiResultReceiver receiver = immediate_reply(payload::Flag{true});
  std::optional<GuiPayload> first = receiver.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, GuiPayload(payload::Flag{true}));
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_TRUE(receiver.closed());
}

// The GUI thread of this program: the real loop, one pass at a time, until the end.
class GuiJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new test::XSession();
    std::promise<std::thread::id> started;
    auto gui_id = started.get_future();
    loop_ = std::thread([&started] {
      init_toolkit();
      mark_gui_loop_ready();
      started.set_value(std::this_thread::get_id());
      while (!stop_.load()) gui_loop_pass();
      Fl::unlock();
    });
    gui_thread_ = gui_id.get();
  }
  static void TearDownTestSuite() {
    stop_.store(true);
    Fl::awake();
    loop_.join();
    delete session_;
  }

  static inline test::XSession* session_ = nullptr;
  static inline std::thread loop_;
  static inline std::atomic<bool> stop_{false};
  static inline std::thread::id gui_thread_;
};

std::atomic<std::thread::id> ran_on{};

GuiReply note_thread(GuiPayload) {
  ran_on.store(std::this_thread::get_id());
  ++callbacks_run;
  return std::nullopt;
}

TEST_F(GuiJobs, CallbackGivingNothingAnswersEmptyAfterItRanOnTheGuiThread) {
  callbacks_run = 0;
  EXPECT_TRUE(is_empty(run_on_gui_thread(note_thread, payload::Empty{})));
  EXPECT_EQ(callbacks_run.load(), 1);
  EXPECT_EQ(ran_on.load(), gui_thread_);
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

GuiReply echo_back(GuiPayload payload) {
  if (auto* map = std::get_if<payload::Map>(&payload)) {
    const std::string* text = dialog_text(map->data, "payload");
    map->data.insert_or_assign("payload", DialogValue::Text((text ? *text : std::string("?")) + " back"));
  }
  return immediate_reply(std::move(payload));
}

TEST_F(GuiJobs, PayloadMovesInAndTheAnswerComesBack) {
  DialogData data;
  data.emplace("payload", DialogValue::Text("there"));
  data.emplace("respond", DialogValue::Text("info"));
  const GuiPayload answer = run_on_gui_thread(echo_back, payload::Map{std::move(data)});
  ASSERT_TRUE(std::holds_alternative<payload::Map>(answer));
  const DialogData& back = std::get<payload::Map>(answer).data;
  EXPECT_EQ(*dialog_text(back, "payload"), "there back");
  EXPECT_EQ(*dialog_text(back, "respond"), "info");

  Fl_Window* not_ours = reinterpret_cast<Fl_Window*>(0x1234);  // a handle only, never touched
  EXPECT_EQ(run_on_gui_thread(echo_back, payload::Window{not_ours}), GuiPayload(payload::Window{not_ours}));
  EXPECT_EQ(run_on_gui_thread(echo_back, payload::Flag{false}), GuiPayload(payload::Flag{false}));
}

GuiReply close_without_sending(GuiPayload) {
  auto [sender, receiver] = make_gui_result_channel();
  sender.reset();
  return std::move(receiver);
}

// A real window whose handlers hold the result sender; toolkit timers stand in for the
// user's clicks.
struct ShownWindow {
  Fl_Window* window = nullptr;
  GuiResultSender sender;
  std::atomic<int>* late_sends_refused = nullptr;
};

std::atomic<int> late_sends_refused{0};

GuiReply window_released_later(GuiPayload) {
  auto* shown = new ShownWindow;
  shown->window = new Fl_Window(120, 80, "released");
  shown->window->end();
  shown->window->show();
  auto [sender, receiver] = make_gui_result_channel();
  shown->sender = std::move(sender);
  Fl::add_timeout(
      0.05,
      [](void* data) {
        auto* s = static_cast<ShownWindow*>(data);
        s->window->hide();
        delete s->window;
        delete s;  // the sender goes without a word
      },
      shown);
  return std::move(receiver);
}

TEST_F(GuiJobs, ResultChannelClosedWithoutAnswerGivesEmpty) {
  EXPECT_TRUE(is_empty(run_on_gui_thread(close_without_sending, payload::Empty{})));
  EXPECT_TRUE(is_empty(run_on_gui_thread(window_released_later, payload::Empty{})));
}

GuiReply window_sends_twice(GuiPayload) {
  auto* shown = new ShownWindow;
  shown->window = new Fl_Window(120, 80, "twice");
  shown->window->end();
  shown->window->show();
  auto [sender, receiver] = make_gui_result_channel();
  shown->sender = std::move(sender);
  // The button handler answers, then the hide handler answers again.
  Fl::add_timeout(
      0.05,
      [](void* data) {
        auto* s = static_cast<ShownWindow*>(data);
        s->sender.send(payload::Flag{true});
        s->sender.send(payload::Flag{false});
        s->window->hide();
        delete s->window;
        s->window = nullptr;
        // Much later, after the poster has let go of the channel: dropped without harm.
        Fl::add_timeout(
            0.2,
            [](void* later) {
              auto* t = static_cast<ShownWindow*>(later);
              if (!t->sender.send(payload::Flag{false})) ++late_sends_refused;
              delete t;
            },
            s);
      },
      shown);
  return std::move(receiver);
}

TEST_F(GuiJobs, WindowThatSendsTwiceGivesTheFirstAnswer) {
  late_sends_refused = 0;
  EXPECT_EQ(run_on_gui_thread(window_sends_twice, payload::Empty{}), GuiPayload(payload::Flag{true}));
  // The late send happens on the GUI thread; a job behind it shows when it is done.
  for (int i = 0; i < 200 && late_sends_refused.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(late_sends_refused.load(), 1);
}

std::atomic<int> inside{0};
std::atomic<int> most_inside{0};

GuiReply slow_echo(GuiPayload payload) {
  const int now = ++inside;
  int seen = most_inside.load();
  while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  --inside;
  return immediate_reply(std::move(payload));
}

TEST_F(GuiJobs, TwoPostersAtOnceEachGetTheirOwnAnswerOneJobAtATime) {
  most_inside = 0;
  std::barrier start(2);
  auto post = [&start](const std::string& who) {
    DialogData data;
    data.emplace("payload", DialogValue::Text(who));
    start.arrive_and_wait();
    return run_on_gui_thread(slow_echo, payload::Map{std::move(data)});
  };
  auto a = std::async(std::launch::async, post, "first");
  auto b = std::async(std::launch::async, post, "second");
  const GuiPayload answer_a = a.get();
  const GuiPayload answer_b = b.get();
  ASSERT_TRUE(std::holds_alternative<payload::Map>(answer_a));
  ASSERT_TRUE(std::holds_alternative<payload::Map>(answer_b));
  EXPECT_EQ(*dialog_text(std::get<payload::Map>(answer_a).data, "payload"), "first");
  EXPECT_EQ(*dialog_text(std::get<payload::Map>(answer_b).data, "payload"), "second");
  EXPECT_EQ(most_inside.load(), 1);
}

GuiReply echo(GuiPayload payload) {
  ++callbacks_run;
  return immediate_reply(std::move(payload));
}

TEST_F(GuiJobs, ABurstOfAThousandJobsFromEightThreadsIsAllAnswered) {
  callbacks_run = 0;
  constexpr int kThreads = 8, kJobsEach = 125;
  std::atomic<int> right{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, &right] {
      for (int j = 0; j < kJobsEach; ++j) {
        const std::int64_t id = t * 1000 + j;
        DialogData data;
        data.emplace("id", DialogValue::Number(id));
        const GuiPayload answer = run_on_gui_thread(echo, payload::Map{std::move(data)});
        if (const auto* map = std::get_if<payload::Map>(&answer)) {
          const auto it = map->data.find("id");
          if (it != map->data.end() && it->second == DialogValue::Number(id)) ++right;
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(right.load(), kThreads * kJobsEach);
  EXPECT_EQ(callbacks_run.load(), kThreads * kJobsEach);
}

std::atomic<bool> inner_answer_empty{false};

GuiReply posts_from_the_gui_thread(GuiPayload) {
  callbacks_run = 0;
  inner_answer_empty = is_empty(run_on_gui_thread(echo, payload::Flag{true}));
  return std::nullopt;
}

TEST_F(GuiJobs, PostFromTheGuiThreadAnswersEmptyInsteadOfWaitingForEver) {
  EXPECT_TRUE(is_empty(run_on_gui_thread(posts_from_the_gui_thread, payload::Empty{})));
  EXPECT_TRUE(inner_answer_empty.load());
  EXPECT_EQ(callbacks_run.load(), 0);
}

GuiReply throws(GuiPayload) {
  throw std::runtime_error("broken job");
}

TEST_F(GuiJobs, FailingJobAnswersEmptyAndTheLoopGoesOn) {
  EXPECT_TRUE(is_empty(run_on_gui_thread(throws, payload::Flag{true})));
  EXPECT_TRUE(is_empty(run_on_gui_thread(nullptr, payload::Flag{true})));
  EXPECT_EQ(run_on_gui_thread(echo, payload::Flag{true}), GuiPayload(payload::Flag{true}));
}

}  // namespace
}  // namespace qm
