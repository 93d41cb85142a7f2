// cancelTimer by ID and by handler: results, records, the registry, and the
// guarantee that no other timer is ever cancelled by mistake. IDs the
// registry never held, a second cancel of one ID and the null handler are
// bad input (bad_input_test.cpp), beside a canary timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::FM_SCHEDULE_CANCEL_FAILED;
using Veskfm::QXFMScheduler;

// The name of a case of the suites below, whose parameter says whether the
// timer is cancelled by its handler (true) or by its ID.
std::string cancelKindName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "ByHandler" : "ById";
}
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

std::string returned(int which, long id) {
  return format("QXFMSchduler::cancelTimer() cancel_timer return %d. id:%ld", which, id);
}

class CancellationTest : public TraceFixture {};

TEST_F(CancellationTest, ByHandlerCancelsEveryTimerInAscendingOrder) {
  QXFMScheduler* s = start(2);
  CountingHandler target;
  CountingHandler other;
  const long a = s->scheduleTimer(kFar, ms(10), &target, nullptr);
  const long keep = s->scheduleTimer(kFar, ms(10), &other, nullptr);
  const long b = s->scheduleTimer(kFar, kOnce, &target, nullptr);
  const long c = s->scheduleTimer(kFar, ms(10), &target, nullptr);
  sink.clear();
  EXPECT_EQ(s->cancelTimer(&target), 3);
  std::vector<std::string> collected;
  for (const auto& text : sink.messages()) {
    if (text.rfind("canceltimer id:", 0) == 0) collected.push_back(text);
  }
  EXPECT_THAT(collected, ::testing::ElementsAre(format("canceltimer id:%d", static_cast<int>(a)),
                                                format("canceltimer id:%d", static_cast<int>(b)),
                                                format("canceltimer id:%d", static_cast<int>(c))));
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, keep));
}

// What this proves: the cancel by handler, which collects the IDs in
// chunks of the registry, still finds every timer of the handler registered
// before the call, across many chunks, while another thread schedules and
// cancels timers of another handler between them.
TEST_F(CancellationTest, ByHandlerFindsEveryTimerAcrossChunksUnderChurn) {
  QXFMScheduler* s = start(2);
  Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_FAULT);
  CountingHandler mine;
  CountingHandler theirs;
  constexpr int kMine = 5000;  // about five chunks of the walk, with theirs between
  for (int i = 0; i < kMine; ++i) {
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value(3600), kOnce, &mine, nullptr), -1);
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value(3600), kOnce, &theirs, nullptr), -1);
  }
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      s->cancelTimer(s->scheduleTimer(ACE_Time_Value(3600), kOnce, &theirs, nullptr));
    }
  });
  const int cancelled = s->cancelTimer(&mine);
  done.store(true);
  churn.join();
  EXPECT_EQ(cancelled, kMine);
  for (const auto& entry : s->timersPerHandler()) EXPECT_NE(entry.first, &mine);
  EXPECT_EQ(s->cancelTimer(&theirs), kMine);
}

TEST_F(CancellationTest, ByHandlerWithoutTimersCancelsNothing) {
  QXFMScheduler* s = start(1);
  CountingHandler idle;
  CountingHandler busy;
  s->scheduleTimer(kFar, kOnce, &busy, nullptr);
  EXPECT_EQ(s->cancelTimer(&idle), 0);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
  EXPECT_EQ(s->cancelTimer(&busy), 1);  // the reactor still had it
}

// What this proves: one ID that fails to cancel does not leave the later
// ones scheduled; a module that cancels its timers before deleting itself is
// never called again.
TEST_F(CancellationTest, ByHandlerGoesOnPastAFailingId) {
  QXFMScheduler* s = start(2);
  CountingHandler target;
  const long first = s->scheduleTimer(kFar, ms(10), &target, nullptr);
  const long second = s->scheduleTimer(kFar, ms(10), &target, nullptr);
  const long third = s->scheduleTimer(ms(5), ms(5), &target, nullptr);
  ASSERT_EQ(QXFMSchedulerTestAccess::cancelInReactorOnly(*s, second), 1);
  sink.clear();
  EXPECT_EQ(s->cancelTimer(&target), 0);
  EXPECT_EQ(
      sink.count(format("QXFMSchduler::cancelTimer() cancel_timer return 0. vecTimerIDs[%d]:%d", 1,
                        static_cast<int>(second))),
      1);
  EXPECT_EQ(sink.count(returned(1, first)), 1);
  EXPECT_EQ(sink.count(returned(1, third)), 1);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 0);
}

// What this proves: a one-shot timer's reactor number, freed by the reactor
// when it pops the timer and handed to a new timer while the old dispatch is
// still running, never cancels the new timer.
TEST_F(CancellationTest, StaleReactorIdOfAFiringOneShotCancelsNothingElse) {
  QXFMScheduler* s = start(1);
  BlockingAction blocking;
  CountingHandler oneShot;
  oneShot.setAction(blocking.action());
  const long old = s->scheduleTimer(ms(1), kOnce, &oneShot, nullptr);
  const long oldReactorId = QXFMSchedulerTestAccess::reactorIdOf(*s, old);
  ASSERT_TRUE(blocking.waitUntilEntered());  // popped: its number is free in the reactor

  CountingHandler bystander;
  long reuser = -1;
  for (int i = 0; i < 500 && reuser < 0; ++i) {
    const long id = s->scheduleTimer(kFar, ms(1000), &bystander, nullptr);
    if (QXFMSchedulerTestAccess::reactorIdOf(*s, id) == oldReactorId) reuser = id;
  }
  ASSERT_GE(reuser, 10) << "the reactor did not reuse number " << oldReactorId;

  // Off a worker, cancelTimer waits for the running dispatch, so it runs on
  // a thread of its own while this one releases the handler.
  auto cancelled = std::async(std::launch::async, [&] { return s->cancelTimer(old); });
  ASSERT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::registered(*s, old); }));
  EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout);  // still waiting for the handler
  blocking.release();
  EXPECT_EQ(cancelled.get(), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(s->cancelTimer(reuser), 0);  // still live in the reactor
}

// What this proves: on return from cancelTimer on a host thread, the handler
// is not running for that ID and is never called for it again, with many
// short periodic timers firing on several workers.
TEST_F(CancellationTest, NoCallAfterCancelReturned) {
  QXFMScheduler* s = start(4);
  constexpr int kTimers = 64;
  struct Slot {
    std::atomic<int> running{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
  };
  std::vector<Slot> slots(kTimers);
  CountingHandler handler;
  handler.setAction([&](const void* act) {
    Slot& slot = slots[reinterpret_cast<std::intptr_t>(act)];
    slot.running.fetch_add(1);
    if (slot.cancelled.load()) slot.lateCalls.fetch_add(1);
    slot.calls.fetch_add(1);
    std::this_thread::yield();
    slot.running.fetch_sub(1);
    return 0;
  });
  std::vector<long> ids;
  for (int i = 0; i < kTimers; ++i)
    ids.push_back(s->scheduleTimer(ms(1), ms(1), &handler, token(i)));
  ASSERT_TRUE(waitFor([&] { return handler.total() > kTimers * 5; }));
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_EQ(s->cancelTimer(ids[i]), 0);
    slots[i].cancelled.store(true);
    EXPECT_EQ(slots[i].running.load(), 0) << "handler still running after cancel, timer " << i;
  }
  // Let the survivors run on: any late call would be counted.
  CountingHandler marker;
  s->scheduleTimer(ms(20), ACE_Time_Value::zero, &marker, nullptr);
  ASSERT_TRUE(waitFor([&] { return marker.total() == 1; }));
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(slots[i].lateCalls.load(), 0) << "timer " << i;
}

// What this proves: a host's cancel of a one-shot timer whose dispatch has
// begun answers 101 (the reactor let go of it when it popped it) and still
// returns only once that dispatch has left the handler.
TEST_F(CancellationTest, FailedCancelOfAOneShotInItsDispatchStillWaitsForIt) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  BlockingAction slow;
  std::atomic<int> inside{0};
  handler.setAction([&](const void*) {
    inside.fetch_add(1);
    const int result = slow.action()(nullptr);
    inside.fetch_sub(1);
    return result;
  });
  const long id = s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  ASSERT_TRUE(slow.waitUntilEntered());

  std::atomic<int> insideAtReturn{-1};
  auto host = std::async(std::launch::async, [&] {
    const int result = s->cancelTimer(id);
    insideAtReturn.store(inside.load());
    return result;
  });
  EXPECT_EQ(host.wait_for(50ms), std::future_status::timeout);
  slow.release();
  ASSERT_EQ(host.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(host.get(), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(insideAtReturn.load(), 0) << "cancelTimer(id) returned with the handler running";
  EXPECT_EQ(handler.total(), 1);
}

// What this proves: cancelTimer(handler) from a host returns only once no
// dispatch of the handler is running, even when no ID of it is registered
// any more. The first dispatch of a periodic timer is slow; a second one, on
// another worker, cancels the timer from inside (by ID or by handler), so
// that the host finds nothing to cancel while the first is still inside the
// handler. Deleting the handler on return must be safe.
class CancelByHandlerTest : public TraceFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelByHandlerTest, WaitsForDispatchesWhoseIdIsGone) {
  const bool byHandler = GetParam();
  QXFMScheduler* s = start(4);
  auto handler = std::make_unique<CountingHandler>();
  BlockingAction slow;
  std::promise<void> cancelledInside;
  std::atomic<int> inside{0};
  std::atomic<long> id{-1};
  // Which call this is, taken once on entry: two dispatches of the 2 ms
  // timer may run side by side, and a count read twice could give both the
  // same number.
  std::atomic<int> calls{0};
  handler->setAction([&](const void*) {
    inside.fetch_add(1);
    const int call = calls.fetch_add(1) + 1;
    int result = 0;
    if (call == 1) {
      result = slow.action()(nullptr);
    } else if (call == 2) {
      if (byHandler) {
        QXFMScheduler::getInstance()->cancelTimer(handler.get());
      } else {
        // The host publishes the ID once scheduleTimer has returned, which
        // a slow host thread may not have done by the second expiry.
        waitFor([&] { return id.load() != -1; });
        QXFMScheduler::getInstance()->cancelTimer(id.load());
      }
      cancelledInside.set_value();
    }
    inside.fetch_sub(1);
    return result;
  });
  id.store(s->scheduleTimer(ms(1), ms(2), handler.get(), nullptr));
  ASSERT_TRUE(slow.waitUntilEntered());
  ASSERT_EQ(cancelledInside.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_FALSE(QXFMSchedulerTestAccess::registered(*s, id.load()));

  std::atomic<int> insideAtReturn{-1};
  auto host = std::async(std::launch::async, [&] {
    const int result = s->cancelTimer(handler.get());
    insideAtReturn.store(inside.load());
    return result;
  });
  // It must still be waiting while the first dispatch is held inside.
  EXPECT_EQ(host.wait_for(50ms), std::future_status::timeout);
  slow.release();
  ASSERT_EQ(host.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);  // nothing left to cancel
  EXPECT_EQ(insideAtReturn.load(), 0) << "cancelTimer(handler) returned with the handler running";
  handler.reset();  // as a host may do on return
  s->finalize();
}

INSTANTIATE_TEST_SUITE_P(CancelledFromInside, CancelByHandlerTest, ::testing::Values(false, true),
                         cancelKindName);

// A host cancels a one-shot timer at about the instant it falls due: before
// the reactor pops it, after the pop but before its dispatch looks it up,
// or while its handler runs. The result must tell the caller which: a
// success only when the handler is never called, a failure only when it has
// been called by the time the cancel returns. (A one-shot timer taken out
// between its pop and its dispatch's look-up used to answer 101, although
// its handler was never called.)
class CancelAtTheDueInstantTest : public TraceFixture,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(CancelAtTheDueInstantTest, ResultSaysWhetherTheHandlerRuns) {
  const bool byHandler = GetParam();
  QXFMScheduler* s = start(2);
  Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_FAULT);
  const long rounds = scaled(4000, 200);
  std::vector<std::unique_ptr<CountingHandler>> handlers;
  std::vector<bool> stopped;       // what the cancel answered
  std::vector<int> callsAtReturn;  // the handler's calls when it returned
  for (long round = 0; round < rounds; ++round) {
    handlers.push_back(std::make_unique<CountingHandler>());
    CountingHandler* const handler = handlers.back().get();
    const long id = s->scheduleTimer(kOnce, kOnce, handler, nullptr);
    ASSERT_NE(id, -1);
    // 0 to 39 us, so that the cancels fall all over the timer's way from
    // the queue to its handler.
    spinFor(std::chrono::microseconds(round % 40));
    const int result = byHandler ? s->cancelTimer(handler) : s->cancelTimer(id);
    callsAtReturn.push_back(handler->total());
    stopped.push_back(byHandler ? result == 1 : result == 0);
    if (byHandler) {
      ASSERT_TRUE(result == 0 || result == 1) << "round " << round;
    } else {
      ASSERT_TRUE(result == 0 || result == FM_SCHEDULE_CANCEL_FAILED) << "round " << round;
    }
  }
  s->finalize();  // joins the workers: every dispatch has ended
  for (long round = 0; round < rounds; ++round) {
    if (stopped[round]) {
      EXPECT_EQ(handlers[round]->total(), 0) << "round " << round << ": cancelled, yet called";
    } else {
      EXPECT_EQ(callsAtReturn[round], 1)
          << "round " << round << ": the cancel failed, yet the handler had not run";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelAtTheDueInstantTest, ::testing::Values(false, true),
                         cancelKindName);

}  // namespace
