// Calls into the scheduler from inside handlers, and handlers that are slow:
// nothing deadlocks, and nobody waits for an unrelated handler.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "TestSupport.h"

namespace {

using Veskfm::FM_SCHEDULE_CANCEL_FAILED;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

class ReentrancyTest : public TraceFixture {};

TEST_F(ReentrancyTest, HandlerSchedulesAFollowUpTimer) {
  QXFMScheduler* s = start(2);
  CountingHandler followUp;
  CountingHandler first;
  std::atomic<long> scheduled{0};
  first.setAction([&](const void*) {
    scheduled.store(QXFMScheduler::getInstance()->scheduleTimer(ms(1), kOnce, &followUp, nullptr));
    return 0;
  });
  s->scheduleTimer(ms(1), kOnce, &first, nullptr);
  ASSERT_TRUE(waitFor([&] { return followUp.total() == 1; }));
  EXPECT_EQ(scheduled.load(), 11);
}

TEST_F(ReentrancyTest, PeriodicHandlerCancelsItsOwnTimer) {
  QXFMScheduler* s = start(4);
  CountingHandler handler;
  std::atomic<long> id{-1};
  std::atomic<int> result{-2};
  handler.setAction([&](const void*) {
    if (handler.total() == 5) result.store(QXFMScheduler::getInstance()->cancelTimer(id.load()));
    return 0;
  });
  id.store(s->scheduleTimer(ms(1), ms(1), &handler, nullptr));
  ASSERT_TRUE(waitFor([&] { return result.load() != -2; }));
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::registrySize(*s) == 0; }));
  // From the host, a cancel of the gone ID waits out any dispatch still running.
  EXPECT_EQ(s->cancelTimer(id.load()), FM_SCHEDULE_CANCEL_FAILED);
  const int settled = handler.total();
  CountingHandler marker;
  s->scheduleTimer(ms(20), kOnce, &marker, nullptr);
  ASSERT_TRUE(waitFor([&] { return marker.total() == 1; }));
  EXPECT_EQ(handler.total(), settled);
}

// What this proves: a host's cancelTimer of an ID that a handler has already
// cancelled from inside (so that it answers 101) still waits for a dispatch
// of that ID that is running on another worker, and returns only once that
// dispatch has returned.
TEST_F(ReentrancyTest, HostCancelOfAGoneIdWaitsForItsRunningDispatch) {
  QXFMScheduler* s = start(4);
  CountingHandler handler;
  BlockingAction block;
  std::atomic<long> id{-1};
  std::atomic<bool> blockedReturned{false};
  std::atomic<int> inside{-2};
  std::atomic<int> calls{0};
  handler.setAction([&](const void* act) {
    const int call = ++calls;
    if (call == 3) {
      block.action()(act);  // the dispatch that stays under way
      blockedReturned.store(true);
    } else if (call == 5) {
      inside.store(QXFMScheduler::getInstance()->cancelTimer(id.load()));
    }
    return 0;
  });
  id.store(s->scheduleTimer(ms(1), ms(1), &handler, nullptr));
  ASSERT_TRUE(block.waitUntilEntered());
  ASSERT_TRUE(waitFor([&] { return inside.load() != -2; }));
  ASSERT_EQ(inside.load(), 0);
  std::thread releaser([&] {
    // Released once the host's cancel waits for it (or, if the cancel does
    // not wait, once the deadline has passed).
    waitFor([&] { return QXFMSchedulerTestAccess::cancelsWaiting(*s) > 0; }, 2000ms);
    block.release();
  });
  EXPECT_EQ(s->cancelTimer(id.load()), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_TRUE(blockedReturned.load()) << "the cancel returned while a dispatch of the ID ran";
  releaser.join();
}

// What this proves: two handlers that cancel each other's timers, on several
// workers at once, do not deadlock.
TEST_F(ReentrancyTest, TwoHandlersCancelEachOthersTimers) {
  QXFMScheduler* s = start(4);
  constexpr int kPairs = 50;
  CountingHandler left;
  CountingHandler right;
  std::vector<std::atomic<long>> leftIds(kPairs);
  std::vector<std::atomic<long>> rightIds(kPairs);
  std::atomic<int> cancels{0};
  left.setAction([&](const void* act) {
    const auto i = reinterpret_cast<std::intptr_t>(act);
    QXFMScheduler::getInstance()->cancelTimer(rightIds[i].load());
    cancels.fetch_add(1);
    return 0;
  });
  right.setAction([&](const void* act) {
    const auto i = reinterpret_cast<std::intptr_t>(act);
    QXFMScheduler::getInstance()->cancelTimer(leftIds[i].load());
    cancels.fetch_add(1);
    return 0;
  });
  {
    // Both IDs of a pair are known before either can fire.
    std::vector<long> l(kPairs), r(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      leftIds[i].store(-1);
      rightIds[i].store(-1);
    }
    for (int i = 0; i < kPairs; ++i) {
      l[i] = s->scheduleTimer(ms(30), ms(1), &left, token(i));
      r[i] = s->scheduleTimer(ms(30), ms(1), &right, token(i));
      leftIds[i].store(l[i]);
      rightIds[i].store(r[i]);
    }
  }
  ASSERT_TRUE(waitFor([&] { return cancels.load() >= kPairs; }));
  // Whatever is left, the host cancels; nothing may hang.
  s->cancelTimer(&left);
  s->cancelTimer(&right);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
  // A timer cancelled from inside a handler may still be running its last
  // dispatch, which reads the ID tables below: stop the workers first.
  s->finalize();
}

TEST_F(ReentrancyTest, HandlerCancelsAllItsTimersByHandler) {
  QXFMScheduler* s = start(3);
  CountingHandler handler;
  std::atomic<int> result{-1};
  handler.setAction([&](const void* act) {
    if (act == token(1)) result.store(QXFMScheduler::getInstance()->cancelTimer(&handler));
    return 0;
  });
  s->scheduleTimer(ms(2000), ms(1000), &handler, token(2));
  s->scheduleTimer(ms(2000), ms(1000), &handler, token(3));
  s->scheduleTimer(ms(1), kOnce, &handler, token(1));
  ASSERT_TRUE(waitFor([&] { return result.load() != -1; }));
  // The firing one-shot is among the three, and the reactor let go of it
  // when it popped it: that one fails, so the result is 0, but the other two
  // are cancelled all the same.
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(sink.countContaining("vecTimerIDs[2]:12"), 1);
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::registrySize(*s) == 0; }));
}

// What this proves: a handler that blocks does not hold up scheduleTimer or
// cancelTimer of other timers, from host threads or from other handlers.
TEST_F(ReentrancyTest, SlowHandlerDoesNotBlockOtherTimersOperations) {
  QXFMScheduler* s = start(2);
  BlockingAction blocking;
  CountingHandler slow;
  slow.setAction(blocking.action());
  const long slowId = s->scheduleTimer(ms(1), kOnce, &slow, nullptr);
  ASSERT_TRUE(blocking.waitUntilEntered());

  auto others = std::async(std::launch::async, [&] {
    CountingHandler quick;
    const long a = s->scheduleTimer(ms(1), kOnce, &quick, nullptr);
    const long b = s->scheduleTimer(ACE_Time_Value(3600), kOnce, &quick, nullptr);
    const bool fired = waitFor([&] { return quick.total() == 1; });
    return a >= 10 && b >= 10 && fired && s->cancelTimer(b) == 0;
  });
  const bool completed = others.wait_for(kDeadline) == std::future_status::ready;
  blocking.release();
  ASSERT_TRUE(completed) << "scheduleTimer or cancelTimer waited for an unrelated handler";
  EXPECT_TRUE(others.get());
  ASSERT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::registered(*s, slowId); }));
}

// What this proves: with readers entering the registry back to back (the
// path every dispatch takes), a writer still gets its turn.
TEST_F(ReentrancyTest, SchedulingIsNotStarvedByContinuousDispatch) {
  Veskcommon::TraceClient::Instance()->setLevel(static_cast<Veskcommon::_ETraceLevel>(6));
  QXFMScheduler* s = start(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) s->handle_timeout(ACE_Time_Value::zero, token(5));
    });
  }
  auto writer = std::async(std::launch::async, [&] {
    CountingHandler handler;
    int done = 0;
    for (int i = 0; i < 200; ++i)
      done += s->cancelTimer(s->scheduleTimer(ACE_Time_Value(3600), kOnce, &handler, nullptr)) == 0;
    return done;
  });
  const bool completed = writer.wait_for(kDeadline) == std::future_status::ready;
  stop.store(true);
  for (auto& reader : readers) reader.join();
  ASSERT_TRUE(completed);
  EXPECT_EQ(writer.get(), 200);
}

}  // namespace
