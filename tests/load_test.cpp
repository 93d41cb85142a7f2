// Load: a million live timers scheduled, fired and cancelled; a thousand
// periodic timers at 10 ms; scheduleTimer while every worker dispatches back
// to back. No rate is asserted here (the benchmarks measure rates and
// waits); these cases check that everything is delivered, that no timer
// starves and that nothing waits forever. The counts shrink in the sanitizer
// builds (support/LoadSupport.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

// Counts the expiries of each timer, by the index passed as its token.
class IndexedHandler : public ACE_Event_Handler {
 public:
  explicit IndexedHandler(std::size_t count)
      : m_count(count), m_calls(new std::atomic<int>[count]) {
    for (std::size_t i = 0; i < count; ++i) m_calls[i].store(0, std::memory_order_relaxed);
  }
  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    const auto index = reinterpret_cast<std::uintptr_t>(act);
    if (index < m_count) m_calls[index].fetch_add(1, std::memory_order_relaxed);
    m_total.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  long total() const { return m_total.load(); }
  int calls(std::size_t index) const { return m_calls[index].load(); }
  std::size_t size() const { return m_count; }

 private:
  const std::size_t m_count;
  std::unique_ptr<std::atomic<int>[]> m_calls;
  std::atomic<long> m_total{0};
};

class LoadTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting;
};

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// What this proves: a million timers can be live at once, every one of them
// fires (once: its period is an hour) and every one cancels with 0,
// leaving the registry empty. While the timers are scheduled and cancelled,
// two periodic timers at 1 us keep the workers dispatching, as in a loaded
// server, so that the calls do not each pay for waking a worker out of the
// reactor (the benchmarks measure that); they pause while the million fire.
TEST_F(LoadTest, MillionLiveTimersScheduledFiredAndCancelled) {
  const long count = scaled(1000000, 20000);
  IndexedHandler handler(static_cast<std::size_t>(count));
  IndexedHandler busy(0);
  // One worker: the thread-pool reactor hands its token over for every
  // expiry, so one worker dispatches several times faster than many.
  QXFMScheduler* s = start(1);
  FinalizeOnExit stop;
  auto keepBusy = [&] {
    for (int i = 0; i < 2; ++i)
      s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 1), &busy, nullptr);
  };

  keepBusy();
  const auto begin = Clock::now();
  std::vector<long> ids(static_cast<std::size_t>(count));
  const ACE_Time_Value hour(3600);
  for (long i = 0; i < count; ++i) {
    // First expiries spread over a second; most fire while the rest are
    // still being scheduled.
    ids[static_cast<std::size_t>(i)] = s->scheduleTimer(
        ACE_Time_Value(0, (i * 7919) % 1000000) + ACE_Time_Value(count / 100000), hour, &handler,
        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(i)));
  }
  const double scheduled = secondsSince(begin);
  EXPECT_GE(*std::min_element(ids.begin(), ids.end()), 10);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), count + 2);
  EXPECT_EQ(s->cancelTimer(&busy), 2);

  ASSERT_TRUE(waitFor([&] { return handler.total() >= count; }, std::chrono::seconds(60)))
      << handler.total() << " of " << count << " fired";
  const double fired = secondsSince(begin);
  long wrong = 0;
  for (long i = 0; i < count; ++i) wrong += handler.calls(static_cast<std::size_t>(i)) == 1 ? 0 : 1;
  EXPECT_EQ(wrong, 0) << "timers that did not fire exactly once";

  keepBusy();
  long failed = 0;
  for (long id : ids) failed += s->cancelTimer(id) == 0 ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(s->cancelTimer(&busy), 2);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
  EXPECT_EQ(handler.total(), count);
  std::printf(
      "million: %ld timers; scheduled after %.1f s, all fired after %.1f s, "
      "cancelled after %.1f s\n",
      count, scheduled, fired, secondsSince(begin));
}

// What this proves: with a thousand periodic timers at 10 ms (more
// expiries than the workers may be able to dispatch), every timer keeps
// firing and none is starved by the others.
TEST_F(LoadTest, ThousandPeriodicTimersAtTenMillisecondsAllKeepFiring) {
  constexpr std::size_t kTimers = 1000;
  IndexedHandler handler(kTimers);
  QXFMScheduler* s = start(4);
  FinalizeOnExit stop;
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < kTimers; ++i) {
    ASSERT_GE(s->scheduleTimer(ms(static_cast<long>(i % 10)), ms(10), &handler,
                               reinterpret_cast<const void*>(static_cast<std::uintptr_t>(i))),
              10);
  }
  constexpr long kPeriods = 30;
  ASSERT_TRUE(waitFor([&] { return handler.total() >= static_cast<long>(kTimers) * kPeriods; }));
  const double elapsed = secondsSince(begin);
  EXPECT_EQ(s->cancelTimer(&handler), static_cast<int>(kTimers));
  const long total = handler.total();
  int fewest = handler.calls(0);
  for (std::size_t i = 1; i < kTimers; ++i) fewest = std::min(fewest, handler.calls(i));
  const double mean = static_cast<double>(total) / kTimers;
  EXPECT_GE(fewest, mean / 4) << "a timer fell behind the others";
  std::printf("thousand at 10 ms: %ld expiries in %.2f s (%.0f%% of due), fewest %d, mean %.1f\n",
              total, elapsed, 100.0 * total / (kTimers * elapsed * 100.0), fewest, mean);
}

// What this proves: readers whose holds of the registry lock overlap without
// a gap (as dispatches on many workers can) never starve a writer. glibc's
// read-write lock lets a new reader in ahead of a waiting writer; the
// turnstile in front of it makes new readers queue behind the writer.
TEST_F(LoadTest, OverlappingReadersNeverStarveAWriter) {
  QXFMScheduler* s = start(1);
  FinalizeOnExit stop;
  std::atomic<bool> done{false};
  std::atomic<long> holds{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        QXFMSchedulerTestAccess::holdRegistryShared(*s, 200);
        holds.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return holds.load() > 100; }));
  const long pairs = 200;
  auto writer = std::async(std::launch::async, [&] {
    IndexedHandler idle(0);
    long ok = 0;
    for (long i = 0; i < pairs; ++i) {
      const long id = s->scheduleTimer(ACE_Time_Value(3600), ACE_Time_Value::zero, &idle, nullptr);
      ok += s->cancelTimer(id) == 0 ? 1 : 0;
    }
    return ok;
  });
  const bool finished = writer.wait_for(kDeadline) == std::future_status::ready;
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  ASSERT_TRUE(finished) << "the writer waited behind the readers for " << kDeadline.count() << " s";
  EXPECT_EQ(writer.get(), pairs);
}

// What this proves: hosts that schedule and cancel without pause, each
// taking the registry lock at once whenever it is free, never starve the
// dispatches' look-ups: a 1 ms periodic timer keeps firing beside eight of
// them.
TEST_F(LoadTest, HostsSchedulingWithoutPauseNeverStarveDispatch) {
  QXFMScheduler* s = start(4);
  FinalizeOnExit stop;
  std::atomic<bool> done{false};
  std::atomic<long> pairs{0};
  std::vector<std::thread> hosts;
  for (int i = 0; i < 8; ++i) {
    hosts.emplace_back([&] {
      IndexedHandler idle(0);
      while (!done.load(std::memory_order_relaxed)) {
        const long id =
            s->scheduleTimer(ACE_Time_Value(3600), ACE_Time_Value::zero, &idle, nullptr);
        s->cancelTimer(id);
        pairs.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return pairs.load() > 10000; }));
  IndexedHandler tick(0);
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000), &tick, nullptr), -1);
  const long before = pairs.load();
  const bool fired = waitFor([&] { return tick.total() >= 50; });
  const long during = pairs.load() - before;
  done.store(true);
  for (std::thread& host : hosts) host.join();
  EXPECT_TRUE(fired) << "the periodic timer fired " << tick.total() << " times in "
                     << kDeadline.count() << " s beside " << during << " pairs";
  EXPECT_GT(during, 0) << "the hosts stopped while the timer fired";
  EXPECT_EQ(s->cancelTimer(&tick), 1);
}

// What this proves: scheduleTimer and cancelTimer complete while eight
// workers dispatch without pause, each one well inside the deadline.
TEST_F(LoadTest, SchedulingCompletesWhileWorkersDispatchBackToBack) {
  IndexedHandler busy(0);
  QXFMScheduler* s = start(8);
  FinalizeOnExit stop;
  for (int i = 0; i < 32; ++i)
    s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 1), &busy, nullptr);
  ASSERT_TRUE(waitFor([&] { return busy.total() > 1000; }));

  const long pairs = scaled(2000, 100);
  auto writer = std::async(std::launch::async, [&] {
    IndexedHandler idle(0);
    double longest = 0;
    long done = 0;
    for (long i = 0; i < pairs; ++i) {
      const auto begin = Clock::now();
      const long id = s->scheduleTimer(ACE_Time_Value(3600), ACE_Time_Value::zero, &idle, nullptr);
      longest = std::max(longest, secondsSince(begin));
      done += s->cancelTimer(id) == 0 ? 1 : 0;
    }
    std::printf("back to back: %ld schedule+cancel pairs, longest scheduleTimer %.3f ms\n", pairs,
                longest * 1000);
    return done;
  });
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(writer.get(), pairs);
  EXPECT_EQ(s->cancelTimer(&busy), 32);
}

}  // namespace
