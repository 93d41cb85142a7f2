// engines.cpp: the four engines of the benchmark suite.
#include "engines.h"

#include <ace/Event_Handler.h>
#include <ace/High_Res_Timer.h>
#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Queue.h>
#include <common_log/TraceClient.h>
#include <event2/event.h>
#include <event2/event_struct.h>
#include <event2/thread.h>
#include <fm_schedule/QXFMScheduler.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace fmbench {

namespace {

// Puts four timer back ends behind one schedule/cancel interface. makeEngine silences tracing and
// builds the engine; schedule hands it a BenchTarget, and at expiry a proxy or a callback runs
// fire(). FmEngine and AceEngine pass the target as the token of a TargetProxy and leave
// repetition to the back end, while AsioEngine and LibeventEngine allocate a Timer per call, use
// its address as the id and re-arm it themselves. HoldAll parks an engine's threads in callbacks
// that wait on a Gate, and must be destroyed before the engine, because destructors that join
// their threads would wait on the parked ones.
ACE_Time_Value toAce(Nanos value) {
  // A due time already past arrives as a negative delay; clamping it to zero makes the timer due
  // at once.
  const long long ns = value.count() < 0 ? 0 : value.count();
  // Whole seconds and the remaining microseconds, with the rest cut off: 1,500,000,999 ns becomes
  // 1 s and 500,000 us.
  return ACE_Time_Value(static_cast<time_t>(ns / 1000000000LL),
                        static_cast<suseconds_t>((ns % 1000000000LL) / 1000));
}

// Clamps and truncates like toAce, for libevent's relative timeouts; 999 ns becomes a timeout of
// zero.
timeval toTimeval(Nanos value) {
  const long long ns = value.count() < 0 ? 0 : value.count();
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  tv.tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
  return tv;
}

// ACE carries the token as const void*, so the const is cast away to call the non-const fire().
// The token must be a BenchTarget* converted directly to void*, since the cast back applies no
// pointer adjustment.
BenchTarget* asTarget(const void* act) { return static_cast<BenchTarget*>(const_cast<void*>(act)); }

// The one handler the reactor-based engines schedule; the token is the target.
class TargetProxy : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    asTarget(act)->fire();
    // Zero keeps a periodic timer scheduled; ACE takes -1 as a request to cancel the handler's
    // timers.
    return 0;
  }
};

class IdleTarget : public BenchTarget {
 public:
  void fire() override {}
};

class NullSink : public Veskcommon::TraceSink {
 public:
  void write(const Veskcommon::TraceRecord&) override {}
};

// ----------------------------------------------------------------- fm_schedule

class FmEngine : public Engine {
 public:
  explicit FmEngine(int threads) : m_threads(threads) {
    Veskfm::QXFMScheduler::initialize(threads);
    m_scheduler = Veskfm::QXFMScheduler::getInstance();
  }
  // Runs before the members are destroyed, so m_proxy still exists while the scheduler shuts down.
  ~FmEngine() override { Veskfm::QXFMScheduler::destroy(); }
  const char* name() const override { return "fm_schedule"; }
  int threads() const override { return m_threads; }
  long schedule(Nanos delay, Nanos interval, BenchTarget* target) override {
    return m_scheduler->scheduleTimer(toAce(delay), toAce(interval), &m_proxy, target);
  }
  bool cancel(long id) override { return m_scheduler->cancelTimer(id) == 0; }

 private:
  int m_threads;
  Veskfm::QXFMScheduler* m_scheduler;
  TargetProxy m_proxy;
};

// ---------------------------------------------------------------- bare reactor

class AceEngine : public Engine {
 public:
  explicit AceEngine(int threads) : m_threads(threads) {
    // The same reactor, token order and clock as the scheduler's.
    auto* implementation =
        new ACE_TP_Reactor(nullptr, nullptr, true, ACE_Select_Reactor_Token::FIFO);
    // The true flag makes the ACE_Reactor own the implementation and delete it with itself.
    m_reactor.reset(new ACE_Reactor(implementation, true));
    // Set before the workers start and before the first timer is queued, so that all due times are
    // computed and compared on the same clock.
    m_reactor->timer_queue()->gettimeofday(&ACE_High_Res_Timer::gettimeofday_hr);
    for (int i = 0; i < threads; ++i) {
      m_workers.emplace_back([this] {
        m_reactor->owner(ACE_Thread::self());
        m_reactor->run_reactor_event_loop();
      });
    }
  }
  ~AceEngine() override {
    // Ends the loop for the threads running it; they must be joined before m_reactor goes, as
    // their loop still uses it.
    m_reactor->end_reactor_event_loop();
    for (auto& worker : m_workers) worker.join();
  }
  const char* name() const override { return "ace"; }
  int threads() const override { return m_threads; }
  long schedule(Nanos delay, Nanos interval, BenchTarget* target) override {
    return m_reactor->schedule_timer(&m_proxy, target, toAce(delay), toAce(interval));
  }
  // The id alone finds the timer. The null argument declines the token back, and the final 1 keeps
  // ACE from calling handle_close on the shared proxy. ACE returns the number of timers cancelled,
  // so 1 means success.
  bool cancel(long id) override { return m_reactor->cancel_timer(id, nullptr, 1) == 1; }

 private:
  int m_threads;
  // Declared before m_reactor and so destroyed after it: the reactor's queue may still point to
  // the proxy.
  TargetProxy m_proxy;
  std::unique_ptr<ACE_Reactor> m_reactor;
  std::vector<std::thread> m_workers;
};

// ------------------------------------------------------------------ Boost.Asio

class AsioEngine : public Engine {
 public:
  // The work guard keeps run() from returning while no timer is pending; without it the workers
  // could exit before the first schedule.
  explicit AsioEngine(int threads) : m_threads(threads), m_work(m_io.get_executor()) {
    for (int i = 0; i < threads; ++i) m_workers.emplace_back([this] { m_io.run(); });
  }
  ~AsioEngine() override {
    // Timers still pending (periodic ones) are left behind with their
    // handlers; the workloads cancel the others first.
    m_io.stop();
    for (auto& worker : m_workers) worker.join();
  }
  const char* name() const override { return "asio"; }
  int threads() const override { return m_threads; }
  long schedule(Nanos delay, Nanos interval, BenchTarget* target) override {
    auto* timer = new Timer(m_io, target, interval);
    timer->timer.expires_after(delay);
    arm(timer);
    // The id is the timer's address, so it is valid only until the timer is deleted: after a
    // one-shot has fired or a cancel has succeeded, it must not be used again.
    return static_cast<long>(reinterpret_cast<std::intptr_t>(timer));
  }
  bool cancel(long id) override {
    // The aborted wait deletes the timer on a worker.
    auto* timer = reinterpret_cast<Timer*>(static_cast<std::intptr_t>(id));
    // The count of aborted waits: a pending timer has one wait outstanding, so success gives 1.
    return timer->timer.cancel() > 0;
  }

 private:
  struct Timer {
    Timer(boost::asio::io_context& io, BenchTarget* t, Nanos i)
        : timer(io), target(t), interval(i) {}
    boost::asio::steady_timer timer;
    BenchTarget* target;
    Nanos interval;
  };

  // Starts one wait and returns at once. The handler calls arm again for a periodic timer, which
  // is no deep recursion, and only after fire() has returned, so one timer is not delivered on two
  // threads at once.
  static void arm(Timer* timer) {
    timer->timer.async_wait([timer](const boost::system::error_code& error) {
      if (error) {
        delete timer;
        return;
      }
      timer->target->fire();
      if (timer->interval.count() <= 0) {
        delete timer;
        return;
      }
      // Periodic: the next due time after now, skipping missed periods.
      auto next = timer->timer.expiry() + timer->interval;
      const auto now = Clock::now();
      while (next <= now) next += timer->interval;
      timer->timer.expires_at(next);
      arm(timer);
    });
  }

  int m_threads;
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_workers;
};

// -------------------------------------------------------------------- libevent

class LibeventEngine : public Engine {
 public:
  LibeventEngine() {
    // Locking has to be enabled before an event_base is created, and once serves the whole
    // process, however many engines are built in turn.
    static std::once_flag threadsEnabled;
    std::call_once(threadsEnabled, [] {
      if (evthread_use_pthreads() != 0) {
        std::fprintf(stderr, "libevent: evthread_use_pthreads failed\n");
        std::abort();
      }
    });
    // Precise timers (timerfd), so that lateness is not the coarse clock's.
    event_config* config = event_config_new();
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    m_base = event_base_new_with_config(config);
    event_config_free(config);
    // The flag keeps the loop running with no event pending, as it is before the first schedule
    // and between workloads.
    m_loop = std::thread([this] { event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY); });
    // The loop clears a break asked before it started, so the engine is up
    // only once the loop has run a first callback.
    std::promise<void> running;
    const timeval now{0, 0};
    event_base_once(m_base, -1, EV_TIMEOUT, &LibeventEngine::started, &running, &now);
    // The callback holds the address of this local promise, so the constructor must not return
    // before it has run.
    running.get_future().wait();
  }
  ~LibeventEngine() override {
    // Wakes the loop and ends it; the join must come before the free, since the loop uses m_base
    // until it returns.
    event_base_loopbreak(m_base);
    m_loop.join();
    event_base_free(m_base);
  }
  const char* name() const override { return "libevent"; }
  int threads() const override { return 1; }
  // As a careful user adapts it: the event stored in the timer
  // (event_assign, one allocation a timer) and, for a one-shot timer, no
  // clock read of our own. A periodic timer keeps its due time, read from
  // the clock once at its schedule, so that each period is rescheduled
  // from the last due time, missed ones skipped, as the other engines do.
  long schedule(Nanos delay, Nanos interval, BenchTarget* target) override {
    auto* timer = new Timer;
    timer->target = target;
    timer->interval = interval;
    // Set before event_add, because the loop thread may run expired() as soon as the event is
    // added.
    if (interval.count() > 0) timer->due = Clock::now() + delay;
    // No descriptor and no EV_PERSIST: the event fires once per event_add, so expired() has to add
    // it again for each period.
    event_assign(&timer->ev, m_base, -1, 0, &LibeventEngine::expired, timer);
    const timeval tv = toTimeval(delay);
    event_add(&timer->ev, &tv);
    return static_cast<long>(reinterpret_cast<std::intptr_t>(timer));
  }
  bool cancel(long id) override {
    auto* timer = reinterpret_cast<Timer*>(static_cast<std::intptr_t>(id));
    // The event is removed from the base before its memory is freed, as it is stored inside the
    // timer.
    const bool cancelled = event_del(&timer->ev) == 0;
    delete timer;
    return cancelled;
  }

 private:
  struct Timer {
    event ev;
    BenchTarget* target;
    Nanos interval;
    // Used by periodic timers only; a one-shot leaves expired() before it is read.
    Clock::time_point due;
  };

  static void started(evutil_socket_t, short, void* arg) {
    static_cast<std::promise<void>*>(arg)->set_value();
  }

  static void expired(evutil_socket_t, short, void* arg) {
    auto* timer = static_cast<Timer*>(arg);
    timer->target->fire();
    if (timer->interval.count() <= 0) {
      delete timer;
      return;
    }
    auto next = timer->due + timer->interval;
    const auto now = Clock::now();
    while (next <= now) next += timer->interval;
    timer->due = next;
    // event_add takes a timeout relative to the present, hence the subtraction: due at 0 ms with a
    // 10 ms interval and now at 25 ms, next is 30 ms and the timeout 5 ms.
    const timeval tv = toTimeval(next - now);
    event_add(&timer->ev, &tv);
  }

  event_base* m_base;
  std::thread m_loop;
};

}  // namespace

// The order here is the default running order and the order in which parseEngine tries names.
const std::vector<EngineKind>& allEngines() {
  static const std::vector<EngineKind> kinds{EngineKind::Fm, EngineKind::Ace, EngineKind::Asio,
                                             EngineKind::Libevent};
  return kinds;
}

// These strings must match what each engine's name() returns; parseEngine also accepts exactly
// these spellings.
const char* engineName(EngineKind kind) {
  switch (kind) {
    case EngineKind::Fm:
      return "fm_schedule";
    case EngineKind::Ace:
      return "ace";
    case EngineKind::Asio:
      return "asio";
    case EngineKind::Libevent:
      return "libevent";
  }
  return "?";
}

// Compares whole names, case included, and leaves *kind untouched when none matches.
bool parseEngine(const std::string& text, EngineKind* kind) {
  for (EngineKind candidate : allEngines()) {
    if (text == engineName(candidate)) {
      *kind = candidate;
      return true;
    }
  }
  return false;
}

std::unique_ptr<Engine> makeEngine(EngineKind kind, int threads) {
  // Done before the engine exists, so that its threads start with tracing already off.
  silenceTrace();
  switch (kind) {
    case EngineKind::Fm:
      return std::make_unique<FmEngine>(threads);
    case EngineKind::Ace:
      return std::make_unique<AceEngine>(threads);
    case EngineKind::Asio:
      return std::make_unique<AsioEngine>(threads);
    case EngineKind::Libevent:
      return std::make_unique<LibeventEngine>();
  }
  return nullptr;
}

BenchTarget* idleTarget() {
  // Stateless, so any number of timers, engines and threads can share it; callers must not delete
  // it.
  static IdleTarget target;
  return &target;
}

void silenceTrace() {
  // Static, so that the address given to the client stays valid after this function returns.
  static NullSink sink;
  Veskcommon::TraceClient* client = Veskcommon::TraceClient::Instance();
  client->setSink(&sink);
  client->setLevel(Veskcommon::LEVEL_FAULT);
  client->setFunctionTrace(false);
}

// ---------------------------------------------------------------------- HoldAll

class HoldAll::Gate {
 public:
  // Runs on an engine thread and blocks it until the release. The departure is counted and
  // signalled under the lock, so the releasing thread cannot go on to destroy the gate while this
  // one still uses the condition variable.
  void arriveAndWait() {
    std::unique_lock<std::mutex> guard(m_lock);
    ++m_arrived;
    // One condition variable serves three different conditions, so every waiter is woken to test
    // its own.
    m_changed.notify_all();
    m_changed.wait(guard, [this] { return m_released; });
    ++m_departed;
    m_changed.notify_all();
  }
  void waitArrived(int count) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return m_arrived >= count; });
  }
  // Returns once `count` callbacks have passed their wait, which is what lets the caller free the
  // gate and the targets. m_released is never reset, so a gate serves one hold only.
  void releaseAndWait(int count) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_released = true;
    m_changed.notify_all();
    m_changed.wait(guard, [&] { return m_departed >= count; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;  // signalled under m_lock
  int m_arrived = 0;                  // guarded by m_lock
  int m_departed = 0;                 // guarded by m_lock
  bool m_released = false;            // guarded by m_lock
};

namespace {
class HoldTarget : public BenchTarget {
 public:
  explicit HoldTarget(HoldAll::Gate* gate) : m_gate(gate) {}
  void fire() override { m_gate->arriveAndWait(); }

 private:
  HoldAll::Gate* m_gate;
};
}  // namespace

HoldAll::HoldAll(Engine& engine) : m_gate(std::make_unique<Gate>()) {
  // A held thread cannot take a second callback, so as many timers as threads occupy them all:
  // with 4 threads, four one-shots due at once block one thread each.
  for (int i = 0; i < engine.threads(); ++i) {
    // Each target is allocated separately, so the pointer given to the engine stays valid when the
    // vector grows.
    m_targets.push_back(std::make_unique<HoldTarget>(m_gate.get()));
    engine.schedule(Nanos(0), Nanos(0), m_targets.back().get());
  }
  // Only after this may the caller rely on no thread being free to deliver; timers that fall due
  // meanwhile wait for the release.
  m_gate->waitArrived(engine.threads());
}

HoldAll::~HoldAll() { m_gate->releaseAndWait(static_cast<int>(m_targets.size())); }

}  // namespace fmbench
