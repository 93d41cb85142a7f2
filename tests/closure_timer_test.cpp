// Timers as closures with an owning handle: the handle's destructor cancels
// and waits for a running call; moves, release and the empty state; a
// closure that cancels itself; the conversion of durations; when the
// closure is destroyed; a closure that throws; the manual clock's order.
#include <fm_schedule/QXFMManualClock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Veskfm::FM_SCHEDULE_CANCEL_FAILED;
using Veskfm::QXFMManualClock;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using Veskfm::QXFMTimerHandle;
using namespace fmtest;
using namespace std::chrono_literals;

// Counts its own destruction once, however often it is moved: a closure
// that captures it tells when the scheduler destroyed the closure.
class DestroyProbe {
 public:
  explicit DestroyProbe(std::atomic<int>& destroyed) : m_destroyed(&destroyed) {}
  DestroyProbe(DestroyProbe&& other) noexcept : m_destroyed(other.m_destroyed) {
    other.m_destroyed = nullptr;
  }
  DestroyProbe(const DestroyProbe&) = delete;
  DestroyProbe& operator=(const DestroyProbe&) = delete;
  DestroyProbe& operator=(DestroyProbe&&) = delete;
  ~DestroyProbe() {
    if (m_destroyed != nullptr) m_destroyed->fetch_add(1);
  }

 private:
  std::atomic<int>* m_destroyed;
};

class ClosureTimerTest : public TraceFixture {};

// What this proves: a closure outlives each of its calls while its timer is
// registered (a call holds it besides the registry), and a handle destroyed
// on a host thread while its closure runs on a worker returns only after
// that call, and no call comes afterwards: the state the closure points to,
// freed right after, is never touched again (AddressSanitizer would report
// it), and the closure itself is gone by then.
TEST_F(ClosureTimerTest, HandleDestroyedWhileItsClosureRunsWaitsForTheCall) {
  QXFMScheduler* s = start(2);
  struct State {
    std::atomic<int> calls{0};
  };
  auto state = std::make_unique<State>();
  std::atomic<int> destroyed{0};
  BlockingAction block;
  auto action = block.action();
  auto handle = std::make_unique<QXFMTimerHandle>(
      s->schedulePeriodic(1ms, 100ms, [p = state.get(), &action, probe = DestroyProbe(destroyed)] {
        if (p->calls.fetch_add(1) == 1) action(nullptr);
      }));
  ASSERT_GE(handle->id(), 10);
  // The first call returns well before the second (100 ms on): a closure
  // released by its call alone would be destroyed then, under its timer.
  ASSERT_TRUE(waitFor([&] { return state->calls.load() >= 1; }));
  EXPECT_FALSE(waitFor([&] { return destroyed.load() != 0; }, 20ms))
      << "the closure was destroyed when its first call returned";
  ASSERT_TRUE(block.waitUntilEntered());

  auto gone = std::async(std::launch::async, [&handle] { handle.reset(); });
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::cancelsWaiting(*s) == 1; }));
  EXPECT_EQ(gone.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(destroyed.load(), 0);
  block.release();
  ASSERT_EQ(gone.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(destroyed.load(), 1);
  const int calls = state->calls.load();
  state.reset();  // what the closure pointed to: no call may touch it now
  // A periodic timer of the same period, scheduled after, fires a few times
  // meanwhile: time enough for a stray call of the cancelled one.
  CountingHandler after;
  const long later = s->scheduleTimer(ms(1), ms(100), &after, nullptr);
  ASSERT_TRUE(waitFor([&] { return after.total() >= 3; }));
  EXPECT_EQ(s->cancelTimer(later), 0);
  EXPECT_GE(calls, 2);
  EXPECT_EQ(s->statistics().liveTimers, 0u);
}

// What each way a handle ends does: inside its own closure (cancels
// without waiting for itself, no deadlock), moved from and to, released,
// moved onto a handle that owned another timer, and the empty handle.
TEST_F(ClosureTimerTest, HandlesCancelWhenTheyGoAndNotOtherwise) {
  QXFMScheduler* s = start(2);

  // Destroyed inside its own closure, on the third call.
  std::atomic<int> selfCalls{0};
  std::atomic<int> selfDestroyed{0};
  auto self = std::make_unique<QXFMTimerHandle>();
  std::atomic<QXFMTimerHandle*> selfHandle{nullptr};
  *self = s->schedulePeriodic(1ms, 1ms, [&, probe = DestroyProbe(selfDestroyed)] {
    if (selfCalls.fetch_add(1) == 2) {
      QXFMTimerHandle* handle = selfHandle.exchange(nullptr);
      if (handle != nullptr) *handle = QXFMTimerHandle();  // cancels, from inside
    }
  });
  selfHandle.store(self.get());
  ASSERT_TRUE(waitFor([&] { return selfDestroyed.load() == 1; }));
  EXPECT_FALSE(*self);
  EXPECT_EQ(selfCalls.load(), 3);

  // Moved: the new owner cancels, the moved-from one owns nothing.
  std::atomic<int> movedDestroyed{0};
  QXFMTimerHandle first = s->scheduleOnce(1h, [probe = DestroyProbe(movedDestroyed)] {});
  const long movedId = first.id();
  QXFMTimerHandle second(std::move(first));
  EXPECT_EQ(first.id(), -1);
  EXPECT_EQ(first.cancel(), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(second.id(), movedId);
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, movedId));
  EXPECT_EQ(second.cancel(), 0);
  EXPECT_EQ(movedDestroyed.load(), 1);
  EXPECT_EQ(second.cancel(), FM_SCHEDULE_CANCEL_FAILED);

  // Move-assigned onto a handle that owned a timer: that one is cancelled.
  std::atomic<int> overwrittenDestroyed{0};
  QXFMTimerHandle owner = s->scheduleOnce(1h, [probe = DestroyProbe(overwrittenDestroyed)] {});
  const long overwritten = owner.id();
  owner = s->scheduleOnce(1h, [] {});
  EXPECT_EQ(overwrittenDestroyed.load(), 1);
  EXPECT_FALSE(QXFMSchedulerTestAccess::registered(*s, overwritten));
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, owner.id()));

  // Released: the timer lives on until cancelled by ID.
  std::atomic<int> releasedDestroyed{0};
  long released = -1;
  {
    QXFMTimerHandle handle = s->scheduleOnce(1h, [probe = DestroyProbe(releasedDestroyed)] {});
    released = handle.release();
    EXPECT_FALSE(handle);
  }
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, released));
  EXPECT_EQ(releasedDestroyed.load(), 0);
  EXPECT_EQ(s->cancelTimer(released), 0);
  EXPECT_EQ(releasedDestroyed.load(), 1);

  QXFMTimerHandle empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.id(), -1);
  EXPECT_EQ(empty.cancel(), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(empty.release(), -1);
}

// What this proves: a handle kept past its scheduler's destroy() cancels
// nothing of the next scheduler, whose IDs start at 10 again: the same ID
// there names another module's timer.
TEST_F(ClosureTimerTest, HandleOfADestroyedSchedulerCancelsNothingOfTheNext) {
  QXFMScheduler* first = start(1);
  QXFMTimerHandle old = first->scheduleOnce(1h, [] {});
  ASSERT_EQ(old.id(), 10);
  QXFMScheduler::destroy();
  QXFMScheduler* next = start(1);
  CountingHandler other;
  const long id = next->scheduleTimer(kFar, kOnce, &other, nullptr);
  ASSERT_EQ(id, 10);
  EXPECT_EQ(old.cancel(), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*next, id));
  EXPECT_EQ(next->cancelTimer(id), 0);
}

// What this proves: a periodic closure given its ID cancels itself from
// inside, where the cancel does not wait, and is called no more.
TEST_F(ClosureTimerTest, PeriodicClosureCancelsItselfByItsId) {
  QXFMScheduler* s = start(2);
  std::atomic<int> calls{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> result{-2};
  std::atomic<long> seenId{0};
  QXFMTimerHandle handle =
      s->schedulePeriodic(0ms, 1ms, [&, probe = DestroyProbe(destroyed)](long id) {
        seenId.store(id);
        if (calls.fetch_add(1) == 2) result.store(QXFMScheduler::getInstance()->cancelTimer(id));
      });
  ASSERT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(seenId.load(), handle.id());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(handle.cancel(), FM_SCHEDULE_CANCEL_FAILED);  // gone already
}

// Durations in whole microseconds, rounded up; negative ones, and ones past
// the longest delay, refused.
struct DurationCase {
  const char* name;
  long long (*convert)();
  long long expected;
};

void PrintTo(const DurationCase& c, std::ostream* out) { *out << c.name; }

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ConvertsToMicrosecondsNeverEarly) {
  EXPECT_EQ(GetParam().convert(), GetParam().expected);
}

using Veskfm::closureMicroseconds;
INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTest,
    ::testing::Values(
        DurationCase{"Zero", [] { return closureMicroseconds(0ns); }, 0},
        DurationCase{"OneNanosecond", [] { return closureMicroseconds(1ns); }, 1},
        DurationCase{"AMicrosecondAndAHalf", [] { return closureMicroseconds(1500ns); }, 2},
        DurationCase{"WholeMicroseconds", [] { return closureMicroseconds(7us); }, 7},
        DurationCase{"Milliseconds", [] { return closureMicroseconds(5ms); }, 5000},
        DurationCase{"Hours", [] { return closureMicroseconds(2h); }, 7200000000LL},
        DurationCase{"FloatingSeconds",
                     [] { return closureMicroseconds(std::chrono::duration<double>(1.5e-6)); }, 2},
        DurationCase{"LargestNanoseconds",
                     [] { return closureMicroseconds(std::chrono::nanoseconds::max()); },
                     9223372036854776LL},
        DurationCase{"LongestDelay",
                     [] { return closureMicroseconds(std::chrono::seconds(2305843009213LL)); },
                     2305843009213000000LL},
        DurationCase{
            "OneMicrosecondPastTheLongest",
            [] { return closureMicroseconds(std::chrono::seconds(2305843009213LL) + 1us); }, -2},
        DurationCase{"LargestHours", [] { return closureMicroseconds(std::chrono::hours::max()); },
                     -2},
        DurationCase{"Negative", [] { return closureMicroseconds(-1ns); }, -1}),
    [](const ::testing::TestParamInfo<DurationCase>& row) { return std::string(row.param.name); });

TEST_F(ClosureTimerTest, RefusedDurationsGiveAnEmptyHandleAndARecord) {
  QXFMScheduler* s = start(1);
  std::atomic<int> destroyed{0};
  EXPECT_EQ(s->scheduleOnce(-1ms, [probe = DestroyProbe(destroyed)] {}).id(), -1);
  EXPECT_EQ(s->schedulePeriodic(1ms, 0ms, [] {}).id(), -1);
  EXPECT_EQ(s->schedulePeriodic(1ms, std::chrono::hours::max(), [] {}).id(), -1);
  EXPECT_EQ(destroyed.load(), 1);  // the refused closure's capture, never stored
  EXPECT_EQ(sink.count("QXFMSchduler::scheduleClosure() delay negative, refused"), 1);
  EXPECT_EQ(sink.count("QXFMSchduler::scheduleClosure() interval not positive, refused"), 1);
  EXPECT_EQ(
      sink.count("QXFMSchduler::scheduleClosure() interval longer than the longest delay, refused"),
      1);
  EXPECT_EQ(sink.levelOf("QXFMSchduler::scheduleClosure() delay negative, refused"),
            Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(s->statistics().refused, 3u);
  EXPECT_EQ(s->statistics().liveTimers, 0u);
}

// When the closure goes: exactly once, after its last call, however its
// timer ends.
enum class Ending { OneShotFires, HandleCancels, CancelById, CancelByHandler, Finalize, Destroy };

struct EndingCase {
  const char* name;
  Ending ending;
  bool oneShot;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class ClosureEndingTest : public ClosureTimerTest,
                          public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ClosureEndingTest, ClosureIsDestroyedOnceAfterItsLastCall) {
  const EndingCase& c = GetParam();
  QXFMScheduler* s = start(2);
  std::atomic<int> calls{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> callsAfterDestroy{0};
  auto body = [&, probe = DestroyProbe(destroyed)] {
    if (destroyed.load() != 0) callsAfterDestroy.fetch_add(1);
    calls.fetch_add(1);
  };
  QXFMTimerHandle handle = c.oneShot ? s->scheduleOnce(1ms, std::move(body))
                                     : s->schedulePeriodic(1ms, 1ms, std::move(body));
  const long id = handle.id();
  ASSERT_GE(id, 10);
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 1; }));
  // Listed under the scheduler's closure handler while it lives.
  if (!c.oneShot) {
    const std::vector<Veskfm::QXFMTimerInfo> live = s->timers();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].handler, s->closureHandler());
  }
  switch (c.ending) {
    case Ending::OneShotFires:
      ASSERT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
      EXPECT_EQ(handle.cancel(), FM_SCHEDULE_CANCEL_FAILED);
      break;
    case Ending::HandleCancels:
      EXPECT_EQ(handle.cancel(), 0);
      EXPECT_EQ(destroyed.load(), 1);  // on return, from a host thread
      break;
    case Ending::CancelById:
      EXPECT_EQ(s->cancelTimer(id), 0);
      EXPECT_EQ(destroyed.load(), 1);
      EXPECT_EQ(handle.cancel(), FM_SCHEDULE_CANCEL_FAILED);
      break;
    case Ending::CancelByHandler:
      EXPECT_EQ(s->cancelTimer(const_cast<ACE_Event_Handler*>(s->closureHandler())), 1);
      EXPECT_EQ(destroyed.load(), 1);
      break;
    case Ending::Finalize:
      s->finalize();
      EXPECT_EQ(handle.cancel(), FM_SCHEDULE_CANCEL_FAILED);
      EXPECT_EQ(destroyed.load(), 0);  // the registry is kept until destroy()
      QXFMScheduler::destroy();
      EXPECT_EQ(destroyed.load(), 1);
      break;
    case Ending::Destroy:
      QXFMScheduler::destroy();
      EXPECT_EQ(destroyed.load(), 1);
      EXPECT_EQ(handle.cancel(), FM_SCHEDULE_CANCEL_FAILED);
      break;
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(callsAfterDestroy.load(), 0);
  if (c.oneShot) {
    EXPECT_EQ(calls.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClosureEndingTest,
    ::testing::Values(EndingCase{"OneShotFires", Ending::OneShotFires, true},
                      EndingCase{"HandleCancels", Ending::HandleCancels, false},
                      EndingCase{"CancelById", Ending::CancelById, false},
                      EndingCase{"CancelByHandler", Ending::CancelByHandler, false},
                      EndingCase{"Finalize", Ending::Finalize, false},
                      EndingCase{"Destroy", Ending::Destroy, false}),
    [](const ::testing::TestParamInfo<EndingCase>& row) { return std::string(row.param.name); });

// What this proves: a closure that throws is treated as a handler that
// throws: the proxy's record, one that names the timer and the closure
// handler with the exception's what(), the count, and the timer kept.
TEST_F(ClosureTimerTest, ThrowingClosureIsReportedAndKeepsItsTimer) {
  QXFMScheduler* s = start(2);
  std::atomic<int> calls{0};
  QXFMTimerHandle handle = s->schedulePeriodic(1ms, 1ms, [&] {
    calls.fetch_add(1);
    throw std::runtime_error("closure boom");
  });
  const long id = handle.id();
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 5; }));  // the timer is kept
  EXPECT_EQ(handle.cancel(), 0);
  const int total = calls.load();
  const std::string named =
      format("QXFMTimerHelper::handle_timeout() handler threw. id:%ld handler:%p what:closure boom",
             id, static_cast<const void*>(s->closureHandler()));
  EXPECT_TRUE(waitFor([&] {
    return sink.count(kOtherException) == total && sink.count(named) == total;
  })) << sink.count(kOtherException)
      << " " << sink.count(named) << " of " << total;
  EXPECT_EQ(sink.levelOf(named), Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(s->statistics().handlerThrew, static_cast<unsigned long long>(total));
}

// What this proves: under the manual clock, closures and handlers run in one
// order, due time first and then ID, on the advancing thread.
class ClosureManualClockTest : public ClosureTimerTest {
 protected:
  void SetUp() override {
    ClosureTimerTest::SetUp();
    ASSERT_EQ(QXFMManualClock::install(), 0);
  }
  void TearDown() override {
    ClosureTimerTest::TearDown();
    QXFMManualClock::uninstall();
  }
};

TEST_F(ClosureManualClockTest, ClosuresRunInDueTimeOrderWithHandlers) {
  QXFMScheduler* s = start(2);
  std::vector<std::string> order;
  CountingHandler handler;
  handler.setAction([&](const void* act) {
    order.push_back("handler@" + std::to_string(reinterpret_cast<std::intptr_t>(act)));
    return 0;
  });
  QXFMTimerHandle late = s->scheduleOnce(30ms, [&] { order.push_back("closure@30"); });
  s->scheduleTimer(ms(20), ACE_Time_Value::zero, &handler, token(20));
  QXFMTimerHandle tick =
      s->schedulePeriodic(10ms, 10ms, [&](long) { order.push_back("closure@tick"); });
  s->scheduleTimer(ms(30), ACE_Time_Value::zero, &handler, token(30));
  EXPECT_EQ(QXFMManualClock::advance(ms(30)), 0);
  const std::vector<std::string> expected{"closure@tick", "handler@20",   "closure@tick",
                                          "closure@30",   "closure@tick", "handler@30"};
  EXPECT_EQ(order, expected);
}

}  // namespace
