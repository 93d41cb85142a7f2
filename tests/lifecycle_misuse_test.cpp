// Misuse of the lifecycle and shutdown under load: finalize() and destroy()
// while thousands of timers fire and their handlers call the scheduler,
// finalize() from several handlers at once, timer calls after finalize(),
// initialize() racing round after round, and handlers that cancel all their
// timers and delete themselves inside handle_timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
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
const char* const kExitNormally = "event loop exit normally";

// A handler under load: counts its calls, flags any call once the host has
// seen the service stopped, and every tenth call schedules a short one-shot
// timer for itself and cancels the one before, through getInstance().
class BusyHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (stopped.load()) lateCalls.fetch_add(1);
    const long n = calls.fetch_add(1) + 1;
    if (n % 10 == 0) {
      if (QXFMScheduler* s = QXFMScheduler::getInstance()) {
        const long id =
            s->scheduleTimer(ACE_Time_Value(0, 200), ACE_Time_Value::zero, this, nullptr);
        const long previous = lastOwn.exchange(id);
        if (previous >= 10) s->cancelTimer(previous);
      }
    }
    return 0;
  }
  std::atomic<long> calls{0};
  std::atomic<long> lateCalls{0};
  std::atomic<bool> stopped{false};
  std::atomic<long> lastOwn{-1};
};

class ShutdownUnderLoadTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }

  // Thousands of periodic timers at 1 to 4 ms and a thousand one-shot timers
  // over the next 50 ms, spread over a few handlers; returns once they fire.
  QXFMScheduler* startUnderLoad() {
    QXFMScheduler* s = start(kWorkers);
    const long periodic = scaled(3000, 300);
    for (long i = 0; i < periodic; ++i) {
      BusyHandler& handler = handlers[static_cast<std::size_t>(i) % handlers.size()];
      ids.push_back(s->scheduleTimer(ms(i % 5), ms(1 + i % 4), &handler, nullptr));
    }
    for (long i = 0; i < 1000; ++i) {
      BusyHandler& handler = handlers[static_cast<std::size_t>(i) % handlers.size()];
      ids.push_back(s->scheduleTimer(ms(i % 50), ACE_Time_Value::zero, &handler, nullptr));
    }
    EXPECT_TRUE(waitFor([&] { return totalCalls() >= 5000; }));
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

  // What every call gives on a finalised instance; the registry stays as
  // it is.
  void expectRefusalsAfterFinalize(QXFMScheduler* s) {
    const long size = QXFMSchedulerTestAccess::registrySize(*s);
    EXPECT_GT(size, 0);
    EXPECT_EQ(s->scheduleTimer(ms(1), ms(1), &handlers[0], nullptr), -1);
    EXPECT_EQ(s->cancelTimer(ids.front()), FM_SCHEDULE_CANCEL_FAILED);
    EXPECT_EQ(s->cancelTimer(&handlers[0]), 0);
    EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), size);
    EXPECT_EQ(QXFMSchedulerTestAccess::reactor(*s), nullptr);
  }

  CountingSink counting{kExitNormally};
  std::vector<BusyHandler> handlers = std::vector<BusyHandler>(7);
  std::vector<long> ids;
};

// What this proves: finalize() from a host stops every worker while the
// handlers are busy calling the scheduler, and none of them runs afterwards.
TEST_F(ShutdownUnderLoadTest, FinalizeWhileThousandsOfTimersFire) {
  QXFMScheduler* s = startUnderLoad();
  s->finalize();
  markStopped();
  EXPECT_EQ(counting.watched(), kWorkers);
  expectRefusalsAfterFinalize(s);
  s->finalize();  // a second call finds nothing to do
  EXPECT_EQ(counting.watched(), kWorkers);
  EXPECT_EQ(lateCalls(), 0);
}

// What this proves: destroy() without finalize() stops every worker while
// the handlers are busy calling the scheduler, and none of them runs
// afterwards. (That the next instance starts afresh is lifecycle_test's
// ReinitializeTest.)
TEST_F(ShutdownUnderLoadTest, DestroyWithoutFinalizeWhileThousandsOfTimersFire) {
  startUnderLoad();
  QXFMScheduler::destroy();
  markStopped();
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  EXPECT_EQ(counting.watched(), kWorkers);
  EXPECT_EQ(lateCalls(), 0);
}

// What this proves: two host threads calling finalize() at once, while the
// timers fire, both return with the workers joined and the reactor gone.
TEST_F(ShutdownUnderLoadTest, TwoHostsFinalizeAtOnce) {
  QXFMScheduler* s = startUnderLoad();
  std::atomic<int> ready{0};
  auto finalizeWhenBothReady = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    s->finalize();
  };
  std::thread other(finalizeWhenBothReady);
  finalizeWhenBothReady();
  other.join();
  markStopped();
  EXPECT_EQ(counting.watched(), kWorkers);
  expectRefusalsAfterFinalize(s);
  EXPECT_EQ(lateCalls(), 0);
}

// Calls finalize() from inside handle_timeout; one of them calls destroy(),
// which on a worker only ends the loop as well.
class StoppingHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    if (act != nullptr) {
      QXFMScheduler::destroy();
    } else {
      QXFMScheduler::getInstance()->finalize();
    }
    calls.fetch_add(1);
    return 0;
  }
  std::atomic<int> calls{0};
};

// What this proves: several workers ending the loop at once, from inside
// their handlers, while the others dispatch, leave an instance that the
// host then finalises (joining the workers) and that refuses further calls.
TEST_F(ShutdownUnderLoadTest, FinalizeFromInsideHandlersWhileOthersFire) {
  StoppingHandler stopper;
  FinalizeOnExit stop;
  QXFMScheduler* s = startUnderLoad();
  for (int i = 0; i < 4; ++i)
    s->scheduleTimer(ms(5), ACE_Time_Value::zero, &stopper, i == 0 ? token(1) : nullptr);
  ASSERT_TRUE(waitFor([&] { return counting.watched() == kWorkers; }));
  EXPECT_GE(stopper.calls.load(), 1);
  EXPECT_EQ(QXFMScheduler::getInstance(), s);
  EXPECT_NE(QXFMSchedulerTestAccess::reactor(*s), nullptr);  // not deleted under a worker

  s->finalize();
  markStopped();
  expectRefusalsAfterFinalize(s);
  s->finalize();
  EXPECT_EQ(counting.watched(), kWorkers);
  EXPECT_EQ(lateCalls(), 0);
}

// What this proves: round after round, initialize() from many threads at
// once, each with its own thread count, creates one instance with one set
// of workers: the count of whichever call won.
TEST(InitializeRaceTest, OneInstanceAndOneSetOfWorkersPerRound) {
  CapturingSink sink;
  Veskcommon::TraceClient::Instance()->setSink(&sink);
  Veskcommon::TraceClient::Instance()->setFunctionTrace(true);
  constexpr int kThreads = 8;
  const int rounds = static_cast<int>(scaled(20, 5));
  for (int round = 0; round < rounds; ++round) {
    sink.clear();
    std::atomic<int> ready{0};
    std::set<QXFMScheduler*> seen;
    std::mutex seenLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        QXFMScheduler::initialize(t + 1);
        std::lock_guard<std::mutex> guard(seenLock);
        seen.insert(QXFMScheduler::getInstance());
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(seen.size(), 1u) << "round " << round;
    QXFMScheduler* s = *seen.begin();
    ASSERT_NE(s, nullptr);
    const std::size_t workers = QXFMSchedulerTestAccess::workerCount(*s);
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, static_cast<std::size_t>(kThreads));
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
  Veskcommon::TraceClient::Instance()->setFunctionTrace(false);
  Veskcommon::TraceClient::Instance()->setSink(nullptr);
}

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
