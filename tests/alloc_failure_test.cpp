// initialize() when memory runs out after its workers have started: the
// allocation of the watchdog's thread fails. It used to unwind the
// scheduler's constructor under running threads. This binary replaces the
// global operator new to fail one allocation on purpose.
#include <fm_schedule/QXFMManualClock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {
// Allocations of kFailSize bytes by the armed thread still to succeed
// before one fails; negative: none fails. One size only: ACE's thread
// manager crashes on a failed allocation of its own (a fault of ACE that
// no caller can mend), and this size is the one of a started std::thread's
// state, which the scheduler's constructor makes after its workers run.
constexpr std::size_t kFailSize = 16;
std::atomic<std::size_t> g_failSize{kFailSize};  // the size counted; a test may pick another
std::atomic<long> g_allocationsLeft{-1};
std::atomic<long> g_failures{0};
std::atomic<long> g_counted{0};  // allocations of g_failSize by the armed thread
thread_local bool t_armed = false;
std::atomic<bool> g_anySize{false};  // fail an allocation of any size, not only g_failSize

void* allocate(std::size_t size) {
  const bool counted = t_armed && (size == g_failSize.load(std::memory_order_relaxed) ||
                                   g_anySize.load(std::memory_order_relaxed));
  if (counted) g_counted.fetch_add(1, std::memory_order_relaxed);
  if (counted && g_allocationsLeft.load(std::memory_order_relaxed) >= 0 &&
      g_allocationsLeft.fetch_sub(1, std::memory_order_relaxed) == 0) {
    g_failures.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms too (ACE allocates through them), so that every block
// freed below came from malloc here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

class AllocFailureTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    // Records must not allocate for the sink while allocations fail.
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting{"QXFMSchduler::initialize() watchdog thread not started"};
};

// initialize() with every allocation of g_failSize bytes on this thread
// counted, and the `failAt`-th (from 0) made to fail; -1 fails none.
// Returns how many there were, or -1 when initialize() threw.
long initializeFailing(long failAt) {
  g_failures.store(0);
  g_counted.store(0);
  g_allocationsLeft.store(failAt);
  t_armed = true;
  bool thrown = false;
  try {
    QXFMScheduler::initialize(2);
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  t_armed = false;
  g_allocationsLeft.store(-1);
  return thrown ? -1 : g_counted.load();
}

// What this proves: when the allocation of the watchdog's thread fails (the
// last allocation of its size that initialize() makes, after the workers
// have started), initialize() does not unwind the constructor under running
// threads: it returns a scheduler without a watchdog, says so in a record,
// and that scheduler fires its timers and shuts down.
TEST_F(AllocFailureTest, FailedWatchdogAllocationLeavesAWorkingScheduler) {
  const long count = initializeFailing(-1);
  ASSERT_GT(count, 0);
  QXFMScheduler::destroy();
  const long before = counting.watched();

  ASSERT_EQ(initializeFailing(count - 1), count);
  EXPECT_EQ(g_failures.load(), 1);
  QXFMScheduler* s = QXFMScheduler::getInstance();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(counting.watched(), before + 1);  // "... watchdog thread not started"
  CountingHandler handler;
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &handler, nullptr), -1);
  EXPECT_TRUE(waitFor([&] { return handler.total() == 1; }));
  QXFMScheduler::destroy();
}

// What this proves: under the manual clock, a second timer heap that
// cannot be allocated has a fault record of its own, not the null-reactor
// record (the reactor was built), and leaves a scheduler that refuses
// timers and is destroyed cleanly. The heap is the last allocation of its
// size that initialize() makes.
TEST_F(AllocFailureTest, ManualClockHeapOutOfMemoryHasARecordOfItsOwn) {
  CountingSink records{"QXFMSchduler::initialize() no room for the manual clock's timer heap"};
  Veskcommon::TraceClient::Instance()->setSink(&records);
  ASSERT_EQ(Veskfm::QXFMManualClock::install(), 0);
  struct Restore {
    ~Restore() {
      g_failSize.store(kFailSize);
      QXFMScheduler::destroy();
      Veskfm::QXFMManualClock::uninstall();
    }
  } restore;
  g_failSize.store(sizeof(Veskfm::QXFMTimerHeap));
  const long count = initializeFailing(-1);
  ASSERT_GT(count, 0);
  QXFMScheduler::destroy();
  ASSERT_EQ(records.atLevel(Veskcommon::LEVEL_FAULT), 0);

  ASSERT_EQ(initializeFailing(count - 1), count);
  EXPECT_EQ(g_failures.load(), 1);
  EXPECT_EQ(records.watched(), 1);
  EXPECT_EQ(records.atLevel(Veskcommon::LEVEL_FAULT), 1) << "another fault record beside it";
  QXFMScheduler* s = QXFMScheduler::getInstance();
  ASSERT_NE(s, nullptr);
  CountingHandler handler;
  EXPECT_EQ(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &handler, nullptr), -1);
}

// What this proves: a scheduleTimer that runs out of memory part way (a
// chunk of the node pool, the reverse index or the number table growing, a
// record's text) either absorbs it or throws std::bad_alloc, and then leaves
// nothing behind: no entry in the registry, no timer in the queue, no ID
// used up; the scheduler goes on working. Each allocation of a new
// scheduler's first call, in turn, is made to fail: a fresh scheduler for
// each, since what one call grows (a chunk, a table) the next does not.
TEST_F(AllocFailureTest, ScheduleTimerThatRunsOutOfMemoryLeavesNothingBehind) {
  using Veskfm::QXFMSchedulerTestAccess;
  long thrown = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10000) << "scheduleTimer never ran without a failed allocation";
    QXFMScheduler::initialize(1);
    QXFMScheduler* s = QXFMScheduler::getInstance();
    ASSERT_NE(s, nullptr);
    CountingHandler handler;
    const long registered = QXFMSchedulerTestAccess::registrySize(*s);
    const long queued = QXFMSchedulerTestAccess::queuedTimers(*s);
    const long nextId = QXFMSchedulerTestAccess::nextTimerId(*s);
    g_failures.store(0);
    g_anySize.store(true);
    g_allocationsLeft.store(n);
    t_armed = true;
    long id = -2;
    bool threw = false;
    try {
      id = s->scheduleTimer(ACE_Time_Value(3600), ACE_Time_Value::zero, &handler, nullptr);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    t_armed = false;
    g_allocationsLeft.store(-1);
    g_anySize.store(false);
    const bool failed = g_failures.load() != 0;
    if (threw || id == -1) {
      thrown += threw ? 1 : 0;
      EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), registered) << "allocation " << n;
      EXPECT_EQ(QXFMSchedulerTestAccess::queuedTimers(*s), queued) << "allocation " << n;
      EXPECT_EQ(QXFMSchedulerTestAccess::nextTimerId(*s), nextId) << "allocation " << n;
    } else {
      ASSERT_GE(id, 10) << "allocation " << n;
      EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), registered + 1) << "allocation " << n;
      EXPECT_EQ(s->cancelTimer(id), 0);
    }
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &handler, nullptr), -1)
        << "allocation " << n;
    EXPECT_TRUE(waitFor([&] { return handler.total() == 1; })) << "allocation " << n;
    QXFMScheduler::destroy();
    // The first count at which nothing failed: every allocation has been tried.
    if (!failed) break;
  }
  EXPECT_GT(thrown, 0);
}

// What this proves: a function tracer whose Enter record is lost for want
// of memory writes no Leave record either, so that a sink pairing the two
// never sees a Leave without its Enter.
TEST(FunctionTraceAllocFailureTest, LostEnterRecordWritesNoLeaveRecord) {
  CapturingSink recorded;
  Veskcommon::TraceClient* const client = Veskcommon::TraceClient::Instance();
  client->setSink(&recorded);
  client->setFunctionTrace(true);
  {
    // Longer than a std::string keeps without allocating: the Enter
    // record's text is the one allocation made to fail.
    g_failures.store(0);
    g_anySize.store(true);
    g_allocationsLeft.store(0);
    t_armed = true;
    Veskcommon::FuncTraceWrapper tracer(16, "QXFMSchduler::aFunctionWithALongName()");
    t_armed = false;
    g_allocationsLeft.store(-1);
    g_anySize.store(false);
  }
  { Veskcommon::FuncTraceWrapper control(16, "QXFMSchduler::aFunctionWithALongName()"); }
  client->setFunctionTrace(false);
  client->setSink(nullptr);
  EXPECT_EQ(g_failures.load(), 1);
  std::vector<Veskcommon::TraceKind> kinds;
  for (const auto& record : recorded.records()) kinds.push_back(record.kind);
  EXPECT_EQ(kinds, (std::vector<Veskcommon::TraceKind>{Veskcommon::TraceKind::Enter,
                                                       Veskcommon::TraceKind::Leave}));
}

}  // namespace
