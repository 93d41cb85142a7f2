// Dispatch: tokens and times reach the caller's handler unchanged, and
// nothing a handler returns or throws cancels a timer.
#include <ace/High_Res_Timer.h>
#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

const char* const kNotFound = "QXFMScheduler::handle_timeout-->handler not found by id";

class DispatchTest : public TraceFixture {};

TEST_F(DispatchTest, HandsTheCallersTokenBackNullIncluded) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  int cookie = 0;
  s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, &cookie);
  s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return handler.total() == 2; }));
  EXPECT_EQ(handler.calls(&cookie), 1);
  EXPECT_EQ(handler.calls(nullptr), 1);
}

// What this proves: the time handed on is the reactor's monotonic
// high-resolution clock, not the wall clock.
TEST_F(DispatchTest, CurrentTimeIsTheMonotonicClock) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  const ACE_Time_Value before = ACE_High_Res_Timer::gettimeofday_hr();
  s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return handler.total() == 1; }));
  const ACE_Time_Value after = ACE_High_Res_Timer::gettimeofday_hr();
  EXPECT_GE(handler.lastTime(), before);
  EXPECT_LE(handler.lastTime(), after);
  EXPECT_LT(handler.lastTime(), ACE_OS::gettimeofday() - ACE_Time_Value(86400 * 365));
}

class HandlerFailureTest : public TraceFixture,
                           public ::testing::WithParamInterface<HandlerFailure> {};

// What this proves: whatever a handler returns or throws, the proxy catches
// it and reports each expiry, the periodic timer stays scheduled and keeps
// firing, the registry lock is free, and other timers go on.
TEST_P(HandlerFailureTest, IsReportedAndTheTimerGoesOn) {
  const HandlerFailure& input = GetParam();
  QXFMScheduler* s = start(2);
  CountingHandler failing;
  CountingHandler bystander;
  failing.setAction([fail = input.fail](const void*) { return fail(); });
  const long id = s->scheduleTimer(ms(1), ms(1), &failing, nullptr);
  const long other = s->scheduleTimer(ms(1), ms(1), &bystander, nullptr);
  ASSERT_TRUE(waitFor([&] { return failing.total() >= 20 && bystander.total() >= 10; }));
  // The lock is free: scheduling and cancelling complete.
  CountingHandler late;
  EXPECT_GE(s->scheduleTimer(ms(1), ACE_Time_Value::zero, &late, nullptr), 10);
  ASSERT_TRUE(waitFor([&] { return late.total() == 1; }));
  ASSERT_EQ(s->cancelTimer(id), 0);
  ASSERT_EQ(s->cancelTimer(other), 0);
  // One record per expiry. The proxy writes it after the dispatch has
  // returned, so the last one may come just after cancelTimer. An expiry
  // popped just before a cancel finds no handler, which is reported, and
  // whose -1 is reported as well.
  EXPECT_TRUE(waitFor([&] {
    const int strays = input.record == kGotMinusOne ? sink.countContaining(kNotFound) : 0;
    return sink.count(input.record) == failing.total() + strays;
  }));
  EXPECT_EQ(sink.levelOf(input.record), Veskcommon::LEVEL_FAULT);
  // Each counted once, by its own counter alone (an expiry that finds no
  // handler is a stale one, not a failure).
  const Veskfm::QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.*input.counter, static_cast<unsigned long long>(failing.total()));
  EXPECT_EQ(stats.handlerFailed + stats.handlerThrew,
            static_cast<unsigned long long>(failing.total()));
  EXPECT_TRUE(waitFor([&] {
    return s->statistics().staleExpiries ==
           static_cast<unsigned long long>(sink.countContaining(kNotFound));
  }));

  // Right after each, a level-5 record that names the timer and the handler
  // (and what a std::exception said).
  const std::string detail =
      format("QXFMTimerHelper::handle_timeout() handler %s id:%ld handler:%p%s", input.outcome, id,
             static_cast<void*>(&failing), input.tail);
  EXPECT_TRUE(waitFor([&] { return sink.count(detail) == failing.total(); }))
      << sink.count(detail) << " of " << failing.total();
  EXPECT_EQ(sink.levelOf(detail), Veskcommon::LEVEL_FAULT);
  // Each comes after its own design record (on the same thread; other
  // threads' records may come between): never more of them than of those.
  int records = 0;
  int details = 0;
  for (const std::string& message : sink.messages()) {
    records += message == input.record ? 1 : 0;
    details += message == detail ? 1 : 0;
    ASSERT_LE(details, records);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, HandlerFailureTest, ::testing::ValuesIn(handlerFailures()),
                         [](const ::testing::TestParamInfo<HandlerFailure>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(DispatchTest, UnknownIdIsReportedAndReturnsMinusOne) {
  QXFMScheduler* s = start(1);
  EXPECT_EQ(s->handle_timeout(ACE_Time_Value::zero, token(4321)), -1);
  const std::string text = "QXFMScheduler::handle_timeout-->handler not found by id 4321.";
  EXPECT_EQ(sink.count(text), 1);
  EXPECT_EQ(sink.levelOf(text), 5);
}

// What this proves: the records at level 5 are not lost when level 3 is off,
// and nothing at level 3 is written then.
TEST_F(DispatchTest, OnlyWantedLevelsAreWritten) {
  Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_FAULT);
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  handler.setAction([](const void*) { return -1; });
  s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return sink.count(kGotMinusOne) == 1; }));
  for (const auto& r : sink.records()) EXPECT_EQ(r.level, Veskcommon::LEVEL_FAULT) << r.text;
}

}  // namespace
