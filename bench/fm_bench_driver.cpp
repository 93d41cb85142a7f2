// fm_bench_driver: the workloads that Google Benchmark does not fit.
//
//   w3  dispatch throughput: 200k one-shot timers due within 200 ms, trivial
//       callback; expiries per second, with 1, 2, 4 and 8 threads
//   w3b the uncapped burst: 400k due within 20 ms, 1 and 4 threads (not the
//       bare reactor, which would take minutes)
//   w4  lateness: 100 and 1,000 periodic 10 ms timers with random phase for
//       3 s; p50/p99/p99.9/max of (delivery time - planned due time, steady
//       clock) and the share of planned expiries delivered; 1 and 4 threads
//   w5  memory: RSS growth per live far-future timer over 1M timers, each
//       engine in a child process of its own
//   w6  one callback that sleeps 50 ms every 100 ms while a host thread runs
//       schedule+cancel pairs: p50/p99/max of one schedule
//   w8  the longest wait of a schedule under continuous dispatch: 200 (or
//       --busy N) periodic 1 ms timers keep every thread busy while a host thread runs
//       schedule+cancel pairs
//   w9  heap growth per host call under saturation: 4 periodic 10 us timers
//       keep the 4 threads dispatching (an expiry is always due) while the
//       host runs 1M schedule+cancel pairs; glibc's heap in use before and
//       after, per pair, and the host's pairs per second; each engine in a
//       child process of its own
//   w10 holds among many live timers (fm_schedule only): the longest gap of
//       a 1 ms periodic timer while timers(), timersPerHandler(),
//       cancelTimer(handler) and dumpTimers() run among 10k, 100k and 1M
//       live far-future timers, with a host thread scheduling and
//       cancelling meanwhile
//   w11 idle cost: wake-ups per second of an engine's own threads (context
//       switches, from /proc) with no timer due, with no timer live and with
//       10,000 far-future ones
//   w12 starvation: N threads (1 and 4), N callbacks that block for 2 s at
//       once, and a 10 ms periodic heartbeat: its longest gap and lateness
//       p99 during the block; fm_schedule with N spare workers and with
//       none (fm_schedule_off), beside the other engines run the same way
//
// Engines are interleaved inside each repetition (the order rotates from one
// repetition to the next). Every measurement is one JSON object per line on
// stdout; scripts/bench.sh takes the medians and writes the report.
//
//   fm_bench_driver [--smoke] [--reps N] [--engines a,b,...] [--threads N]
//                   [--busy N] w3|w3b|w4|w5|w6|w8|w9|w10|w11|w12|all...
//   --threads N   run w3 and w4 with N threads only (default: w3 1, 2, 4, 8;
//                 w4 1, then 4)
//   --busy N      keep the threads busy in w8 with N periodic timers
// `fm_bench_driver --help` tells the rest.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fm_schedule/QXFMScheduler.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>

#include "engines.h"

namespace {

using fmbench::Clock;
using fmbench::Engine;
using fmbench::EngineKind;
using fmbench::Nanos;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;  // fields in the order they are set

struct Options {
  bool smoke = false;
  int reps = 3;
  std::vector<EngineKind> engines = fmbench::allEngines();
  std::vector<int> w3ThreadCounts{1, 2, 4, 8};
  std::vector<int> threadCounts{1, 4};  // w4
  int busyTimers = 200;                 // w8
};

double toMicros(Nanos value) { return static_cast<double>(value.count()) / 1000.0; }

// `value` rounded to `digits` decimals: the figures carry no more precision
// than the clocks give them.
double rounded(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

// One measurement: one JSON object on a line of stdout, flushed at once so
// that a run cut short keeps what it measured.
void emit(const Json& record) {
  const std::string line = record.dump() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Value at quantile q (0..1) of sorted samples.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// The engines of one repetition, rotated so that no engine always runs first.
std::vector<EngineKind> rotated(const std::vector<EngineKind>& engines, int rep) {
  std::vector<EngineKind> order = engines;
  if (!order.empty()) {
    std::rotate(order.begin(), order.begin() + (rep % static_cast<int>(order.size())), order.end());
  }
  return order;
}

// Waits for `done` with a deadline; false on timeout.
template <typename Predicate>
bool waitUntil(std::mutex& lock, std::condition_variable& changed, Nanos limit, Predicate done) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, limit, done);
}

// ------------------------------------------------------------------------- w3

class CountTarget : public fmbench::BenchTarget {
 public:
  explicit CountTarget(long expected) : m_expected(expected) {}
  void fire() override {
    if (m_count.fetch_add(1, std::memory_order_relaxed) + 1 == m_expected) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_end = Clock::now();
      m_done = true;
      m_changed.notify_all();
    }
  }
  bool waitDone(Nanos limit) {
    return waitUntil(m_lock, m_changed, limit, [this] { return m_done; });
  }
  Clock::time_point end() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_end;
  }
  long count() const { return m_count.load(); }

 private:
  const long m_expected;
  std::atomic<long> m_count{0};
  std::mutex m_lock;
  std::condition_variable m_changed;  // signalled under m_lock
  Clock::time_point m_end;            // guarded by m_lock
  bool m_done = false;                // guarded by m_lock
};

// W3 and its uncapped burst (w3b): `timers` one-shot timers due within
// `spread`, all queued first while the engine's threads are held.
void runBurst(const Options& options, const char* workload, long timers, Nanos spread,
              const std::vector<int>& threadCounts) {
  for (int rep = 0; rep < options.reps; ++rep) {
    for (int threads : threadCounts) {
      for (EngineKind kind : rotated(options.engines, rep)) {
        if (kind == EngineKind::Libevent && threads != threadCounts.front()) continue;
        // The bare reactor hands its token over at every expiry: a burst
        // that no engine keeps up with would take it minutes.
        if (kind == EngineKind::Ace && std::string(workload) == "w3b") continue;
        CountTarget target(timers);
        std::mt19937_64 random(42 + static_cast<unsigned>(rep));
        std::uniform_int_distribution<long long> offset(0, spread.count());
        auto engine = fmbench::makeEngine(kind, threads);
        const Clock::time_point firstDue = Clock::now() + milliseconds(300);
        Clock::time_point released;
        {
          fmbench::HoldAll hold(*engine);
          for (long i = 0; i < timers; ++i) {
            const Clock::time_point due = firstDue + Nanos(offset(random));
            engine->schedule(due - Clock::now(), Nanos(0), &target);
          }
          released = Clock::now();
        }
        const bool done = target.waitDone(std::chrono::seconds(120));
        const Clock::time_point start = std::max(released, firstDue);
        const double seconds =
            std::chrono::duration<double>((done ? target.end() : Clock::now()) - start).count();
        emit({{"workload", workload},
              {"engine", fmbench::engineName(kind)},
              {"threads", threads},
              {"rep", rep},
              {"timers", timers},
              {"delivered", target.count()},
              {"per_second", rounded(static_cast<double>(target.count()) / seconds, 0)},
              {"complete", done}});
      }
    }
  }
}

void runW3(const Options& options) {
  runBurst(options, "w3", options.smoke ? 5000 : 200000, milliseconds(200), options.w3ThreadCounts);
}

// A burst that no engine keeps up with (W3's 200 ms spread caps every engine
// at 1M expiries a second): 400,000 due within 20 ms, on 1 and 4 threads.
void runW3b(const Options& options) {
  std::vector<int> threadCounts{1, 4};
  if (options.w3ThreadCounts.size() == 1) threadCounts = options.w3ThreadCounts;
  runBurst(options, "w3b", options.smoke ? 5000 : 400000, milliseconds(20), threadCounts);
}

// ------------------------------------------------------------------------- w4

// One periodic timer: records the lateness of each delivery against the
// planned due time it serves, skipping missed periods as the engines do.
class LatenessTarget : public fmbench::BenchTarget {
 public:
  LatenessTarget(Clock::time_point first, Nanos period) : m_first(first), m_period(period) {
    m_samples.reserve(512);
  }
  void fire() override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(m_lock);  // one timer may fire on two threads at once
    const Clock::time_point planned = m_first + m_period * m_next;
    m_samples.emplace_back(planned, now - planned);
    // The next due time after now, and at least the one after `planned`.
    long following = m_next + 1;
    if (now >= m_first) following = std::max(following, (now - m_first) / m_period + 1);
    m_next = following;
  }
  // The longest time between two deliveries in [from, to), counting from
  // the last delivery before `from` and up to `to`, in microseconds.
  double longestGapUs(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> guard(m_lock);
    Clock::time_point last = from;
    Nanos longest(0);
    for (const auto& sample : m_samples) {
      const Clock::time_point delivered = sample.first + sample.second;
      if (delivered < from) {
        last = delivered;
        continue;
      }
      if (delivered >= to) break;
      longest = std::max(longest, Nanos(delivered - last));
      last = delivered;
    }
    longest = std::max(longest, Nanos(to - last));
    return toMicros(longest);
  }
  // Lateness of the deliveries whose planned time lies in [from, to), and the
  // number of planned times there.
  void collect(Clock::time_point from, Clock::time_point to, std::vector<double>* lateness,
               long* planned) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& sample : m_samples) {
      if (sample.first >= from && sample.first < to) lateness->push_back(toMicros(sample.second));
    }
    for (Clock::time_point due = m_first; due < to; due += m_period) {
      if (due >= from) ++*planned;
    }
  }

 private:
  const Clock::time_point m_first;
  const Nanos m_period;
  std::mutex m_lock;
  long m_next = 0;                                             // guarded by m_lock
  std::vector<std::pair<Clock::time_point, Nanos>> m_samples;  // guarded by m_lock
};

void runW4(const Options& options) {
  const Nanos period = milliseconds(10);
  const Nanos warmUp = milliseconds(100);
  const Nanos window = options.smoke ? Nanos(milliseconds(300)) : Nanos(std::chrono::seconds(3));
  for (int rep = 0; rep < options.reps; ++rep) {
    for (int timers : {100, 1000}) {
      for (int threads : options.threadCounts) {
        for (EngineKind kind : rotated(options.engines, rep)) {
          if (kind == EngineKind::Libevent && threads != options.threadCounts.front()) continue;
          std::mt19937_64 random(7 + static_cast<unsigned>(rep));
          std::uniform_int_distribution<long long> phase(0, period.count() - 1);
          std::vector<std::unique_ptr<LatenessTarget>> targets;
          auto engine = fmbench::makeEngine(kind, threads);
          // Filled while the threads are held, so that no schedule call takes
          // long; the first expiries come after the release.
          const Clock::time_point base = Clock::now() + milliseconds(50);
          {
            fmbench::HoldAll hold(*engine);
            for (int i = 0; i < timers; ++i) {
              const Clock::time_point first = base + Nanos(phase(random));
              targets.push_back(std::make_unique<LatenessTarget>(first, period));
              engine->schedule(first - Clock::now(), period, targets.back().get());
            }
          }
          const Clock::time_point from = base + warmUp;
          const Clock::time_point to = from + window;
          std::this_thread::sleep_until(to + milliseconds(50));
          std::vector<double> lateness;
          long planned = 0;
          for (auto& target : targets) target->collect(from, to, &lateness, &planned);
          engine.reset();  // the targets outlive the engine
          std::sort(lateness.begin(), lateness.end());
          Json cdf = Json::array();
          for (int i = 0; i <= 200; ++i) cdf.push_back(rounded(quantile(lateness, i / 200.0), 3));
          const double delivered =
              planned > 0 ? static_cast<double>(lateness.size()) / static_cast<double>(planned)
                          : 0.0;
          emit({{"workload", "w4"},
                {"engine", fmbench::engineName(kind)},
                {"timers", timers},
                {"threads", threads},
                {"rep", rep},
                {"p50_us", rounded(quantile(lateness, 0.5), 1)},
                {"p99_us", rounded(quantile(lateness, 0.99), 1)},
                {"p999_us", rounded(quantile(lateness, 0.999), 1)},
                {"max_us", rounded(lateness.empty() ? 0.0 : lateness.back(), 1)},
                {"delivered", rounded(delivered, 4)},
                {"cdf_us", std::move(cdf)}});
        }
      }
    }
  }
}

// ------------------------------------------------------------------------- w5

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// In the child: fills one engine and prints its growth per timer.
int w5Child(EngineKind kind, long timers) {
  auto engine = fmbench::makeEngine(kind, 4);
  std::vector<long> ids;
  ids.reserve(static_cast<std::size_t>(timers));
  std::fill_n(std::back_inserter(ids), timers, 0L);  // touched before the first reading
  ids.clear();
  long before = 0;
  long after = 0;
  {
    fmbench::HoldAll hold(*engine);
    // A few timers first, so that one-off allocations (first heap growth,
    // first tree node) are not counted per timer.
    for (int i = 0; i < 64; ++i) {
      ids.push_back(engine->schedule(fmbench::kFarFuture, Nanos(0), fmbench::idleTarget()));
    }
    before = residentBytes();
    for (long i = 0; i < timers; ++i) {
      ids.push_back(engine->schedule(fmbench::kFarFuture, Nanos(0), fmbench::idleTarget()));
    }
    after = residentBytes();
  }
  std::printf("%.1f\n", static_cast<double>(after - before) / static_cast<double>(timers));
  std::fflush(stdout);
  _exit(0);  // no teardown: only the figure matters
}

void runW5(const Options& options, const std::string& self) {
  const long timers = options.smoke ? 20000 : 1000000;
  for (int rep = 0; rep < options.reps; ++rep) {
    for (EngineKind kind : rotated(options.engines, rep)) {
      const std::string command =
          "'" + self + "' --w5-child " + fmbench::engineName(kind) + " " + std::to_string(timers);
      FILE* child = popen(command.c_str(), "r");
      double bytes = -1.0;
      if (child != nullptr) {
        if (std::fscanf(child, "%lf", &bytes) != 1) bytes = -1.0;
        pclose(child);
      }
      emit({{"workload", "w5"},
            {"engine", fmbench::engineName(kind)},
            {"rep", rep},
            {"timers", timers},
            {"bytes_per_timer", rounded(bytes, 1)}});
    }
  }
}

// ------------------------------------------------------------------- w6, w8

class SleepTarget : public fmbench::BenchTarget {
 public:
  void fire() override { std::this_thread::sleep_for(milliseconds(50)); }
};

// Schedule+cancel pairs of far-future timers for `length`; the durations of
// the schedule calls, sorted, in microseconds.
std::vector<double> timedPairs(Engine& engine, Nanos length) {
  std::vector<double> waits;
  waits.reserve(1 << 16);
  const Clock::time_point end = Clock::now() + length;
  while (Clock::now() < end) {
    const Clock::time_point start = Clock::now();
    const long id = engine.schedule(fmbench::kFarFuture, Nanos(0), fmbench::idleTarget());
    waits.push_back(toMicros(Clock::now() - start));
    engine.cancel(id);
  }
  std::sort(waits.begin(), waits.end());
  return waits;
}

void printWaits(const char* workload, EngineKind kind, int threads, int rep,
                const std::vector<double>& waits) {
  emit({{"workload", workload},
        {"engine", fmbench::engineName(kind)},
        {"threads", threads},
        {"rep", rep},
        {"pairs", waits.size()},
        {"p50_us", rounded(quantile(waits, 0.5), 1)},
        {"p99_us", rounded(quantile(waits, 0.99), 1)},
        {"max_us", rounded(waits.empty() ? 0.0 : waits.back(), 1)}});
}

void runW6(const Options& options) {
  const Nanos length = options.smoke ? Nanos(milliseconds(300)) : Nanos(std::chrono::seconds(2));
  for (int rep = 0; rep < options.reps; ++rep) {
    for (EngineKind kind : rotated(options.engines, rep)) {
      SleepTarget sleeper;  // outlives the engine
      auto engine = fmbench::makeEngine(kind, 4);
      engine->schedule(milliseconds(100), milliseconds(100), &sleeper);
      const std::vector<double> waits = timedPairs(*engine, length);
      engine.reset();
      printWaits("w6", kind, 4, rep, waits);
    }
  }
}

void runW8(const Options& options) {
  const Nanos length = options.smoke ? Nanos(milliseconds(300)) : Nanos(std::chrono::seconds(2));
  const int busyTimers = options.busyTimers;
  for (int rep = 0; rep < options.reps; ++rep) {
    for (EngineKind kind : rotated(options.engines, rep)) {
      CountTarget busy(-1);  // counts, never completes; outlives the engine
      auto engine = fmbench::makeEngine(kind, 4);
      for (int i = 0; i < busyTimers; ++i) {
        engine->schedule(Nanos(i * 5000), milliseconds(1), &busy);
      }
      const std::vector<double> waits = timedPairs(*engine, length);
      const long dispatched = busy.count();
      engine.reset();
      printWaits("w8", kind, 4, rep, waits);
      std::fprintf(stderr, "w8 %s: %ld expiries delivered meanwhile\n", fmbench::engineName(kind),
                   dispatched);
    }
  }
}

// ------------------------------------------------------------------------- w9

// A periodic target with a little work per expiry, so that a delivery is not
// over at once; counts its expiries.
class WorkTarget : public fmbench::BenchTarget {
 public:
  void fire() override {
    std::uint32_t value = m_value.load(std::memory_order_relaxed);
    for (int i = 0; i < 64; ++i) value = value * 1664525u + 1013904223u;
    m_value.store(value, std::memory_order_relaxed);
    m_count.fetch_add(1, std::memory_order_relaxed);
  }
  long count() const { return m_count.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> m_value{1};
  std::atomic<long> m_count{0};
};

// Bytes that glibc's allocator has handed out and not taken back, in every
// arena, mmapped blocks included.
long heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

void hostPairs(Engine& engine, long pairs) {
  for (long i = 0; i < pairs; ++i) {
    engine.cancel(engine.schedule(fmbench::kFarFuture, Nanos(0), fmbench::idleTarget()));
  }
}

// In the child: saturates one engine, runs the pairs and prints the heap
// growth per pair, the host's pairs per second and the expiries per second
// delivered meanwhile.
int w9Child(EngineKind kind, long warmUp, long pairs) {
  pairs = std::max(1L, pairs);
  WorkTarget busy;  // outlives the engine
  auto engine = fmbench::makeEngine(kind, 4);
  for (int i = 0; i < 4; ++i) engine->schedule(Nanos(0), microseconds(10), &busy);
  // Lets the first allocations of every path (pools, caches, first heap
  // growth) happen before the first reading.
  hostPairs(*engine, warmUp);
  const long expiriesBefore = busy.count();
  const long before = heapInUse();
  const Clock::time_point start = Clock::now();
  hostPairs(*engine, pairs);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long after = heapInUse();
  const long expiries = busy.count() - expiriesBefore;
  // Destroying the engine stops the periodic timers with it: cancelling one
  // while it is being delivered is not supported by every engine.
  engine.reset();
  std::printf("%.3f %.0f %.0f\n", static_cast<double>(after - before) / static_cast<double>(pairs),
              static_cast<double>(pairs) / seconds, static_cast<double>(expiries) / seconds);
  std::fflush(stdout);
  _exit(0);
}

void runW9(const Options& options, const std::string& self) {
  const long warmUp = options.smoke ? 5000 : 100000;
  const long pairs = options.smoke ? 20000 : 1000000;
  for (int rep = 0; rep < options.reps; ++rep) {
    for (EngineKind kind : rotated(options.engines, rep)) {
      const std::string command = "'" + self + "' --w9-child " + fmbench::engineName(kind) + " " +
                                  std::to_string(warmUp) + " " + std::to_string(pairs);
      FILE* child = popen(command.c_str(), "r");
      double bytes = 0.0;
      double rate = 0.0;
      double expiries = 0.0;
      bool measured = false;
      if (child != nullptr) {
        measured = std::fscanf(child, "%lf %lf %lf", &bytes, &rate, &expiries) == 3;
        measured = pclose(child) == 0 && measured;
      }
      // The growth may be negative, so a failed child shows as null.
      emit({{"workload", "w9"},
            {"engine", fmbench::engineName(kind)},
            {"threads", 4},
            {"rep", rep},
            {"pairs", pairs},
            {"bytes_per_pair", measured ? Json(rounded(bytes, 3)) : Json(nullptr)},
            {"pairs_per_s", measured ? Json(rounded(rate, 0)) : Json(nullptr)},
            {"expiries_per_s", measured ? Json(rounded(expiries, 0)) : Json(nullptr)}});
    }
  }
}

// ------------------------------------------------------------------------ w10

// A 1 ms periodic timer's target that keeps the longest gap between two of
// its expiries while measuring.
class GapTarget : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    const long long now = nowUs();
    const long long last = m_lastUs.exchange(now);
    if (m_measuring.load() && last != 0) {
      long long longest = m_longestUs.load();
      while (now - last > longest && !m_longestUs.compare_exchange_weak(longest, now - last)) {
      }
    }
    return 0;
  }
  void start() {
    m_longestUs.store(0);
    m_measuring.store(true);
  }
  // The longest gap since start(), the one still open at the end included.
  long long stop() {
    m_measuring.store(false);
    return std::max(m_longestUs.load(), nowUs() - m_lastUs.load());
  }
  static long long nowUs() {
    return duration_cast<microseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  std::atomic<long long> m_lastUs{0};
  std::atomic<long long> m_longestUs{0};
  std::atomic<bool> m_measuring{false};
};

class NoopHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override { return 0; }
};

void runW10(const Options& options) {
  using Veskfm::QXFMScheduler;
  const std::vector<long> liveCounts =
      options.smoke ? std::vector<long>{1000, 10000} : std::vector<long>{10000, 100000, 1000000};
  const ACE_Time_Value hour(3600);
  for (int rep = 0; rep < options.reps; ++rep) {
    for (long live : liveCounts) {
      fmbench::silenceTrace();
      NoopHandler idle;
      NoopHandler other;
      GapTarget ticker;
      QXFMScheduler::initialize(4);
      QXFMScheduler* s = QXFMScheduler::getInstance();
      for (long i = 0; i < live; ++i) s->scheduleTimer(hour, ACE_Time_Value::zero, &idle, nullptr);
      s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 1000), &ticker, nullptr);
      std::this_thread::sleep_for(milliseconds(100));  // the ticker settles
      std::atomic<bool> done{false};
      std::thread host([&] {
        while (!done.load()) {
          const long id =
              s->scheduleTimer(ACE_Time_Value(60), ACE_Time_Value::zero, &idle, nullptr);
          s->cancelTimer(id);
        }
      });
      const std::pair<const char*, std::function<void()>> calls[] = {
          {"timers()", [&] { (void)s->timers(); }},
          {"timersPerHandler()", [&] { (void)s->timersPerHandler(); }},
          {"cancelTimer(handler)",
           [&] {
             s->scheduleTimer(hour, ACE_Time_Value::zero, &other, nullptr);
             ticker.start();  // the schedule above is not the walk's
             (void)s->cancelTimer(&other);
           }},
          {"dumpTimers()", [&] { s->dumpTimers(); }},
      };
      for (const auto& [name, call] : calls) {
        ticker.start();
        const auto started = Clock::now();
        call();
        const double callMs = static_cast<double>((Clock::now() - started).count()) / 1e6;
        const long long gapUs = ticker.stop();
        emit({{"workload", "w10"},
              {"engine", "fm_schedule"},
              {"live", live},
              {"call", name},
              {"rep", rep},
              {"gap_max_us", gapUs},
              {"call_ms", rounded(callMs, 2)}});
      }
      done.store(true);
      host.join();
      QXFMScheduler::destroy();
    }
  }
}

// ------------------------------------------------------------------------ w11

// The threads of this process, by kernel ID.
std::set<long> threadIds() {
  std::set<long> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      const long id = std::atol(entry->d_name);
      if (id > 0) ids.insert(id);
    }
    closedir(tasks);
  }
  return ids;
}

// Context switches of one thread so far, voluntary and not: each is a
// wake-up of a thread that slept, or a preemption.
long contextSwitches(long threadId) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

void runW11(const Options& options) {
  const Nanos window = options.smoke ? Nanos(milliseconds(300)) : Nanos(std::chrono::seconds(2));
  for (int rep = 0; rep < options.reps; ++rep) {
    for (long live : {0L, 10000L}) {
      for (EngineKind kind : rotated(options.engines, rep)) {
        const std::set<long> before = threadIds();
        auto engine = fmbench::makeEngine(kind, 4);
        {
          fmbench::HoldAll hold(*engine);
          for (long i = 0; i < live; ++i) {
            engine->schedule(fmbench::kFarFuture, Nanos(0), fmbench::idleTarget());
          }
        }
        std::this_thread::sleep_for(milliseconds(200));  // the threads settle into their wait
        std::vector<long> own;
        for (long id : threadIds()) {
          if (before.count(id) == 0) own.push_back(id);
        }
        long start = 0;
        for (long id : own) start += contextSwitches(id);
        const auto started = Clock::now();
        std::this_thread::sleep_for(window);
        long end = 0;
        for (long id : own) end += contextSwitches(id);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        engine.reset();
        emit({{"workload", "w11"},
              {"engine", fmbench::engineName(kind)},
              {"live", live},
              {"rep", rep},
              {"threads", static_cast<long>(own.size())},
              {"wakeups_per_s", rounded(static_cast<double>(end - start) / seconds, 1)}});
      }
    }
  }
}

// ------------------------------------------------------------------------ w12

// A callback that blocks its thread, as a handler whose peer stopped
// answering does.
class BlockTarget : public fmbench::BenchTarget {
 public:
  explicit BlockTarget(Nanos length) : m_length(length) {}
  void fire() override {
    std::this_thread::sleep_for(m_length);
    m_done.fetch_add(1);
  }
  int done() const { return m_done.load(); }

 private:
  const Nanos m_length;
  std::atomic<int> m_done{0};
};

void runW12(const Options& options) {
  const Nanos period = milliseconds(10);
  const Nanos block = options.smoke ? Nanos(milliseconds(200)) : Nanos(std::chrono::seconds(2));
  // fm_schedule twice: with as many spare workers as threads, and with none.
  struct Run {
    EngineKind kind;
    bool spares;
  };
  std::vector<Run> runs;
  for (EngineKind kind : options.engines) {
    if (kind == EngineKind::Fm) runs.push_back({kind, false});
    runs.push_back({kind, true});
  }
  for (int rep = 0; rep < options.reps; ++rep) {
    for (int threads : options.threadCounts) {
      std::vector<Run> order = runs;
      std::rotate(order.begin(), order.begin() + (rep % static_cast<int>(order.size())),
                  order.end());
      for (const Run& run : order) {
        // libevent has one thread, which the first block takes.
        if (run.kind == EngineKind::Libevent && threads != options.threadCounts.front()) continue;
        auto engine = fmbench::makeEngine(run.kind, threads);
        if (run.kind == EngineKind::Fm) {
          Veskfm::QXFMScheduler::getInstance()->setSpareWorkers(run.spares ? threads : 0);
        }
        const Clock::time_point first = Clock::now() + milliseconds(20);
        LatenessTarget heartbeat(first, period);
        engine->schedule(first - Clock::now(), period, &heartbeat);
        BlockTarget blocker(block);
        const Clock::time_point blockAt = first + milliseconds(200);
        for (int i = 0; i < engine->threads(); ++i) {
          engine->schedule(blockAt - Clock::now(), Nanos(0), &blocker);
        }
        const Clock::time_point to = blockAt + block;
        std::this_thread::sleep_until(to + milliseconds(100));
        while (blocker.done() < engine->threads()) std::this_thread::sleep_for(milliseconds(1));
        std::vector<double> lateness;
        long planned = 0;
        heartbeat.collect(blockAt, to, &lateness, &planned);
        const double longestGapUs = heartbeat.longestGapUs(blockAt, to);
        engine.reset();  // the targets outlive the engine
        std::sort(lateness.begin(), lateness.end());
        const std::string name = run.kind == EngineKind::Fm && !run.spares
                                     ? "fm_schedule_off"
                                     : fmbench::engineName(run.kind);
        emit({{"workload", "w12"},
              {"engine", name},
              {"threads", threads},
              {"rep", rep},
              {"block_ms", duration_cast<milliseconds>(block).count()},
              {"longest_gap_us", rounded(longestGapUs, 1)},
              {"p99_us", rounded(quantile(lateness, 0.99), 1)},
              {"delivered",
               planned > 0
                   ? rounded(static_cast<double>(lateness.size()) / static_cast<double>(planned), 4)
                   : 0.0}});
      }
    }
  }
}

std::string selfPath(const char* argv0) {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return argv0;
  return std::string(buffer, static_cast<std::size_t>(length));
}

// A whole number in `text` (digits only), or false.
bool parseCount(const std::string& text, long* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}

// The hidden child modes (--w5-child ENGINE TIMERS, --w9-child ENGINE WARMUP
// PAIRS): `args` as the parent passes them; 2 if they do not read.
int runChild(const std::vector<std::string>& args, bool w9) {
  EngineKind kind;
  long counts[2] = {0, 0};
  if (!fmbench::parseEngine(args.at(0), &kind)) return 2;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!parseCount(args[i], &counts[i - 1])) return 2;
  }
  return w9 ? w9Child(kind, counts[0], counts[1]) : w5Child(kind, counts[0]);
}

// An engine name, as fmbench::parseEngine reads it.
const CLI::Validator kEngineName(
    [](std::string& name) -> std::string {
      EngineKind kind;
      if (fmbench::parseEngine(name, &kind)) return {};
      std::string known;
      for (EngineKind each : fmbench::allEngines()) {
        known += std::string(known.empty() ? "" : ", ") + fmbench::engineName(each);
      }
      return "unknown engine '" + name + "' (known: " + known + ")";
    },
    "ENGINE", "engine name");

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> workloads;
  std::vector<std::string> engineNames;
  std::vector<std::string> w5Args;
  std::vector<std::string> w9Args;
  int threads = 0;

  CLI::App app(
      "Runs the timer workloads that Google Benchmark does not fit against each engine,\n"
      "interleaved, and prints one JSON object per measurement on stdout:\n"
      "  w3 dispatch throughput       w4 lateness of periodic timers\n"
      "  w5 memory per live timer     w6 schedule while a handler sleeps\n"
      "  w8 longest schedule under continuous dispatch\n"
      "  w9 heap growth per host call under saturation\n"
      "  w10 dispatch gaps while listings run among many timers (fm_schedule only)\n"
      "  w11 idle wake-ups per second\n",
      "fm_bench_driver");
  app.add_flag("--smoke", options.smoke, "short runs, 1 repetition unless --reps says otherwise");
  CLI::Option* reps = app.add_option("--reps", options.reps, "repetitions of each workload")
                          ->type_name("N")
                          ->check(CLI::Range(1, 1000000))
                          ->capture_default_str();
  app.add_option("--engines", engineNames,
                 "engines to run, comma-separated, the option repeatable (default: all)")
      ->type_name("a,b,...")
      ->allow_extra_args(false)  // one list: the workloads that follow are not engines
      ->delimiter(',')
      ->check(kEngineName);
  app.add_option("--threads", threads,
                 "run w3 and w4 with N threads only (default: w3 1, 2, 4, 8; w4 1, then 4)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_option("--busy", options.busyTimers, "keep the threads busy in w8 with N periodic timers")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_option("workloads", workloads, "workloads to run, in this order; 'all' runs every one")
      ->type_name("WORKLOAD")
      ->check(
          CLI::IsMember({"w3", "w3b", "w4", "w5", "w6", "w8", "w9", "w10", "w11", "w12", "all"}));
  // The child processes of w5 and w9: started by the driver itself, hidden
  // from --help.
  CLI::Option* w5 = app.add_option("--w5-child", w5Args)->expected(2)->group("");
  CLI::Option* w9 = app.add_option("--w9-child", w9Args)->expected(3)->group("");
  w5->excludes(w9);
  try {
    app.parse(argc, argv);
    if (w5->count() == 0 && w9->count() == 0 && workloads.empty()) {
      throw CLI::RequiredError("a workload (w3|w3b|w4|w5|w6|w8|w9|w10|w11|w12|all)");
    }
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  if (w5->count() > 0) return runChild(w5Args, false);
  if (w9->count() > 0) return runChild(w9Args, true);

  if (options.smoke && reps->count() == 0) options.reps = 1;
  if (threads > 0) options.threadCounts = options.w3ThreadCounts = {threads};
  if (!engineNames.empty()) {
    options.engines.clear();
    for (const std::string& name : engineNames) {
      EngineKind kind;
      fmbench::parseEngine(name, &kind);  // checked by kEngineName
      options.engines.push_back(kind);
    }
  }
  std::vector<std::string> order;
  for (const std::string& workload : workloads) {
    if (workload == "all") {
      order.insert(order.end(), {"w3", "w3b", "w4", "w5", "w6", "w8", "w9", "w10", "w11", "w12"});
    } else {
      order.push_back(workload);
    }
  }
  const std::string self = selfPath(argv[0]);
  for (const std::string& workload : order) {
    if (workload == "w3") {
      runW3(options);
    } else if (workload == "w3b") {
      runW3b(options);
    } else if (workload == "w4") {
      runW4(options);
    } else if (workload == "w5") {
      runW5(options, self);
    } else if (workload == "w6") {
      runW6(options);
    } else if (workload == "w8") {
      runW8(options);
    } else if (workload == "w10") {
      runW10(options);
    } else if (workload == "w11") {
      runW11(options);
    } else if (workload == "w12") {
      runW12(options);
    } else {
      runW9(options, self);
    }
  }
  return 0;
}
