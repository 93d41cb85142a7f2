// Misuse of the lifecycle and shutdown under load, one table each: finalize()
// from one or two hosts and the calls that follow it, destroy() without
// finalize(), finalize() and destroy() from inside handlers, with or without
// thousands of timers firing and their handlers calling the scheduler;
// initialize() racing round after round; and handlers that cancel all their
// timers and delete themselves inside handle_timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::FM_SCHEDULE_CANCEL_FAILED;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

constexpr int kWorkers = 8;
const char* const kDestroyOnWorker =
    "QXFMSchduler::destroy() called on a worker thread, only the event loop ended";
const char* const kScheduleRefused = "QXFMSchduler::scheduleTimer() null reactor";

// Counts the workers' exit records and the records of destroy() on a
// worker, and keeps nothing else, so that the records of a load cost no
// memory.
class ShutdownSink : public Veskcommon::TraceSink {
 public:
  void write(const Veskcommon::TraceRecord& record) override {
    if (record.kind != Veskcommon::TraceKind::Message) return;
    if (record.text == kExitCode0 && record.level == Veskcommon::LEVEL_INFO)
      m_exitCodes.fetch_add(1);
    if (record.text == kExitNormally && record.level == Veskcommon::LEVEL_INFO)
      m_exits.fetch_add(1);
    if (record.text == kDestroyOnWorker) {
      m_destroyRecords.fetch_add(1);
      if (record.level == Veskcommon::LEVEL_FAULT) m_destroyFaults.fetch_add(1);
    }
  }
  // Workers that wrote their exit code 0 and then their normal exit.
  long exits() const { return m_exits.load() == m_exitCodes.load() ? m_exits.load() : -1; }
  long destroyRecords() const { return m_destroyRecords.load(); }
  long destroyFaults() const { return m_destroyFaults.load(); }

 private:
  std::atomic<long> m_exitCodes{0};
  std::atomic<long> m_exits{0};
  std::atomic<long> m_destroyRecords{0};
  std::atomic<long> m_destroyFaults{0};
};

// A handler under load: counts its calls, flags any call once the host has
// seen the service stopped, and every tenth call schedules a short one-shot
// timer for itself and cancels the one before, through getInstance().
class BusyHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (stopped.load()) lateCalls.fetch_add(1);
    const long n = calls.fetch_add(1) + 1;
    if (callsScheduler && n % 10 == 0) {
      if (QXFMScheduler* s = QXFMScheduler::getInstance()) {
        const long id =
            s->scheduleTimer(ACE_Time_Value(0, 200), ACE_Time_Value::zero, this, nullptr);
        const long previous = lastOwn.exchange(id);
        if (previous >= 10) s->cancelTimer(previous);
      }
    }
    return 0;
  }
  bool callsScheduler = true;  // set before its first timer
  std::atomic<long> calls{0};
  std::atomic<long> lateCalls{0};
  std::atomic<bool> stopped{false};
  std::atomic<long> lastOwn{-1};
};

// What keeps the workers busy while the lifecycle call comes: periodic
// timers at 1 to 4 ms and one-shot timers over the next 50 ms, spread over a
// few handlers, that fire `calls` times before the test goes on (and, with
// none of them, only the timer due in an hour that every row starts with).
struct Load {
  long periodic;
  long oneShots;
  long calls;
  bool handlersCallTheScheduler;
};

constexpr Load kNoLoad{0, 0, 0, false};
constexpr Load kFiftyPeriodic{50, 0, 100, false};
constexpr Load kThousands{3000, 1000, 5000, true};

// One scheduler, under a load, for each row of the tables below.
class ShutdownFixture : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }

  // Starts `workers` workers under `load`; returns once the load has fired
  // as often as it asks. The first ID is always a timer due in an hour.
  QXFMScheduler* startUnder(int workers, const Load& load) {
    QXFMScheduler* s = start(workers);
    for (auto& handler : handlers) handler.callsScheduler = load.handlersCallTheScheduler;
    ids.push_back(s->scheduleTimer(kFar, kOnce, &handlers[0], nullptr));
    EXPECT_EQ(ids.front(), 10);
    const long periodic = load.periodic > 100 ? scaled(load.periodic, 300) : load.periodic;
    for (long i = 0; i < periodic; ++i) {
      BusyHandler& handler = handlers[static_cast<std::size_t>(i) % handlers.size()];
      ids.push_back(s->scheduleTimer(ms(i % 5), ms(1 + i % 4), &handler, nullptr));
    }
    for (long i = 0; i < load.oneShots; ++i) {
      BusyHandler& handler = handlers[static_cast<std::size_t>(i) % handlers.size()];
      ids.push_back(s->scheduleTimer(ms(i % 50), kOnce, &handler, nullptr));
    }
    EXPECT_TRUE(waitFor([&] { return totalCalls() >= load.calls; }));
    return s;
  }
  long totalCalls() const {
    long n = 0;
    for (const auto& handler : handlers) n += handler.calls.load();
    return n;
  }
  void markStopped() {
    for (auto& handler : handlers) handler.stopped.store(true);
  }
  long lateCalls() const {
    long n = 0;
    for (const auto& handler : handlers) n += handler.lateCalls.load();
    return n;
  }
  // From now on the records are kept (the workers write no more of them).
  void captureRecords() { Veskcommon::TraceClient::Instance()->setSink(&sink); }

  // What every call gives on a finalised instance, each with its record;
  // the registry stays as it is.
  void expectRefusalsAfterFinalize(QXFMScheduler* s) {
    captureRecords();
    sink.clear();
    const long size = QXFMSchedulerTestAccess::registrySize(*s);
    EXPECT_GT(size, 0);
    EXPECT_EQ(s->scheduleTimer(ms(1), ms(1), &handlers[0], nullptr), -1);
    EXPECT_EQ(sink.count(kScheduleRefused), 1);
    EXPECT_EQ(s->cancelTimer(ids.front()), FM_SCHEDULE_CANCEL_FAILED);
    EXPECT_EQ(sink.count(format("QXFMSchduler::cancelTimer() null reactor. id:%ld", ids.front())),
              1);
    EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, ids.front()));
    EXPECT_EQ(s->cancelTimer(&handlers[0]), 0);
    EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), size);
    EXPECT_EQ(QXFMSchedulerTestAccess::reactor(*s), nullptr);
  }

  ShutdownSink counting;
  std::vector<BusyHandler> handlers = std::vector<BusyHandler>(7);
  std::vector<long> ids;
};

// ------------------------------------------------------ finalize() by hosts

struct HostFinalize {
  const char* name;
  int workers;
  Load load;
  int hosts;  // host threads that call finalize() at once
};

void PrintTo(const HostFinalize& input, std::ostream* out) { *out << input.name; }

class HostFinalizeTest : public ShutdownFixture,
                         public ::testing::WithParamInterface<HostFinalize> {};

// What this proves: finalize() from one host, or from two at once, stops
// every worker (each writes its exit records once) while the handlers are
// busy calling the scheduler, none of them runs afterwards, every call on
// the finalised instance is refused with its record, and a second
// finalize() finds nothing to do.
TEST_P(HostFinalizeTest, StopsEveryWorkerAndRefusesWhatFollows) {
  const HostFinalize& row = GetParam();
  QXFMScheduler* s = startUnder(row.workers, row.load);
  std::atomic<int> ready{0};
  auto finalizeWhenAllReady = [&] {
    ready.fetch_add(1);
    while (ready.load() < row.hosts) std::this_thread::yield();
    s->finalize();
  };
  std::vector<std::thread> others;
  for (int i = 1; i < row.hosts; ++i) others.emplace_back(finalizeWhenAllReady);
  finalizeWhenAllReady();
  for (auto& other : others) other.join();
  markStopped();
  EXPECT_EQ(counting.exits(), row.workers);
  expectRefusalsAfterFinalize(s);
  s->finalize();  // a second call finds nothing to do
  EXPECT_EQ(counting.exits(), row.workers);
  EXPECT_EQ(sink.countContaining("event loop exit"), 0);
  EXPECT_EQ(lateCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Finalizes, HostFinalizeTest,
    ::testing::Values(HostFinalize{"OneHostOnAnIdleInstance", 2, kNoLoad, 1},
                      HostFinalize{"OneHostWhileThousandsFire", kWorkers, kThousands, 1},
                      HostFinalize{"TwoHostsAtOnceWhileThousandsFire", kWorkers, kThousands, 2}),
    [](const ::testing::TestParamInfo<HostFinalize>& row) { return std::string(row.param.name); });

// ------------------------------------------------- destroy() without finalize()

struct DestroyAlone {
  const char* name;
  int workers;
  Load load;
};

void PrintTo(const DestroyAlone& input, std::ostream* out) { *out << input.name; }

class DestroyWithoutFinalizeTest : public ShutdownFixture,
                                   public ::testing::WithParamInterface<DestroyAlone> {};

// What this proves: destroy() without finalize() stops and joins every
// worker first, while the handlers fire (and call the scheduler), so that
// none of them runs on the deleted instance. (That the next instance starts
// afresh is lifecycle_test's ReinitializeTest.)
TEST_P(DestroyWithoutFinalizeTest, StopsTheWorkersFirst) {
  const DestroyAlone& row = GetParam();
  startUnder(row.workers, row.load);
  QXFMScheduler::destroy();
  markStopped();
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  EXPECT_EQ(counting.exits(), row.workers);
  EXPECT_EQ(lateCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, DestroyWithoutFinalizeTest,
    ::testing::Values(DestroyAlone{"WhileFiftyPeriodicTimersFire", 4, kFiftyPeriodic},
                      DestroyAlone{"WhileThousandsFireAndCallTheScheduler", kWorkers, kThousands}),
    [](const ::testing::TestParamInfo<DestroyAlone>& row) { return std::string(row.param.name); });

class DestroyWithoutFinalizeWhileAHandlerRunsTest : public TraceFixture {};

// What this proves: destroy() without finalize() waits for a handler still
// running before it deletes anything: the instance stays published until
// that handler has returned and the workers are joined. (An instance
// deleted first would leave its workers running on freed memory.)
TEST_F(DestroyWithoutFinalizeWhileAHandlerRunsTest, DeletesOnlyOnceTheHandlerHasReturned) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  BlockingAction block;
  handler.setAction(block.action());
  ASSERT_NE(s->scheduleTimer(ms(1), kOnce, &handler, nullptr), -1);
  ASSERT_TRUE(block.waitUntilEntered());
  auto destroyed = std::async(std::launch::async, [] { QXFMScheduler::destroy(); });
  // No ASSERT before the release: the handler must not stay blocked.
  EXPECT_FALSE(waitFor([] { return QXFMScheduler::getInstance() == nullptr; }, 100ms))
      << "destroy() took the instance away under a running handler";
  EXPECT_EQ(destroyed.wait_for(0ms), std::future_status::timeout);
  block.release();
  ASSERT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  EXPECT_EQ(handler.total(), 1);
}

// ------------------------------------------------- a handler ends the loop

// Calls finalize() from inside handle_timeout, or destroy() (which on a
// worker only ends the loop as well) for the tokens up to `destroyers`;
// notes which tokens it was called with.
class StoppingHandler : public ACE_Event_Handler {
 public:
  explicit StoppingHandler(int destroyers) : m_destroyers(destroyers) {}
  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    const auto index = reinterpret_cast<std::intptr_t>(act);
    if (index <= m_destroyers) {
      destroyCalls.fetch_add(1);
      QXFMScheduler::destroy();
    } else {
      finalizeCalls.fetch_add(1);
      QXFMScheduler::getInstance()->finalize();
    }
    calledWith.fetch_or(1u << index);
    return 0;
  }
  std::atomic<int> finalizeCalls{0};
  std::atomic<int> destroyCalls{0};
  std::atomic<unsigned> calledWith{0};

 private:
  const int m_destroyers;
};

struct LoopEnd {
  const char* name;
  int workers;
  Load load;
  int finalizers;          // one-shot timers whose handler calls finalize()
  int destroyers;          // one-shot timers whose handler calls destroy()
  bool hostDestroysAlone;  // the host then calls destroy() without finalize()
};

void PrintTo(const LoopEnd& input, std::ostream* out) { *out << input.name; }

class HandlerEndsTheLoopTest : public ShutdownFixture,
                               public ::testing::WithParamInterface<LoopEnd> {};

// What this proves: finalize() or destroy() from inside handlers, one or
// several at once while the others dispatch, ends the loop without waiting
// for the calling worker: every worker leaves, the instance and its reactor
// stay (nothing is deleted under a worker), the watchdog goes on, no ID is
// handed out for a timer that could never fire, and the host's finalize()
// or destroy() afterwards joins the workers and the watchdog.
TEST_P(HandlerEndsTheLoopTest, WorkersLeaveAndTheHostJoinsThem) {
  const LoopEnd& row = GetParam();
  StoppingHandler stopper(row.destroyers);
  CountingHandler late;
  FinalizeOnExit stop;
  QXFMScheduler* s = startUnder(row.workers, row.load);
  ASSERT_TRUE(waitFor([] { return countNamed("fm-watchdog") == 1; }));
  const long parked = s->scheduleTimer(ACE_Time_Value(3600), kOnce, &late, nullptr);
  ASSERT_NE(parked, -1);
  std::vector<long> enders;
  for (int i = 1; i <= row.destroyers + row.finalizers; ++i)
    enders.push_back(s->scheduleTimer(ms(5), kOnce, &stopper, token(i)));
  ASSERT_TRUE(waitFor([&] { return counting.exits() == row.workers; }));
  ASSERT_TRUE(waitFor([] { return countNamed("fm-worker-", true) == 0; }));
  captureRecords();

  const int finalizes = stopper.finalizeCalls.load();
  const int destroys = stopper.destroyCalls.load();
  EXPECT_GE(finalizes + destroys, 1);
  EXPECT_LE(finalizes, row.finalizers);
  EXPECT_LE(destroys, row.destroyers);
  if (row.finalizers + row.destroyers == 1) {
    EXPECT_EQ(finalizes + destroys, 1);
  }
  EXPECT_EQ(counting.destroyRecords(), destroys);
  EXPECT_EQ(counting.destroyFaults(), destroys);
  EXPECT_EQ(QXFMScheduler::getInstance(), s);
  EXPECT_NE(QXFMSchedulerTestAccess::reactor(*s), nullptr);  // not deleted under a worker
  EXPECT_EQ(countNamed("fm-watchdog"), 1);                   // a handler's finalize() joins nothing
  // The one-shot timers that ended the loop have left the registry; those
  // that never fired are still in it.
  for (std::size_t i = 0; i < enders.size(); ++i) {
    const bool called = (stopper.calledWith.load() & (1u << (i + 1))) != 0;
    EXPECT_TRUE(waitFor([&] {
      return QXFMSchedulerTestAccess::registered(*s, enders[i]) != called;
    })) << "ender "
        << i + 1;
  }

  // No ID for a timer that could never fire, although the reactor is still
  // there until a host joins the workers.
  const long size = QXFMSchedulerTestAccess::registrySize(*s);
  EXPECT_EQ(s->scheduleTimer(ms(1), kOnce, &late, nullptr), -1);
  EXPECT_EQ(s->scheduleTimer(ACE_Time_Value::zero, ms(1), &late, nullptr), -1);
  EXPECT_EQ(sink.count(kScheduleRefused), 2);
  EXPECT_EQ(sink.levelOf(kScheduleRefused), Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), size);
  // Until a host's finalize(), a timer still registered is cancelled, and
  // answers 0.
  EXPECT_EQ(s->cancelTimer(parked), 0);
  EXPECT_FALSE(QXFMSchedulerTestAccess::registered(*s, parked));

  if (row.hostDestroysAlone) {
    QXFMScheduler::destroy();
    markStopped();
    EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
    EXPECT_EQ(countNamed("fm-watchdog"), 0);
  } else {
    s->finalize();
    markStopped();
    EXPECT_EQ(countNamed("fm-watchdog"), 0);
    expectRefusalsAfterFinalize(s);
    s->finalize();
    QXFMScheduler::destroy();
    EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  }
  EXPECT_EQ(counting.exits(), row.workers);
  EXPECT_EQ(lateCalls(), 0);
  EXPECT_EQ(late.total(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Enders, HandlerEndsTheLoopTest,
    ::testing::Values(LoopEnd{"FinalizeOnOneOfThreeWorkers", 3, kNoLoad, 1, 0, true},
                      LoopEnd{"FinalizeOnTheOnlyWorker", 1, kNoLoad, 1, 0, false},
                      LoopEnd{"DestroyOnOneOfTwoWorkers", 2, kNoLoad, 0, 1, false},
                      LoopEnd{"SeveralAtOnceWhileThousandsFire", kWorkers, kThousands, 3, 1,
                              false}),
    [](const ::testing::TestParamInfo<LoopEnd>& row) { return std::string(row.param.name); });

// ------------------------------------------------- initialize() racing

struct InitializeRace {
  const char* name;
  int rounds;
  bool ownCounts;  // each thread asks for its own count (1 to 8), or all for 3
};

void PrintTo(const InitializeRace& input, std::ostream* out) { *out << input.name; }

class InitializeRaceTest : public TraceFixture,
                           public ::testing::WithParamInterface<InitializeRace> {};

// What this proves: round after round, initialize() from eight threads at
// once creates one instance with one set of workers, of the count of
// whichever call won.
TEST_P(InitializeRaceTest, OneInstanceAndOneSetOfWorkersPerRound) {
  const InitializeRace& row = GetParam();
  Veskcommon::TraceClient::Instance()->setFunctionTrace(true);
  constexpr int kThreads = 8;
  for (int round = 0; round < row.rounds; ++round) {
    sink.clear();
    std::atomic<int> ready{0};
    std::set<QXFMScheduler*> seen;
    std::mutex seenLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        QXFMScheduler::initialize(row.ownCounts ? t + 1 : 3);
        std::lock_guard<std::mutex> guard(seenLock);
        seen.insert(QXFMScheduler::getInstance());
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(seen.size(), 1u) << "round " << round;
    QXFMScheduler* s = *seen.begin();
    ASSERT_NE(s, nullptr);
    const std::size_t workers = QXFMSchedulerTestAccess::workerCount(*s);
    if (row.ownCounts) {
      EXPECT_GE(workers, 1u);
      EXPECT_LE(workers, static_cast<std::size_t>(kThreads));
    } else {
      EXPECT_EQ(workers, 3u);
    }
    s->finalize();
    int constructed = 0, started = 0;
    for (const auto& record : sink.records()) {
      if (record.kind != Veskcommon::TraceKind::Enter) continue;
      constructed += record.text == "QXFMSchduler()" ? 1 : 0;
      started += record.text == "QXFMSchduler::svc()" ? 1 : 0;
    }
    EXPECT_EQ(constructed, 1) << "round " << round;
    EXPECT_EQ(static_cast<std::size_t>(started), workers) << "round " << round;
    QXFMScheduler::destroy();
    ASSERT_EQ(QXFMScheduler::getInstance(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, InitializeRaceTest,
                         ::testing::Values(InitializeRace{"EveryThreadAsksForThree", 1, false},
                                           InitializeRace{"EachThreadAsksForItsOwnCount",
                                                          static_cast<int>(scaled(20, 5)), true}),
                         [](const ::testing::TestParamInfo<InitializeRace>& row) {
                           return std::string(row.param.name);
                         });

// A heap handler with several timers that, on its `at`-th call, cancels all
// of them and deletes itself, from inside handle_timeout.
class SelfDeletingHandler : public ACE_Event_Handler {
 public:
  SelfDeletingHandler(int at, std::atomic<int>& deleted, std::atomic<int>& cancelResults)
      : m_at(at), m_deleted(deleted), m_cancelResults(cancelResults) {}
  ~SelfDeletingHandler() override { m_deleted.fetch_add(1); }
  // While disarmed, calls are not counted: the host is still scheduling the
  // handler's timers, and a handler that deleted itself meanwhile would be
  // scheduled again after it was gone.
  void arm(bool armed) { m_armed.store(armed); }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (!m_armed.load()) return 0;
    if (++m_calls < m_at) return 0;
    m_cancelResults.fetch_add(QXFMScheduler::getInstance()->cancelTimer(this));
    delete this;
    return 0;
  }

 private:
  const int m_at;
  int m_calls = 0;  // one worker at a time in these tests (see below)
  std::atomic<bool> m_armed{true};
  std::atomic<int>& m_deleted;
  std::atomic<int>& m_cancelResults;
};

class SelfDeletionTest : public TraceFixture {
 protected:
  CountingHandler canary;
  std::atomic<int> deleted{0};
  std::atomic<int> cancelResults{0};
};

// What this proves: with one worker nothing else of the handler can be
// under way, so deleting itself after cancelling its timers is safe however
// many timers it has: none of them reaches it again (AddressSanitizer
// would report the use after free).
TEST_F(SelfDeletionTest, HandlerWithManyTimersOnOneWorker) {
  QXFMScheduler* s = start(1);
  FinalizeOnExit stop;
  const long canaryId = s->scheduleTimer(ms(1), ms(1), &canary, nullptr);
  auto* handler = new SelfDeletingHandler(3, deleted, cancelResults);
  handler->arm(false);
  for (int i = 0; i < 10; ++i) s->scheduleTimer(ms(1), ms(1), handler, nullptr);
  // The one-shot timers are due well after the periodic ones have made the
  // third call, so that call never comes from a one-shot caught in its own
  // dispatch (whose cancellation would fail).
  for (int i = 0; i < 5; ++i)
    s->scheduleTimer(ms(1000 + i), ACE_Time_Value::zero, handler, nullptr);
  handler->arm(true);  // the last touch of the handler by this thread
  ASSERT_TRUE(waitFor([&] { return deleted.load() == 1; }));
  const int before = canary.total();
  ASSERT_TRUE(waitFor([&] { return canary.total() >= before + 20; }));
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, canaryId));
  // Its third call came from a periodic timer: every one of its timers was
  // still held by the reactor, so none failed.
  EXPECT_GE(cancelResults.load(), 10);
}

// What this proves: many self-deleting handlers on eight workers, each
// with one timer (periodic timers with a period far longer than a dispatch,
// so that no two dispatches of one handler overlap; one-shot timers, whose
// cancellation from inside their own dispatch fails and gives 0), all go
// without a trace in the registry.
TEST_F(SelfDeletionTest, ManyHandlersOnEightWorkers) {
  QXFMScheduler* s = start(kWorkers);
  FinalizeOnExit stop;
  s->scheduleTimer(ms(1), ms(1), &canary, nullptr);
  constexpr int kHandlers = 200;
  for (int i = 0; i < kHandlers; ++i) {
    auto* handler = new SelfDeletingHandler(1, deleted, cancelResults);
    const bool periodic = i % 2 == 0;
    ASSERT_GE(s->scheduleTimer(ms(1 + i % 20), periodic ? ACE_Time_Value(1) : ACE_Time_Value::zero,
                               handler, nullptr),
              10);
  }
  ASSERT_TRUE(waitFor([&] { return deleted.load() == kHandlers; }));
  EXPECT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::registrySize(*s) == 1; }));
  EXPECT_EQ(cancelResults.load(), kHandlers / 2);  // 1 for each periodic timer, 0 for a one-shot
  const int before = canary.total();
  EXPECT_TRUE(waitFor([&] { return canary.total() >= before + 10; }));
}

}  // namespace
