// Dispatch: tokens and times reach the caller's handler unchanged, and
// nothing a handler returns or throws cancels a timer.
#include <ace/High_Res_Timer.h>
#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

const char* const kGotMinusOne = "QXFMTimerHelper::handle_timeout(), handle_timeout got -1";
const char* const kException = "QXFMTimerHelper::handle_timeout(), other exception occurred";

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

TEST_F(DispatchTest, PeriodicTimerReturningMinusOneKeepsFiring) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  handler.setAction([](const void*) { return -1; });
  const long id = s->scheduleTimer(ms(1), ms(1), &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return handler.total() >= 20; }));
  ASSERT_EQ(s->cancelTimer(id), 0);
  // One record per expiry. The proxy writes it after the dispatch has
  // returned, so the last one may come just after cancelTimer; and an expiry
  // popped just before the cancel finds no handler, which is reported too.
  const std::string notFound =
      format("QXFMScheduler::handle_timeout-->handler not found by id %d.", static_cast<int>(id));
  EXPECT_TRUE(
      waitFor([&] { return sink.count(kGotMinusOne) == handler.total() + sink.count(notFound); }));
  EXPECT_EQ(sink.levelOf(kGotMinusOne), 5);
}

struct OwnFailure {};

struct ThrowCase {
  const char* name;
  std::function<int(const void*)> action;
};
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ThrowingHandlerTest : public TraceFixture, public ::testing::WithParamInterface<ThrowCase> {};

// What this proves: whatever a handler throws, the proxy catches it, the
// timer stays scheduled, the registry lock is free, and other timers go on.
TEST_P(ThrowingHandlerTest, ExceptionIsCaughtAndTheTimerGoesOn) {
  QXFMScheduler* s = start(2);
  CountingHandler thrower;
  CountingHandler bystander;
  thrower.setAction(GetParam().action);
  const long id = s->scheduleTimer(ms(1), ms(1), &thrower, nullptr);
  const long other = s->scheduleTimer(ms(1), ms(1), &bystander, nullptr);
  ASSERT_TRUE(waitFor([&] { return thrower.total() >= 10 && bystander.total() >= 10; }));
  // The lock is free: scheduling and cancelling complete.
  CountingHandler late;
  EXPECT_GE(s->scheduleTimer(ms(1), ACE_Time_Value::zero, &late, nullptr), 10);
  ASSERT_TRUE(waitFor([&] { return late.total() == 1; }));
  ASSERT_EQ(s->cancelTimer(id), 0);
  ASSERT_EQ(s->cancelTimer(other), 0);
  EXPECT_TRUE(waitFor([&] { return sink.count(kException) == thrower.total(); }));
  EXPECT_EQ(sink.levelOf(kException), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThrowingHandlerTest,
    ::testing::Values(ThrowCase{"StdException",
                                [](const void*) -> int { throw std::runtime_error("boom"); }},
                      ThrowCase{"Int", [](const void*) -> int { throw 42; }},
                      ThrowCase{"OwnType", [](const void*) -> int { throw OwnFailure{}; }}),
    [](const ::testing::TestParamInfo<ThrowCase>& param) { return param.param.name; });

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
