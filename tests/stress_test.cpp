// Stress: host threads schedule and cancel one-shot and periodic timers, by
// ID and by handler, while the workers dispatch and handlers themselves
// schedule, cancel, throw and return -1. Then churn: schedule and cancel on
// a registry that holds a hundred thousand live timers.
//
// Every case stops by itself; the operation counts shrink in the sanitizer
// builds (support/LoadSupport.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

constexpr int kWorkers = 8;
constexpr int kHosts = 8;
constexpr int kHandlersPerHost = 4;
constexpr int kNotCancelled = -2;
constexpr int kCancelledByHandler = -3;

enum class Behaviour { Plain, Spawner, Failing };

// What one timer ID went through. Fields other than atomics are written
// before scheduleTimer and only read afterwards.
struct TimerRecord {
  std::atomic<long> id{-1};
  bool oneShot = false;
  Behaviour behaviour = Behaviour::Plain;
  // Set by a host thread once a cancelTimer that covers this ID has
  // returned: from then on the handler must not be called for it.
  std::atomic<bool> closed{false};
  std::atomic<int> fires{0};
  std::atomic<int> cancelResult{kNotCancelled};
  std::atomic<long> lastChild{-1};  // spawners: index of the child they scheduled last
};

// Fails one way or another at random (any row of handlerFailures()), or
// returns 0.
int failAtRandom() {
  thread_local std::minstd_rand rng(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  const std::vector<HandlerFailure>& failures = handlerFailures();
  const std::size_t pick = rng() % (failures.size() + 1);
  return pick < failures.size() ? failures[pick].fail() : 0;
}

class StressState;

class RecordingHandler : public ACE_Event_Handler {
 public:
  explicit RecordingHandler(StressState& state) : m_state(state) {}
  int handle_timeout(const ACE_Time_Value&, const void* act) override;

 private:
  StressState& m_state;
};

// The records of one run, in a pool whose addresses never move.
class StressState {
 public:
  explicit StressState(std::size_t capacity) : records(capacity), childHandler(*this) {}

  // A fresh record, or null once the pool is used up.
  TimerRecord* allocate() {
    const std::size_t index = next.fetch_add(1);
    return index < records.size() ? &records[index] : nullptr;
  }
  std::size_t used() const { return std::min(next.load(), records.size()); }
  long indexOf(const TimerRecord* record) const { return record - records.data(); }

  std::vector<TimerRecord> records;
  std::atomic<std::size_t> next{0};
  std::atomic<long> callsAfterCancel{0};
  std::atomic<long> oneShotRepeats{0};
  std::atomic<long> failures{0};
  std::atomic<long> spawned{0};
  RecordingHandler childHandler;  // the handler of every timer a spawner schedules
};

int RecordingHandler::handle_timeout(const ACE_Time_Value&, const void* act) {
  auto* record = static_cast<TimerRecord*>(const_cast<void*>(act));
  if (record->closed.load()) m_state.callsAfterCancel.fetch_add(1);
  if (record->fires.fetch_add(1) >= 1 && record->oneShot) m_state.oneShotRepeats.fetch_add(1);

  if (record->behaviour == Behaviour::Spawner) {
    // Schedules a short one-shot child and cancels the one it scheduled
    // before, from inside the handler.
    QXFMScheduler* s = QXFMScheduler::getInstance();
    if (TimerRecord* child = m_state.allocate()) {
      child->oneShot = true;
      const long childId = s->scheduleTimer(ACE_Time_Value(0, 500), ACE_Time_Value::zero,
                                            &m_state.childHandler, child);
      child->id.store(childId);
      m_state.spawned.fetch_add(1);
      const long previous = record->lastChild.exchange(m_state.indexOf(child));
      if (previous >= 0) {
        TimerRecord& old = m_state.records[static_cast<std::size_t>(previous)];
        // A one-shot timer the reactor still held cannot be under way, so
        // after a 0 from inside a handler it must not be called either.
        const int result = s->cancelTimer(old.id.load());
        old.cancelResult.store(result);
        if (result == 0) old.closed.store(true);
      }
    }
  } else if (record->behaviour == Behaviour::Failing) {
    m_state.failures.fetch_add(1);
    return failAtRandom();
  } else if (record->fires.load() % 4 == 1) {
    // Now and then a slower dispatch, so that cancellations meet handlers
    // that are still running.
    spinFor(std::chrono::microseconds(50));
  }
  // A host's cancelTimer that has returned must also have waited for this
  // dispatch to end.
  if (record->closed.load()) m_state.callsAfterCancel.fetch_add(1);
  return 0;
}

class StressTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    // Level-3 records for every operation, counted rather than kept.
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting{"other exception occurred"};
};

// One host thread's timers and the handlers they belong to.
struct Host {
  explicit Host(StressState& state) {
    for (int i = 0; i < kHandlersPerHost; ++i)
      handlers.push_back(std::make_unique<RecordingHandler>(state));
  }
  std::vector<std::unique_ptr<RecordingHandler>> handlers;
  std::vector<std::pair<TimerRecord*, int>> live;  // record, index of its handler
  long periodicCancelFailures = 0;
  long byHandlerResultsWrong = 0;
};

void runHost(QXFMScheduler& s, StressState& state, Host& host, long operations, unsigned seed) {
  std::minstd_rand rng(seed);
  auto pick = [&](long n) { return static_cast<long>(rng() % static_cast<unsigned long>(n)); };
  for (long op = 0; op < operations; ++op) {
    const long choice = pick(100);
    if (choice < 70 || host.live.empty()) {
      TimerRecord* record = state.allocate();
      if (record == nullptr) break;
      const int handler = static_cast<int>(pick(kHandlersPerHost));
      ACE_Time_Value delay(0, pick(1000));
      ACE_Time_Value interval = ACE_Time_Value::zero;
      record->oneShot = choice < 50;
      if (!record->oneShot) {
        interval = ACE_Time_Value(0, 200 + pick(1800));
        const long kind = pick(10);
        record->behaviour = kind == 0   ? Behaviour::Spawner
                            : kind == 1 ? Behaviour::Failing
                                        : Behaviour::Plain;
      }
      const long id = s.scheduleTimer(delay, interval, host.handlers[handler].get(), record);
      record->id.store(id);
      host.live.emplace_back(record, handler);
    } else if (choice < 97) {
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<long>(host.live.size())));
      TimerRecord* record = host.live[at].first;
      const int result = s.cancelTimer(record->id.load());
      // From a host thread the handler is neither running nor called again
      // for this ID, whatever the result.
      record->closed.store(true);
      record->cancelResult.store(result);
      if (!record->oneShot && result != 0) ++host.periodicCancelFailures;
      host.live[at] = host.live.back();
      host.live.pop_back();
    } else {
      const int handler = static_cast<int>(pick(kHandlersPerHost));
      const int result = s.cancelTimer(host.handlers[handler].get());
      long mine = 0;
      bool anyOneShot = false;
      for (std::size_t i = 0; i < host.live.size();) {
        if (host.live[i].second != handler) {
          ++i;
          continue;
        }
        TimerRecord* record = host.live[i].first;
        record->closed.store(true);
        record->cancelResult.store(kCancelledByHandler);
        anyOneShot = anyOneShot || record->oneShot;
        ++mine;
        host.live[i] = host.live.back();
        host.live.pop_back();
      }
      // Every live periodic timer of the handler is cancelled; one-shot
      // timers may have fired and left, or make the result 0.
      if (result > mine || (!anyOneShot && result != mine)) ++host.byHandlerResultsWrong;
    }
  }
}

// What this proves: under concurrent scheduling, cancelling and dispatching,
// every one-shot timer left alone fires exactly once, none fires twice, no
// handler runs for an ID after a host's cancelTimer of it returned, and the
// registry ends empty.
TEST_F(StressTest, HostsAndHandlersScheduleAndCancelWhileWorkersDispatch) {
  const long perHost = scaled(100000, 2000);
  // Room for every host's timers and one host's worth more from handlers (a
  // few percent are used); a spawner schedules nothing once it is full.
  StressState state(static_cast<std::size_t>(perHost) * (kHosts + 1));
  std::vector<std::unique_ptr<Host>> hosts;
  for (int h = 0; h < kHosts; ++h) hosts.push_back(std::make_unique<Host>(state));
  QXFMScheduler* s = start(kWorkers);
  ASSERT_NE(s, nullptr);
  FinalizeOnExit stop;
  std::vector<std::thread> threads;
  for (int h = 0; h < kHosts; ++h) {
    threads.emplace_back(runHost, std::ref(*s), std::ref(state), std::ref(*hosts[h]), perHost,
                         1234u + static_cast<unsigned>(h));
  }
  for (auto& thread : threads) thread.join();

  // Cancel what is left; one-shot timers still pending fire by themselves.
  for (auto& host : hosts) {
    for (auto& entry : host->live) {
      TimerRecord* record = entry.first;
      if (record->oneShot) continue;
      const int result = s->cancelTimer(record->id.load());
      record->closed.store(true);
      record->cancelResult.store(result);
      if (result != 0) ++host->periodicCancelFailures;
    }
  }
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::registrySize(*s) == 0; }))
      << "registry still holds " << QXFMSchedulerTestAccess::registrySize(*s);

  long notCancelled = 0, cancelledBeforeFiring = 0, neverFired = 0, firedAfterCancel0 = 0;
  for (std::size_t i = 0; i < state.used(); ++i) {
    const TimerRecord& record = state.records[i];
    if (!record.oneShot || record.id.load() < 10) continue;
    const int fires = record.fires.load();
    switch (record.cancelResult.load()) {
      case kNotCancelled:
        ++notCancelled;
        if (fires != 1) ++neverFired;
        break;
      case 0:  // the reactor still held it: it was never popped
        ++cancelledBeforeFiring;
        if (fires != 0) ++firedAfterCancel0;
        break;
      default:  // caught in or after its dispatch
        EXPECT_LE(fires, 1) << "timer " << record.id.load();
    }
  }
  EXPECT_EQ(state.callsAfterCancel.load(), 0);
  EXPECT_EQ(state.oneShotRepeats.load(), 0);
  EXPECT_EQ(neverFired, 0) << "of " << notCancelled << " one-shot timers left alone";
  EXPECT_EQ(firedAfterCancel0, 0) << "of " << cancelledBeforeFiring;
  for (auto& host : hosts) {
    EXPECT_EQ(host->periodicCancelFailures, 0);
    EXPECT_EQ(host->byHandlerResultsWrong, 0);
  }
  EXPECT_GT(notCancelled, 0);
  EXPECT_GT(cancelledBeforeFiring, 0);
  EXPECT_GT(state.failures.load(), 0);
  EXPECT_GT(counting.atLevel(Veskcommon::LEVEL_FAULT), 0);
  std::printf(
      "stress: %zu timers (%ld from handlers), %ld operations per host thread, %ld failing "
      "dispatches, %ld one-shot timers left alone\n",
      state.used(), state.spawned.load(), perHost, state.failures.load(), notCancelled);
}

// Counts its expiries; fails every time when `failing`.
class RateHandler : public ACE_Event_Handler {
 public:
  explicit RateHandler(bool failing) : m_failing(failing) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_calls.fetch_add(1);
    if (!m_failing) return 0;
    // Each way of handlerFailures() in turn.
    thread_local std::size_t turn = 0;
    const std::vector<HandlerFailure>& failures = handlerFailures();
    return failures[turn++ % failures.size()].fail();
  }
  int calls() const { return m_calls.load(); }

 private:
  const bool m_failing;
  std::atomic<int> m_calls{0};
};

// What this proves: handlers that throw or return -1 on every expiry keep
// their own timers and do not slow a well-behaved timer beside them.
TEST_F(StressTest, FailingHandlersLeaveOtherTimersAtTheirRate) {
  QXFMScheduler* s = start(4);
  const int failingCount = loadScale() < 1 ? 10 : 40;
  RateHandler good(false);
  std::vector<std::unique_ptr<RateHandler>> failing;
  FinalizeOnExit stop;
  for (int i = 0; i < failingCount; ++i) {
    failing.push_back(std::make_unique<RateHandler>(true));
    ASSERT_GE(s->scheduleTimer(ms(1), ms(2), failing.back().get(), nullptr), 10);
  }
  constexpr long kPeriodMs = 10;
  constexpr int kExpected = 100;
  const auto begin = Clock::now();
  ASSERT_GE(s->scheduleTimer(ms(kPeriodMs), ms(kPeriodMs), &good, nullptr), 10);
  ASSERT_TRUE(waitFor([&] { return good.calls() >= kExpected; }));
  const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  // The good timer reached its count; had the failures cancelled it, it
  // would never have; had they held it up behind their records, it would
  // have taken many times its periods. (The bound leaves a loaded machine
  // ten times the periods.)
  const double due = elapsedMs / kPeriodMs;
  EXPECT_GE(kExpected, due / 10) << kExpected << " expiries took " << elapsedMs << " ms";
  for (const auto& handler : failing) EXPECT_GT(handler->calls(), 10);
  EXPECT_GT(counting.watched(), 0);
  EXPECT_EQ(s->cancelTimer(&good), 1);
  std::printf("failing handlers: %d expiries in %.0f ms (%.2f of due), %d failing timers\n",
              kExpected, elapsedMs, kExpected / due, failingCount);
}

// What this proves: a million schedule and cancel operations on a registry
// that holds a hundred thousand live timers all succeed, leave the registry
// and the reactor as they were, and leak nothing (LeakSanitizer checks the
// ASan build at exit). A few one-shot timers fire and leave meanwhile, and
// busy periodic timers keep the workers dispatching, as in a loaded server
// (on an idle reactor every call also pays for waking the worker that waits
// in it, which the benchmarks measure).
TEST_F(StressTest, ChurnWithAHundredThousandLiveTimers) {
  // Full counts under AddressSanitizer too: this is the leak check.
  const long liveCount = scaledButFullUnderAsan(100000, 2000);
  const long operations = scaledButFullUnderAsan(1000000, 20000);
  QXFMScheduler* s = start(2);
  TallyHandler busy, churned, firing;
  FinalizeOnExit stop;
  std::vector<long> background;
  for (int i = 0; i < 4; ++i)
    background.push_back(
        s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 1), &busy, nullptr));

  std::minstd_rand rng(99);
  const ACE_Time_Value far(7200);
  std::vector<long> live;
  live.reserve(static_cast<std::size_t>(liveCount));
  for (long i = 0; i < liveCount; ++i)
    live.push_back(s->scheduleTimer(far + ACE_Time_Value(static_cast<long>(rng() % 3600)),
                                    ACE_Time_Value::zero, &churned, nullptr));
  long done = liveCount, failed = 0, fired = 0;
  for (long round = 1; done < operations; ++round) {
    const std::size_t at = rng() % live.size();
    failed += s->cancelTimer(live[at]) == 0 ? 0 : 1;
    live[at] = s->scheduleTimer(far + ACE_Time_Value(static_cast<long>(rng() % 3600)),
                                ACE_Time_Value::zero, &churned, nullptr);
    failed += live[at] < 10 ? 1 : 0;
    done += 2;
    if (round % 500 == 0) {
      s->scheduleTimer(ACE_Time_Value(0, 100), ACE_Time_Value::zero, &firing, nullptr);
      ++fired;
      ++done;
    }
  }
  EXPECT_GE(QXFMSchedulerTestAccess::registrySize(*s), liveCount + 4);
  for (long id : live) failed += s->cancelTimer(id) == 0 ? 0 : 1;
  done += liveCount;
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(waitFor([&] { return firing.calls() == fired; }));
  EXPECT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::registrySize(*s) == 4; }));
  for (long id : background) EXPECT_EQ(s->cancelTimer(id), 0);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
  EXPECT_EQ(churned.calls(), 0);
  EXPECT_GT(busy.calls(), 0);
  std::printf("churn: %ld operations with %ld live timers, %ld fired\n", done, liveCount, fired);
}

}  // namespace
