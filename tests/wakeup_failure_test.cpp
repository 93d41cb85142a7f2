// A wake-up notice whose write fails: the reactor keeps the notice queued
// with no byte in its pipe and writes nothing for the notices after it, so
// one failed write used to leave every later earliest timer waiting for a
// worker's old timeout, and finalize() waiting for it too. This binary puts
// its own write(2) in front of the C library's, so that the reactor's write
// of one notice fails on purpose.
#include <ace/Select_Reactor_Base.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {
// Writes of one notice still to fail, and those that did.
std::atomic<int> g_failNotices{0};
std::atomic<int> g_failed{0};
}  // namespace

// The reactor writes each notice into its notify pipe (a socket pair here)
// in one write of the notice's size. Exported (the tests are built with
// hidden symbols), so that the reactor's call finds this one.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer,
                                                                size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (count == sizeof(ACE_Notification_Buffer) && g_failNotices.load() > 0) {
    struct stat status;
    if (fstat(fd, &status) == 0 && (S_ISSOCK(status.st_mode) || S_ISFIFO(status.st_mode)) &&
        g_failNotices.fetch_sub(1) > 0) {
      g_failed.fetch_add(1);
      errno = EAGAIN;
      return -1;
    }
  }
  return real(fd, buffer, count);
}

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

class WakeupFailureTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    g_failNotices.store(0);
    g_failed.store(0);
  }
  // 2 workers whose wait is computed toward one timer 30 s away (of `far`),
  // its notice read: a worker has just begun its wait (a second at most),
  // and the next earliest timer sends a notice of its own.
  QXFMScheduler* startWaitingTowardAFarTimer() {
    QXFMScheduler* s = start(2);
    EXPECT_NE(s->scheduleTimer(ACE_Time_Value(30), ACE_Time_Value::zero, &far, token(1)), -1);
    EXPECT_TRUE(waitFor([&] { return !Veskfm::QXFMSchedulerTestAccess::wakeupPending(*s); }));
    return s;
  }
  CountingHandler far;
};

// Well under the second a lost wake-up costs, and ample for a loaded machine.
constexpr auto kPromptly = 500ms;

// Five timers, each due before every other when it is scheduled: each fires
// within kPromptly, so none waited for the end of a worker's wait.
void expectEachLaterEarliestTimerFiresPromptly(QXFMScheduler* s, CountingHandler& near) {
  for (std::intptr_t i = 0; i < 5; ++i) {
    ASSERT_NE(s->scheduleTimer(ms(10), ACE_Time_Value::zero, &near, token(10 + i)), -1);
    EXPECT_TRUE(waitFor([&] { return near.calls(token(10 + i)) == 1; }, kPromptly))
        << i << ": the timer waited for the worker's wait to end";
  }
}

// What this proves: after one failed write of a wake-up notice, every later
// timer due before all others still wakes a worker at once (well inside the
// second that bounds the workers' wait toward the 30 s timer: a timer whose
// wake-up was lost waits for the end of that wait, about a second, since the
// worker has just begun it when the next timer is queued), and finalize()
// returns without waiting for them. (Not an hour: with the fault, the test is
// to fail, not hang in its teardown.)
TEST_F(WakeupFailureTest, OneFailedNoticeWriteDisablesNoLaterWakeUp) {
  QXFMScheduler* s = startWaitingTowardAFarTimer();
  CountingHandler near;
  FinalizeOnExit stop;

  g_failNotices.store(1);
  ASSERT_NE(s->scheduleTimer(ms(20), ACE_Time_Value::zero, &near, token(2)), -1);
  g_failNotices.store(0);
  ASSERT_EQ(g_failed.load(), 1) << "the notice's write was not the one that failed";
  EXPECT_TRUE(waitFor([&] { return near.calls(token(2)) == 1; }, kPromptly));

  // Each later earliest timer wakes a worker as well.
  expectEachLaterEarliestTimerFiresPromptly(s, near);

  const Clock::time_point before = Clock::now();
  s->finalize();
  EXPECT_LT(Clock::now() - before, 2s);
}

// What this proves: a notice that a request marked while its consumer was
// on its way is sent again by that consumer, and when that resend fails
// (both writes of it), nothing stays pending: every later timer due before
// all others sends a notice of its own and fires at once. The timer whose
// request only marked the notice has lost its wake-up; it fires by the end
// of the waiting worker's wait (a second at most). Were the notice left
// pending, every later request would only mark it, with no notice in the
// reactor to be consumed, and each of those timers would wait out the
// worker's whole wait.
TEST_F(WakeupFailureTest, FailedResendOfAMarkedNoticeLeavesNothingPending) {
  QXFMScheduler* s = startWaitingTowardAFarTimer();
  CountingHandler near;
  FinalizeOnExit stop;
  HeldConsumer held;
  Veskfm::QXFMSchedulerTestAccess::setConsumeHook(*s, &HeldConsumer::hook, &held);
  held.armed.store(true);
  // Due before that wait ends: one notice, whose consumer is held.
  ASSERT_NE(s->scheduleTimer(ms(300), ACE_Time_Value::zero, &near, token(2)), -1);
  const bool entered = held.entered.get_future().wait_for(2s) == std::future_status::ready;
  if (entered) {
    // Earlier again, while the notice is pending: this only marks it.
    ASSERT_NE(s->scheduleTimer(ms(20), ACE_Time_Value::zero, &near, token(3)), -1);
    g_failNotices.store(2);
  }
  held.release.set_value();
  ASSERT_TRUE(entered) << "the 300 ms timer sent no notice";
  // The consumer resends for the mark; both writes of the resend fail.
  EXPECT_TRUE(waitFor([&] { return g_failed.load() == 2; }));
  g_failNotices.store(0);
  Veskfm::QXFMSchedulerTestAccess::setConsumeHook(*s, nullptr, nullptr);
  ASSERT_EQ(g_failed.load(), 2) << "the resend's writes were not the ones that failed";
  ASSERT_TRUE(waitFor([&] { return near.calls(token(2)) == 1 && near.calls(token(3)) == 1; }, 3s));

  // Each later earliest timer wakes a worker at once.
  expectEachLaterEarliestTimerFiresPromptly(s, near);
}

}  // namespace
