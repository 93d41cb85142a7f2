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

class WakeupFailureTest : public TraceFixture {};

// Well under the second a lost wake-up costs, and ample for a loaded machine.
constexpr auto kPromptly = 500ms;

// What this proves: after one failed write of a wake-up notice, every later
// timer due before all others still wakes a worker at once (well inside the
// second that bounds the workers' wait toward the 30 s timer: a timer whose
// wake-up was lost waits for the end of that wait, about a second, since the
// worker has just begun it when the next timer is queued), and finalize()
// returns without waiting for them. (Not an hour: with the fault, the test is
// to fail, not hang in its teardown.)
TEST_F(WakeupFailureTest, OneFailedNoticeWriteDisablesNoLaterWakeUp) {
  QXFMScheduler* s = start(2);
  CountingHandler far;
  CountingHandler near;
  FinalizeOnExit stop;
  // The workers' wait is computed for this one, 30 s away.
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value(30), ACE_Time_Value::zero, &far, token(1)), -1);
  // Its notice read: the next earliest timer sends a notice of its own.
  ASSERT_TRUE(waitFor([&] { return !Veskfm::QXFMSchedulerTestAccess::wakeupPending(*s); }));

  g_failNotices.store(1);
  ASSERT_NE(s->scheduleTimer(ms(20), ACE_Time_Value::zero, &near, token(2)), -1);
  g_failNotices.store(0);
  ASSERT_EQ(g_failed.load(), 1) << "the notice's write was not the one that failed";
  EXPECT_TRUE(waitFor([&] { return near.calls(token(2)) == 1; }, kPromptly));

  // Each later earliest timer wakes a worker as well.
  for (std::intptr_t i = 0; i < 5; ++i) {
    ASSERT_NE(s->scheduleTimer(ms(10), ACE_Time_Value::zero, &near, token(10 + i)), -1);
    EXPECT_TRUE(waitFor([&] { return near.calls(token(10 + i)) == 1; }, kPromptly)) << i;
  }

  const Clock::time_point before = Clock::now();
  s->finalize();
  EXPECT_LT(Clock::now() - before, 2s);
}

}  // namespace
