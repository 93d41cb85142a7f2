// The due-time arithmetic behind the lateness figures and timers(): the
// first due time recorded at a schedule, and the due time each expiry takes
// (and the next one it leaves) at its look-up, periodic grids, missed
// periods and two expiries of one timer that look up in the other order.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

#include "QXFMDueTime.h"

namespace {

using Veskfm::firstDue;
using Veskfm::takeDue;

struct FirstDueCase {
  const char* name;
  long long nowUs, delayUs, intervalUs;
  long long due;
};

void PrintTo(const FirstDueCase& c, std::ostream* out) { *out << c.name; }

class FirstDueTest : public ::testing::TestWithParam<FirstDueCase> {};

TEST_P(FirstDueTest, IsTheQueuesDueTimeButNeverBeforeTheSchedule) {
  const FirstDueCase& c = GetParam();
  EXPECT_EQ(firstDue(c.nowUs, c.delayUs, c.intervalUs), c.due);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstDueTest,
    ::testing::Values(FirstDueCase{"OneShotAhead", 1000, 500, 0, 1500},
                      FirstDueCase{"PeriodicNow", 1000, 0, 100, 1000},
                      // A one-shot timer is not late for the time before it existed.
                      FirstDueCase{"OneShotInThePast", 1000, -300, 0, 1000},
                      // The queue's grid is 750, 850, 950, ...: the last point at or before now.
                      FirstDueCase{"PeriodicInThePastBetweenPoints", 1000, -250, 100, 950},
                      FirstDueCase{"PeriodicInThePastOnAPoint", 1000, -200, 100, 1000}),
    [](const ::testing::TestParamInfo<FirstDueCase>& row) { return std::string(row.param.name); });

struct TakeDueCase {
  const char* name;
  long long nextUs, intervalUs, popUs;
  long long due;        // what the expiry popped at popUs was due at
  long long nextAfter;  // the next due time left behind
};

void PrintTo(const TakeDueCase& c, std::ostream* out) { *out << c.name; }

class TakeDueTest : public ::testing::TestWithParam<TakeDueCase> {};

TEST_P(TakeDueTest, FollowsTheQueuesGridAndSkipsMissedPeriods) {
  const TakeDueCase& c = GetParam();
  std::atomic<long long> next{c.nextUs};
  EXPECT_EQ(takeDue(next, c.intervalUs, c.popUs), c.due);
  EXPECT_EQ(next.load(), c.nextAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeDueTest,
    ::testing::Values(TakeDueCase{"OneShotLeavesItsDueTime", 1000, 0, 1300, 1000, 1000},
                      TakeDueCase{"PeriodicOnTime", 1000, 100, 1000, 1000, 1100},
                      TakeDueCase{"PeriodicLate", 1000, 100, 1050, 1000, 1100},
                      // Two periods missed: they are skipped, as the queue skips them.
                      TakeDueCase{"PeriodicMissedPeriods", 1000, 100, 1250, 1000, 1300},
                      TakeDueCase{"PeriodicPoppedOnAPoint", 1000, 100, 1300, 1000, 1400},
                      // A later expiry of the same timer looked up first and advanced
                      // the next due time: this one takes the last point at or before
                      // its pop, and leaves the next due time alone.
                      TakeDueCase{"OverlapBetweenPoints", 1300, 100, 1250, 1200, 1300},
                      TakeDueCase{"OverlapOnAPoint", 1300, 100, 1200, 1200, 1300}),
    [](const ::testing::TestParamInfo<TakeDueCase>& row) { return std::string(row.param.name); });

}  // namespace
