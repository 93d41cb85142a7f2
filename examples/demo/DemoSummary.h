// DemoSummary.h: what fm_schedule_demo measures and how it reports it.
//
// LatencyRecorder keeps dispatch lateness in a fixed log-linear histogram of
// atomic counters, so that worker threads record without a lock or an
// allocation: exact below 64 us, then 32 buckets per power of two (a
// percentile is at most about 3% above the true value). Summary gathers the
// totals and the check of the service's promises; toText and toJson render
// the same Summary for a person and for a program.
#ifndef FM_SCHEDULE_EXAMPLES_DEMO_DEMOSUMMARY_H
#define FM_SCHEDULE_EXAMPLES_DEMO_DEMOSUMMARY_H

#include <fm_schedule/QXFMSchedulerStats.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DemoOptions.h"

namespace fmdemo {

// One row of the text histogram: the values from..to (microseconds, both
// included) and how many samples fell there.
struct HistogramRow {
  std::int64_t fromUs;
  std::int64_t toUs;
  std::uint64_t count;
};

struct LatencySnapshot {
  std::uint64_t count = 0;
  std::int64_t p50Us = 0, p90Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
  std::vector<HistogramRow> rows;  // one per power of two, first to last non-empty
};

class LatencyRecorder {
 public:
  // Records one sample; a negative one counts as 0. Lock-free; any thread.
  void record(std::int64_t micros);
  // Percentiles and rows of what has been recorded so far; may run while
  // other threads record.
  LatencySnapshot snapshot() const;

  // The bucket of a value, and the smallest and largest value it holds.
  static std::size_t bucketOf(std::int64_t micros);
  static std::int64_t bucketLow(std::size_t bucket);
  static std::int64_t bucketHigh(std::size_t bucket);
  static constexpr std::size_t kBuckets = 64 + 57 * 32;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> m_counts{};
  std::atomic<std::int64_t> m_max{0};
  std::atomic<std::uint64_t> m_total{0};
};

struct Totals {
  std::uint64_t scheduled = 0;  // timers the scheduler accepted
  std::uint64_t fired = 0;      // handler calls
  std::uint64_t cancelled = 0;  // cancellations that answered success
  std::uint64_t refused = 0;    // scheduleTimer calls that returned -1
  std::uint64_t handlerReturnedMinusOne = 0;
  std::uint64_t handlerThrew = 0;
  std::uint64_t firedAfterFailure = 0;  // calls of timers whose handler had failed before
  std::uint64_t modulesStarted = 0;
  std::uint64_t modulesRetired = 0;
  // The scheduler's records of the failing handlers: shown on stderr, and
  // only counted after the first few.
  std::uint64_t failureRecordsShown = 0;
  std::uint64_t failureRecordsHidden = 0;
  std::uint64_t handlerFailures() const { return handlerReturnedMinusOne + handlerThrew; }
};

// Each count below except the first five must be 0 for the promises to hold.
struct Promises {
  std::uint64_t oneShotsScheduled = 0;
  std::uint64_t oneShotsFiredOnce = 0;
  // Retries still waiting when the demo was interrupted; not a fault.
  std::uint64_t oneShotsPendingAtShutdown = 0;
  std::uint64_t periodicCancelled = 0;  // timers whose cancelTimer(id) returned 0
  std::uint64_t modulesCancelled = 0;   // modules whose cancelTimer(handler) returned
  std::uint64_t oneShotsNeverFired = 0;
  std::uint64_t oneShotsFiredMoreThanOnce = 0;
  std::uint64_t callsAfterCancel = 0;         // handler called for an ID after its cancel returned
  std::uint64_t callsOnDeletedModule = 0;     // handler called on a module already shut down
  std::uint64_t runningAfterCancel = 0;       // a dispatch still under way when a cancel returned
  std::uint64_t unexpectedCancelResults = 0;  // a live timer's cancel that did not answer success
  bool held() const {
    return oneShotsNeverFired == 0 && oneShotsFiredMoreThanOnce == 0 && callsAfterCancel == 0 &&
           callsOnDeletedModule == 0 && runningAfterCancel == 0 && unexpectedCancelResults == 0;
  }
};

// What the scheduler itself reports, beside what the demo planned and
// counted. toText and toJson show the fields of `stats` that one table in
// DemoSummary.cpp lists, so that both show the same ones.
struct SchedulerFigures {
  std::uint64_t planned = 0;           // expiries the demo planned: periodic due times while
                                       // the timer was live, plus the retries it scheduled
  std::uint64_t delivered = 0;         // handler calls the demo counted for them
  Veskfm::QXFMSchedulerStats stats{};  // QXFMScheduler::statistics(), read after finalize()
};

// A duration of the scheduler's statistics in whole microseconds.
std::int64_t micros(const ACE_Time_Value& time);

struct Summary {
  Options options;
  SchedulerFigures scheduler;
  double elapsedSeconds = 0;
  bool interrupted = false;
  Totals totals;
  LatencySnapshot lateness;
  Promises promises;
};

// A duration given in microseconds, in the unit that fits it, to three
// significant digits: "750 us", "1.02 ms", "16.4 ms", "2.10 s".
std::string withUnit(std::int64_t micros);

// One second of the run, as the progress line shows it.
struct Progress {
  double elapsedSeconds = 0;
  std::uint64_t planned = 0;    // expiries that came due in the last second
  std::uint64_t delivered = 0;  // handler calls in the last second
  std::size_t liveTimers = 0;
  std::int64_t latenessP99Us = 0;  // of the run so far
  std::uint64_t slowDispatches = 0;
};

// Whether a second's expiries show the service falling behind: fewer than
// 99 % of the planned ones delivered, with one expiry of slack for those due
// at the second's edge and delivered just after it.
bool fallingBehind(std::uint64_t planned, std::uint64_t delivered);
// The progress line: the delivered and the planned expiries of the last
// second, "BEHIND" when fallingBehind(), then the lateness p99 so far, the
// slow dispatches and the live periodic timers.
std::string progressLine(const Progress& progress);

// The promise "kept up with the load": at least 99 % of the planned expiries
// delivered, and the scheduler's lateness p99 at most one period.
bool keptUp(const Summary& summary);
// Whether every promise held: the counts of Promises and keptUp().
bool allHeld(const Summary& summary);
// 0 when every promise held, 1 otherwise.
int exitStatus(const Summary& summary);
// The summary as printed at the end of a run, several lines.
std::string toText(const Summary& summary);
// The same summary for programs; the field names are documented in the README.
nlohmann::json toJson(const Summary& summary);

}  // namespace fmdemo

#endif  // FM_SCHEDULE_EXAMPLES_DEMO_DEMOSUMMARY_H
