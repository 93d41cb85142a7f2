// The scheduler's lifecycle: initialize, getInstance, finalize and destroy,
// the worker threads' records, and shutdown from awkward places.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

const char* const kExitCode0 = "QXFMScheduler::svc()-->event loop exit code: 0.";
const char* const kExitNormally = "QXFMScheduler::svc()-->event loop exit normally. Thread exit.";

class LifecycleTest : public TraceFixture {};

TEST_F(LifecycleTest, NoInstanceBeforeInitializeAndAfterDestroy) {
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  QXFMScheduler::destroy();  // without an instance: nothing happens
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);

  QXFMScheduler* s = start(2);
  ASSERT_NE(s, nullptr);
  s->finalize();
  QXFMScheduler::destroy();
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
}

TEST_F(LifecycleTest, SecondInitializeChangesNothing) {
  QXFMScheduler* s = start(2);
  ASSERT_NE(s, nullptr);
  QXFMScheduler::initialize(7);
  EXPECT_EQ(QXFMScheduler::getInstance(), s);
  EXPECT_EQ(QXFMSchedulerTestAccess::workerCount(*s), 2u);
}

TEST_F(LifecycleTest, FinalizeWritesOnePairOfRecordsPerWorker) {
  QXFMScheduler* s = start(3);
  s->finalize();
  EXPECT_EQ(sink.count(kExitCode0), 3);
  EXPECT_EQ(sink.count(kExitNormally), 3);
  EXPECT_EQ(sink.levelOf(kExitCode0), 3);
  EXPECT_EQ(sink.levelOf(kExitNormally), 3);
  // Each worker writes its exit code before its normal exit.
  int open = 0;
  for (const auto& text : sink.messages()) {
    if (text == kExitCode0) ++open;
    if (text == kExitNormally) {
      ASSERT_GT(open, 0);
      --open;
    }
  }
  EXPECT_EQ(QXFMSchedulerTestAccess::reactor(*s), nullptr);
}

TEST_F(LifecycleTest, SecondFinalizeAndTimerCallsAfterFinalizeAreHarmless) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  const long id = s->scheduleTimer(ms(10000), ACE_Time_Value::zero, &handler, nullptr);
  ASSERT_EQ(id, 10);
  s->finalize();
  s->finalize();
  EXPECT_EQ(sink.count(kExitCode0), 2);

  EXPECT_EQ(s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr), -1);
  EXPECT_EQ(s->cancelTimer(id), Veskfm::FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(sink.count("QXFMSchduler::cancelTimer() null reactor. id:10"), 1);
  // The registry is left as it was.
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, id));
  EXPECT_EQ(s->cancelTimer(&handler), 0);
}

TEST_F(LifecycleTest, ReinitializedInstanceStartsAgainAtTen) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  EXPECT_EQ(s->scheduleTimer(ms(10000), ACE_Time_Value::zero, &handler, nullptr), 10);
  EXPECT_EQ(s->scheduleTimer(ms(10000), ACE_Time_Value::zero, &handler, nullptr), 11);
  s->finalize();
  QXFMScheduler::destroy();

  QXFMScheduler* again = start(1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->scheduleTimer(ms(10000), ACE_Time_Value::zero, &handler, nullptr), 10);
  // An ID of the previous instance that this one has not handed out.
  EXPECT_EQ(again->cancelTimer(11), Veskfm::FM_SCHEDULE_CANCEL_FAILED);
}

// What this proves: destroy() without finalize() stops and joins the workers
// first, so none of them runs on the deleted instance.
TEST_F(LifecycleTest, DestroyWithoutFinalizeStopsTheWorkersFirst) {
  QXFMScheduler* s = start(4);
  CountingHandler handler;
  for (int i = 0; i < 50; ++i) s->scheduleTimer(ms(1), ms(1), &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return handler.total() > 100; }));
  QXFMScheduler::destroy();
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  EXPECT_EQ(sink.count(kExitNormally), 4);
}

// What this proves: finalize() on a worker ends the loop without waiting for
// itself; the host's destroy() joins the workers afterwards.
TEST_F(LifecycleTest, FinalizeFromInsideAHandlerEndsTheLoop) {
  QXFMScheduler* s = start(3);
  CountingHandler handler;
  handler.setAction([&](const void*) {
    QXFMScheduler::getInstance()->finalize();
    return 0;
  });
  s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return sink.count(kExitNormally) == 3; }));
  EXPECT_EQ(handler.total(), 1);
  EXPECT_NE(QXFMSchedulerTestAccess::reactor(*s), nullptr);  // not deleted under the worker
  QXFMScheduler::destroy();
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
}

TEST_F(LifecycleTest, DestroyFromInsideAHandlerOnlyEndsTheLoop) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  handler.setAction([&](const void*) {
    QXFMScheduler::destroy();
    return 0;
  });
  s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return sink.count(kExitNormally) == 2; }));
  EXPECT_EQ(QXFMScheduler::getInstance(), s);
}

TEST_F(LifecycleTest, ConcurrentInitializeCreatesOneInstance) {
  Veskcommon::TraceClient::Instance()->setFunctionTrace(true);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::set<QXFMScheduler*> seen;
  std::mutex seenLock;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      QXFMScheduler::initialize(3);
      std::lock_guard<std::mutex> guard(seenLock);
      seen.insert(QXFMScheduler::getInstance());
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(seen.size(), 1u);
  QXFMScheduler* s = *seen.begin();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QXFMSchedulerTestAccess::workerCount(*s), 3u);
  int constructed = 0;
  for (const auto& r : sink.records()) {
    constructed += r.kind == Veskcommon::TraceKind::Enter && r.text == "QXFMSchduler()" ? 1 : 0;
  }
  EXPECT_EQ(constructed, 1);
}

TEST_F(LifecycleTest, FunctionTracesNameEachStep) {
  Veskcommon::TraceClient::Instance()->setFunctionTrace(true);
  QXFMScheduler* s = start(1);
  s->finalize();
  QXFMScheduler::destroy();
  std::vector<std::string> entered;
  for (const auto& r : sink.records()) {
    if (r.kind == Veskcommon::TraceKind::Enter) entered.push_back(r.text);
  }
  EXPECT_THAT(entered, ::testing::ElementsAre("QXFMSchduler::initialize()", "QXFMSchduler()",
                                              "QXFMSchduler::svc()", "~QXFMSchduler()"));
}

TEST_F(LifecycleTest, ZeroThreadsGivesAnInstanceWhoseTimersNeverFire) {
  QXFMScheduler* s = start(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QXFMSchedulerTestAccess::workerCount(*s), 0u);
  CountingHandler handler;
  const long id = s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &handler, nullptr);
  EXPECT_EQ(id, 10);
  EXPECT_EQ(s->cancelTimer(id), 0);
  EXPECT_EQ(handler.total(), 0);
}

TEST_F(LifecycleTest, NegativeThreadCountStartsNoThreads) {
  QXFMScheduler* s = start(-1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(QXFMSchedulerTestAccess::workerCount(*s), 0u);
  EXPECT_EQ(sink.countContaining("thread count -1 is negative"), 1);
}

}  // namespace
