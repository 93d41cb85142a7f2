// engines.h: the four timer engines of the benchmark suite behind one
// interface, so that every workload runs the same code against each.
//
//   fm_schedule  the library, through QXFMScheduler
//   ace          an ACE_Reactor over an ACE_TP_Reactor run by the same
//                number of threads, timers scheduled on it directly
//   asio         a Boost.Asio io_context run by the same number of threads,
//                one steady_timer per timer
//   libevent     one event_base loop thread, pthreads enabled so that other
//                threads add and delete timers
//
// An engine calls BenchTarget::fire() on one of its threads at each expiry.
// Cancelling a timer whose expiry is being delivered at that moment is not
// supported by every engine here (asio), and no workload does it.
#ifndef FM_SCHEDULE_BENCH_ENGINES_H
#define FM_SCHEDULE_BENCH_ENGINES_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fmbench {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

class BenchTarget {
 public:
  virtual ~BenchTarget() = default;
  virtual void fire() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // Number of threads that deliver expiries.
  virtual int threads() const = 0;
  // A zero interval makes a one-shot timer. Returns -1 on failure.
  virtual long schedule(Nanos delay, Nanos interval, BenchTarget* target) = 0;
  // True when the timer was cancelled.
  virtual bool cancel(long id) = 0;
};

enum class EngineKind { Fm, Ace, Asio, Libevent };

const std::vector<EngineKind>& allEngines();
const char* engineName(EngineKind kind);
bool parseEngine(const std::string& text, EngineKind* kind);

// Starts an engine with `threads` delivering threads (libevent: always one).
// Only one fm_schedule engine may exist at a time (the scheduler is a
// process-wide instance).
std::unique_ptr<Engine> makeEngine(EngineKind kind, int threads);

// Keeps every delivering thread of an engine inside a timer callback, so
// that timers can be scheduled and cancelled without waking an engine
// thread: the fast way to fill an engine with a million timers.
class HoldAll {
 public:
  explicit HoldAll(Engine& engine);
  ~HoldAll();  // releases the threads
  HoldAll(const HoldAll&) = delete;
  HoldAll& operator=(const HoldAll&) = delete;

  class Gate;

 private:
  std::unique_ptr<Gate> m_gate;
  std::vector<std::unique_ptr<BenchTarget>> m_targets;
};

// A target that does nothing; shared by far-future timers that never fire.
BenchTarget* idleTarget();

// A far-future delay: no timer scheduled with it fires during a run.
constexpr Nanos kFarFuture = std::chrono::hours(1);

// Silences the trace client (levels off, function tracing off, a sink that
// drops records), so that every engine runs without records.
void silenceTrace();

}  // namespace fmbench

#endif  // FM_SCHEDULE_BENCH_ENGINES_H
