// What more workers deliver: with dispatch in batches, 4 workers drain a
// burst in batches from the queue, not one expiry per hand-over of the
// reactor's token, and keep up with 100,000 expiries a second. CTest runs
// these cases alone (SERIAL). Counts shrink in the sanitizer builds
// (support/LoadSupport.h). How fast a burst drains is W3b's, in the
// benchmarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "LoadSupport.h"
#include "TestAccess.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

class BatchSpeedTest : public TraceFixture {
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

// The expiries of `count` one-shot timers, due at random within 200 ms, on
// `threads` workers: how many the reactor handed over one at a time.
unsigned long long drainBurst(int threads, long count) {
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
  const bool done = waitFor([&] { return handler.done(); }, 120s);
  const unsigned long long handedOver = Veskfm::QXFMSchedulerTestAccess::reactorExpiries(*s);
  QXFMScheduler::destroy();
  EXPECT_TRUE(done) << handler.calls() << " of " << count << " on " << threads << " workers";
  return handedOver;
}

// What this proves: the workers do not take turns at the reactor's token
// for every expiry of a burst (which made 4 workers drain one about 13
// times slower than 1): the reactor hands over only the first expiry of
// each batch, and the workers that wait for the drainer stay parked rather
// than come back through it. Counted, not timed, so a loaded machine
// cannot make it pass or fail: a batch ends after 64 expiries or 1 ms, so
// about 2 % of the burst comes through the reactor, and well under a
// quarter when every batch is cut short by its time bound.
TEST_F(BatchSpeedTest, FourWorkersDrainABurstInBatchesNotExpiryByExpiry) {
  const long count = scaled(200000, 20000);
  const unsigned long long handedOver = drainBurst(4, count);
  EXPECT_LT(handedOver, static_cast<unsigned long long>(count / 4))
      << handedOver << " of " << count << " expiries handed over by the reactor";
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
TEST_F(BatchSpeedTest, FourWorkersKeepUpWithAThousandPeriodicTimers) {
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

}  // namespace
