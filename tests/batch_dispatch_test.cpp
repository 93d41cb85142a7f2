// Batches: a worker that the reactor hands an expiry goes on dispatching the
// timers already due, straight from the queue. These cases check that more
// workers do not deliver less, that every contract holds for a timer
// dispatched inside a batch (a cancel is final, a blocked handler holds back
// no other timer, finalize() ends the batch), and the index by timer ID that
// the batch looks timers up in. Counts shrink in the sanitizer builds
// (support/LoadSupport.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "QXFMIdIndex.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

class BatchDispatchTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting;
};

// Counts its calls and notes when the last one came.
class BurstHandler : public ACE_Event_Handler {
 public:
  explicit BurstHandler(long expected) : m_expected(expected) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (m_calls.fetch_add(1, std::memory_order_relaxed) + 1 == m_expected) {
      m_last.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    return 0;
  }
  long calls() const { return m_calls.load(); }
  bool done() const { return m_last.load(std::memory_order_acquire) != 0; }
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(m_last.load(std::memory_order_acquire)));
  }

 private:
  const long m_expected;
  std::atomic<long> m_calls{0};
  std::atomic<Clock::rep> m_last{0};
};

// Seconds from the first due time of `count` one-shot timers, due at random
// within 200 ms, to the last expiry, on `threads` workers.
double drainBurst(int threads, long count) {
  QXFMScheduler::initialize(threads);
  QXFMScheduler* s = QXFMScheduler::getInstance();
  BurstHandler handler(count);
  std::mt19937_64 random(42);
  std::uniform_int_distribution<long> offsetUs(0, 200000);
  // Far enough ahead that the whole burst is queued before the first is due.
  const long leadUs = 300000 + count * 5;
  const Clock::time_point firstDue = Clock::now() + std::chrono::microseconds(leadUs);
  for (long i = 0; i < count; ++i) {
    const auto dueIn = firstDue - Clock::now() + std::chrono::microseconds(offsetUs(random));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(dueIn).count();
    EXPECT_NE(s->scheduleTimer(ACE_Time_Value(us / 1000000, us % 1000000), ACE_Time_Value::zero,
                               &handler, nullptr),
              -1);
  }
  // Timed from the first due time, or from the end of the queueing if that
  // came later.
  const Clock::time_point start = std::max(firstDue, Clock::now());
  const bool done = waitFor([&] { return handler.done(); }, 120s);
  const double seconds = done ? std::chrono::duration<double>(handler.last() - start).count() : 1e9;
  QXFMScheduler::destroy();
  EXPECT_TRUE(done) << handler.calls() << " of " << count << " on " << threads << " workers";
  return seconds;
}

// What this proves: the workers do not take turns at the reactor's token
// for every expiry, which made 4 workers drain a burst about 13 times
// slower than 1. A ratio on one machine, the best of two runs of each.
TEST_F(BatchDispatchTest, FourWorkersDrainABurstAboutAsFastAsOne) {
  const long count = scaled(200000, 20000);
  double one = 1e9;
  double four = 1e9;
  for (int round = 0; round < 2; ++round) {
    one = std::min(one, drainBurst(1, count));
    four = std::min(four, drainBurst(4, count));
  }
  EXPECT_LE(four, 1.5 * one) << "1 worker " << one << " s, 4 workers " << four << " s";
}

// Counts the expiries of each of many periodic timers inside a window.
class WindowHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (m_open.load(std::memory_order_acquire)) m_calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  void open() { m_open.store(true, std::memory_order_release); }
  void close() { m_open.store(false, std::memory_order_release); }
  long calls() const { return m_calls.load(); }

 private:
  std::atomic<bool> m_open{false};
  std::atomic<long> m_calls{0};
};

// What this proves: 4 workers deliver 100,000 expiries a second (1,000
// timers of 10 ms) rather than losing most of them to hand-overs of the
// reactor's token. The window is measured by the test's own clock, so a
// slow start cannot make the count look better.
TEST_F(BatchDispatchTest, FourWorkersKeepUpWithAThousandPeriodicTimers) {
  const int timers = static_cast<int>(scaled(1000, 100));
  WindowHandler handler;
  QXFMScheduler* s = start(4);
  FinalizeOnExit stop;
  for (int i = 0; i < timers; ++i) {
    // A random phase, as timers of a server have.
    const long phaseUs = (i * 7919L) % 10000;
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value(0, 50000 + phaseUs), ms(10), &handler, nullptr), -1);
  }
  std::this_thread::sleep_for(200ms);  // past the first expiries (not a wait for a condition)
  const Clock::time_point from = Clock::now();
  handler.open();
  std::this_thread::sleep_until(from + 2s);
  handler.close();
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double planned = timers * seconds * 100.0;
  EXPECT_GE(static_cast<double>(handler.calls()), 0.97 * planned)
      << handler.calls() << " of " << planned << " planned expiries";
}

// A handler that notes any call under way after its cancel returned: one
// that begins after it, or one still running when it returned (each call
// runs for 20 us, so that a cancel that does not wait for it shows).
class WatchedHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (m_cancelled.load(std::memory_order_acquire)) m_late.fetch_add(1);
    const Clock::time_point until = Clock::now() + 20us;
    while (Clock::now() < until) {
    }
    if (m_cancelled.load(std::memory_order_acquire)) m_late.fetch_add(1);
    m_calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  void cancelled() { m_cancelled.store(true, std::memory_order_release); }
  long late() const { return m_late.load(); }
  long calls() const { return m_calls.load(); }

 private:
  std::atomic<bool> m_cancelled{false};
  std::atomic<long> m_late{0};
  std::atomic<long> m_calls{0};
};

// What this proves: a cancel is final for timers that another worker pops
// in a batch: after cancelTimer(id) or cancelTimer(handler) returns on a
// host, no call for it begins, while bursts of due timers keep the workers
// draining.
TEST_F(BatchDispatchTest, CancelWhileAnotherWorkerDrainsIsFinal) {
  const int rounds = static_cast<int>(scaled(200, 20));
  QXFMScheduler* s = start(4);
  FinalizeOnExit stop;
  TallyHandler burst;
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &burst, nullptr), -1);
    }
    // Periodic and one-shot victims, due at once among the burst.
    WatchedHandler byId;
    WatchedHandler byHandler;
    std::vector<long> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 100), &byId, nullptr));
      ids.push_back(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &byId, nullptr));
      s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 100), &byHandler, nullptr);
      s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &byHandler, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));  // a random moment
    for (long id : ids) s->cancelTimer(id);
    byId.cancelled();
    s->cancelTimer(&byHandler);
    byHandler.cancelled();
    // Let the burst drain before the victims go out of scope; any late
    // call would have begun by then.
    const long expected = 500L * (round + 1);
    ASSERT_TRUE(waitFor([&] { return burst.calls() >= expected; })) << burst.calls();
    ASSERT_EQ(byId.late(), 0) << "round " << round;
    ASSERT_EQ(byHandler.late(), 0) << "round " << round;
    s->cancelTimer(&byId);  // the one-shots that had fired leave nothing behind
  }
  EXPECT_TRUE(waitFor([&] { return s->statistics().liveTimers == 0; }));
}

// What this proves: a handler that blocks inside a batch holds back no other
// due timer while other workers are free: a periodic timer and a burst of
// one-shot timers are all served while it blocks. (A batch that took timers
// from the queue ahead of the blocked handler, or workers that waited for
// the blocked one, would hold them until it returns.)
TEST_F(BatchDispatchTest, BlockedHandlerHoldsBackNoOtherTimer) {
  QXFMScheduler* s = start(2);
  CountingHandler blocker;
  BlockingAction block;
  blocker.setAction(block.action());
  TallyHandler others;
  TallyHandler ticker;
  FinalizeOnExit stop;
  // The blocker among a burst, so that a worker drains while it blocks.
  for (int i = 0; i < 200; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &others, nullptr);
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, {}, &blocker, nullptr), -1);
  for (int i = 0; i < 200; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &others, nullptr);
  block.waitUntilEntered();
  ASSERT_NE(s->scheduleTimer(ms(1), ms(2), &ticker, nullptr), -1);
  for (int i = 0; i < 200; ++i) s->scheduleTimer(ms(5), {}, &others, nullptr);
  const bool served = waitFor([&] { return others.calls() == 600 && ticker.calls() >= 20; });
  block.release();
  EXPECT_TRUE(served) << others.calls() << " of 600 one-shots, " << ticker.calls() << " ticks";
}

// What this proves: finalize() from a handler inside a batch ends the batch
// at once: the other due timers are not dispatched after it, and the host's
// finalize() joins the workers.
TEST_F(BatchDispatchTest, FinalizeFromInsideABatchEndsIt) {
  const int workers = 2;
  QXFMScheduler* s = start(workers);
  std::atomic<bool> ended{false};
  std::atomic<long> after{0};
  TallyHandler before;
  class Ender : public ACE_Event_Handler {
   public:
    explicit Ender(std::atomic<bool>& ended) : m_ended(ended) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override {
      QXFMScheduler::getInstance()->finalize();
      m_ended.store(true);
      return 0;
    }

   private:
    std::atomic<bool>& m_ended;
  } ender(ended);
  class Late : public ACE_Event_Handler {
   public:
    Late(std::atomic<bool>& ended, std::atomic<long>& after) : m_ended(ended), m_after(after) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override {
      if (m_ended.load()) m_after.fetch_add(1);
      return 0;
    }

   private:
    std::atomic<bool>& m_ended;
    std::atomic<long>& m_after;
  } late(ended, after);
  for (int i = 0; i < 50; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &before, nullptr);
  s->scheduleTimer(ACE_Time_Value::zero, {}, &ender, nullptr);
  for (int i = 0; i < 2000; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &late, nullptr);
  ASSERT_TRUE(waitFor([&] { return ended.load(); }));
  s->finalize();  // joins the workers: returns once they have left the loop
  // Only the dispatches already under way on the other workers when the
  // loop ended may still have begun.
  EXPECT_LE(after.load(), workers);
}

// The index against a map, through growth, removals in every phase of a
// move, and IDs it can never hold.
TEST(IdIndexTest, AgreesWithAMapThroughGrowthAndRemovals) {
  Veskfm::QXFMIdIndex<long> index;
  std::map<long, long> expected;
  std::mt19937_64 random(1);
  long next = 10;
  for (int step = 0; step < 400000; ++step) {
    const unsigned choice = random() % 10;
    if (choice < 6 || expected.empty()) {
      // Bursts of new IDs, as a server schedules them.
      index.insert(next, next * 3);
      expected.emplace(next, next * 3);
      ++next;
    } else {
      // Remove a random live ID, old or recent.
      auto it = expected.lower_bound(10 + static_cast<long>(random() % (next - 10)));
      if (it == expected.end()) it = expected.begin();
      index.erase(it->first);
      expected.erase(it);
    }
    if (step % 997 == 0) {
      for (const auto& entry : expected) {
        const long* value = index.find(entry.first);
        ASSERT_NE(value, nullptr) << entry.first << " at step " << step;
        ASSERT_EQ(*value, entry.second);
      }
      ASSERT_EQ(index.size(), expected.size());
      ASSERT_EQ(index.find(next), nullptr);
    }
  }
  for (long id : {0L, -1L, -5L}) EXPECT_EQ(index.find(id), nullptr) << id;
  index.erase(0);
  index.erase(-1);
  // Every ID removed: the index is empty and finds nothing.
  for (const auto& entry : expected) index.erase(entry.first);
  EXPECT_EQ(index.size(), 0u);
  for (long id = 10; id < next; id += 101) EXPECT_EQ(index.find(id), nullptr) << id;
}

}  // namespace
