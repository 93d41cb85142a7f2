// fm_schedule_demo: a small fault-management server on the timer service.
//
// Modules (each an ACE_Event_Handler) run periodic timers at the chosen
// period with a random phase. Now and then a dispatch schedules a one-shot
// "retry" on a long-lived retry desk; retries are never cancelled, so each
// must fire exactly once. Each second one module shuts down through
// cancelTimer(handler) and a new one starts, and one live periodic timer is
// cancelled by ID and replaced. A few modules' handlers return -1 or throw
// now and then, and their timers go on. With --stall-ms, one module's handler
// stalls once, and the scheduler's watchdog reports it.
//
// The checks: a module that has been shut down is kept, marked dead, until
// the scheduler is destroyed, so a call on it after its cancel returned is
// counted rather than being a use after free; likewise every periodic timer
// keeps its state and a flag set once its cancel has returned. Beside its own
// counts the demo prints the scheduler's statistics(), and checks that the
// scheduler kept up: the demo knows every due time it planned.
//
// SIGINT and SIGTERM are blocked in every thread and taken by the main loop
// with sigtimedwait(), which is also its clock; no signal handler runs.
#include <common_log/TraceClient.h>
#include <fm_schedule/QXFMScheduler.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "demo/DemoConsole.h"
#include "demo/DemoOptions.h"
#include "demo/DemoSummary.h"

namespace {

using Clock = std::chrono::steady_clock;
using Veskfm::QXFMScheduler;

constexpr std::int64_t kMaxRetryNs = 2'000'000'000;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

ACE_Time_Value fromNs(std::int64_t ns) {
  ACE_Time_Value value;
  value.set(static_cast<time_t>(ns / 1000000000), static_cast<suseconds_t>(ns % 1000000000 / 1000));
  return value;
}

// One random engine per thread, so handlers draw without a lock.
std::minstd_rand& rng() {
  thread_local std::minstd_rand engine(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  return engine;
}
bool oneIn(unsigned n) { return rng()() % n == 0; }
// Uniform in [0, bound).
std::int64_t below(std::int64_t bound) {
  return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(rng());
}

// What every handler adds to; shared by all threads.
struct Counters {
  fmdemo::LatencyRecorder lateness;
  std::atomic<std::uint64_t> fired{0};
  std::atomic<std::uint64_t> scheduled{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> returnedMinusOne{0};
  std::atomic<std::uint64_t> threw{0};
  std::atomic<std::uint64_t> firedAfterFailure{0};
  std::atomic<std::uint64_t> callsAfterCancel{0};
  std::atomic<std::uint64_t> callsOnDeletedModule{0};
};

// The one stall of --stall-ms: the first module dispatch at or after `atNs`
// sleeps for `forMs`.
struct Stall {
  std::int64_t atNs = 0;
  int forMs = 0;
  std::atomic<bool> done{false};
  void maybe() {
    if (forMs <= 0 || done.load() || nowNs() < atNs || done.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(forMs));
  }
};

// Counts a call as running for as long as it is in scope.
class Running {
 public:
  explicit Running(std::atomic<int>& count) : m_count(count) { ++m_count; }
  ~Running() { --m_count; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int>& m_count;
};

// The one-shot retries: scheduled by module handlers, never cancelled.
class RetryDesk : public ACE_Event_Handler {
 public:
  struct Retry {
    std::int64_t dueNs = 0;
    std::atomic<int> fired{0};
    std::atomic<bool> accepted{false};
  };

  RetryDesk(QXFMScheduler& scheduler, Counters& counters)
      : m_scheduler(scheduler), m_counters(counters) {}

  // Called from module handlers until close() has been called.
  void schedule(std::int64_t delayNs) {
    if (!m_open.load()) return;
    Retry* retry;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      retry = &m_retries.emplace_back();
    }
    retry->dueNs = nowNs() + delayNs;
    const long id = m_scheduler.scheduleTimer(fromNs(delayNs), ACE_Time_Value::zero, this, retry);
    if (id < 0) {
      ++m_counters.refused;
      return;
    }
    ++m_counters.scheduled;
    retry->accepted = true;
    ++m_accepted;
    std::lock_guard<std::mutex> guard(m_lock);
    m_pendingDue.push(retry->dueNs);
  }

  // The accepted retries due by `untilNs`, since the start. Host thread.
  std::uint64_t dueBy(std::int64_t untilNs) {
    std::lock_guard<std::mutex> guard(m_lock);
    while (!m_pendingDue.empty() && m_pendingDue.top() <= untilNs) {
      m_pendingDue.pop();
      ++m_cameDue;
    }
    return m_cameDue;
  }

  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    auto* retry = static_cast<Retry*>(const_cast<void*>(act));
    ++m_counters.fired;
    m_counters.lateness.record((nowNs() - retry->dueNs) / 1000);
    if (retry->fired.fetch_add(1) == 0) ++m_firstFirings;
    return 0;
  }

  void close() { m_open = false; }
  // Whether every accepted retry has fired.
  bool settled() const { return m_firstFirings.load() >= m_accepted.load(); }

  // Adds the retries' part of the promise check. Call after the scheduler
  // has been finalised.
  void account(fmdemo::Promises& p, bool interrupted) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Retry& retry : m_retries) {
      if (!retry.accepted) continue;
      ++p.oneShotsScheduled;
      const int fired = retry.fired.load();
      if (fired == 1)
        ++p.oneShotsFiredOnce;
      else if (fired > 1)
        ++p.oneShotsFiredMoreThanOnce;
      else if (interrupted)
        ++p.oneShotsPendingAtShutdown;
      else
        ++p.oneShotsNeverFired;
    }
  }

 private:
  QXFMScheduler& m_scheduler;
  Counters& m_counters;
  std::atomic<bool> m_open{true};
  mutable std::mutex m_lock;
  std::deque<Retry> m_retries;  // guarded by m_lock; elements never move
  // Guarded by m_lock: the due times of the accepted retries not yet counted
  // by dueBy(), earliest on top, and how many it has counted.
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> m_pendingDue;
  std::uint64_t m_cameDue = 0;
  std::atomic<std::uint64_t> m_accepted{0};
  std::atomic<std::uint64_t> m_firstFirings{0};
};

// A module of the server: a few periodic timers, some retries, and, for the
// flaky ones, a failure now and then.
class Module : public ACE_Event_Handler {
 public:
  enum class Flaw { None, ReturnsMinusOne, Throws };

  struct Timer {
    long id = -1;
    std::int64_t firstDueNs = 0;
    std::int64_t periodNs = 0;
    std::atomic<std::int64_t> nextIndex{0};  // the expiry the next dispatch serves
    std::atomic<int> running{0};
    std::atomic<bool> cancelled{false};  // set once cancelTimer(id) has returned 0
    std::atomic<bool> failed{false};     // its handler returned -1 or threw once
    std::int64_t endNs = -1;             // host thread: when its cancel was called; -1 while live

    // The due times from the first to the cancel (or to `untilNs` while live).
    std::uint64_t planned(std::int64_t untilNs) const {
      const std::int64_t last = endNs >= 0 ? endNs : untilNs;
      return last < firstDueNs ? 0 : static_cast<std::uint64_t>((last - firstDueNs) / periodNs + 1);
    }
  };

  Module(QXFMScheduler& scheduler, Counters& counters, RetryDesk& desk, Flaw flaw,
         std::int64_t periodNs, Stall* stall)
      : m_scheduler(scheduler),
        m_counters(counters),
        m_desk(desk),
        m_flaw(flaw),
        m_periodNs(periodNs),
        m_stall(stall) {}

  // Starts one periodic timer with a random phase. Host thread only.
  void startTimer() {
    auto timer = std::make_unique<Timer>();
    const std::int64_t phase = below(m_periodNs);
    timer->periodNs = m_periodNs;
    timer->firstDueNs = nowNs() + phase;
    timer->id = m_scheduler.scheduleTimer(fromNs(phase), fromNs(m_periodNs), this, timer.get());
    if (timer->id < 0) {
      ++m_counters.refused;
    } else {
      ++m_counters.scheduled;
      m_live.push_back(timer.get());
    }
    m_timers.push_back(std::move(timer));
  }

  // Cancels one live timer by ID and starts another. Host thread only.
  void replaceOneTimer(fmdemo::Promises& p, fmdemo::Totals& t) {
    if (m_live.empty()) return;
    const std::size_t which = rng()() % m_live.size();
    Timer* timer = m_live[which];
    timer->endNs = nowNs();
    if (m_scheduler.cancelTimer(timer->id) != 0) {
      ++p.unexpectedCancelResults;
    } else {
      ++t.cancelled;
      ++p.periodicCancelled;
      if (timer->running.load() != 0) ++p.runningAfterCancel;
    }
    timer->cancelled = true;
    m_live.erase(m_live.begin() + static_cast<std::ptrdiff_t>(which));
    startTimer();
  }

  // Cancels every timer of this module with cancelTimer(handler) and marks
  // it dead. Host thread only.
  void shutDown(fmdemo::Promises& p, fmdemo::Totals& t) {
    const std::int64_t end = nowNs();
    for (Timer* timer : m_live) timer->endNs = end;
    const int cancelled = m_scheduler.cancelTimer(this);
    if (cancelled != static_cast<int>(m_live.size())) ++p.unexpectedCancelResults;
    t.cancelled += static_cast<std::uint64_t>(std::max(cancelled, 0));
    if (m_running.load() != 0) ++p.runningAfterCancel;
    m_dead = true;
    for (Timer* timer : m_live) timer->cancelled = true;
    p.periodicCancelled += m_live.size();
    ++p.modulesCancelled;
    m_live.clear();
  }

  std::size_t liveTimers() const { return m_live.size(); }

  // The expiries planned for every timer this module started. Host thread.
  std::uint64_t planned(std::int64_t untilNs) const {
    std::uint64_t sum = 0;
    for (const auto& timer : m_timers)
      if (timer->id >= 0) sum += timer->planned(untilNs);
    return sum;
  }

  int handle_timeout(const ACE_Time_Value& currentTime, const void* act) override {
    Running running(m_running);
    auto* timer = static_cast<Timer*>(const_cast<void*>(act));
    Running timerRunning(timer->running);
    if (m_dead.load()) {
      ++m_counters.callsOnDeletedModule;
      return 0;
    }
    if (timer->cancelled.load()) {
      ++m_counters.callsAfterCancel;
      return 0;
    }
    const std::int64_t now = nowNs();
    ++m_counters.fired;
    m_counters.lateness.record((now - claimDueTime(*timer, currentTime, now)) / 1000);
    if (timer->failed.load()) ++m_counters.firedAfterFailure;
    m_stall->maybe();

    // A retry within three periods, and within two seconds, so that the
    // pending ones are done soon after the run.
    if (oneIn(32)) m_desk.schedule(below(std::min<std::int64_t>(3 * m_periodNs, kMaxRetryNs)));
    if (m_flaw == Flaw::ReturnsMinusOne && oneIn(300)) {
      ++m_counters.returnedMinusOne;
      timer->failed = true;
      return -1;
    }
    if (m_flaw == Flaw::Throws && oneIn(1000)) {
      ++m_counters.threw;
      timer->failed = true;
      throw std::runtime_error("module failure");
    }
    return 0;
  }

 private:
  // The planned due time of the expiry this dispatch serves. The reactor
  // skips missed periods: after popping expiry k at time `pop`, its next
  // expiry is the first one after `pop`. `currentTime` is the pop time on
  // the same monotonic clock as steady_clock.
  static std::int64_t claimDueTime(Timer& timer, const ACE_Time_Value& currentTime,
                                   std::int64_t now) {
    std::int64_t pop = static_cast<std::int64_t>(currentTime.sec()) * 1000000000 +
                       static_cast<std::int64_t>(currentTime.usec()) * 1000;
    if (pop > now || pop < timer.firstDueNs) pop = std::max(now, timer.firstDueNs);
    std::int64_t k = timer.nextIndex.load();
    std::int64_t next;
    do {
      next = std::max(k + 1, (pop - timer.firstDueNs) / timer.periodNs + 1);
    } while (!timer.nextIndex.compare_exchange_weak(k, next));
    return timer.firstDueNs + k * timer.periodNs;
  }

  QXFMScheduler& m_scheduler;
  Counters& m_counters;
  RetryDesk& m_desk;
  const Flaw m_flaw;
  const std::int64_t m_periodNs;
  Stall* const m_stall;                          // shared by every module; one of them stalls
  std::vector<std::unique_ptr<Timer>> m_timers;  // host thread; every timer ever started
  std::vector<Timer*> m_live;                    // host thread; timers not cancelled
  std::atomic<int> m_running{0};
  std::atomic<bool> m_dead{false};
};

// Finalises and destroys the scheduler on every way out of main().
struct SchedulerShutdown {
  SchedulerShutdown() = default;
  SchedulerShutdown(const SchedulerShutdown&) = delete;
  SchedulerShutdown& operator=(const SchedulerShutdown&) = delete;
  ~SchedulerShutdown() { now(); }
  static void now() {
    if (QXFMScheduler* scheduler = QXFMScheduler::getInstance()) {
      scheduler->finalize();
      QXFMScheduler::destroy();
    }
  }
};

// Exit statuses beyond fmdemo::exitStatus (0 held, 1 a promise broken).
constexpr int kBadCommandLine = 2;
constexpr int kSummaryNotWritten = 3;

// The terminal's width on stderr, or 80 when it cannot be told.
std::size_t terminalColumns() {
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// Where the JSON summary goes: nowhere, stdout, or a file opened before the
// run.
struct JsonOut {
  bool toStdout = false;
  std::ofstream* file = nullptr;
  bool wanted() const { return toStdout || file != nullptr; }
};

// Runs the demo and prints the summary: on stdout, or on stderr when the
// JSON summary goes to stdout. Every write to stdout and stderr survives a
// pipe whose reader has gone (fmdemo::writeAll). Returns the exit status.
int run(const fmdemo::Options& options, const JsonOut& json, const sigset_t& stopSignals) {
  const bool progress = isatty(STDERR_FILENO) == 1;
  // Trace records and the progress line share stderr through the console.
  fmdemo::Console console(progress);
  Veskcommon::TraceClient* trace = Veskcommon::TraceClient::Instance();
  fmdemo::ConsoleSink sink(console, options.traceLevel);
  trace->setSink(&sink);
  // Back to the default sink and level on every way out, before `sink` goes.
  struct SinkReset {
    ~SinkReset() {
      Veskcommon::TraceClient::Instance()->setSink(nullptr);
      Veskcommon::TraceClient::Instance()->clearModuleLevel(Veskfm::FM_SCHEDULE_MODULE);
    }
  } sinkReset;
  trace->setLevel(static_cast<Veskcommon::_ETraceLevel>(options.traceLevel));
  // The slow-dispatch record that says how long a dispatch took is level 3:
  // the scheduler writes its level-3 records then, and the sink lets only
  // those of slow dispatches through below the chosen level.
  if (options.slowDispatchMs > 0 && options.traceLevel > Veskcommon::LEVEL_INFO)
    trace->setModuleLevel(Veskfm::FM_SCHEDULE_MODULE, Veskcommon::LEVEL_INFO);
  trace->setFunctionTrace(options.functionTrace);
  // Said before the run starts: the first records it shows are the faults of
  // the modules that fail on purpose.
  console.record(
      "fm_schedule_demo: some modules' handlers fail on purpose (return -1 or throw, "
      "now and then); the first " +
      std::to_string(fmdemo::ConsoleSink::kFailureRecordsShown) +
      " of the scheduler's level-5 records of them follow, the rest are counted in "
      "the summary");

  Counters counters;
  fmdemo::Summary summary;
  summary.options = options;
  fmdemo::Promises& promises = summary.promises;
  fmdemo::Totals& totals = summary.totals;

  // Declared before the shutdown guard, so that they outlive the scheduler.
  std::unique_ptr<RetryDesk> desk;
  std::deque<std::unique_ptr<Module>> live;
  std::vector<std::unique_ptr<Module>> graveyard;
  SchedulerShutdown shutdown;

  QXFMScheduler::initialize(options.threads);
  QXFMScheduler* scheduler = QXFMScheduler::getInstance();
  if (scheduler == nullptr) throw std::runtime_error("the scheduler did not start");
  desk = std::make_unique<RetryDesk>(*scheduler, counters);
  scheduler->setSlowDispatchLimit(fromNs(std::int64_t{options.slowDispatchMs} * 1000000));
  scheduler->setSpareWorkers(options.spareWorkers);

  // Whichever module dispatches first from halfway through the run (at most
  // 2 s in) stalls, once.
  Stall stall;
  stall.forMs = options.stallMs;
  stall.atNs =
      nowNs() + std::min<std::int64_t>(std::int64_t{options.durationS} * 500000000, 2000000000);
  const std::int64_t periodNs = std::int64_t{options.periodMs} * 1000000;
  int moduleNumber = 0;
  const auto startModule = [&] {
    const int n = moduleNumber++;
    const Module::Flaw flaw = n % 4 == 1   ? Module::Flaw::ReturnsMinusOne
                              : n % 4 == 3 ? Module::Flaw::Throws
                                           : Module::Flaw::None;
    auto module = std::make_unique<Module>(*scheduler, counters, *desk, flaw, periodNs, &stall);
    for (int i = 0; i < options.timersPerModule; ++i) module->startTimer();
    live.push_back(std::move(module));
    ++totals.modulesStarted;
  };
  for (int i = 0; i < options.modules; ++i) startModule();

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.durationS);
  auto nextSecond = start + std::chrono::seconds(1);
  // For the progress line: the expiries delivered and planned up to the
  // last line; the retired modules' planned expiries no longer change.
  std::uint64_t firedAtLastSecond = 0;
  std::uint64_t plannedAtLastSecond = 0;
  std::uint64_t plannedByRetired = 0;
  const auto plannedSoFar = [&](std::int64_t untilNs) {
    std::uint64_t sum = plannedByRetired + desk->dueBy(untilNs);
    for (const auto& module : live) sum += module->planned(untilNs);
    return sum;
  };
  while (Clock::now() < end) {
    const timespec tick{0, 50 * 1000 * 1000};
    const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) {
      summary.interrupted = true;
      break;
    }
    if (Clock::now() < nextSecond) continue;
    nextSecond += std::chrono::seconds(1);

    // One module shuts down and is replaced; one timer of another is
    // cancelled by ID and replaced.
    live.front()->shutDown(promises, totals);
    plannedByRetired += live.front()->planned(nowNs());
    graveyard.push_back(std::move(live.front()));
    live.pop_front();
    ++totals.modulesRetired;
    startModule();
    live[rng()() % live.size()]->replaceOneTimer(promises, totals);

    // Planned first: an expiry it counts has been delivered by now, or is
    // late. Counted each second, also without a progress line, so that the
    // retries' due times do not pile up.
    const std::uint64_t planned = plannedSoFar(nowNs());
    const std::uint64_t fired = counters.fired.load();
    if (progress) {
      fmdemo::Progress line;
      line.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      line.delivered = fired - firedAtLastSecond;
      line.planned = planned - plannedAtLastSecond;
      for (const auto& module : live) line.liveTimers += module->liveTimers();
      line.latenessP99Us = counters.lateness.snapshot().p99Us;
      line.slowDispatches = scheduler->statistics().slowDispatches;
      console.progress(fmdemo::progressLine(line).substr(0, terminalColumns() - 1));
    }
    firedAtLastSecond = fired;
    plannedAtLastSecond = planned;
  }
  summary.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  console.endProgress();

  // No module handler runs once every module is cancelled, so no retry is
  // added after that; then the pending retries get their time to fire.
  desk->close();
  for (auto& module : live) module->shutDown(promises, totals);
  if (!summary.interrupted) {
    const auto deadline =
        Clock::now() + std::chrono::nanoseconds(kMaxRetryNs) + std::chrono::seconds(2);
    // A signal here still ends the wait; the retries left are then pending.
    const timespec tick{0, 1000 * 1000};
    while (!desk->settled() && Clock::now() < deadline) {
      const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) summary.interrupted = true;
      if (summary.interrupted) break;
    }
  }
  scheduler->finalize();
  const Veskfm::QXFMSchedulerStats stats = scheduler->statistics();
  SchedulerShutdown::now();

  desk->account(promises, summary.interrupted);
  fmdemo::SchedulerFigures& figures = summary.scheduler;
  const std::int64_t endNs = nowNs();
  for (const auto& module : graveyard) figures.planned += module->planned(endNs);
  for (const auto& module : live) figures.planned += module->planned(endNs);
  figures.planned += promises.oneShotsScheduled - promises.oneShotsPendingAtShutdown;
  figures.delivered = counters.fired;
  figures.stats = stats;
  totals.scheduled = counters.scheduled;
  totals.fired = counters.fired;
  totals.refused = counters.refused;
  totals.handlerReturnedMinusOne = counters.returnedMinusOne;
  totals.handlerThrew = counters.threw;
  totals.firedAfterFailure = counters.firedAfterFailure;
  promises.callsAfterCancel = counters.callsAfterCancel;
  promises.callsOnDeletedModule = counters.callsOnDeletedModule;
  summary.lateness = counters.lateness.snapshot();
  totals.failureRecordsShown = sink.failureRecordsShown();
  totals.failureRecordsHidden = sink.failureRecordsHidden();

  fmdemo::writeAll(json.toStdout ? STDERR_FILENO : STDOUT_FILENO, fmdemo::toText(summary));
  if (json.wanted()) {
    const std::string text = fmdemo::toJson(summary).dump(2) + "\n";
    bool written;
    if (json.toStdout) {
      written = fmdemo::writeAll(STDOUT_FILENO, text);
    } else {
      *json.file << text;
      json.file->flush();
      written = static_cast<bool>(*json.file);
    }
    if (!written) {
      const std::string where = json.toStdout ? "stdout" : "'" + options.jsonPath + "'";
      fmdemo::writeAll(
          STDERR_FILENO,
          "fm_schedule_demo: --json: the summary could not be written to " + where + "\n");
      return kSummaryNotWritten;
    }
  }
  return fmdemo::exitStatus(summary);
}

}  // namespace

int main(int argc, char** argv) {
  const fmdemo::ParseResult parsed =
      fmdemo::parseOptions(argc, argv, std::getenv("FM_TRACE_LEVEL"));
  if (parsed.outcome == fmdemo::ParseResult::Outcome::Help ||
      parsed.outcome == fmdemo::ParseResult::Outcome::Version) {
    fmdemo::writeAll(STDOUT_FILENO, parsed.message);
    return 0;
  }
  if (parsed.outcome == fmdemo::ParseResult::Outcome::Error) {
    fmdemo::writeAll(STDERR_FILENO, parsed.message + "\n");
    return parsed.exitStatus;
  }

  // Opened before anything starts: a file that cannot be created is a bad
  // command line. "-" is stdout.
  std::unique_ptr<std::ofstream> file;
  JsonOut json;
  if (parsed.options.jsonPath == "-") {
    json.toStdout = true;
  } else if (!parsed.options.jsonPath.empty()) {
    file = std::make_unique<std::ofstream>(parsed.options.jsonPath, std::ios::trunc);
    if (!*file) {
      fmdemo::writeAll(STDERR_FILENO, "fm_schedule_demo: --json: cannot write '" +
                                          parsed.options.jsonPath + "'\n");
      return kBadCommandLine;
    }
    json.file = file.get();
  }

  // Blocked before any thread starts, so every worker inherits the mask and
  // only the main loop's sigtimedwait() takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    return run(parsed.options, json, stopSignals);
  } catch (const std::exception& error) {
    fmdemo::writeAll(STDERR_FILENO, std::string("fm_schedule_demo: ") + error.what() + "\n");
    return 1;
  }
}
