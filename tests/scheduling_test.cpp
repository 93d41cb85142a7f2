// scheduleTimer: IDs, the registry it fills, its records and its refusals.
// The refusal of a null handler is bad input (bad_input_test.cpp).
#include <ace/High_Res_Timer.h>
#include <ace/Reactor.h>
#include <ace/Timer_Heap.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

class SchedulingTest : public TraceFixture {};

TEST_F(SchedulingTest, IdsStartAtTenAndEachRecordsItsReactorId) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  const long first = s->scheduleTimer(kFar, kOnce, &handler, token(1));
  const long second = s->scheduleTimer(kFar, ms(100), &handler, token(2));
  ASSERT_EQ(first, 10);
  ASSERT_EQ(second, 11);
  // The same handler twice: two IDs, each with its own entries.
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, first));
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, second));
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 2);
  const long r1 = QXFMSchedulerTestAccess::reactorIdOf(*s, first);
  const long r2 = QXFMSchedulerTestAccess::reactorIdOf(*s, second);
  EXPECT_NE(r1, r2);
  const std::string text1 = format("QXFMSchduler::scheduleTimer(), timerID<=>reactorID %d <=> %d",
                                   10, static_cast<int>(r1));
  EXPECT_EQ(sink.count(text1), 1);
  EXPECT_EQ(sink.levelOf(text1), 3);
  EXPECT_EQ(sink.count(format("QXFMSchduler::scheduleTimer(), timerID<=>reactorID %d <=> %d", 11,
                              static_cast<int>(r2))),
            1);
}

TEST_F(SchedulingTest, TracesEntryAndExit) {
  QXFMScheduler* s = start(1);
  Veskcommon::TraceClient::Instance()->setFunctionTrace(true);
  CountingHandler handler;
  s->scheduleTimer(kFar, kOnce, &handler, nullptr);
  s->scheduleTimer(kFar, kOnce, nullptr, nullptr);
  Veskcommon::TraceClient::Instance()->setFunctionTrace(false);
  int enters = 0;
  int leaves = 0;
  for (const auto& r : sink.records()) {
    if (r.text != "QXFMSchduler::scheduleTimer") continue;
    enters += r.kind == Veskcommon::TraceKind::Enter;
    leaves += r.kind == Veskcommon::TraceKind::Leave;
  }
  EXPECT_EQ(enters, 2);
  EXPECT_EQ(leaves, 2);
}

// A timer heap that refuses while `refuse` is set, standing in for a reactor
// that cannot take another timer.
class RefusingHeap : public ACE_Timer_Heap {
 public:
  bool refuse = false;

 protected:
  long schedule_i(ACE_Event_Handler* const& type, const void* act, const ACE_Time_Value& future,
                  const ACE_Time_Value& interval) override {
    if (refuse) return -1;
    return ACE_Timer_Heap::schedule_i(type, act, future, interval);
  }
};

TEST_F(SchedulingTest, ReactorRefusalReturnsMinusOneAndKeepsTheCounter) {
  // No worker threads, so the reactor's timer queue can be swapped safely.
  QXFMScheduler* s = start(0);
  RefusingHeap heap;
  heap.gettimeofday(&ACE_High_Res_Timer::gettimeofday_hr);
  QXFMSchedulerTestAccess::replaceTimerQueue(*s, &heap);

  CountingHandler handler;
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), 10);
  heap.refuse = true;
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), -1);
  EXPECT_EQ(sink.count("QXFMSchduler::scheduleTimer() reactorID is -1"), 1);
  EXPECT_EQ(sink.levelOf("QXFMSchduler::scheduleTimer() reactorID is -1"), 5);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
  heap.refuse = false;
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), 11);
  s->finalize();  // the reactor goes before the heap it borrowed
}

// What this proves: the counter never overflows into negative IDs, and IDs
// beyond an int are written at their full width.
TEST_F(SchedulingTest, RefusesOnceTheIdsAreExhausted) {
  QXFMScheduler* s = start(1);
  QXFMSchedulerTestAccess::setNextTimerId(*s, LONG_MAX - 1);
  CountingHandler handler;
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), LONG_MAX - 1);
  EXPECT_EQ(sink.count(format("QXFMSchduler::scheduleTimer(), timerID<=>reactorID "
                              "9223372036854775806 <=> %ld",
                              QXFMSchedulerTestAccess::reactorIdOf(*s, LONG_MAX - 1))),
            1);
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), -1);
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), -1);
  EXPECT_EQ(sink.count("QXFMSchduler::scheduleTimer() timer IDs exhausted"), 2);
  EXPECT_EQ(sink.levelOf("QXFMSchduler::scheduleTimer() timer IDs exhausted"), 5);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
  EXPECT_EQ(s->cancelTimer(LONG_MAX - 1), 0);
  EXPECT_EQ(sink.count("QXFMSchduler::cancelTimer() cancel_timer return 1. id:9223372036854775806"),
            1);
  EXPECT_EQ(s->cancelTimer(LONG_MAX), Veskfm::FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(sink.count("QXFMSchduler::cancelTimer() cancel_timer return 0. id:9223372036854775807"),
            1);
}

// What this proves: fire-and-forget one-shot timers do not grow the
// registry, and cancelling one after it fired answers as for any expired
// one-shot timer.
TEST_F(SchedulingTest, FiredOneShotLeavesTheRegistry) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  std::vector<long> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(s->scheduleTimer(ms(1), kOnce, &handler, token(i)));
  ASSERT_TRUE(waitFor([&] { return handler.total() == 200; }));
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::registrySize(*s) == 0; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(handler.calls(token(i)), 1);

  sink.clear();
  EXPECT_EQ(s->cancelTimer(ids.front()), Veskfm::FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(sink.count(format("QXFMSchduler::cancelTimer() cancel_timer return 0. id:%d",
                              static_cast<int>(ids.front()))),
            1);
}

}  // namespace
