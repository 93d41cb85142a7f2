// Long holds among many live timers: a listing during an incident, or one
// module's cleanup, must not stall every other module. Each call that walks
// the registry runs among a million live timers (250,000 under ASan,
// 100,000 under TSan) while a host thread schedules and cancels, and a
// 1 ms periodic timer must keep firing meanwhile. CTest runs these cases
// alone (SERIAL): the bound is on a gap of the periodic timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

// A 1 ms periodic timer's handler that keeps the longest gap between two of
// its calls while measuring.
class GapHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    const long long now = nowUs();
    const long long last = m_lastUs.exchange(now);
    if (m_measuring.load() && last != 0) {
      long long longest = m_longestUs.load();
      while (now - last > longest && !m_longestUs.compare_exchange_weak(longest, now - last)) {
      }
    }
    m_calls.fetch_add(1);
    return 0;
  }
  void start() {
    m_longestUs.store(0);
    m_measuring.store(true);
  }
  // The longest gap since start(), the one still open at the end included.
  long long stop() {
    m_measuring.store(false);
    return std::max(m_longestUs.load(), nowUs() - m_lastUs.load());
  }
  long calls() const { return m_calls.load(); }

 private:
  static long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
  }
  std::atomic<long long> m_lastUs{0};
  std::atomic<long long> m_longestUs{0};
  std::atomic<bool> m_measuring{false};
  std::atomic<long> m_calls{0};
};

class ListingHoldsTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting;
};

// What this proves: none of the calls that walk every timer holds a lock of
// the scheduler for long, however many timers are live: the periodic timer's
// longest gap while each runs stays far below the walk's own length (about
// 200 ms for timers() and dumpTimers() at a million timers, 50 ms for the
// others, when each was one hold).
TEST_F(ListingHoldsTest, WalksOfEveryTimerStallNoDispatch) {
  const long live = scaled(1000000, 20000);
  QXFMScheduler* s = start(2);
  TallyHandler idle;
  TallyHandler other;
  GapHandler ticker;
  FinalizeOnExit stop;
  for (long i = 0; i < live; ++i) {
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value(3600), ACE_Time_Value::zero, &idle, nullptr), -1);
  }
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, ms(1), &ticker, nullptr), -1);
  ASSERT_TRUE(waitFor([&] { return ticker.calls() > 50; }));

  // A busy server: another thread schedules and cancels all the while.
  std::atomic<bool> done{false};
  std::thread host([&] {
    while (!done.load()) {
      const long id = s->scheduleTimer(ACE_Time_Value(60), ACE_Time_Value::zero, &idle, nullptr);
      s->cancelTimer(id);
    }
  });
  const long otherId =
      s->scheduleTimer(ACE_Time_Value(3600), ACE_Time_Value::zero, &other, nullptr);

  struct Walk {
    const char* name;
    std::function<void()> call;
    // The dump runs once the host has stopped: its million level-3 records
    // take the trace sink's lock a million times, and the host writes its
    // own level-3 records under the registry lock (as the header says, a
    // sink at level 3 makes host calls longer), which a dispatch then waits
    // for. That is the sink's cost, not a hold of the dump's.
    bool hostStopped;
  };
  const Walk walks[] = {
      {"timers()", [&] { EXPECT_EQ(s->timers().size() >= static_cast<std::size_t>(live), true); },
       false},
      {"timersPerHandler()", [&] { EXPECT_GE(s->timersPerHandler().size(), 2u); }, false},
      {"cancelTimer(handler)", [&] { EXPECT_EQ(s->cancelTimer(&other), 1); }, false},
      {"dumpTimers()", [&] { s->dumpTimers(); }, true},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    if (walk.hostStopped && !done.exchange(true)) host.join();
    ticker.start();
    const auto began = Clock::now();
    walk.call();
    const long long walkUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
    const long long gapUs = ticker.stop();
    // Walked in one hold, the timer waits about as long as the walk takes,
    // however slow a loaded machine makes it: a gap of 25 ms is allowed, and
    // more only while it stays well under the walk's own length.
    EXPECT_TRUE(gapUs < 25000 || gapUs < walkUs * 3 / 4)
        << walk.name << ": the 1 ms timer waited " << gapUs << " us during a walk of " << walkUs
        << " us";
  }
  if (!done.exchange(true)) host.join();
  EXPECT_EQ(s->cancelTimer(otherId), Veskfm::FM_SCHEDULE_CANCEL_FAILED);  // cancelled above
}

// A sink that holds the thread writing the first record that contains
// `marker` (from the thread named by `holdOn`) until released, as a slow
// file or a full pipe would.
class HoldingSink : public CapturingSink {
 public:
  HoldingSink(std::string marker, std::thread::id holdOn)
      : m_marker(std::move(marker)), m_holdOn(holdOn) {}
  void write(const Veskcommon::TraceRecord& record) override {
    CapturingSink::write(record);
    if (std::this_thread::get_id() != m_holdOn || record.text.find(m_marker) == std::string::npos)
      return;
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_held) return;
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(guard, [this] { return m_released; });
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_held; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  const std::string m_marker;
  const std::thread::id m_holdOn;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false;      // guarded by m_lock
  bool m_released = false;  // guarded by m_lock
};

struct RecordHoldCase {
  const char* name;
  const char* marker;  // in the level-3 record that the held call writes
  bool cancel;         // the held call is a cancel (else a schedule)
};

void PrintTo(const RecordHoldCase& c, std::ostream* out) { *out << c.name; }

class RecordHoldTest : public TraceFixture, public ::testing::WithParamInterface<RecordHoldCase> {};

// What this proves: a host call whose level-3 record its sink is slow to
// take holds no lock of the scheduler meanwhile: the workers go on
// dispatching. (Other calls that write records wait for the sink, as the
// trace client delivers one record at a time.)
TEST_P(RecordHoldTest, SlowSinkHoldsUpNoDispatch) {
  QXFMScheduler* s = start(2);
  ASSERT_NE(s, nullptr);
  CountingHandler handler;
  CountingHandler ticks;
  FinalizeOnExit stop;  // before the handlers go
  const long victim = s->scheduleTimer(ms(3600000), ms(0), &handler, nullptr);
  ASSERT_GE(victim, 10);
  ASSERT_GE(s->scheduleTimer(ms(1), ms(1), &ticks, nullptr), 10);
  std::promise<std::thread::id> caller;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::thread held([&] {
    caller.set_value(std::this_thread::get_id());
    started.wait();
    if (GetParam().cancel) {
      EXPECT_EQ(s->cancelTimer(victim), 0);
    } else {
      EXPECT_GE(s->scheduleTimer(ms(3600000), ms(0), &handler, nullptr), 10);
    }
  });
  HoldingSink slow(GetParam().marker, caller.get_future().get());
  Veskcommon::TraceClient::Instance()->setSink(&slow);
  go.set_value();
  const bool wasHeld = slow.waitUntilHeld();
  // While the call waits for its sink: twenty more ticks of the 1 ms timer.
  const int before = ticks.total();
  const bool ticked = wasHeld && waitFor([&] { return ticks.total() >= before + 20; });
  slow.release();
  held.join();
  Veskcommon::TraceClient::Instance()->setSink(&sink);
  EXPECT_TRUE(wasHeld) << "the call never wrote its record";
  EXPECT_TRUE(ticked) << "the workers waited for the held call's record";
}

INSTANTIATE_TEST_SUITE_P(Calls, RecordHoldTest,
                         ::testing::Values(RecordHoldCase{"Schedule", "timerID<=>reactorID", false},
                                           RecordHoldCase{"Cancel", "cancel_timer return 1", true}),
                         [](const ::testing::TestParamInfo<RecordHoldCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
