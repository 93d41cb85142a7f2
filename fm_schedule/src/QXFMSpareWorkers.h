// QXFMSpareWorkers.h: the spare worker threads that join the event loop
// while every worker is stuck inside a handler.
//
// Starvation: an expiry has been due for longer than the limit while every
// thread that serves the event loop (the workers initialize() started, and
// the spares running) is inside one handler call that has itself lasted
// longer than the limit. Workers that are merely busy with short handlers
// are not stuck, so saturation is not starvation.
//
// The watchdog looks for it (look(), on the watchdog thread): every half
// limit while spares are on, every 250 ms while they are off (for the one
// record that says so). On starvation it starts one spare, a thread of the
// workers' own task that runs the event loop and dispatches as they do;
// while starvation persists (the spares stuck too, for another limit), one
// more, up to the ceiling. A spare leaves by itself once none of the pool's
// own workers has been stuck for kIdleUs; the watchdog joins it. The pool
// never shrinks below its own workers, and a spare leaves only between two
// turns of the event loop, never inside a handler.
//
// An episode of starvation begins at the look that finds it and ends at the
// first look that finds no expiry due for longer than the limit; its records
// (spares off, the ceiling reached) come once per episode.
//
// Locks: m_lock, a leaf, held by the watchdog around a start (which creates
// the thread) and a join, and by close(); the dispatch path takes none: a
// spare's state and slot are atomics, read without a lock.
// Its protocol is modelled in tests/models/spare_workers.pml (scripts/check-models.sh).
#ifndef FM_SCHEDULE_SRC_QXFMSPAREWORKERS_H
#define FM_SCHEDULE_SRC_QXFMSPAREWORKERS_H

#include <ace/OS_NS_Thread.h>

#include <atomic>
#include <memory>

#include "QXFMWorkerSlots.h"
#include "ThreadAnnotations.h"

namespace Veskfm {

class QXFMSpareWorkers {
 public:
  // The highest ceiling setSpareWorkers() takes.
  static constexpr int kMaxSpares = 256;
  // The default starvation limit.
  static constexpr long long kDefaultLimitUs = 20000;
  // How long a spare stays once the pool's own workers are free again.
  static constexpr long long kIdleUs = 2000000;

  // What the spares need of the scheduler. Called on the watchdog thread,
  // with no lock of the scheduler held (startThread() and joinThread() under
  // m_lock).
  class Host {
   public:
    virtual ~Host() = default;
    // The due time of the earliest timer in the reactor's queue (a timer
    // popped into a drainer's handful and not yet dispatched counting as due
    // when it was popped), on the queue's clock; false when there is none.
    // Takes the queue's mutex.
    virtual bool earliestDueUs(long long& dueUs) = 0;
    // Whether the event loop has been told to end.
    virtual bool loopEnded() const = 0;
    // Starts one more thread of the workers' task (it runs svc(), which
    // claim()s the spare); false when the platform refuses one.
    virtual bool startThread() = 0;
    // Joins a thread of the workers' task that has left its loop.
    virtual void joinThread(ACE_thread_t thread) = 0;
  };

  QXFMSpareWorkers() = default;
  QXFMSpareWorkers(const QXFMSpareWorkers&) = delete;
  QXFMSpareWorkers& operator=(const QXFMSpareWorkers&) = delete;

  // ------------------------------------------------------ settings (any thread)
  int ceiling() const { return m_ceiling.load(std::memory_order_relaxed); }
  void setCeiling(int ceiling) { m_ceiling.store(ceiling, std::memory_order_relaxed); }
  long long limitUs() const { return m_limitUs.load(std::memory_order_relaxed); }
  void setLimitUs(long long limitUs) { m_limitUs.store(limitUs, std::memory_order_relaxed); }
  // How often the watchdog is to look for starvation.
  long long lookPeriodUs() const;

  // ------------------------------------------------------- figures (any thread)
  unsigned long long started() const { return m_started.load(std::memory_order_relaxed); }
  int running() const { return m_running.load(std::memory_order_relaxed); }
  int highest() const { return m_highest.load(std::memory_order_relaxed); }
  unsigned long long episodes() const { return m_episodes.load(std::memory_order_relaxed); }
  // How many spare slots have ever been used (slot(i) may be non-null below).
  int used() const { return m_used.load(std::memory_order_acquire); }
  // The slot of spare @p index, or null when it never ran. A slot stays
  // until the scheduler goes; the next spare of the same number reuses it.
  QXFMWorkerSlot* slot(int index) const {
    if (index < 0 || index >= kMaxSpares) return nullptr;
    return m_spares[index].slot.load(std::memory_order_acquire);
  }

  // --------------------------------------------------------- watchdog thread
  // One look: joins the spares that have left, then judges the @p poolCount
  // workers' slots and the running spares' at @p nowUs (the queue's clock)
  // and starts a spare, or writes the episode's record, on starvation.
  void look(Host& host, const QXFMWorkerSlot* pool, int poolCount, long long nowUs);

  // ---------------------------------------------------------- spare's thread
  // Takes the spare that the watchdog is starting, as this thread's; its
  // number, or -1 when none is being started.
  int claim();
  // Whether one of the @p poolCount workers is stuck: inside one handler
  // call for longer than the limit, at @p nowUs.
  bool poolStuck(const QXFMWorkerSlot* pool, int poolCount, long long nowUs) const;
  // Spare @p index has left its loop for good (its last step on the
  // scheduler's state); the watchdog joins it.
  void leave(int index);

  // ------------------------------------------------------------- host thread
  // No spare starts or is joined from now on (finalize(): the thread
  // manager's wait joins the rest). Before the workers are joined.
  void close();

  // For the tests: spares that have left and are not joined yet.
  int unjoined() const {
    int n = 0;
    for (int i = 0; i < used(); ++i)
      n += m_spares[i].state.load(std::memory_order_acquire) == kLeft ? 1 : 0;
    return n;
  }
  // For the tests: refuse every start as the platform would.
  void refuseStarts(bool refuse) { m_refuseStarts.store(refuse, std::memory_order_relaxed); }

 private:
  enum State { kFree, kStarting, kRunning, kLeft };
  struct Spare {
    // kFree -> kStarting (watchdog, under m_lock) -> kRunning (the spare,
    // claim()) -> kLeft (the spare, leave()) -> kFree (watchdog, joined,
    // under m_lock); back from kStarting to kFree when the start fails.
    std::atomic<int> state{kFree};
    // Written by the spare before it leaves (published by kLeft), read by
    // the watchdog after.
    ACE_thread_t thread{};
    // Allocated by the watchdog, under m_lock, before the first start of
    // this number, and published here; freed with the pool.
    std::unique_ptr<QXFMWorkerSlot> storage;
    std::atomic<QXFMWorkerSlot*> slot{nullptr};
  };

  void reap(Host& host) FM_EXCLUDES(m_lock);
  void start(Host& host, int busy, long long shortestUs, long long lateUs, long long nowUs)
      FM_EXCLUDES(m_lock);

  std::atomic<int> m_ceiling{0};
  std::atomic<long long> m_limitUs{kDefaultLimitUs};
  std::atomic<bool> m_refuseStarts{false};

  Spare m_spares[kMaxSpares];
  std::atomic<int> m_used{0};  // raised under m_lock

  std::atomic<unsigned long long> m_started{0};
  std::atomic<int> m_running{0};  // starting or running
  std::atomic<int> m_highest{0};
  std::atomic<unsigned long long> m_episodes{0};

  // The watchdog's own, read and written only on its thread.
  bool m_inEpisode = false;
  bool m_episodeRecorded = false;  // the ceiling's (or spares off) record written
  long long m_retryAtUs = 0;       // no start before this, after a failed one

  Veskcommon::AnnotatedMutex m_lock;
  bool m_closed FM_GUARDED_BY(m_lock) = false;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSPAREWORKERS_H
