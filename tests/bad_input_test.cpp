// Bad input: refused handlers, IDs that were never handed out or are
// cancelled a second time, and delays and intervals at and past the ends of
// their range. Every case runs beside a live periodic "canary" timer, which
// must go on firing, registered, with the registry otherwise untouched.
//
// What the service does with each delay and interval follows the reactor: a
// zero or negative delay fires at the next turn of the event loop, a zero or
// negative interval makes a one-shot timer, any positive interval (one
// microsecond included) repeats. A delay or an interval longer than the
// timer queue's clock reaches (2^61 - 1 microseconds, about 73,000 years,
// where the manual clock's virtual time ends too) is cut to that length,
// with a level-3 record: otherwise ACE_Time_Value::max_time as a delay wraps
// into the past and fires at once, and a long enough interval wraps to a
// short period or to zero, which ends the process with a division by zero.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::FM_SCHEDULE_CANCEL_FAILED;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

constexpr long kYear = 365L * 86400;
// The longest delay and interval the service keeps as they are, in seconds.
constexpr long kLongest = static_cast<long>((LLONG_MAX / 4) / 1000000);
const char* const kDelayCut = "QXFMSchduler::scheduleTimer() delay too long, cut to 26687997 days";
const char* const kIntervalCut =
    "QXFMSchduler::scheduleTimer() interval too long, cut to 26687997 days";

// The last ID the instance before the fixture's handed out (from 10 on):
// above any this one reaches during a test.
constexpr long kPreviousLastId = 109;

// An instance that follows one which handed out IDs 10 to kPreviousLastId,
// with the canary as its timer 10.
class BadInputFixture : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    QXFMScheduler* previous = start(1);
    CountingHandler unused;
    for (long id = 10; id <= kPreviousLastId; ++id)
      ASSERT_EQ(previous->scheduleTimer(kFar, kOnce, &unused, nullptr), id);
    previous->finalize();
    QXFMScheduler::destroy();

    s = start(4);
    ASSERT_NE(s, nullptr);
    canaryId = s->scheduleTimer(ms(2), ms(2), &canary, nullptr);
    ASSERT_EQ(canaryId, 10);
    ASSERT_TRUE(canaryFires(3));
    sink.clear();
  }

  // Waits until the canary has fired `n` more times.
  bool canaryFires(int n) {
    const int target = canary.total() + n;
    return waitFor([&] { return canary.total() >= target; });
  }

  void expectCanaryUndisturbed() {
    EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, canaryId));
    EXPECT_TRUE(canaryFires(5)) << "the canary stopped";
  }

  // The level-3 record of cancelTimer(id); `result` is 1 when the reactor
  // cancelled the timer, 0 when it had none.
  static std::string cancelRecord(int result, long id) {
    return format("QXFMSchduler::cancelTimer() cancel_timer return %d. id:%ld", result, id);
  }

  QXFMScheduler* s = nullptr;
  CountingHandler canary;
  long canaryId = -1;
};

// ------------------------------------------------------- delays and intervals

enum class Fires { Once, Repeatedly, NotYet, OnceThenWaits };

struct TimeInput {
  const char* name;
  ACE_Time_Value delay;
  ACE_Time_Value interval;
  Fires fires;
  const char* record;  // the level-3 record the request writes, if any
};

void PrintTo(const TimeInput& input, std::ostream* out) { *out << input.name; }

class TimeInputTest : public BadInputFixture, public ::testing::WithParamInterface<TimeInput> {};

TEST_P(TimeInputTest, IsScheduledAsTheReactorWould) {
  const TimeInput& input = GetParam();
  CountingHandler probe;
  FinalizeOnExit stop;  // before `probe` goes, on every way out
  const long id = s->scheduleTimer(input.delay, input.interval, &probe, nullptr);
  ASSERT_EQ(id, 11);
  if (input.record != nullptr) {
    EXPECT_EQ(sink.count(input.record), 1);
    EXPECT_EQ(sink.levelOf(input.record), Veskcommon::LEVEL_INFO);
  } else {
    EXPECT_EQ(sink.countContaining("too long"), 0);
  }

  switch (input.fires) {
    case Fires::Once:
      ASSERT_TRUE(waitFor([&] { return probe.total() == 1; }));
      ASSERT_TRUE(canaryFires(10));
      EXPECT_EQ(probe.total(), 1);
      EXPECT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::registered(*s, id); }));
      EXPECT_EQ(s->cancelTimer(id), FM_SCHEDULE_CANCEL_FAILED);
      break;
    case Fires::Repeatedly:
      ASSERT_TRUE(waitFor([&] { return probe.total() >= 3; }));
      EXPECT_EQ(s->cancelTimer(id), 0);
      break;
    case Fires::NotYet:
      ASSERT_TRUE(canaryFires(10));
      EXPECT_EQ(probe.total(), 0);
      EXPECT_EQ(s->cancelTimer(id), 0);
      break;
    case Fires::OnceThenWaits:
      ASSERT_TRUE(waitFor([&] { return probe.total() == 1; }));
      ASSERT_TRUE(canaryFires(10));
      EXPECT_EQ(probe.total(), 1);
      EXPECT_EQ(s->cancelTimer(id), 0);
      break;
  }
  expectCanaryUndisturbed();
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
}

const ACE_Time_Value kZero = ACE_Time_Value::zero;
const ACE_Time_Value kMax = ACE_Time_Value::max_time;

INSTANTIATE_TEST_SUITE_P(
    Times, TimeInputTest,
    ::testing::Values(
        TimeInput{"ZeroDelay", kZero, kZero, Fires::Once, nullptr},
        TimeInput{"NegativeDelay", ACE_Time_Value(-5), kZero, Fires::Once, nullptr},
        TimeInput{"DelayHundredYearsAgo", ACE_Time_Value(-100 * kYear), kZero, Fires::Once,
                  nullptr},
        TimeInput{"LowestDelay", ACE_Time_Value(LONG_MIN / 2), kZero, Fires::Once, nullptr},
        TimeInput{"NegativeIntervalIsOneShot", ms(1), ACE_Time_Value(-1), Fires::Once, nullptr},
        TimeInput{"NegativeMicrosecondIntervalIsOneShot", ms(1), ACE_Time_Value(0, -1), Fires::Once,
                  nullptr},
        TimeInput{"OneMicrosecondIntervalRepeats", kZero, ACE_Time_Value(0, 1), Fires::Repeatedly,
                  nullptr},
        TimeInput{"NegativeDelayPeriodicRepeats", ACE_Time_Value(-5), ms(1), Fires::Repeatedly,
                  nullptr},
        TimeInput{"HundredYearDelay", ACE_Time_Value(100 * kYear), kZero, Fires::NotYet, nullptr},
        TimeInput{"LongestDelayKept", ACE_Time_Value(kLongest), kZero, Fires::NotYet, nullptr},
        TimeInput{"DelayPastTheLongestIsCut", ACE_Time_Value(kLongest, 1), kZero, Fires::NotYet,
                  kDelayCut},
        TimeInput{"MaxTimeDelayIsCut", kMax, kZero, Fires::NotYet, kDelayCut},
        TimeInput{"MaxTimeDelayPeriodicIsCut", kMax, ms(1), Fires::NotYet, kDelayCut},
        TimeInput{"HundredYearInterval", ms(1), ACE_Time_Value(100 * kYear), Fires::OnceThenWaits,
                  nullptr},
        TimeInput{"LongestIntervalKept", ms(1), ACE_Time_Value(kLongest), Fires::OnceThenWaits,
                  nullptr},
        TimeInput{"IntervalPastTheLongestIsCut", ms(1), ACE_Time_Value(kLongest + 1),
                  Fires::OnceThenWaits, kIntervalCut},
        TimeInput{"MaxTimeIntervalIsCut", ms(1), kMax, Fires::OnceThenWaits, kIntervalCut},
        // 2^58 s is 2^64 us times 15625: the reactor's microsecond count wraps
        // to exactly 0 (a division by zero), and with one more microsecond to 1.
        TimeInput{"IntervalWrappingToZeroIsCut", ms(1), ACE_Time_Value(1L << 58),
                  Fires::OnceThenWaits, kIntervalCut},
        TimeInput{"IntervalWrappingToOneMicrosecondIsCut", ms(1), ACE_Time_Value(1L << 58, 1),
                  Fires::OnceThenWaits, kIntervalCut}),
    [](const ::testing::TestParamInfo<TimeInput>& row) { return std::string(row.param.name); });

// ------------------------------------------------------------------------ IDs

// The IDs a case is made of that are known only once the fixture has run.
struct IdsInPlay {
  long next;  // the next ID this instance hands out
};

struct UnknownId {
  const char* name;
  long (*of)(const IdsInPlay&);
};

void PrintTo(const UnknownId& input, std::ostream* out) { *out << input.name; }

// Beside the canary, a live timer holds reactor ID 0, the number that a
// defaulted lookup of an unknown ID would produce, among other live timers.
class UnknownIdTest : public BadInputFixture, public ::testing::WithParamInterface<UnknownId> {
 protected:
  void SetUp() override {
    BadInputFixture::SetUp();
    if (HasFatalFailure()) return;
    // The scheduler's queue numbers its timers from 0, so the canary, the
    // first timer, may hold it; otherwise churn until a live timer does (a
    // queue that numbers from 1 hands 0 out once its numbers wrap round).
    if (QXFMSchedulerTestAccess::reactorIdOf(*s, canaryId) == 0) holder = canaryId;
    for (int i = 0; i < 2000 && holder < 0; ++i) {
      const long id = s->scheduleTimer(kFar, kOnce, &live, nullptr);
      ASSERT_GE(id, 10);
      if (QXFMSchedulerTestAccess::reactorIdOf(*s, id) == 0) {
        holder = id;
      } else if (i % 2 == 0) {
        ASSERT_EQ(s->cancelTimer(id), 0);
      }
    }
    ASSERT_GE(holder, 10) << "the reactor never handed out ID 0";
    ids.next = QXFMSchedulerTestAccess::nextTimerId(*s);
    ASSERT_LT(ids.next, kPreviousLastId)
        << "the earlier instance's last ID must lie above the counter";
    sink.clear();
  }

  CountingHandler live;  // a member: the fixture finalises before it goes
  long holder = -1;
  IdsInPlay ids{};
};

// What this proves: an ID the registry does not hold fails with the level-3
// record, creates no entry and reaches no timer in the reactor: not the one
// that holds reactor ID 0, nor the canary, nor any other live timer.
TEST_P(UnknownIdTest, CancelFailsAndTouchesNoTimer) {
  const long id = GetParam().of(ids);
  const long before = QXFMSchedulerTestAccess::registrySize(*s);
  EXPECT_EQ(s->cancelTimer(id), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(sink.count(cancelRecord(0, id)), 1);
  EXPECT_EQ(sink.levelOf(cancelRecord(0, id)), Veskcommon::LEVEL_INFO);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), before);
  EXPECT_FALSE(QXFMSchedulerTestAccess::registered(*s, id));
  expectCanaryUndisturbed();
  EXPECT_EQ(s->cancelTimer(holder), 0);  // the reactor still had it
}

INSTANTIATE_TEST_SUITE_P(
    Ids, UnknownIdTest,
    ::testing::Values(UnknownId{"Zero", [](const IdsInPlay&) { return 0L; }},
                      UnknownId{"Nine", [](const IdsInPlay&) { return 9L; }},
                      UnknownId{"MinusOne", [](const IdsInPlay&) { return -1L; }},
                      UnknownId{"LowestLong", [](const IdsInPlay&) { return LONG_MIN; }},
                      UnknownId{"LargestLong", [](const IdsInPlay&) { return LONG_MAX; }},
                      UnknownId{"NextToBeHandedOut", [](const IdsInPlay& in) { return in.next; }},
                      UnknownId{"AboveTheCounter",
                                [](const IdsInPlay& in) { return in.next + 1000; }},
                      // An ID kept from an earlier instance is unknown here only because it
                      // lies above this instance's counter: IDs start again at 10 in a new
                      // instance, so one below the counter would name a timer of this one.
                      UnknownId{"EarlierInstancesAboveTheCounter",
                                [](const IdsInPlay&) { return kPreviousLastId; }}),
    [](const ::testing::TestParamInfo<UnknownId>& row) { return std::string(row.param.name); });

struct CancelTwiceCase {
  const char* name;
  ACE_Time_Value delay;
  bool waitForAnExpiry;
};

void PrintTo(const CancelTwiceCase& input, std::ostream* out) { *out << input.name; }

class CancelTwiceTest : public BadInputFixture,
                        public ::testing::WithParamInterface<CancelTwiceCase> {};

// What this proves: the second cancel of an ID finds nothing, says so, and
// neither calls the handler again nor disturbs another timer.
TEST_P(CancelTwiceTest, GivesZeroThenFailure) {
  CountingHandler probe;
  FinalizeOnExit stop;  // before `probe` goes, on every way out
  const long id = s->scheduleTimer(GetParam().delay, ms(1), &probe, nullptr);
  ASSERT_EQ(id, 11);
  if (GetParam().waitForAnExpiry) {
    ASSERT_TRUE(waitFor([&] { return probe.total() >= 1; }));
  }
  EXPECT_EQ(s->cancelTimer(id), 0);
  EXPECT_EQ(sink.count(cancelRecord(1, id)), 1);
  const int calls = probe.total();
  EXPECT_EQ(s->cancelTimer(id), FM_SCHEDULE_CANCEL_FAILED);
  EXPECT_EQ(sink.count(cancelRecord(0, id)), 1);
  EXPECT_EQ(sink.levelOf(cancelRecord(0, id)), Veskcommon::LEVEL_INFO);
  expectCanaryUndisturbed();
  EXPECT_EQ(probe.total(), calls);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
}

INSTANTIATE_TEST_SUITE_P(Timers, CancelTwiceTest,
                         ::testing::Values(CancelTwiceCase{"BeforeItFired", kFar, false},
                                           CancelTwiceCase{"AfterItFired", ms(1), true}),
                         [](const ::testing::TestParamInfo<CancelTwiceCase>& row) {
                           return std::string(row.param.name);
                         });

// What this proves: a null handler is refused on the way in, one-shot or
// periodic, without using up an ID, and cancelling "the timers of null"
// finds none of the live ones.
TEST_F(BadInputFixture, NullHandlerIsRefusedAndCancelsNothing) {
  const char* const kNullHandler = "QXFMSchduler::scheduleTimer() handler is null";
  CountingHandler probe;
  FinalizeOnExit stop;  // before `probe` goes, on every way out
  EXPECT_EQ(s->scheduleTimer(ms(1), ms(1), nullptr, nullptr), -1);
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, nullptr, nullptr), -1);
  EXPECT_EQ(sink.count(kNullHandler), 2);
  EXPECT_EQ(sink.levelOf(kNullHandler), Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 1);
  EXPECT_EQ(QXFMSchedulerTestAccess::nextTimerId(*s), 11);
  const long live = s->scheduleTimer(kFar, kOnce, &probe, nullptr);
  EXPECT_EQ(live, 11);

  EXPECT_EQ(s->cancelTimer(static_cast<ACE_Event_Handler*>(nullptr)), 0);
  EXPECT_EQ(sink.countContaining("canceltimer id:"), 0);
  EXPECT_EQ(sink.count("QXFMSchduler::cancelTimer() handler is null"), 1);
  EXPECT_EQ(sink.levelOf("QXFMSchduler::cancelTimer() handler is null"), Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 2);
  expectCanaryUndisturbed();
  EXPECT_EQ(s->cancelTimer(live), 0);  // still held by the reactor
}

}  // namespace
