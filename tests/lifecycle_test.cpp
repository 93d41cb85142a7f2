// The scheduler's lifecycle: initialize, getInstance, finalize and destroy,
// the worker threads' records, and a new instance after the last. Shutdown
// from awkward places (hosts at once, handlers, under load), with the calls
// that follow it, and racing initialize() calls are lifecycle_misuse_test's
// tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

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
  const char* const kExists = "QXFMSchduler::initialize() instance exists, thread count 7 ignored";
  EXPECT_EQ(sink.count(kExists), 1);
  EXPECT_EQ(sink.levelOf(kExists), Veskcommon::LEVEL_INFO);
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

// How the first instance goes before the next one is initialised.
struct Teardown {
  const char* name;
  bool finalizeFirst;
};

void PrintTo(const Teardown& input, std::ostream* out) { *out << input.name; }

class ReinitializeTest : public TraceFixture, public ::testing::WithParamInterface<Teardown> {};

// What this proves: nothing of an instance outlives destroy(), with or
// without finalize() first and while its timers fire: the next instance
// hands out IDs from 10 again, knows none of the old ones, and runs none of
// the old timers.
TEST_P(ReinitializeTest, NewInstanceStartsAgainAtTen) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  EXPECT_EQ(s->scheduleTimer(ms(1), ms(1), &handler, nullptr), 10);
  EXPECT_EQ(s->scheduleTimer(ms(10000), ACE_Time_Value::zero, &handler, nullptr), 11);
  ASSERT_TRUE(waitFor([&] { return handler.total() >= 5; }));
  if (GetParam().finalizeFirst) s->finalize();
  QXFMScheduler::destroy();
  EXPECT_EQ(QXFMScheduler::getInstance(), nullptr);
  const int calls = handler.total();

  QXFMScheduler* again = start(1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->scheduleTimer(ms(10000), ACE_Time_Value::zero, &handler, nullptr), 10);
  // An ID of the previous instance that this one has not handed out.
  EXPECT_EQ(again->cancelTimer(11), Veskfm::FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*again), 1);
  // The new instance's timers fire; the old periodic one is not among them.
  CountingHandler marker;
  again->scheduleTimer(ms(20), ACE_Time_Value::zero, &marker, nullptr);
  ASSERT_TRUE(waitFor([&] { return marker.total() == 1; }));
  EXPECT_EQ(handler.total(), calls);
}

INSTANTIATE_TEST_SUITE_P(Teardowns, ReinitializeTest,
                         ::testing::Values(Teardown{"FinalizeThenDestroy", true},
                                           Teardown{"DestroyAlone", false}),
                         [](const ::testing::TestParamInfo<Teardown>& row) {
                           return std::string(row.param.name);
                         });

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

#if !defined(FMTEST_SANITIZER_ASAN) && !defined(FMTEST_SANITIZER_TSAN)
// What this proves: a thread count far beyond what the platform can start
// reserves nothing up front and leaves a working scheduler with the threads
// that did start, with a fault record. The child process caps its address
// space (each thread's stack takes 8 MiB of it) so that thread creation
// fails after a few dozen threads; the sanitizers' shadow memory cannot run
// under such a cap, so their builds leave this case out.
TEST(HugeThreadCountTest, KeepsTheThreadsThatStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CapturingSink capture;
        Veskcommon::TraceClient::Instance()->setSink(&capture);
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
          std::fclose(statm);
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (256u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
        QXFMScheduler::initialize(INT_MAX);
        limit.rlim_cur = hard;
        ::setrlimit(RLIMIT_AS, &limit);

        QXFMScheduler* s = QXFMScheduler::getInstance();
        if (s == nullptr) std::_Exit(11);
        const std::size_t workers = QXFMSchedulerTestAccess::workerCount(*s);
        if (workers == 0 || workers >= static_cast<std::size_t>(INT_MAX)) std::_Exit(12);
        const std::string record =
            format("QXFMSchduler::initialize() started %d of 2147483647 worker threads",
                   static_cast<int>(workers));
        if (capture.count(record) != 1 || capture.levelOf(record) != 5) std::_Exit(13);
        CountingHandler handler;
        s->scheduleTimer(ms(1), ACE_Time_Value::zero, &handler, nullptr);
        if (!waitFor([&] { return handler.total() == 1; })) std::_Exit(14);
        QXFMScheduler::destroy();
        Veskcommon::TraceClient::Instance()->setSink(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
