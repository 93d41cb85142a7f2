// The manual clock: timers run by virtual time, on the thread that advances
// it, in due-time order (equal due times in ID order), the same on every run
// and for any number of workers; calls from inside handlers behave as on a
// worker; the clock is refused once a scheduler exists, and a scheduler made
// without it never reads it.
#include <fm_schedule/QXFMManualClock.h>
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using Veskfm::FM_SCHEDULE_CANCEL_FAILED;
using Veskfm::QXFMManualClock;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

long long toMs(const ACE_Time_Value& time) {
  return static_cast<long long>(time.sec()) * 1000 + time.usec() / 1000;
}

// One handler call as the test sees it: which timer, at what virtual time
// (the time handle_timeout was given), on which thread.
struct Call {
  long timerId;
  long long atMs;
  bool operator==(const Call& other) const {
    return timerId == other.timerId && atMs == other.atMs;
  }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{id " << call.timerId << " at " << call.atMs << " ms}";
}

// Logs every call with the timer ID it was given as its token, and checks
// that the clock and the time handed to the handler agree, and that the
// call runs on the advancing thread. An action may run inside it.
class LoggingHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value& now, const void* act) override {
    const long timerId = static_cast<long>(reinterpret_cast<std::intptr_t>(act));
    calls.push_back({timerId, toMs(now)});
    if (QXFMManualClock::now() != now) clockDisagreed = true;
    if (std::this_thread::get_id() != advancer) offThread = true;
    return action ? action(timerId) : 0;
  }
  std::vector<Call> calls;
  std::function<int(long)> action;
  std::thread::id advancer = std::this_thread::get_id();
  bool clockDisagreed = false;
  bool offThread = false;
};

// Schedules a timer whose token is its own ID (the next ID the scheduler
// gives), so that the log names it.
long scheduleLogged(QXFMScheduler* s, LoggingHandler& handler, long delayMs, long intervalMs) {
  const long expected = QXFMSchedulerTestAccess::nextTimerId(*s);
  const long id = s->scheduleTimer(ms(delayMs), ms(intervalMs), &handler, token(expected));
  EXPECT_EQ(id, expected);
  return id;
}

class ManualClockTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    ASSERT_EQ(QXFMManualClock::install(), 0);
  }
  void TearDown() override {
    TraceFixture::TearDown();
    QXFMManualClock::uninstall();
  }
};

// ------------------------------------------------------- the worked example

struct ExampleCase {
  int workers;
  std::vector<long> stepsMs;  // sums to two minutes
};

void PrintTo(const ExampleCase& tested, std::ostream* out) {
  *out << tested.workers << " workers, " << tested.stepsMs.size() << " steps";
}

class ManualClockExampleTest : public ManualClockTest,
                               public ::testing::WithParamInterface<ExampleCase> {};

// What this proves: a 5 s heartbeat and a 30 s alarm, advanced through two
// minutes, run exactly at their virtual due times in one order (at 30 s the
// heartbeat, scheduled first, before the alarm), however the two minutes are
// cut into steps and however many workers the scheduler has, and without
// waiting through real time.
TEST_P(ManualClockExampleTest, RunsTheSameSequenceInVirtualTime) {
  const auto startedAt = Clock::now();
  QXFMScheduler* s = start(GetParam().workers);
  LoggingHandler handler;
  const long heartbeat = scheduleLogged(s, handler, 5000, 5000);
  const long alarm = scheduleLogged(s, handler, 30000, 0);
  std::vector<Call> expected;
  for (long long atMs = 5000; atMs <= 120000; atMs += 5000) {
    expected.push_back({heartbeat, atMs});
    if (atMs == 30000) expected.push_back({alarm, atMs});
  }
  for (const long stepMs : GetParam().stepsMs) QXFMManualClock::advance(ms(stepMs));

  EXPECT_EQ(handler.calls, expected);
  EXPECT_EQ(toMs(QXFMManualClock::now()), 120000);
  EXPECT_FALSE(handler.clockDisagreed);
  EXPECT_FALSE(handler.offThread);
  // No worker dispatched: the reactor's own queue never held a timer.
  EXPECT_EQ(QXFMSchedulerTestAccess::reactorQueueSize(*s), 0);
  // Two minutes of virtual time, far less of real time.
  EXPECT_LT(Clock::now() - startedAt, 60s);
}

INSTANTIATE_TEST_SUITE_P(
    StepsAndWorkers, ManualClockExampleTest,
    ::testing::Values(ExampleCase{1, {120000}}, ExampleCase{4, {120000}},
                      ExampleCase{1, {1, 4999, 0, 7000, 13000, 5000, 1, 29999, 60000}},
                      ExampleCase{4, {1, 4999, 0, 7000, 13000, 5000, 1, 29999, 60000}},
                      ExampleCase{4, {30000, 30000, 30000, 30000}},
                      ExampleCase{0, {29999, 1, 90000}}),
    [](const ::testing::TestParamInfo<ExampleCase>& tested) {
      return std::to_string(tested.param.workers) + "Workers" +
             std::to_string(tested.param.stepsMs.size()) + "Steps";
    });

// --------------------------------------------------------------- the order

TEST_F(ManualClockTest, EqualDueTimesRunInIdOrderAndTimeNeverGoesBack) {
  QXFMScheduler* s = start(4);
  LoggingHandler handler;
  const long late = scheduleLogged(s, handler, 300, 0);
  const long firstAt200 = scheduleLogged(s, handler, 200, 0);
  const long early = scheduleLogged(s, handler, 100, 0);
  const long secondAt200 = scheduleLogged(s, handler, 200, 0);
  const long periodic = scheduleLogged(s, handler, 200, 100);  // 200, 300, 400 ...
  // Due before now: runs at now, not in the past.
  const long past = scheduleLogged(s, handler, -50, 0);
  QXFMManualClock::advance(ms(300));
  const std::vector<Call> expected{{past, 0},          {early, 100},    {firstAt200, 200},
                                   {secondAt200, 200}, {periodic, 200}, {late, 300},
                                   {periodic, 300}};
  EXPECT_EQ(handler.calls, expected);
}

// What this proves: timers already overdue when an advance() begins run in
// the order of their due times, not of their IDs, although all run at the
// same instant (now): the later-due one has the lower ID here.
TEST_F(ManualClockTest, OverdueTimersRunInDueTimeOrderNotIdOrder) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  QXFMManualClock::advance(ms(100));
  const long laterDue = scheduleLogged(s, handler, -20, 0);    // due at 80
  const long earlierDue = scheduleLogged(s, handler, -50, 0);  // due at 50
  const long latestDue = scheduleLogged(s, handler, -10, 0);   // due at 90
  EXPECT_EQ(QXFMManualClock::advance(ACE_Time_Value::zero), 0);
  const std::vector<Call> expected{{earlierDue, 100}, {laterDue, 100}, {latestDue, 100}};
  EXPECT_EQ(handler.calls, expected);
}

TEST_F(ManualClockTest, AdvanceZeroRunsWhatIsDueNowAndNothingLater) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  const long now = scheduleLogged(s, handler, 0, 0);
  scheduleLogged(s, handler, 1, 0);
  QXFMManualClock::advance(ACE_Time_Value::zero);
  EXPECT_EQ(handler.calls, (std::vector<Call>{{now, 0}}));
  EXPECT_EQ(QXFMManualClock::now(), ACE_Time_Value::zero);
}

TEST_F(ManualClockTest, ANegativeStepIsTakenAsZero) {
  QXFMScheduler* s = start(1);
  LoggingHandler handler;
  scheduleLogged(s, handler, 10, 0);
  QXFMManualClock::advance(ms(20));
  QXFMManualClock::advance(ACE_Time_Value(-5));
  EXPECT_EQ(toMs(QXFMManualClock::now()), 20);
  EXPECT_EQ(handler.calls.size(), 1u);
}

// What this proves: an instant of more timers than one hold of the locks
// pops (the round is popped in chunks) still runs in ID order, and a
// handler's cancel of a later timer of the same instant answers 0 and stops
// it, wherever the two fall among the chunks.
TEST_F(ManualClockTest, AnInstantOfManyTimersRunsInIdOrderAcrossChunks) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  constexpr int kTimers = 3000;  // about three chunks
  std::vector<long> ids;
  for (int i = 0; i < kTimers; ++i) ids.push_back(scheduleLogged(s, handler, 100, 0));
  int refused = 0;
  handler.action = [&](long timerId) {
    // Every even one cancels the next one.
    const long index = timerId - ids.front();
    if (index % 2 == 0 && index + 1 < kTimers) refused += s->cancelTimer(timerId + 1) != 0;
    return 0;
  };
  QXFMManualClock::advance(ms(100));
  std::vector<Call> expected;
  for (int i = 0; i < kTimers; i += 2) expected.push_back({ids[i], 100});
  EXPECT_EQ(handler.calls, expected);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(s->statistics().staleExpiries, 0u);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
}

// What this proves: other host threads may schedule and cancel while
// advance() runs its handlers (run under ThreadSanitizer in CI): the run's
// own timers keep their sequence, and every timer of the other thread
// either ran or was cancelled with 0, never both (one cancelled between its
// turn and its dispatch's look-up, as on a worker, expires stale).
TEST_F(ManualClockTest, OtherHostThreadsMayCallTheSchedulerMeanwhile) {
  QXFMScheduler* s = start(2);
  LoggingHandler ticker;
  const long periodic = scheduleLogged(s, ticker, 10, 10);
  CountingHandler others;
  std::atomic<bool> done{false};
  std::atomic<long> scheduled{0};
  std::atomic<long> cancelled{0};
  std::thread host([&] {
    while (!done.load()) {
      const long id = s->scheduleTimer(ms(5), kOnce, &others, nullptr);
      if (id == -1) continue;
      scheduled.fetch_add(1);
      if (s->cancelTimer(id) == 0) cancelled.fetch_add(1);
    }
  });
  for (int step = 0; step < 200; ++step) QXFMManualClock::advance(ms(10));
  done.store(true);
  host.join();
  QXFMManualClock::advance(ms(10));  // whatever the host left due
  std::vector<Call> expected;
  for (long long atMs = 10; atMs <= 2010; atMs += 10) expected.push_back({periodic, atMs});
  EXPECT_EQ(ticker.calls, expected);
  EXPECT_EQ(others.total() + cancelled.load(), scheduled.load());
  EXPECT_LE(static_cast<long>(s->statistics().staleExpiries), cancelled.load());
}

// ------------------------------------------------- calls from the handlers

TEST_F(ManualClockTest, TimersThatHandlersScheduleRunInTheSameWindow) {
  QXFMScheduler* s = start(4);
  LoggingHandler handler;
  const long first = scheduleLogged(s, handler, 1000, 0);
  long followUp = -1;
  long chained = -1;
  handler.action = [&](long timerId) {
    if (timerId == first) followUp = scheduleLogged(s, handler, 2000, 0);
    if (timerId == followUp) chained = scheduleLogged(s, handler, 0, 0);
    return 0;
  };
  QXFMManualClock::advance(ms(5000));
  EXPECT_EQ(handler.calls, (std::vector<Call>{{first, 1000}, {followUp, 3000}, {chained, 3000}}));
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
}

// What this proves: a timer that an earlier handler of the same instant
// cancels is not dispatched, and is not taken for a stale expiry either.
TEST_F(ManualClockTest, ACancelFromAHandlerStopsALaterTimerOfTheSameInstant) {
  QXFMScheduler* s = start(4);
  LoggingHandler handler;
  const long canceller = scheduleLogged(s, handler, 100, 0);
  const long victim = scheduleLogged(s, handler, 100, 0);
  const long periodicVictim = scheduleLogged(s, handler, 100, 100);
  int results[2] = {-2, -2};
  handler.action = [&](long timerId) {
    if (timerId == canceller) {
      results[0] = s->cancelTimer(victim);
      results[1] = s->cancelTimer(periodicVictim);
    }
    return 0;
  };
  QXFMManualClock::advance(ms(500));
  EXPECT_EQ(handler.calls, (std::vector<Call>{{canceller, 100}}));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(s->statistics().staleExpiries, 0u);
  EXPECT_EQ(sink.countContaining("handler not found"), 0);
}

TEST_F(ManualClockTest, PeriodicTimerCancelsItselfFromInside) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  LoggingHandler other;
  const long periodic = scheduleLogged(s, handler, 10, 10);
  scheduleLogged(s, other, 15, 10);
  int cancelledByHandler = -1;
  handler.action = [&](long timerId) {
    if (handler.calls.size() == 3) s->cancelTimer(timerId);
    // Inside a handler, as on a worker: the other handler's timers go too.
    if (handler.calls.size() == 2) cancelledByHandler = s->cancelTimer(&other);
    return 0;
  };
  QXFMManualClock::advance(ms(100));
  EXPECT_EQ(handler.calls, (std::vector<Call>{{periodic, 10}, {periodic, 20}, {periodic, 30}}));
  EXPECT_EQ(other.calls.size(), 1u);  // at 15 ms, before the cancel at 20
  EXPECT_EQ(cancelledByHandler, 1);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
  EXPECT_EQ(s->cancelTimer(periodic), FM_SCHEDULE_CANCEL_FAILED);
}

// What this proves: a handler that re-arms itself with no delay at every
// call cannot hang advance(): it stops at that instant with a record, and
// the next advance() goes on from there.
TEST_F(ManualClockTest, ZeroDelayReArmIsBoundedPerInstant) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  LoggingHandler later;
  handler.action = [&](long) {
    s->scheduleTimer(ACE_Time_Value::zero, kOnce, &handler, token(0));
    return 0;
  };
  s->scheduleTimer(ms(10), kOnce, &handler, token(0));
  scheduleLogged(s, later, 20, 0);
  EXPECT_EQ(QXFMManualClock::advance(ms(50)), 1);  // stopped short
  EXPECT_EQ(handler.calls.size(), 1000u);
  EXPECT_EQ(toMs(QXFMManualClock::now()), 10);
  EXPECT_TRUE(later.calls.empty());
  const char* const stopped =
      "QXFMManualClock::advance() 1000 rounds and 1000 dispatches at 0.010000, stopped with "
      "timers still due";
  EXPECT_EQ(sink.count(stopped), 1);
  EXPECT_EQ(sink.levelOf(stopped), Veskcommon::LEVEL_FAULT);

  handler.action = nullptr;  // the next call does not re-arm
  EXPECT_EQ(QXFMManualClock::advance(ms(50)), 0);
  EXPECT_EQ(handler.calls.size(), 1001u);
  EXPECT_EQ(later.calls.size(), 1u);
  EXPECT_EQ(toMs(QXFMManualClock::now()), 60);
}

// What this proves: the work of one instant is bounded in dispatches, not
// only in rounds. A handler that schedules two zero-delay timers per call
// doubles each round (a bound of 1,000 rounds let one advance() run two
// million calls, and uncapped it never returned): the instant's first
// round and 100,000 dispatches after it run, advance() answers 1 with the
// record, and the next advance() runs the rest as that instant's first
// round.
TEST_F(ManualClockTest, FanOutAtOneInstantIsBoundedInDispatches) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  handler.action = [&](long) {
    s->scheduleTimer(ACE_Time_Value::zero, kOnce, &handler, token(0));
    s->scheduleTimer(ACE_Time_Value::zero, kOnce, &handler, token(0));
    return 0;
  };
  s->scheduleTimer(ms(10), kOnce, &handler, token(0));
  EXPECT_EQ(QXFMManualClock::advance(ms(50)), 1);
  EXPECT_EQ(handler.calls.size(), 100001u);
  EXPECT_EQ(toMs(QXFMManualClock::now()), 10);
  EXPECT_EQ(sink.count("QXFMManualClock::advance() 17 rounds and 100001 dispatches at 0.010000, "
                       "stopped with timers still due"),
            1);

  handler.action = nullptr;
  EXPECT_EQ(QXFMManualClock::advance(ms(50)), 0);
  EXPECT_EQ(handler.calls.size(), 200003u);  // every timer scheduled ran, once
  EXPECT_EQ(s->statistics().liveTimers, 0u);
  EXPECT_EQ(toMs(QXFMManualClock::now()), 60);
}

// What this proves: virtual time ends where scheduleTimer's longest delay
// does. A timer due at the end fires; one that would fall due past it (a
// periodic timer's next period, or a delay from late in virtual time) never
// does and makes no false "timers still due" record; an advance() past the
// end says so and answers 1.
TEST_F(ManualClockTest, VirtualTimeEndsWhereTheLongestDelayDoes) {
  QXFMScheduler* s = start(1);
  LoggingHandler handler;
  const ACE_Time_Value longest((LLONG_MAX / 4) / 1000000);
  const long atTheEnd = s->scheduleTimer(longest, kOnce, &handler, token(1));
  const long periodic =
      s->scheduleTimer(longest - ACE_Time_Value(1), ACE_Time_Value(10), &handler, token(2));
  ASSERT_GT(atTheEnd, 0);
  ASSERT_GT(periodic, 0);
  EXPECT_EQ(sink.countContaining("too long"), 0);  // within the range: not cut

  EXPECT_EQ(QXFMManualClock::advance(ACE_Time_Value::max_time), 1);
  ASSERT_EQ(handler.calls.size(), 2u);
  EXPECT_EQ(sink.countContaining("QXFMManualClock::advance() time ends at "), 1);
  const long late = s->scheduleTimer(ms(1), kOnce, &handler, token(3));
  ASSERT_GT(late, 0);
  EXPECT_EQ(QXFMManualClock::advance(ms(5)), 1);
  EXPECT_EQ(QXFMManualClock::advance(ACE_Time_Value::max_time), 1);
  EXPECT_EQ(handler.calls.size(), 2u);
  EXPECT_EQ(sink.countContaining("stopped with timers still due"), 0);
  EXPECT_EQ(s->cancelTimer(periodic), 0);
  EXPECT_EQ(s->cancelTimer(late), 0);
}

// What this proves: each way a handler fails (handlerFailures()), in turn
// on one scheduler, is recorded, named and counted as on a worker, and the
// run goes on: the next timer of the same advance still runs, at its time.
TEST_F(ManualClockTest, FailingHandlersKeepTheirRecordsAndTheRunGoesOn) {
  QXFMScheduler* s = start(2);
  for (const HandlerFailure& failure : handlerFailures()) {
    SCOPED_TRACE(failure.name);
    sink.clear();
    const long long t0 = toMs(QXFMManualClock::now());
    LoggingHandler handler;
    const long failing = scheduleLogged(s, handler, 10, 0);
    const long after = scheduleLogged(s, handler, 20, 0);
    handler.action = [&](long timerId) -> int { return timerId == failing ? failure.fail() : 0; };
    const Veskfm::QXFMSchedulerStats before = s->statistics();
    QXFMManualClock::advance(ms(30));
    EXPECT_EQ(handler.calls, (std::vector<Call>{{failing, t0 + 10}, {after, t0 + 20}}));
    EXPECT_EQ(sink.count(failure.record), 1);
    EXPECT_EQ(sink.levelOf(failure.record), Veskcommon::LEVEL_FAULT);
    const std::string detail =
        format("QXFMTimerHelper::handle_timeout() handler %s id:%ld handler:%p%s", failure.outcome,
               failing, static_cast<void*>(&handler), failure.tail);
    EXPECT_EQ(sink.count(detail), 1);
    const Veskfm::QXFMSchedulerStats stats = s->statistics();
    EXPECT_EQ(stats.*failure.counter - before.*failure.counter, 1u);
    EXPECT_EQ(stats.handlerFailed + stats.handlerThrew - before.handlerFailed - before.handlerThrew,
              1u);
    EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
  }
}

// What this proves: finalize() and destroy() from inside a handler that the
// clock runs both only end the loop, as on a worker: the advance dispatches
// nothing more and returns, a cancel from the same handler afterwards
// removes a timer still registered and answers 0 (finalize() used to join
// and delete there, on the host thread, so that the cancel answered 101 and
// left the timer registered), and the host's destroy() afterwards deletes.
TEST_F(ManualClockTest, FinalizeOrDestroyFromAHandlerStopsTheRun) {
  for (const bool destroyInside : {false, true}) {
    SCOPED_TRACE(destroyInside ? "destroy()" : "finalize()");
    QXFMScheduler* s = start(2);
    LoggingHandler handler;
    const long ender = scheduleLogged(s, handler, 10, 0);
    scheduleLogged(s, handler, 10, 0);
    const long later = scheduleLogged(s, handler, 20, 0);
    int cancelled = -2;
    handler.action = [&](long) {
      if (destroyInside) {
        QXFMScheduler::destroy();
      } else {
        QXFMScheduler::getInstance()->finalize();
      }
      // Still there: deleted, it would be pulled from under this dispatch.
      QXFMScheduler* const current = QXFMScheduler::getInstance();
      EXPECT_EQ(current, s) << "the scheduler was deleted under its running dispatch";
      if (current != nullptr) cancelled = current->cancelTimer(later);
      return 0;
    };
    EXPECT_EQ(QXFMManualClock::advance(ms(100)), 0);
    EXPECT_EQ(handler.calls, (std::vector<Call>{{ender, 10}}));
    EXPECT_EQ(cancelled, 0);
    EXPECT_FALSE(QXFMSchedulerTestAccess::registered(*s, later));
    EXPECT_EQ(QXFMScheduler::getInstance(), s);
    EXPECT_EQ(s->scheduleTimer(ms(1), kOnce, &handler, nullptr), -1);
    EXPECT_EQ(toMs(QXFMManualClock::now()), 100);
    EXPECT_EQ(sink.count("QXFMSchduler::destroy() called from a handler, only the event loop "
                         "ended"),
              destroyInside ? 1 : 0);
    QXFMScheduler::destroy();
    EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
    ASSERT_EQ(QXFMManualClock::install(), 0);
    sink.clear();
  }
}

// ------------------------------------------------------------ the figures

TEST_F(ManualClockTest, ListingsAndStatisticsReadVirtualTime) {
  QXFMScheduler* s = start(2);
  LoggingHandler handler;
  const long periodic = scheduleLogged(s, handler, 5000, 5000);
  const long oneShot = scheduleLogged(s, handler, 30000, 0);
  QXFMManualClock::advance(ms(12000));
  const std::vector<Veskfm::QXFMTimerInfo> live = s->timers();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].timerId, periodic);
  EXPECT_EQ(toMs(live[0].nextDue), 15000);
  EXPECT_EQ(live[0].dispatches, 2u);
  EXPECT_EQ(live[1].timerId, oneShot);
  EXPECT_EQ(toMs(live[1].nextDue), 30000);
  const Veskfm::QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.dispatched, 2u);
  EXPECT_EQ(stats.liveTimers, 2u);
  EXPECT_EQ(stats.latenessMax, ACE_Time_Value::zero);
}

// ---------------------------------------------------------- the lifecycle

class ManualClockLifecycleTest : public TraceFixture {
 protected:
  void TearDown() override {
    TraceFixture::TearDown();
    QXFMManualClock::uninstall();
  }
};

TEST_F(ManualClockLifecycleTest, RefusedOnceASchedulerExists) {
  QXFMScheduler* s = start(1);
  EXPECT_EQ(QXFMManualClock::install(), -1);
  EXPECT_FALSE(QXFMManualClock::installed());
  EXPECT_EQ(sink.count("QXFMManualClock::install() a scheduler exists, clock not installed"), 1);
  EXPECT_EQ(sink.levelOf("QXFMManualClock::install() a scheduler exists, clock not installed"),
            Veskcommon::LEVEL_FAULT);
  QXFMManualClock::advance(ms(10));
  EXPECT_EQ(sink.count("QXFMManualClock::advance() clock not installed"), 1);
  // The scheduler runs on real time: a 1 ms timer fires without any advance.
  CountingHandler handler;
  s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  EXPECT_TRUE(waitFor([&] { return handler.total() == 1; }));
}

TEST_F(ManualClockLifecycleTest, UninstallWaitsForDestroyAndAdvanceRefusesHandlers) {
  ASSERT_EQ(QXFMManualClock::install(), 0);
  QXFMScheduler* s = start(1);
  QXFMManualClock::uninstall();
  EXPECT_TRUE(QXFMManualClock::installed());
  EXPECT_EQ(sink.count("QXFMManualClock::uninstall() a scheduler exists, clock kept until "
                       "destroy()"),
            1);
  LoggingHandler handler;
  handler.action = [](long) {
    QXFMManualClock::advance(ms(1000));
    return 0;
  };
  scheduleLogged(s, handler, 10, 0);
  QXFMManualClock::advance(ms(10));
  EXPECT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(toMs(QXFMManualClock::now()), 10);
  EXPECT_EQ(sink.count("QXFMManualClock::advance() called from a handler, ignored"), 1);

  QXFMScheduler::destroy();
  QXFMManualClock::uninstall();
  EXPECT_FALSE(QXFMManualClock::installed());
  // Without a scheduler time only moves; uninstalled, now() is real time.
  ASSERT_EQ(QXFMManualClock::install(), 0);
  QXFMManualClock::advance(ms(250));
  EXPECT_EQ(toMs(QXFMManualClock::now()), 250);
  QXFMManualClock::uninstall();
  EXPECT_NE(toMs(QXFMManualClock::now()), 250);
}

// What this proves: a scheduler made after uninstall() runs on real time
// again, and one made under the clock keeps the timers it still holds at
// destroy() from ever running.
TEST_F(ManualClockLifecycleTest, ASchedulerAfterUninstallRunsOnRealTime) {
  ASSERT_EQ(QXFMManualClock::install(), 0);
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  QXFMScheduler::destroy();
  QXFMManualClock::uninstall();
  EXPECT_EQ(handler.total(), 0);

  s = start(2);
  s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  EXPECT_TRUE(waitFor([&] { return handler.total() == 1; }));
}

}  // namespace
