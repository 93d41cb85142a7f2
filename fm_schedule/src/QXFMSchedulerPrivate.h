// QXFMSchedulerPrivate.h: the part of the scheduler that hosts never see.
//
// The public class keeps the registry's tables, its lock, the reactor and
// the proxy; what each job of the scheduler keeps besides lives here, behind
// one pointer, grouped by job (the file of each job is named in its
// heading), so that it can change without touching the class that hosts
// compile against. The scheduler declares that pointer before its tables:
// the node pool here must outlive them.
#ifndef FM_SCHEDULE_SRC_QXFMSCHEDULERPRIVATE_H
#define FM_SCHEDULE_SRC_QXFMSCHEDULERPRIVATE_H

#include <ace/Event_Handler.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Timer_Queuefwd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "QXFMDispatchTracker.h"
#include "QXFMNodePool.h"
#include "QXFMReactorQueue.h"
#include "QXFMRegistryGuards.h"
#include "QXFMSpareWorkers.h"
#include "QXFMWakeupCoalescer.h"
#include "QXFMWatchdog.h"
#include "QXFMWorkerSlots.h"

namespace Veskfm {

// What statistics() reports, counted where it happens; relaxed atomics,
// written by whichever thread does the counted thing, read by any.
struct QXFMCounters {
  std::atomic<unsigned long long> scheduled{0};
  std::atomic<unsigned long long> cancelled{0};
  std::atomic<unsigned long long> refused{0};
  std::atomic<unsigned long long> dispatched{0};
  std::atomic<unsigned long long> handlerFailed{0};
  std::atomic<unsigned long long> handlerThrew{0};
  std::atomic<unsigned long long> staleExpiries{0};
  std::atomic<unsigned long long> slowDispatches{0};

  static void add(std::atomic<unsigned long long>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  // For a counter changed only under m_timerLock held exclusively: one
  // writer at a time, so a plain store does, without the locked
  // read-modify-write of add() on every schedule and cancel.
  static void addExclusive(std::atomic<unsigned long long>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

struct QXFMSchedulerPrivate;

// The items left in the workers' handfuls, as the reactor's queue sees them
// (QXFMSchedulerDrain.cpp): a walk over the slots, with no lock.
class QXFMLeftovers final : public QXFMReactorQueue::Leftovers {
 public:
  explicit QXFMLeftovers(const QXFMSchedulerPrivate& owner) : m_owner(owner) {}
  bool oldest(long long& poppedUs) const override;
  bool take(long long poppedByUs, int except, const void*& token, long long& poppedUs) override;

 private:
  const QXFMSchedulerPrivate& m_owner;
};

// The handler of every closure timer in the registry (its token is the
// closure, QXFMTimerHandle.h): what the listings show for them. The
// dispatch calls the closure itself, never this.
class QXFMClosureHandler final : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override { return 0; }
};

struct QXFMSchedulerPrivate {
  explicit QXFMSchedulerPrivate(int threadCount)
      : m_dispatches(threadCount), m_poolSize(threadCount) {}
  QXFMSchedulerPrivate(const QXFMSchedulerPrivate&) = delete;
  QXFMSchedulerPrivate& operator=(const QXFMSchedulerPrivate&) = delete;

  // ------------------------------------------------ the registry (QXFMSchedulerTimers.cpp)

  // The nodes of the scheduler's three tables; changed only under
  // m_timerLock held exclusively.
  QXFMNodePool m_nodePool;

  // The turnstile in front of m_timerLock (QXFMRegistryGuards.h). Never
  // taken on its own: only by the two registry guards, and by the writer's
  // before the registry lock.
  QXFMTurnstile m_writerGate FM_ACQUIRED_BEFORE(QXFMScheduler::m_timerLock);

  // One-shot timers whose handler has returned inside a batch and whose
  // entries are still in the registry, to be erased at the end of that
  // batch. Raised under m_timerLock held shared (when the entry is marked
  // fired), lowered under it held exclusively (when it is erased); read
  // under it held either way.
  std::atomic<std::size_t> m_firedPending{0};

  // ------------------------------ the path into the timer queue (QXFMSchedulerQueuePath.cpp)

  // The queue that scheduleTimer and cancelTimer call directly, under its
  // own mutex (never the reactor's token): the reactor's, or the manual
  // clock's. Set with m_pReactor and cleared with it, under the same rule.
  ACE_Timer_Queue* m_pTimerQueue = nullptr;
  ACE_Recursive_Thread_Mutex* m_pQueueLock = nullptr;
  // The same queue when it is one of the scheduler's heaps (always, but for
  // the tests' own queues), whose insert needs no second hold of its mutex;
  // null otherwise. Same rule as m_pTimerQueue.
  QXFMTimerHeap* m_pHeap = nullptr;

  // The reactor's timer queue, which the reactor borrows: created before
  // it, deleted after it (same rule as m_pTimerQueue). It keeps when the
  // waiting worker wakes by itself (QXFMReactorQueue.h), so that a timer due
  // after that needs no wake-up notice.
  std::unique_ptr<QXFMReactorQueue> m_reactorQueue;

  // Wakes the worker waiting in the reactor; its own leaf lock. Outlives the
  // reactor, whose notify queue may still name the proxy that calls it.
  QXFMWakeupCoalescer m_wakeup;

  // Set once the event loop has been told to end (by finalize() from any
  // thread): no timer scheduled from then on could ever fire. Written under
  // m_timerLock held shared, read under it held exclusively.
  std::atomic<bool> m_loopEnded{false};

  // --------------------------------------- the manual clock (QXFMManualClock.cpp)

  // Set when the scheduler was created under the manual clock: the queue
  // above is then m_manualQueue, which the reactor never sees, and its
  // timers run only in QXFMManualClock::advance(). Written only by the
  // constructor, before any worker starts.
  bool m_manualClock = false;
  // That queue; owned here, deleted with the reactor (same rule as
  // m_pTimerQueue), before the proxy whose handle_close it calls for the
  // timers it still holds.
  std::unique_ptr<ACE_Timer_Queue> m_manualQueue;

  // ------- the dispatch and the drain (QXFMSchedulerDispatch.cpp, QXFMSchedulerDrain.cpp)

  // Running dispatches and the waits for them; its own leaf lock.
  QXFMDispatchTracker m_dispatches;

  // The number of the worker that drains the timer queue now, or -1. One
  // drainer at a time: the queue is one heap behind one mutex, and workers
  // that popped it side by side would only hand its lock and its cache
  // lines to each other. Taken and given back by compare-and-swap; taken
  // over by another worker when the drainer's handler runs long.
  std::atomic<int> m_drainer{-1};
  // Whether a schedule or cancel may take a free registry lock at once,
  // without the turnstile (QXFMRegistryGuards.h): while no worker drains,
  // when no stream of dispatches' look-ups can be there to overtake it or
  // to be made to sleep in the lock behind it.
  bool hostMayTakeFreeLock() const { return m_drainer.load(std::memory_order_relaxed) == -1; }
  // Where the other workers that the reactor handed an expiry wait while
  // the drainer makes progress, rather than go back through the reactor for
  // one expiry each (which hands the reactor's token and the queue's mutex
  // around at every expiry, and slows the drainer down). A leaf lock,
  // held only around the wait; m_parked counts the waiters (an atomic of
  // its own, read by the drainer to skip the notify when none waits).
  std::mutex m_parkLock;
  std::condition_variable m_drainEnded;  // notified under m_parkLock
  std::atomic<int> m_parked{0};
  // Whether one of the waiters watches the drainer for a stall (see
  // waitForDrainer()); guarded by m_parkLock.
  bool m_drainWatched = false;

  // Gives the drain back if worker @p me holds it (a spare that leaves), and
  // wakes one waiting worker to take it.
  void giveBackDrain(int me);
  // Wakes every waiting worker (the end of the loop).
  void wakeParked();
  // The items of the drainers' handfuls not yet taken; no lock of its own.
  QXFMLeftovers m_leftovers{*this};

  // One slot per worker that started, allocated once when they all have;
  // written only by the constructor, before the array is published through
  // m_pSlots (release) and before the first timer can exist.
  std::unique_ptr<QXFMWorkerSlot[]> m_slotStorage;
  int m_slotCount = 0;  // same rule as m_slotStorage
  // The published array: null until the workers have started; read with
  // acquire by the dispatches, statistics() and the watchdog.
  std::atomic<QXFMWorkerSlot*> m_pSlots{nullptr};
  // The next worker number svc() hands out; an atomic of its own.
  std::atomic<int> m_nextWorker{0};
  // How many of those numbers go to the pool's own workers: the thread count
  // until the constructor has started them, then how many did start. A
  // number at or past it is a spare's (see svc()).
  std::atomic<int> m_poolSize;
  // The slot of worker number @p worker (a pool worker's, or past the pool a
  // spare's), or null.
  QXFMWorkerSlot* slotOf(int worker) const {
    QXFMWorkerSlot* const slots = m_pSlots.load(std::memory_order_acquire);
    if (slots == nullptr || worker < 0) return nullptr;
    return worker < m_slotCount ? &slots[worker] : m_spares.slot(worker - m_slotCount);
  }

  // --------------------------------------------- closures (QXFMSchedulerClosures.cpp)

  // Written only by the constructor.
  QXFMClosureHandler m_closureHandler;
  // Which scheduler this is, of those made at one address: a handle from a
  // destroyed one cancels nothing of a new one. Written only by the
  // constructor.
  unsigned long m_generation = 0;

  // --------------------------------------- operability (QXFMSchedulerOperability.cpp)

  QXFMCounters m_counters;  // atomics of their own

  // How long a dispatch may run before it is slow, in microseconds; 0: no
  // check. An atomic of its own.
  std::atomic<long long> m_slowLimitUs{1000000};

  // ----------------------------------------- spare workers (QXFMSpareWorkers.cpp)

  // The spares, their settings and figures; their own leaf lock and atomics.
  // Before the watchdog, which uses them, and after m_pSlots. Near the end,
  // so that the members the host calls and the dispatch use keep their
  // places (and their cache lines) whatever the spares' size.
  QXFMSpareWorkers m_spares;
  // What they need of the scheduler (QXFMScheduler.cpp); set by the
  // constructor before the watchdog starts.
  std::unique_ptr<QXFMSpareWorkers::Host> m_spareHost;

  // Declared last, so that it is destroyed (and joined) first.
  QXFMWatchdog m_watchdog{m_slowLimitUs, m_spares};
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSCHEDULERPRIVATE_H
