/*
 * Sorts dispatch latenesses into histogram buckets, reduces them to percentiles and rows, and
 * renders the figures of a run as text or JSON. Samples enter through record(), which touches
 * nothing but atomic counters; snapshot() copies those counters and computes from its own copy. A
 * Summary, filled in by the caller with such a snapshot, the demo's counts and the scheduler's
 * statistics, then goes to toText() and toJson(). Both read the scheduler's fields through the
 * same tables and take the verdict from allHeld(), as exitStatus() does, so the printed result,
 * the JSON and the exit status agree.
 */
#include "DemoSummary.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace fmdemo {
namespace {

constexpr std::int64_t kExact = 64;  // values below this have a bucket each
constexpr int kSubBits = 5;          // 32 buckets per power of two above it

// The number of bits up to the highest set one: 1 gives 1, 64 gives 7, 100 gives 7. Zero is
// answered separately because __builtin_clzll(0) is undefined.
int bitWidth(std::uint64_t value) { return value == 0 ? 0 : 64 - __builtin_clzll(value); }

// The attribute makes the compiler check the arguments against the pattern, which it cannot do for
// a variadic function by itself.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // vsnprintf cuts the text to 255 characters plus the terminator, so long output has to be put
  // together from several calls.
  char buffer[256];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

// "1 thread", "2 threads".
std::string counted(long long n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The fields of the scheduler's statistics that the summary shows, once for
// both renderings. The counters, in the order of the text's "scheduler:"
// line: the JSON key, the text's label and the field.
using Stats = Veskfm::QXFMSchedulerStats;
// The pointer to member lets a loop read the field from whichever statistics object it is given,
// as in f.stats.*c.field.
struct CounterField {
  const char* key;
  const char* label;
  unsigned long long Stats::*field;
};
// toText() and toJson() loop over this table, so a new row shows up in both. Its order matters to
// the text alone, as nlohmann::json sorts an object's keys. Keys must differ from each other and
// from those toJson() puts in the same object, or one value replaces another.
const CounterField kCounters[] = {
    {"dispatched", "dispatched", &Stats::dispatched},
    {"scheduled", "scheduled", &Stats::scheduled},
    {"cancelled", "cancelled", &Stats::cancelled},
    {"refused", "refused", &Stats::refused},
    {"handler_failed", "handler failed", &Stats::handlerFailed},
    {"handler_threw", "threw", &Stats::handlerThrew},
    {"stale_expiries", "stale expiries", &Stats::staleExpiries},
    {"slow_dispatches", "slow dispatches", &Stats::slowDispatches},
};
// The percentiles, a JSON object and a part of the text's line each.
struct PercentileFields {
  const char* key;
  const char* label;
  ACE_Time_Value Stats::*p50;
  ACE_Time_Value Stats::*p99;
  ACE_Time_Value Stats::*max;
};
// These keys end up inside the JSON's "scheduler" object, so "lateness_us" here does not collide
// with the top-level "lateness_us", which holds the demo's own measurements.
const PercentileFields kPercentiles[] = {
    {"lateness_us", "scheduler's lateness (us)", &Stats::latenessP50, &Stats::latenessP99,
     &Stats::latenessMax},
    {"run_time_us", "run time (us)", &Stats::runTimeP50, &Stats::runTimeP99, &Stats::runTimeMax},
};

}  // namespace

// The seconds are widened to 64 bits before the multiplication, since a 32-bit product would
// overflow after some 35 minutes. 2 s and 500 us give 2000500.
std::int64_t micros(const ACE_Time_Value& time) {
  return static_cast<std::int64_t>(time.sec()) * 1000000 + static_cast<std::int64_t>(time.usec());
}

// Values below 1000, negative ones included, are printed as whole microseconds. Larger ones start
// as milliseconds and move to seconds if they would round to 1000: 16400 becomes "16.4 ms".
std::string withUnit(std::int64_t micros) {
  static const char* const kUnits[] = {"us", "ms", "s"};
  if (micros < 1000) return format("%" PRId64 " us", micros);
  double value = static_cast<double>(micros) / 1000;
  std::size_t unit = 1;
  // Three significant digits; 999.7 ms rounds to 1.00 s, not to 1000 ms.
  for (;;) {
    // The limits lie where rounding adds a digit, not at 10 and 100: 9.996 with two decimals would
    // print as "10.00", so it gets one and prints as "10.0".
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    // Seconds are the last unit in kUnits, so the loop must stop there however large the value is;
    // 5000 s stays "5000 s".
    if (value < 999.5 || unit == 2) return format("%.*f %s", decimals, value, kUnits[unit]);
    value /= 1000;
    ++unit;
  }
}

// Above the exact range the highest set bit picks a group of 32 buckets and the next five bits
// pick the bucket in it. For 100, top is 6 and sub is (100 >> 1) & 31 = 18, which gives bucket 64
// + 0 + 18 = 82. The largest 64-bit value has top 62 and lands in bucket 1887, the last of
// kBuckets, so the index needs no range check.
std::size_t LatencyRecorder::bucketOf(std::int64_t micros) {
  if (micros < kExact) return static_cast<std::size_t>(std::max<std::int64_t>(micros, 0));
  const int top = bitWidth(static_cast<std::uint64_t>(micros)) - 1;  // 6 or more
  // The mask removes the leading bit, which top already stands for.
  const std::int64_t sub = (micros >> (top - kSubBits)) & ((1 << kSubBits) - 1);
  return static_cast<std::size_t>(kExact + (top - 6) * (1 << kSubBits) + sub);
}

// The inverse of bucketOf(), and it must change together with it. Bucket 82 has above = 18, hence
// top 6 and sub 18, and starts at (32 + 18) << 1 = 100.
std::int64_t LatencyRecorder::bucketLow(std::size_t bucket) {
  if (bucket < static_cast<std::size_t>(kExact)) return static_cast<std::int64_t>(bucket);
  const std::size_t above = bucket - kExact;
  const int top = static_cast<int>(above >> kSubBits) + 6;
  const std::int64_t sub = static_cast<std::int64_t>(above & ((1 << kSubBits) - 1));
  // Adding 32 puts back the leading bit that bucketOf() masked off.
  return ((std::int64_t{1} << kSubBits) + sub) << (top - kSubBits);
}

std::int64_t LatencyRecorder::bucketHigh(std::size_t bucket) {
  if (bucket < static_cast<std::size_t>(kExact)) return static_cast<std::int64_t>(bucket);
  const int top = static_cast<int>((bucket - kExact) >> kSubBits) + 6;
  // The 1 is taken off the width before the sum: the last bucket ends exactly at the largest
  // 64-bit value, and adding the full width first would overflow. Bucket 82 is two values wide and
  // ends at 101.
  return bucketLow(bucket) + ((std::int64_t{1} << (top - kSubBits)) - 1);
}

void LatencyRecorder::record(std::int64_t micros) {
  micros = std::max<std::int64_t>(micros, 0);
  // Relaxed order is enough because the counters publish no other data; the atomic add alone keeps
  // concurrent samples from being lost.
  m_counts[bucketOf(micros)].fetch_add(1, std::memory_order_relaxed);
  m_total.fetch_add(1, std::memory_order_relaxed);
  std::int64_t seen = m_max.load(std::memory_order_relaxed);
  // A failed exchange reloads seen with the current maximum, so the loop ends once this thread has
  // stored its value or another has stored one at least as large.
  while (micros > seen && !m_max.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

// The counters are read one after another while others may be recording, so the result is not one
// instant's state. Count, percentiles and rows still agree with each other, because they all come
// from the local copy.
LatencySnapshot LatencyRecorder::snapshot() const {
  LatencySnapshot s;
  std::vector<std::uint64_t> counts(kBuckets);
  for (std::size_t i = 0; i < kBuckets; ++i) {
    counts[i] = m_counts[i].load(std::memory_order_relaxed);
    s.count += counts[i];
  }
  // Read apart from the buckets, so during a run the maximum may belong to a sample that the
  // copied counts do not include yet.
  s.maxUs = m_max.load(std::memory_order_relaxed);
  // Without samples the figures stay 0 and the rows empty. The searches for the first and last
  // non-empty row below rely on this return, as they would otherwise run off the vector.
  if (s.count == 0) return s;

  // The value at rank ceil(q * count), reported as its bucket's largest
  // value but never above the largest sample.
  const auto percentile = [&](double q) {
    // With 10 samples p50 takes rank 5, and p99 takes ceil(9.9) = 10, the largest sample.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(s.count))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      // A single sample of 1000 falls in the bucket 992 to 1007; the minimum reports 1000 instead
      // of 1007.
      if (seen >= rank) return std::min(bucketHigh(i), s.maxUs);
    }
    return s.maxUs;
  };
  s.p50Us = percentile(0.50);
  s.p90Us = percentile(0.90);
  s.p99Us = percentile(0.99);
  s.p999Us = percentile(0.999);

  // Rows per power of two: row 0 holds 0, row k holds 2^(k-1) .. 2^k - 1.
  std::vector<std::uint64_t> rows(65);
  // A bucket never crosses a power of two, so its smallest value is enough to choose the row for
  // its whole count.
  for (std::size_t i = 0; i < kBuckets; ++i)
    rows[bitWidth(static_cast<std::uint64_t>(bucketLow(i)))] += counts[i];
  std::size_t first = 0, last = rows.size() - 1;
  while (rows[first] == 0) ++first;
  while (rows[last] == 0) --last;
  // Empty rows between the first and the last are kept, so that gaps in the distribution stay
  // visible.
  for (std::size_t k = first; k <= last; ++k) {
    const std::int64_t from = k == 0 ? 0 : std::int64_t{1} << (k - 1);
    const std::int64_t to = k == 0 ? 0 : (std::int64_t{1} << k) - 1;
    s.rows.push_back({from, to, rows[k]});
  }
  return s;
}

// The first comparison keeps the unsigned subtraction from wrapping when more was delivered than
// planned. With 3200 planned, 33 missing are tolerated (3300 > 3300 is false) and 34 are not.
bool fallingBehind(std::uint64_t planned, std::uint64_t delivered) {
  return delivered < planned && (planned - delivered) * 100 > planned + 100;
}

// The line comes without a newline at its end; the caller adds what it needs.
std::string progressLine(const Progress& p) {
  return format("%5.1f s  expiries/s %" PRIu64 " of %" PRIu64 " planned%s  p99 %s  slow %" PRIu64
                "  %zu timers",
                p.elapsedSeconds, p.delivered, p.planned,
                fallingBehind(p.planned, p.delivered) ? "  BEHIND" : "",
                withUnit(p.latenessP99Us).c_str(), p.slowDispatches, p.liveTimers);
}

// Unlike fallingBehind(), this gives no slack for a single expiry: of 1000 planned, 990 pass and
// 989 do not. With nothing planned the first condition holds. The lateness is the scheduler's own
// p99, not that of the demo's histogram.
bool keptUp(const Summary& summary) {
  const SchedulerFigures& f = summary.scheduler;
  return f.delivered * 100 >= f.planned * 99 &&
         micros(f.stats.latenessP99) <= std::int64_t{summary.options.periodMs} * 1000;
}

bool allHeld(const Summary& summary) { return summary.promises.held() && keptUp(summary); }

// Status 2 for a bad command line is set by parseOptions(), not here.
int exitStatus(const Summary& summary) { return allHeld(summary) ? 0 : 1; }

std::string toText(const Summary& summary) {
  const Totals& t = summary.totals;
  const Promises& p = summary.promises;
  const LatencySnapshot& l = summary.lateness;
  std::string out;
  out +=
      format("fm_schedule_demo: %.1f s%s, %s, %s x %s every %d ms\n", summary.elapsedSeconds,
             summary.interrupted ? " (interrupted)" : "",
             counted(summary.options.threads, "thread").c_str(),
             counted(summary.options.modules, "module").c_str(),
             counted(summary.options.timersPerModule, "timer").c_str(), summary.options.periodMs);
  out += format("totals: scheduled %" PRIu64 ", fired %" PRIu64 ", cancelled %" PRIu64
                ", refused %" PRIu64 "\n",
                t.scheduled, t.fired, t.cancelled, t.refused);
  const std::uint64_t failureRecords = t.failureRecordsShown + t.failureRecordsHidden;
  out += format("handler failures (on purpose): %" PRIu64 " (%" PRIu64 " returned -1, %" PRIu64
                " threw); their timers went on for %" PRIu64 " more calls; %" PRIu64
                " scheduler records of them, %" PRIu64 " shown\n",
                t.handlerFailures(), t.handlerReturnedMinusOne, t.handlerThrew, t.firedAfterFailure,
                failureRecords, t.failureRecordsShown);
  out += format("modules: %" PRIu64 " started, %" PRIu64 " shut down and deleted\n",
                t.modulesStarted, t.modulesRetired);
  out += format("lateness (us, %" PRIu64 " dispatches): p50 %" PRId64 "  p90 %" PRId64
                "  p99 %" PRId64 "  p99.9 %" PRId64 "  max %" PRId64 "\n",
                l.count, l.p50Us, l.p90Us, l.p99Us, l.p999Us, l.maxUs);
  std::uint64_t widest = 0;
  for (const HistogramRow& row : l.rows) widest = std::max(widest, row.count);
  for (const HistogramRow& row : l.rows) {
    // Scaled to 40 columns and rounded up, so that a non-empty row shows at least one '#': with a
    // widest row of 1000, a count of 1 gives (40 + 999) / 1000 = 1, and 1000 gives 40.
    const int bar = widest == 0 ? 0 : static_cast<int>((row.count * 40 + widest - 1) / widest);
    out += format("  %9s - %-9s %-40s %" PRIu64 "\n", withUnit(row.fromUs).c_str(),
                  withUnit(row.toUs).c_str(),
                  std::string(static_cast<std::size_t>(bar), '#').c_str(), row.count);
  }
  const SchedulerFigures& f = summary.scheduler;
  std::string counters;
  for (const CounterField& c : kCounters)
    counters += format("%s%s %llu", counters.empty() ? "" : ", ", c.label, f.stats.*c.field);
  out += format("scheduler: %" PRIu64 " expiries planned, %" PRIu64 " delivered; %s\n", f.planned,
                f.delivered, counters.c_str());
  out += format("spare workers: %llu started, at most %d at once (ceiling %d)\n",
                f.stats.sparesStarted, f.stats.sparesHighest, summary.options.spareWorkers);
  std::string percentiles;
  for (const PercentileFields& group : kPercentiles)
    percentiles += format("%s%s: p50 %" PRId64 "  p99 %" PRId64 "  max %" PRId64,
                          percentiles.empty() ? "" : "; ", group.label, micros(f.stats.*group.p50),
                          micros(f.stats.*group.p99), micros(f.stats.*group.max));
  out += percentiles + "\n";
  // Prints a line and nothing more; the verdict comes from allHeld(). The conditions passed below
  // together cover each count in Promises::held() as well as keptUp(), so a broken promise has its
  // FAIL line. A count added to held() needs a place here too.
  const auto check = [&](bool ok, const std::string& what) {
    out += format("  [%s] %s\n", ok ? " ok " : "FAIL", what.c_str());
  };
  out += "promises:\n";
  check(p.oneShotsNeverFired == 0 && p.oneShotsFiredMoreThanOnce == 0,
        format("every one-shot fired exactly once: %" PRIu64 " of %" PRIu64 " (%" PRIu64
               " never, %" PRIu64 " more than once, %" PRIu64 " pending at shutdown)",
               p.oneShotsFiredOnce, p.oneShotsScheduled, p.oneShotsNeverFired,
               p.oneShotsFiredMoreThanOnce, p.oneShotsPendingAtShutdown));
  check(p.callsAfterCancel == 0 && p.runningAfterCancel == 0 && p.unexpectedCancelResults == 0,
        format("no handler called after its cancel returned: %" PRIu64 " late calls, %" PRIu64
               " still running, %" PRIu64 " failed cancels, over %" PRIu64 " cancelled IDs",
               p.callsAfterCancel, p.runningAfterCancel, p.unexpectedCancelResults,
               p.periodicCancelled));
  check(p.callsOnDeletedModule == 0,
        format("no call on a deleted module: %" PRIu64 " calls, over %" PRIu64 " modules",
               p.callsOnDeletedModule, p.modulesCancelled));
  // With no expiries planned this shows 100 %, in line with keptUp(), and avoids dividing by zero.
  const double deliveredPercent =
      f.planned == 0 ? 100.0
                     : 100.0 * static_cast<double>(f.delivered) / static_cast<double>(f.planned);
  // The percentage is rounded down to one decimal: 9899 of 10000 would otherwise print as 99.0 %
  // next to a FAIL, and now reads 98.9 %.
  check(keptUp(summary),
        format("kept up with the load: %" PRIu64 " of %" PRIu64
               " planned expiries delivered (%.1f %%, at least 99 %%), scheduler's lateness p99 "
               "%s (at most one period, %s)",
               f.delivered, f.planned, std::floor(deliveredPercent * 10) / 10,
               withUnit(micros(f.stats.latenessP99)).c_str(),
               withUnit(std::int64_t{summary.options.periodMs} * 1000).c_str()));
  out += allHeld(summary) ? "all promises held\n" : "PROMISE BROKEN\n";
  return out;
}

// Durations stay plain integers in microseconds, without the units and rounding of withUnit(), so
// that programs can compute with them.
nlohmann::json toJson(const Summary& summary) {
  const Options& o = summary.options;
  const Totals& t = summary.totals;
  const Promises& p = summary.promises;
  const LatencySnapshot& l = summary.lateness;
  const SchedulerFigures& f = summary.scheduler;
  // Created as an array explicitly, because a default json value is null and a run without samples
  // would then give null instead of [].
  nlohmann::json histogram = nlohmann::json::array();
  for (const HistogramRow& row : l.rows)
    histogram.push_back({{"from_us", row.fromUs}, {"to_us", row.toUs}, {"count", row.count}});
  // Kept out of kCounters because the text prints the spare workers on a line of their own,
  // together with the ceiling.
  nlohmann::json scheduler = {{"spares_started", f.stats.sparesStarted},
                              {"spares_highest", f.stats.sparesHighest}};
  for (const CounterField& c : kCounters) scheduler[c.key] = f.stats.*c.field;
  for (const PercentileFields& group : kPercentiles) {
    scheduler[group.key] = {{"p50", micros(f.stats.*group.p50)},
                            {"p99", micros(f.stats.*group.p99)},
                            {"max", micros(f.stats.*group.max)}};
  }
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string; one element of another shape would make the whole list an array.
  return {
      {"config",
       {{"threads", o.threads},
        {"modules", o.modules},
        {"timers_per_module", o.timersPerModule},
        {"period_ms", o.periodMs},
        {"duration_s", o.durationS},
        {"trace_level", o.traceLevel},
        {"stall_ms", o.stallMs},
        {"slow_dispatch_ms", o.slowDispatchMs},
        {"function_trace", o.functionTrace}}},
      {"elapsed_s", summary.elapsedSeconds},
      {"interrupted", summary.interrupted},
      {"totals",
       {{"scheduled", t.scheduled},
        {"fired", t.fired},
        {"cancelled", t.cancelled},
        {"refused", t.refused},
        {"handler_failures", t.handlerFailures()},
        {"handler_returned_minus_one", t.handlerReturnedMinusOne},
        {"handler_threw", t.handlerThrew},
        {"fired_after_failure", t.firedAfterFailure},
        {"modules_started", t.modulesStarted},
        {"modules_retired", t.modulesRetired},
        {"failure_records_shown", t.failureRecordsShown},
        {"failure_records_not_shown", t.failureRecordsHidden}}},
      {"lateness_us",
       {{"count", l.count},
        {"p50", l.p50Us},
        {"p90", l.p90Us},
        {"p99", l.p99Us},
        {"p99_9", l.p999Us},
        {"max", l.maxUs},
        {"histogram", histogram}}},
      {"scheduler", scheduler},
      {"promises",
       {{"held", allHeld(summary)},
        {"kept_up", keptUp(summary)},
        {"expiries_planned", f.planned},
        {"expiries_delivered", f.delivered},
        {"one_shots_scheduled", p.oneShotsScheduled},
        {"one_shots_fired_once", p.oneShotsFiredOnce},
        {"one_shots_pending_at_shutdown", p.oneShotsPendingAtShutdown},
        {"one_shots_never_fired", p.oneShotsNeverFired},
        {"one_shots_fired_more_than_once", p.oneShotsFiredMoreThanOnce},
        {"periodic_cancelled", p.periodicCancelled},
        {"modules_cancelled", p.modulesCancelled},
        {"calls_after_cancel", p.callsAfterCancel},
        {"calls_on_deleted_module", p.callsOnDeletedModule},
        {"running_after_cancel", p.runningAfterCancel},
        {"unexpected_cancel_results", p.unexpectedCancelResults}}},
      {"exit_status", exitStatus(summary)},
  };
}

}  // namespace fmdemo
