// The demo's measurements and its summary: lateness percentiles, the
// promise check that sets the exit status, and the JSON fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "demo/DemoSummary.h"

namespace {

using fmdemo::LatencyRecorder;

// The step is 1 up to 96 and then grows to about 1 % of the value, so small values are all visited
// and the sweep to 2^22 stays short. For each value the bucket must contain it, and bucket numbers
// must not go down as values rise, since percentiles found by walking the buckets depend on that
// order.
TEST(LatencyRecorder, BucketsCoverEveryValueInOrder) {
  std::size_t previous = 0;
  for (std::int64_t v = 0; v < (std::int64_t{1} << 22); v += 1 + v / 97) {
    const std::size_t b = LatencyRecorder::bucketOf(v);
    ASSERT_LT(b, LatencyRecorder::kBuckets);
    ASSERT_LE(LatencyRecorder::bucketLow(b), v);
    ASSERT_GE(LatencyRecorder::bucketHigh(b), v);
    ASSERT_GE(b, previous) << v;
    previous = b;
  }
  // The largest value checks the end of the table: its index must still be inside the array, and
  // the last bucket's upper limit must be exactly INT64_MAX, with no overflow on the way to it.
  const std::int64_t largest = INT64_MAX;
  EXPECT_LT(LatencyRecorder::bucketOf(largest), LatencyRecorder::kBuckets);
  EXPECT_EQ(LatencyRecorder::bucketHigh(LatencyRecorder::bucketOf(largest)), largest);
}

// With no records there is no rank to look up, so the percentiles must come out as 0 and the
// histogram must have no rows, not one row of zeros.
TEST(LatencyRecorder, EmptyGivesZeros) {
  const LatencyRecorder recorder;
  const fmdemo::LatencySnapshot s = recorder.snapshot();
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.p50Us, 0);
  EXPECT_EQ(s.maxUs, 0);
  EXPECT_TRUE(s.rows.empty());
}

// 1..10000 us once each: the percentiles are within the buckets' 3%.
TEST(LatencyRecorder, PercentilesOfAUniformSpread) {
  LatencyRecorder recorder;
  // Recorded from the largest down, so a result that depended on the order of arrival, such as a
  // maximum taken from the last value, would show.
  for (int v = 10000; v >= 1; --v) recorder.record(v);
  const fmdemo::LatencySnapshot s = recorder.snapshot();
  EXPECT_EQ(s.count, 10000u);
  EXPECT_EQ(s.maxUs, 10000);
  // The allowance of 3.5 % is a little wider than a bucket: for p50 it accepts 4825 to 5175.
  EXPECT_NEAR(s.p50Us, 5000, 5000 * 0.035);
  EXPECT_NEAR(s.p90Us, 9000, 9000 * 0.035);
  EXPECT_NEAR(s.p99Us, 9900, 9900 * 0.035);
  // The lower limit has the usual allowance, but the upper one is the largest value recorded. A
  // bucket may reach beyond 10000, and a percentile above the maximum would contradict the line
  // that prints both.
  EXPECT_GE(s.p999Us, 9990 - 9990 * 0.035);
  EXPECT_LE(s.p999Us, 10000);
  EXPECT_LE(s.p50Us, s.p90Us);
  EXPECT_LE(s.p90Us, s.p99Us);
  EXPECT_LE(s.p99Us, s.p999Us);
}

// One outlier among a thousand reaches p99.9 and max, not p99; small values
// are exact; negatives count as 0.
TEST(LatencyRecorder, OutlierAndExactSmallValues) {
  LatencyRecorder recorder;
  // Even values of i record 7 and odd ones -5: 500 sevens and 499 negatives, which are counted as
  // 0. Sorted with the outlier, places 1 to 499 hold 0, places 500 to 999 hold 7, and place 1000
  // holds 1000000.
  for (int i = 0; i < 999; ++i) recorder.record(i % 2 == 0 ? 7 : -5);
  recorder.record(1000000);
  const fmdemo::LatencySnapshot s = recorder.snapshot();
  // The median of 1000 values is taken at place 500, the first of the sevens; one more negative
  // would make it 0.
  EXPECT_EQ(s.p50Us, 7);
  EXPECT_EQ(s.p99Us, 7);
  // Place 999 is still a 7, so p99.9 stays there and only the maximum shows the outlier.
  EXPECT_EQ(s.p999Us, 7);
  EXPECT_EQ(s.maxUs, 1000000);

  // Each record must be in exactly one row: 499 + 500 + 1 = 1000.
  std::uint64_t total = 0;
  for (const fmdemo::HistogramRow& row : s.rows) total += row.count;
  EXPECT_EQ(total, 1000u);
  ASSERT_GE(s.rows.size(), 2u);
  EXPECT_EQ(s.rows.front().fromUs, 0);
  EXPECT_EQ(s.rows.front().count, 499u);
  // The outlier's row is a range, so the test asks only that the range contains 1000000 and does
  // not fix the row's limits.
  EXPECT_LE(s.rows.back().fromUs, 1000000);
  EXPECT_GE(s.rows.back().toUs, 1000000);
  EXPECT_EQ(s.rows.back().count, 1u);
}

// A summary in which all promises hold: the six counters of broken promises keep their default of
// 0, 998 of 1000 expiries is 99.8 %, and a lateness p99 of 42 us is far below the 20 ms period.
// Other tests change one thing in a copy, so it must keep exit status 0. Neighbouring fields have
// different values, so that two swapped in the output are noticed.
fmdemo::Summary sampleSummary() {
  fmdemo::Summary s;
  s.options.threads = 3;
  s.options.modules = 5;
  s.options.timersPerModule = 2;
  s.options.periodMs = 20;
  s.options.durationS = 4;
  s.options.traceLevel = 4;
  s.options.functionTrace = true;
  s.options.stallMs = 250;
  s.options.slowDispatchMs = 100;
  s.elapsedSeconds = 4.25;
  s.totals.scheduled = 11;
  s.totals.fired = 12;
  s.totals.cancelled = 13;
  s.totals.refused = 14;
  s.totals.handlerReturnedMinusOne = 15;
  s.totals.handlerThrew = 16;
  s.totals.firedAfterFailure = 19;
  s.totals.modulesStarted = 17;
  s.totals.modulesRetired = 18;
  s.totals.failureRecordsShown = 4;
  s.totals.failureRecordsHidden = 58;
  s.promises.oneShotsScheduled = 21;
  s.promises.oneShotsFiredOnce = 20;
  s.promises.oneShotsPendingAtShutdown = 1;
  s.promises.periodicCancelled = 22;
  s.promises.modulesCancelled = 23;
  s.lateness.count = 4;
  s.lateness.maxUs = 4000;
  s.lateness.p50Us = 20;
  s.lateness.p90Us = 30;
  s.lateness.p99Us = 40;
  s.lateness.p999Us = 50;
  s.lateness.rows = {{8, 15, 1}, {16, 31, 2}};
  // These are the scheduler's own figures, kept apart from the demo's totals above. Both have
  // counts such as scheduled and cancelled, so their numbers differ here to show which source an
  // output used.
  fmdemo::SchedulerFigures& f = s.scheduler;
  f.planned = 1000;
  f.delivered = 998;
  f.stats.dispatched = 31;
  f.stats.scheduled = 32;
  f.stats.cancelled = 33;
  f.stats.refused = 34;
  f.stats.handlerFailed = 35;
  f.stats.handlerThrew = 36;
  f.stats.staleExpiries = 37;
  f.stats.slowDispatches = 38;
  // ACE_Time_Value takes seconds and microseconds. The two maxima have a seconds part, so a
  // conversion that used only the microseconds would give 43 instead of 1000043.
  f.stats.latenessP50 = ACE_Time_Value(0, 41);
  f.stats.latenessP99 = ACE_Time_Value(0, 42);
  f.stats.latenessMax = ACE_Time_Value(1, 43);
  f.stats.runTimeP50 = ACE_Time_Value(0, 44);
  f.stats.runTimeP99 = ACE_Time_Value(0, 45);
  f.stats.runTimeMax = ACE_Time_Value(2, 46);
  f.stats.sparesStarted = 3;
  f.stats.sparesHighest = 2;
  return s;
}

TEST(DemoSummary, JsonCarriesEveryField) {
  const nlohmann::json j = fmdemo::toJson(sampleSummary());
  EXPECT_EQ(j.at("config").at("threads"), 3);
  EXPECT_EQ(j.at("config").at("modules"), 5);
  EXPECT_EQ(j.at("config").at("timers_per_module"), 2);
  EXPECT_EQ(j.at("config").at("period_ms"), 20);
  EXPECT_EQ(j.at("config").at("duration_s"), 4);
  EXPECT_EQ(j.at("config").at("trace_level"), 4);
  EXPECT_EQ(j.at("config").at("function_trace"), true);
  EXPECT_EQ(j.at("config").at("stall_ms"), 250);
  EXPECT_EQ(j.at("config").at("slow_dispatch_ms"), 100);
  // 4.25 has an exact binary form, so the comparison does not depend on rounding.
  EXPECT_DOUBLE_EQ(j.at("elapsed_s").get<double>(), 4.25);
  EXPECT_EQ(j.at("interrupted"), false);

  const nlohmann::json& t = j.at("totals");
  EXPECT_EQ(t.at("scheduled"), 11);
  EXPECT_EQ(t.at("fired"), 12);
  EXPECT_EQ(t.at("cancelled"), 13);
  EXPECT_EQ(t.at("refused"), 14);
  // Not a field of the summary but a sum: 15 handlers returned -1 and 16 threw.
  EXPECT_EQ(t.at("handler_failures"), 31);
  EXPECT_EQ(t.at("handler_returned_minus_one"), 15);
  EXPECT_EQ(t.at("handler_threw"), 16);
  EXPECT_EQ(t.at("fired_after_failure"), 19);
  EXPECT_EQ(t.at("modules_started"), 17);
  EXPECT_EQ(t.at("modules_retired"), 18);
  EXPECT_EQ(t.at("failure_records_shown"), 4);
  EXPECT_EQ(t.at("failure_records_not_shown"), 58);

  const nlohmann::json& l = j.at("lateness_us");
  EXPECT_EQ(l.at("count"), 4);
  EXPECT_EQ(l.at("p50"), 20);
  EXPECT_EQ(l.at("p90"), 30);
  EXPECT_EQ(l.at("p99"), 40);
  EXPECT_EQ(l.at("p99_9"), 50);
  EXPECT_EQ(l.at("max"), 4000);
  ASSERT_EQ(l.at("histogram").size(), 2u);
  // Compares the row as a whole object, so a missing, renamed or extra key fails as well as a
  // wrong number.
  EXPECT_EQ(l.at("histogram")[1], (nlohmann::json{{"from_us", 16}, {"to_us", 31}, {"count", 2}}));

  const nlohmann::json& sc = j.at("scheduler");
  const std::pair<const char*, int> counts[] = {{"dispatched", 31},     {"scheduled", 32},
                                                {"cancelled", 33},      {"refused", 34},
                                                {"handler_failed", 35}, {"handler_threw", 36},
                                                {"stale_expiries", 37}, {"slow_dispatches", 38}};
  for (const auto& [name, value] : counts) EXPECT_EQ(sc.at(name), value) << name;
  EXPECT_EQ(sc.at("spares_started"), 3);
  EXPECT_EQ(sc.at("spares_highest"), 2);
  EXPECT_EQ(sc.at("lateness_us"), (nlohmann::json{{"p50", 41}, {"p99", 42}, {"max", 1000043}}));
  EXPECT_EQ(sc.at("run_time_us"), (nlohmann::json{{"p50", 44}, {"p99", 45}, {"max", 2000046}}));
  // Eight counts, two figures for the spares and two groups of times make 12. A new field in the
  // JSON fails here until it gets a check above and this number is raised.
  EXPECT_EQ(sc.size(), 12u) << "a field the test does not know";

  const nlohmann::json& p = j.at("promises");
  EXPECT_EQ(p.at("held"), true);
  EXPECT_EQ(p.at("kept_up"), true);
  EXPECT_EQ(p.at("expiries_planned"), 1000);
  EXPECT_EQ(p.at("expiries_delivered"), 998);
  EXPECT_EQ(p.at("one_shots_scheduled"), 21);
  EXPECT_EQ(p.at("one_shots_fired_once"), 20);
  EXPECT_EQ(p.at("one_shots_pending_at_shutdown"), 1);
  EXPECT_EQ(p.at("periodic_cancelled"), 22);
  EXPECT_EQ(p.at("modules_cancelled"), 23);
  // The same six counters that the BrokenPromise table sets one by one; a new one belongs in both
  // lists.
  for (const char* zero :
       {"one_shots_never_fired", "one_shots_fired_more_than_once", "calls_after_cancel",
        "calls_on_deleted_module", "running_after_cancel", "unexpected_cancel_results"})
    EXPECT_EQ(p.at(zero), 0) << zero;
  EXPECT_EQ(j.at("exit_status"), 0);
}

// Any one broken promise makes the exit status 1, and both the text and the
// JSON say so.
struct PromiseField {
  // Also the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  // A pointer to a member picks the counter, so one test body serves all of them.
  std::uint64_t fmdemo::Promises::*field;
};
void PrintTo(const PromiseField& p, std::ostream* os) { *os << p.name; }

// Runs the test once for each counter in the table below.
class BrokenPromise : public testing::TestWithParam<PromiseField> {};

TEST_P(BrokenPromise, SetsExitStatusOne) {
  fmdemo::Summary s = sampleSummary();
  // The starting point must be unbroken; otherwise the checks after the change would prove
  // nothing, so the test stops here if it is not.
  ASSERT_EQ(fmdemo::exitStatus(s), 0);
  EXPECT_NE(fmdemo::toText(s).find("all promises held"), std::string::npos);
  // The member selection on GetParam() binds tighter than `.*`, so this applies the row's pointer
  // to s.promises. A count of 1 is enough to break the promise; there is no tolerance.
  s.promises.*GetParam().field = 1;
  EXPECT_EQ(fmdemo::exitStatus(s), 1);
  EXPECT_NE(fmdemo::toText(s).find("PROMISE BROKEN"), std::string::npos);
  EXPECT_NE(fmdemo::toText(s).find("[FAIL]"), std::string::npos);
  const nlohmann::json j = fmdemo::toJson(s);
  EXPECT_EQ(j.at("promises").at("held"), false);
  EXPECT_EQ(j.at("exit_status"), 1);
}

// A counter added to Promises is tested only when it gets a row here. The last argument turns the
// row's name into the test's name, so a failure names the counter.
INSTANTIATE_TEST_SUITE_P(
    Each, BrokenPromise,
    testing::Values(
        PromiseField{"oneShotsNeverFired", &fmdemo::Promises::oneShotsNeverFired},
        PromiseField{"oneShotsFiredMoreThanOnce", &fmdemo::Promises::oneShotsFiredMoreThanOnce},
        PromiseField{"callsAfterCancel", &fmdemo::Promises::callsAfterCancel},
        PromiseField{"callsOnDeletedModule", &fmdemo::Promises::callsOnDeletedModule},
        PromiseField{"runningAfterCancel", &fmdemo::Promises::runningAfterCancel},
        PromiseField{"unexpectedCancelResults", &fmdemo::Promises::unexpectedCancelResults}),
    [](const testing::TestParamInfo<PromiseField>& p) { return std::string(p.param.name); });

// "Kept up with the load": at least 99 % of the planned expiries delivered
// and the scheduler's lateness p99 within one period (20 ms here); either
// miss alone breaks it, with exit status 1.
struct LoadCase {
  // Names the test and is the only thing printed for a failing row.
  const char* name;
  std::uint64_t planned, delivered;
  std::int64_t latenessP99Us;
  bool keptUp;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class KeptUp : public testing::TestWithParam<LoadCase> {};

TEST_P(KeptUp, JudgesDeliveryAndLateness) {
  const LoadCase& c = GetParam();
  fmdemo::Summary s = sampleSummary();
  // Only these three figures vary; the period stays at the sample's 20 ms, against which the
  // lateness is judged.
  s.scheduler.planned = c.planned;
  s.scheduler.delivered = c.delivered;
  s.scheduler.stats.latenessP99 = ACE_Time_Value(0, static_cast<suseconds_t>(c.latenessP99Us));
  EXPECT_EQ(fmdemo::keptUp(s), c.keptUp);
  EXPECT_EQ(fmdemo::exitStatus(s), c.keptUp ? 0 : 1);
  const std::string text = fmdemo::toText(s);
  // Finds the closing bracket of the mark in front of the text. The five characters before it are
  // the mark itself, "[ ok " or "[FAIL", so both must stay equally wide.
  const std::size_t line = text.find("] kept up with the load: ");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_EQ(text.substr(line - 5, 5), c.keptUp ? "[ ok " : "[FAIL") << text;
  EXPECT_NE(text.find(c.keptUp ? "all promises held" : "PROMISE BROKEN"), std::string::npos);
  const nlohmann::json j = fmdemo::toJson(s);
  // The sample breaks no other promise, so "held" and the exit status must follow this one alone.
  EXPECT_EQ(j.at("promises").at("kept_up"), c.keptUp);
  EXPECT_EQ(j.at("promises").at("held"), c.keptUp);
  EXPECT_EQ(j.at("exit_status"), c.keptUp ? 0 : 1);
}

// Both limits are inclusive: 990 of 1000 is exactly 99 % and passes while 989 fails, and 20000 us
// is exactly one period and passes while 20001 fails. With nothing planned there is no share to
// compute, and the load counts as kept up with. "NothingDelivered" has a lateness of 0, so it must
// fail on delivery alone.
INSTANTIATE_TEST_SUITE_P(
    Table, KeptUp,
    testing::Values(LoadCase{"AllDelivered", 1000, 1000, 500, true},
                    LoadCase{"ExactlyNinetyNinePercent", 1000, 990, 500, true},
                    LoadCase{"JustUnderNinetyNinePercent", 1000, 989, 500, false},
                    LoadCase{"NothingDelivered", 1000, 0, 0, false},
                    LoadCase{"NothingPlanned", 0, 0, 0, true},
                    LoadCase{"LatenessP99OfOnePeriod", 1000, 1000, 20000, true},
                    LoadCase{"LatenessP99PastOnePeriod", 1000, 1000, 20001, false},
                    LoadCase{"BothMissed", 1000, 500, 30000, false}),
    [](const testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// 98.96 % must not read as 99.0 % beside a FAIL.
TEST(DemoSummary, DeliveredShareIsNotRoundedUpToTheLimit) {
  // 9896 of 10000 is 98.96 %, which rounds to 99.0 at one decimal. The text must cut it to 98.9,
  // so that the figure shown agrees with the verdict at the 99 % limit.
  fmdemo::Summary s = sampleSummary();
  s.scheduler.planned = 10000;
  s.scheduler.delivered = 9896;
  const std::string text = fmdemo::toText(s);
  EXPECT_NE(text.find("9896 of 10000 planned expiries delivered (98.9 %"), std::string::npos)
      << text;
}

TEST(DemoSummary, TextShowsTotalsPercentilesAndHistogram) {
  const std::string text = fmdemo::toText(sampleSummary());
  EXPECT_NE(text.find("totals: scheduled 11, fired 12, cancelled 13, refused 14\n"),
            std::string::npos)
      << text;
  // Two of the numbers are sums: 31 is 15 + 16 failures, and 62 is the 4 records shown plus the 58
  // hidden.
  EXPECT_NE(text.find("handler failures (on purpose): 31 (15 returned -1, 16 threw); their "
                      "timers went on for 19 more calls; 62 scheduler records of them, 4 shown"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("p50 20  p90 30  p99 40  p99.9 50  max 4000"), std::string::npos) << text;
  EXPECT_NE(text.find("16 us - 31 us"), std::string::npos) << text;
  EXPECT_NE(text.find("3 threads, 5 modules x 2 timers every 20 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("scheduler: 1000 expiries planned, 998 delivered; dispatched 31, "
                      "scheduled 32, cancelled 33, refused 34, handler failed 35, threw 36, "
                      "stale expiries 37, slow dispatches 38"),
            std::string::npos)
      << text;
  // The search stops before the ceiling's number, because the sample does not set the number of
  // spare workers.
  EXPECT_NE(text.find("spare workers: 3 started, at most 2 at once (ceiling "), std::string::npos)
      << text;
  EXPECT_NE(text.find("scheduler's lateness (us): p50 41  p99 42  max 1000043; run time (us): "
                      "p50 44  p99 45  max 2000046\n"),
            std::string::npos)
      << text;
}

// A second of the run falls behind when fewer than 99 % of its planned
// expiries were delivered, with one expiry of slack for the second's edge;
// the progress line says so beside the two rates.
struct SecondCase {
  // Becomes the test's name, under the same rules as in the tables above.
  const char* name;
  std::uint64_t planned, delivered;
  bool behind;
};
void PrintTo(const SecondCase& c, std::ostream* os) { *os << c.name; }

class FallingBehind : public testing::TestWithParam<SecondCase> {};

TEST_P(FallingBehind, ShowsOnTheProgressLine) {
  const SecondCase& c = GetParam();
  // The verdict is checked on its own first, then through the line that shows it, so a failure
  // tells whether the rule or the text is at fault.
  EXPECT_EQ(fmdemo::fallingBehind(c.planned, c.delivered), c.behind);
  fmdemo::Progress p;
  p.elapsedSeconds = 3.04;
  p.planned = c.planned;
  p.delivered = c.delivered;
  p.liveTimers = 32;
  p.latenessP99Us = 12345;
  p.slowDispatches = 1;
  const std::string line = fmdemo::progressLine(p);
  // The whole line is compared, spaces included. 3.04 s is shown as 3.0 and 12345 us as 12.3 ms,
  // and the BEHIND mark must leave no gap when it is absent.
  EXPECT_EQ(line, "  3.0 s  expiries/s " + std::to_string(c.delivered) + " of " +
                      std::to_string(c.planned) + " planned" + (c.behind ? "  BEHIND" : "") +
                      "  p99 12.3 ms  slow 1  32 timers");
}

// For 3200 planned, 99 % is 3168; less one for the edge, 3167 is accepted and 3166 is behind. For
// 32 planned, 99 % is 31.68 and the slack brings it to 30.68, so 31 passes and 30 does not.
// Delivered may exceed planned when late expiries of the second before arrive; the counts are
// unsigned, so a plain planned minus delivered would wrap to a huge shortfall there.
INSTANTIATE_TEST_SUITE_P(
    Table, FallingBehind,
    testing::Values(SecondCase{"AllDelivered", 3200, 3200, false},
                    SecondCase{"OnePercentShortPlusOne", 3200, 3167, false},
                    SecondCase{"JustPastTheSlack", 3200, 3166, true},
                    SecondCase{"StalledWorker", 3200, 2240, true},
                    SecondCase{"NothingDelivered", 3200, 0, true},
                    // Few expiries a second: one due at the edge is not a fault.
                    SecondCase{"OneShortOfFew", 32, 31, false},
                    SecondCase{"TwoShortOfFew", 32, 30, true},
                    SecondCase{"CatchingUpFromTheLastSecond", 3200, 3210, false},
                    SecondCase{"NothingPlanned", 0, 0, false}),
    [](const testing::TestParamInfo<SecondCase>& p) { return std::string(p.param.name); });

// Rows far from microseconds read in the unit that fits them; one of each
// counted thing is singular.
TEST(DemoSummary, TextRowsInTheirUnitAndSingularCounts) {
  fmdemo::Summary s = sampleSummary();
  s.options.threads = 1;
  s.options.modules = 1;
  s.options.timersPerModule = 1;
  // The first row crosses from microseconds to milliseconds, so each end of a row must choose its
  // own unit.
  s.lateness.rows = {{512, 1023, 1}, {1024, 2047, 2}, {1048576, 2097151, 1}};
  const std::string text = fmdemo::toText(s);
  EXPECT_NE(text.find("1 thread, 1 module x 1 timer every"), std::string::npos) << text;
  EXPECT_NE(text.find("512 us - 1.02 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("1.02 ms - 2.05 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("1.05 s - 2.10 s"), std::string::npos) << text;
}

TEST(DemoSummary, WithUnitKeepsThreeDigitsAndChangesUnitAtAThousand) {
  // The unit is chosen by the rounded value: 999499 us rounds to 999 ms, but 999500 would round to
  // 1000 ms and so becomes 1.00 s. In the same way 9.995 s becomes 10.0 s, with one decimal
  // instead of two. Seconds are the largest unit, so a whole day is 86400 s, with more than three
  // digits; in microseconds it no longer fits in 32 bits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 us"},         {999, "999 us"},     {1000, "1.00 ms"},        {1023, "1.02 ms"},
      {16383, "16.4 ms"},  {524287, "524 ms"},  {999499, "999 ms"},       {999500, "1.00 s"},
      {1048575, "1.05 s"}, {9995000, "10.0 s"}, {86400000000, "86400 s"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(fmdemo::withUnit(micros), text) << micros;
}

}  // namespace
