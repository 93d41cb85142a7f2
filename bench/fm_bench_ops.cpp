// fm_bench_ops: the per-operation workloads, on Google Benchmark.
//
//   W1  schedule+cancel pairs (and schedule only) from one host thread with
//       0, 10k and 1M far-future timers already live, the new timer after
//       every live one (W1_pair) or before them (W1_pair_first, a 1 s
//       timeout among hour-long timers); for fm_schedule also
//       the pair of a closure timer (scheduleOnce() and its handle's cancel)
//   W2  schedule+cancel pairs from 8 host threads at once, 10k live
//   W7  the trace calls with levels off: checkValid and a function tracer
//   W1_floor  what a pair cannot do without, each piece alone: an exclusive
//       hold of the registry's read-write mutex, a hold of the timer queue's
//       recursive mutex, a read of the queue's clock, and an insert and an
//       erase in each of the registry's three ordered tables (10k live);
//       a pair takes two of each of the first two, one clock read and the
//       tables' once each
//
// The live timers are filled while every engine thread is held inside a
// callback (HoldAll), then released before the measured loop, so that the
// loop meets each engine in its idle state: its threads waiting for the next
// expiry. Each run uses a fixed iteration count, so that Setup, which fills
// the engine, runs once per repetition.
//
//   fm_bench_ops [--smoke] [google benchmark flags]
//   --smoke   small live counts and few iterations (a CTest check)
#include <ace/RW_Thread_Mutex.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <common_log/TraceClient.h>
#include <fm_schedule/QXFMScheduler.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "QXFMNodePool.h"
#include "QXFMTime.h"
#include "engines.h"

namespace {

using fmbench::Engine;
using fmbench::EngineKind;

constexpr int kWorkers = 4;
constexpr int kHostThreads = 8;

struct LiveEngine {
  std::unique_ptr<Engine> engine;
  std::vector<long> ids;  // live timers filled by Setup or scheduled by the loop
  std::mutex idsLock;     // guards ids while the loop runs on several threads
};
LiveEngine g_live;

EngineKind kindOf(const benchmark::State& state) {
  return fmbench::allEngines()[static_cast<std::size_t>(state.range(0))];
}

void setUp(const benchmark::State& state) {
  g_live.engine = fmbench::makeEngine(kindOf(state), kWorkers);
  const auto live = static_cast<std::size_t>(state.range(1));
  g_live.ids.clear();
  g_live.ids.reserve(live);
  fmbench::HoldAll hold(*g_live.engine);
  for (std::size_t i = 0; i < live; ++i) {
    g_live.ids.push_back(
        g_live.engine->schedule(fmbench::kFarFuture, fmbench::Nanos(0), fmbench::idleTarget()));
  }
}

void tearDown(const benchmark::State&) {
  {
    fmbench::HoldAll hold(*g_live.engine);
    for (long id : g_live.ids) g_live.engine->cancel(id);
  }
  g_live.ids.clear();
  g_live.ids.shrink_to_fit();
  g_live.engine.reset();
}

void pairs(benchmark::State& state) {
  Engine& engine = *g_live.engine;
  for (auto _ : state) {
    const long id = engine.schedule(fmbench::kFarFuture, fmbench::Nanos(0), fmbench::idleTarget());
    if (!engine.cancel(id)) state.SkipWithError("cancel failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["live"] =
      benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kAvgThreads);
}

// The closure's pair: scheduleOnce() with a small capture, then the
// handle's cancel (its destructor finds the handle empty).
void closurePairs(benchmark::State& state) {
  Veskfm::QXFMScheduler* scheduler = Veskfm::QXFMScheduler::getInstance();
  long fired = 0;
  for (auto _ : state) {
    Veskfm::QXFMTimerHandle handle =
        scheduler->scheduleOnce(std::chrono::hours(1), [&fired] { ++fired; });
    if (handle.cancel() != 0) state.SkipWithError("cancel failed");
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(state.iterations());
  state.counters["live"] =
      benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kAvgThreads);
}

// The pair of a timer due before every live one: a 1 s request timeout
// among hour-long timers (the live ones and W1_pair's new one come last).
void pairsFirst(benchmark::State& state) {
  Engine& engine = *g_live.engine;
  for (auto _ : state) {
    const long id =
        engine.schedule(std::chrono::seconds(1), fmbench::Nanos(0), fmbench::idleTarget());
    if (!engine.cancel(id)) state.SkipWithError("cancel failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["live"] =
      benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kAvgThreads);
}

void scheduleOnly(benchmark::State& state) {
  Engine& engine = *g_live.engine;
  std::vector<long> mine;
  mine.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    mine.push_back(engine.schedule(fmbench::kFarFuture, fmbench::Nanos(0), fmbench::idleTarget()));
  }
  std::lock_guard<std::mutex> guard(g_live.idsLock);
  g_live.ids.insert(g_live.ids.end(), mine.begin(), mine.end());
  state.SetItemsProcessed(state.iterations());
  state.counters["live"] =
      benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kAvgThreads);
}

// Iterations per run: enough for a steady figure from every engine without
// letting the slow ones (the bare reactor, about 100 us a pair, and Asio)
// take long. fm_schedule runs as many as libevent, the other engine whose
// pair is a fraction of a microsecond: a run of a few thousand such pairs
// lasts about a millisecond and measures mostly its own cold start.
benchmark::IterationCount iterationsFor(EngineKind kind, bool smoke) {
  if (smoke) return 50;
  switch (kind) {
    case EngineKind::Ace:
      return 4000;
    case EngineKind::Asio:
      return 30000;
    case EngineKind::Fm:
    case EngineKind::Libevent:
      return 300000;
  }
  return 1000;
}

void traceCheckValidOff(benchmark::State& state) {
  fmbench::silenceTrace();
  Veskcommon::TraceClient* client = Veskcommon::TraceClient::Instance();
  const Veskcommon::_ETraceLevel level = Veskcommon::LEVEL_INFO;
  const int module = Veskfm::FM_SCHEDULE_MODULE;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->checkValid(level, module));
  }
}

// The way the scheduler asks: the client fetched afresh for the check.
void traceMacroOff(benchmark::State& state) {
  fmbench::silenceTrace();
  for (auto _ : state) {
    bool wanted = Veskcommon::TraceClient::Instance()->checkValid(Veskcommon::LEVEL_INFO,
                                                                  Veskfm::FM_SCHEDULE_MODULE);
    benchmark::DoNotOptimize(wanted);
  }
}

void funcTracerOff(benchmark::State& state) {
  fmbench::silenceTrace();
  for (auto _ : state) {
    Veskcommon::FuncTraceWrapper tracer(Veskfm::FM_SCHEDULE_MODULE, "QXFMSchduler::scheduleTimer");
    benchmark::ClobberMemory();
  }
}

// ------------------------------------------------------------------ W1_floor

// glibc takes a lock without atomic instructions while a process has never
// had a second thread: started (and ended) once, as the scheduler's workers
// would, so that the locks cost what they cost in a host.
void leaveSingleThreaded() {
  static const bool done = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)done;
}

void floorRegistryLock(benchmark::State& state) {
  leaveSingleThreaded();
  ACE_RW_Thread_Mutex lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.tryacquire_write());
    lock.release();
  }
}

void floorQueueMutex(benchmark::State& state) {
  leaveSingleThreaded();
  ACE_Recursive_Thread_Mutex mutex;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mutex.acquire());
    mutex.release();
  }
}

void floorClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Veskfm::queueClock());
}

// The registry's three tables as the scheduler keeps them (std::pmr maps on
// its node pool, the token table's entry of 32 bytes), 10k live: each new ID
// goes in at the end, by hint, and is erased again.
void floorTables(benchmark::State& state) {
  struct Entry {
    const void* act;
    long long dueUs;
    long long intervalUs;
    long long dispatches;
  };
  Veskfm::QXFMNodePool pool;
  std::pmr::map<long, void*> handlers(&pool);
  std::pmr::map<long, Entry> tokens(&pool);
  std::pmr::map<long, long> numbers(&pool);
  long id = 10;
  for (; id < 10010; ++id) {
    handlers.emplace_hint(handlers.end(), id, nullptr);
    tokens.try_emplace(tokens.end(), id, Entry{});
    numbers.emplace_hint(numbers.end(), id, id);
  }
  for (auto _ : state) {
    const auto handler = handlers.emplace_hint(handlers.end(), id, nullptr);
    const auto number = numbers.emplace_hint(numbers.end(), id, id);
    const auto token = tokens.try_emplace(tokens.end(), id, Entry{nullptr, id, 0, 0});
    benchmark::DoNotOptimize(&*token);
    numbers.erase(number);
    handlers.erase(handler);
    tokens.erase(token);
    ++id;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  const std::vector<long> liveCounts =
      smoke ? std::vector<long>{0, 1000} : std::vector<long>{0, 10000, 1000000};
  const auto& engines = fmbench::allEngines();
  for (std::size_t e = 0; e < engines.size(); ++e) {
    const EngineKind kind = engines[e];
    const std::string name = fmbench::engineName(kind);
    for (long live : liveCounts) {
      for (const auto& [workload, body] :
           {std::pair{"W1_pair/", &pairs}, std::pair{"W1_pair_first/", &pairsFirst},
            std::pair{"W1_schedule/", &scheduleOnly}}) {
        benchmark::RegisterBenchmark((workload + name).c_str(), body)
            ->Args({static_cast<long>(e), live})
            ->Iterations(iterationsFor(kind, smoke))
            ->Setup(setUp)
            ->Teardown(tearDown)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
    if (kind == EngineKind::Fm) {
      for (long live : liveCounts) {
        benchmark::RegisterBenchmark(("W1_closure_pair/" + name).c_str(), closurePairs)
            ->Args({static_cast<long>(e), live})
            ->Iterations(iterationsFor(kind, smoke))
            ->Setup(setUp)
            ->Teardown(tearDown)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
    benchmark::RegisterBenchmark(("W2_pair8/" + name).c_str(), pairs)
        ->Args({static_cast<long>(e), smoke ? 1000 : 10000})
        ->Iterations(iterationsFor(kind, smoke) / (smoke ? 1 : kHostThreads))
        ->Threads(kHostThreads)
        ->Setup(setUp)
        ->Teardown(tearDown)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("W1_floor_registry_lock", floorRegistryLock);
  benchmark::RegisterBenchmark("W1_floor_queue_mutex", floorQueueMutex);
  benchmark::RegisterBenchmark("W1_floor_clock", floorClock);
  benchmark::RegisterBenchmark("W1_floor_tables", floorTables);
  benchmark::RegisterBenchmark("W7_checkValid_off", traceCheckValidOff);
  benchmark::RegisterBenchmark("W7_trace_macro_off", traceMacroOff);
  benchmark::RegisterBenchmark("W7_func_tracer_off", funcTracerOff);

  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
