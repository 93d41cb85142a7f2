// The scheduler: lifecycle, worker threads, the operations and the dispatch.
// The pieces they use live in files of their own: the registry guards and
// their turnstile (QXFMRegistryGuards.h), the index of the reactor's numbers
// (QXFMReactorSlots.h), the dispatch marks and the waits for them
// (QXFMDispatchTracker.h), the wake-up of the waiting worker
// (QXFMWakeupCoalescer.h) and the registry's node pool (QXFMNodePool.h).
//
// Locks, in the order they are taken (never the other way round):
//   s_instanceLock   initialize() and destroy() only. destroy() holds it
//                    while it finalises the instance, and so while it takes
//                    the registry lock and waits for the workers; nothing
//                    that holds a later lock ever takes it, and a worker's
//                    destroy() does not take it at all.
//   m_writerGate     turnstile in front of m_timerLock (QXFMRegistryGuards.h).
//   m_timerLock      the registry; exclusive for changes, shared for lookups.
//   queue mutex      the timer queue's own recursive mutex (inside ACE),
//                    taken by scheduleTimer and cancelTimer around their call
//                    into the queue, and by the workers while they pop a due
//                    timer or compute their timeout. The reactor releases it
//                    (and its token) before it calls the proxy, so a worker
//                    never holds it while it waits for m_timerLock.
//   wake-up lock     the coalescer's state; taken after the queue mutex is
//                    released, a leaf but for the reactor's notify queue lock
//                    inside the send.
//   dispatch lock    the dispatch marks (QXFMDispatchTracker); a leaf lock.
//                    timers() takes it under m_timerLock (shared), after it
//                    has released the queue mutex.
//   watchdog lock    the watchdog's stop flag and wake-ups (QXFMWatchdog); a
//                    leaf lock, held by the watchdog only while it waits,
//                    never while it reads the slots or writes a record.
//
// The dispatch path publishes its timing to its worker's slot
// (QXFMWorkerSlots.h) with atomic stores only: the watchdog and
// statistics() read the slots without any lock, and nothing a worker does
// waits for them.
//
// No host call and no handler takes the reactor's token: only the workers
// (inside the event loop) and finalize() (end_reactor_event_loop) do. A
// thread that waits for the token leaves a wake-up notice in the reactor's
// notification queue, which workers that always find a timer due never read;
// the queue would grow for as long as the service is saturated.
//
// A dispatch holds m_timerLock shared only while it looks up the handler and
// token and marks the timer ID (and handler) as being dispatched; it calls
// the handler with no lock held. cancelTimer(long) removes the ID under the
// exclusive lock, so no dispatch that looks it up afterwards finds it, and
// then (off a worker) waits for the marks of that ID to go; cancelTimer
// (handler) waits for the marks of that handler, whatever their ID. A
// dispatch that found the ID had set its mark before it released the shared
// lock, so the waiter cannot miss it.

#include "fm_schedule/QXFMScheduler.h"

#include <ace/Guard_T.h>
#include <ace/High_Res_Timer.h>
#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <ace/Timer_Queue.h>
#include <ace/Timer_Queue_T.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "QXFMIdIndex.h"
#include "QXFMRegistryGuards.h"
#include "QXFMSchedulerPrivate.h"
#include "QXFMTimerHelper.h"
#include "Trace.h"

namespace Veskfm {

QXFMScheduler* QXFMScheduler::m_pQXFMScheduler = nullptr;
ACE_Recursive_Thread_Mutex QXFMScheduler::s_instanceLock;

namespace {

// The reactor ID recorded for a one-shot timer whose number the reactor has
// since handed to another timer: it must never reach cancel_timer again.
constexpr long kNoReactorTimer = -1;

// The longest delay and interval the reactor computes with, in seconds
// (about 584,000 years). The reactor adds a delay to the current time without
// a check, so one near ACE_Time_Value::max_time wraps into the past and fires
// at once; and it reschedules a periodic timer through the interval's count
// of microseconds in 64 unsigned bits, dividing by it, so a longer interval
// wraps to a short period, or to zero and a division by zero on the worker.
constexpr time_t kLongestSeconds = static_cast<time_t>(UINT64_MAX / ACE_ONE_SECOND_IN_USECS);

// The worker threads of the scheduler this thread runs svc() for, if any.
thread_local const QXFMScheduler* t_workerOf = nullptr;
// True while this thread is inside a caller's handle_timeout.
thread_local bool t_inHandler = false;
// The number svc() gave this worker thread (its slot, and its name), or -1.
thread_local int t_workerNumber = -1;

// No due time known for a dispatch.
constexpr long long kUnknownDue = LLONG_MIN;

// The bounds of one batch: how many expiries a worker dispatches, and for
// how long it goes on taking due timers from the queue, before it returns
// to the event loop (notices, the end of the loop) and the reactor picks
// the next worker. A handler that runs long holds back only its own timer:
// the batch takes a due timer from the queue only when the previous
// handler has returned, and the other workers take expiries from the
// reactor meanwhile.
constexpr int kBatchLimit = 64;
constexpr long long kBatchTimeUs = 1000;
// How long the drainer's handler may run before another worker, handed an
// expiry by the reactor, takes the drain over from it.
constexpr long long kTakeOverUs = 200;
// The longest a worker waits for the drainer before it goes back to the
// event loop.
constexpr long long kParkLimitUs = 2000;
// What waitForDrainer() answers when this worker is not to drain.
constexpr int kNoDrain = -2;

// The batch a worker is running: the one-shot timers it has dispatched,
// whose entries go in one exclusive hold of the registry lock at its end.
struct Batch {
  long fired[kBatchLimit];
  int firedCount = 0;
};
// The batch this worker thread is running, or null.
thread_local Batch* t_batch = nullptr;

// Spins a little on a mutex held for a fraction of a microsecond (the timer
// queue's, while a worker pops a timer or a host inserts one) before it
// sleeps on it: workers that drain the queue side by side would otherwise
// hand it to each other through the kernel at every pop.
class SpinningGuard {
 public:
  explicit SpinningGuard(ACE_Recursive_Thread_Mutex& mutex) : m_mutex(mutex) {
    for (int attempt = 0; attempt < kSpins; ++attempt) {
      if (m_mutex.tryacquire() == 0) {
        m_locked = true;
        return;
      }
      for (int i = 0; i < (1 << std::min(attempt, 5)); ++i) relax();
    }
    m_locked = m_mutex.acquire() == 0;
  }
  ~SpinningGuard() {
    if (m_locked) m_mutex.release();
  }
  SpinningGuard(const SpinningGuard&) = delete;
  SpinningGuard& operator=(const SpinningGuard&) = delete;
  bool locked() const { return m_locked; }

 private:
  static constexpr int kSpins = 12;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  ACE_Recursive_Thread_Mutex& m_mutex;
  bool m_locked = false;
};

// The due time recorded for a new timer, on the queue's clock, given the
// queue's time `nowUs` at the insert. A timer is not late for the time
// before it was scheduled: a one-shot timer given a negative delay is due
// at `nowUs`, and a periodic one at the last point of its grid (the queue's
// due time plus whole periods) at or before `nowUs`, so that later expiries
// still follow the queue's grid.
long long firstDue(long long nowUs, long long delayUs, long long intervalUs) {
  if (delayUs >= 0) return nowUs + delayUs;
  if (intervalUs <= 0) return nowUs;
  return nowUs + delayUs + (-delayUs / intervalUs) * intervalUs;
}

// The due time of the expiry of a timer popped at `nowUs`, given `next`, the
// due time of its next expiry as recorded so far. For a periodic timer it
// also advances `next` as the queue advances the timer at that pop: to the
// first point after `nowUs` of the timer's grid (its first due time plus
// whole periods), skipping the missed ones.
long long takeDue(std::atomic<long long>& next, long long intervalUs, long long nowUs) {
  const long long due = next.load(std::memory_order_relaxed);
  if (intervalUs <= 0) return due;
  if (due > nowUs) {
    // A later expiry of this timer has looked its due time up first (the
    // two overlap on two workers): this one was due at the last point of the
    // grid at or before the pop.
    return due - ((due - nowUs + intervalUs - 1) / intervalUs) * intervalUs;
  }
  long long expected = due;
  const long long following = nowUs + (intervalUs - (nowUs - due) % intervalUs);
  // Lost only to another expiry of the same timer, which advanced it itself.
  next.compare_exchange_strong(expected, following, std::memory_order_relaxed);
  return due;
}

// Room in `items` for `more` further elements, growing geometrically, so
// that a walk in chunks copies each element a bounded number of times.
template <typename T>
void makeRoom(std::vector<T>& items, std::size_t more) {
  if (items.capacity() - items.size() < more) {
    items.reserve(std::max(2 * items.capacity(), items.size() + more));
  }
}

const void* idToToken(long timerId) {
  return reinterpret_cast<const void*>(static_cast<std::intptr_t>(timerId));
}

long tokenToId(const void* act) { return static_cast<long>(reinterpret_cast<std::intptr_t>(act)); }

QXFMScheduler* loadInstance(QXFMScheduler* const& slot) {
  return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

void storeInstance(QXFMScheduler*& slot, QXFMScheduler* value) {
  __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

// The queue type the reactor creates by default (a timer heap); its mutex()
// guards every operation of the queue.
using LockedTimerQueue =
    ACE_Timer_Queue_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                      ACE_SYNCH_RECURSIVE_MUTEX>;

}  // namespace

// The entries of one timer in the three tables; map iterators stay valid
// until their own entry is erased.
struct QXFMScheduler::IndexedTimer {
  HandlerMap::iterator handler;
  ActMap::iterator entry;
  ReactorIdMap::iterator reactorId;
};

struct QXFMScheduler::TimerIndex : QXFMIdIndex<IndexedTimer> {};

// Marks one running dispatch for its lifetime, and removes a one-shot timer
// from the registry once its handler has returned or thrown. On a worker
// thread it also times the handler call in the worker's slot: the start
// (and the lateness) when it is built, the run time when it goes.
class QXFMScheduler::DispatchScope {
 public:
  // `dueUs` is the expiry's due time on the queue's clock, or kUnknownDue.
  DispatchScope(QXFMScheduler& scheduler, long timerId, bool oneShot,
                const ACE_Event_Handler* handler, long long dueUs)
      : m_scheduler(scheduler),
        m_timerId(timerId),
        m_oneShot(oneShot),
        m_wasInHandler(t_inHandler),
        m_pSlot(nullptr),
        m_startUs(0) {
    t_inHandler = true;
    // A handler that dispatched again on its own thread would share the
    // slot: only the outer dispatch is timed.
    if (!m_wasInHandler && scheduler.onWorkerThread()) {
      const QXFMSchedulerPrivate& self = *scheduler.m_pPrivate;
      QXFMWorkerSlot* const slots = self.m_pSlots.load(std::memory_order_acquire);
      if (slots != nullptr && t_workerNumber < self.m_slotCount) m_pSlot = &slots[t_workerNumber];
    }
    if (m_pSlot == nullptr) return;
    m_startUs = queueClockUs();
    if (dueUs != kUnknownDue) {
      m_pSlot->lateness.record(static_cast<unsigned long long>(std::max(0LL, m_startUs - dueUs)));
    }
    m_pSlot->begin(timerId, handler, m_startUs);
  }
  ~DispatchScope() {
    if (m_pSlot != nullptr) endTiming();
    t_inHandler = m_wasInHandler;
    // Gone from the registry (or marked fired, which every reader takes as
    // gone) before the mark goes, so that a cancelTimer waiting for the
    // mark finds the registry already settled. Inside a batch the entry
    // itself is erased at the batch's end, with the others of the batch.
    if (m_oneShot) {
      Batch* const batch = t_batch;
      if (batch != nullptr && batch->firedCount < kBatchLimit) {
        if (m_scheduler.markFired(m_timerId)) batch->fired[batch->firedCount++] = m_timerId;
      } else {
        m_scheduler.eraseExpiredOneShot(m_timerId);
      }
    }
    m_scheduler.m_pPrivate->m_dispatches.end(m_timerId);
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  void endTiming() {
    const long long ranUs = std::max(0LL, queueClockUs() - m_startUs);
    m_pSlot->end();
    m_pSlot->runTime.record(static_cast<unsigned long long>(ranUs));
    QXFMSchedulerPrivate& self = *m_scheduler.m_pPrivate;
    const long long limitUs = self.m_slowLimitUs.load(std::memory_order_relaxed);
    if (limitUs > 0 && ranUs > limitUs) {
      QXFMCounters::add(self.m_counters.slowDispatches);
      FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::handle_timeout() slow dispatch id:%ld took %ld ms",
                        m_timerId, static_cast<long>(ranUs / 1000));
    }
  }

  QXFMScheduler& m_scheduler;
  const long m_timerId;
  const bool m_oneShot;
  const bool m_wasInHandler;
  QXFMWorkerSlot* m_pSlot;  // this worker's slot, or null: not timed
  long long m_startUs;      // when the handler call began, on the queue's clock
};

// ---------------------------------------------------------------- lifecycle

void QXFMScheduler::initialize(int threadCount) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::initialize()");
  const auto exists = [threadCount] {
    FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::initialize() instance exists, thread count %d ignored",
                      threadCount);
  };
  if (loadInstance(m_pQXFMScheduler) != nullptr) return exists();

  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(s_instanceLock);
  if (guard.locked() == 0) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::initialize() lock failed");
    return;
  }
  if (loadInstance(m_pQXFMScheduler) != nullptr) return exists();

  if (threadCount < 0) {
    // ACE would take the count as a huge unsigned number of threads.
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::initialize() thread count %d is negative, no worker threads",
                      threadCount);
    threadCount = 0;
  }
  std::unique_ptr<ACE_Thread_Manager> manager(new ACE_Thread_Manager(0, 1, 1, 25000));
  storeInstance(m_pQXFMScheduler, new QXFMScheduler(manager.get(), threadCount));
  manager.release();  // released again by destroy()
}

QXFMScheduler* QXFMScheduler::getInstance() { return loadInstance(m_pQXFMScheduler); }

QXFMScheduler::QXFMScheduler(ACE_Thread_Manager* threadManager, int threadCount)
    : ACE_Task<ACE_MT_SYNCH>(threadManager, nullptr),
      m_pReactor(nullptr),
      m_timerLock(),
      m_pPrivate(new QXFMSchedulerPrivate(threadCount)),
      m_handlerMap(&m_pPrivate->m_nodePool),
      m_actMap(&m_pPrivate->m_nodePool),
      m_reactorIdMap(&m_pPrivate->m_nodePool),
      m_pIndex(new TimerIndex()),
      m_pHelper(nullptr),
      m_nextTimerId(10) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler()");
  // The token table's nodes come from the pool's large blocks (four words of
  // links and colour, the key, the entry); a larger node would still work,
  // from operator new.
  static_assert(4 * sizeof(void*) + sizeof(ActMap::value_type) <= QXFMNodePool::kLargeBlockSize &&
                    alignof(ActMap::value_type) <= QXFMNodePool::kBlockAlign,
                "token table nodes outgrow the pool's large blocks");
  QXFMSchedulerPrivate& self = *m_pPrivate;

  auto* implementation =
      new (std::nothrow) ACE_TP_Reactor(nullptr, nullptr, true, ACE_Select_Reactor_Token::FIFO);
  if (implementation != nullptr) {
    m_pReactor = new (std::nothrow) ACE_Reactor(implementation, true);
    if (m_pReactor == nullptr) delete implementation;
  }
  // The operations go straight to the queue under its own mutex; a reactor
  // with a queue of another kind (never the case: the default is a timer
  // heap) is as unusable as none.
  auto* queue =
      m_pReactor == nullptr ? nullptr : dynamic_cast<LockedTimerQueue*>(m_pReactor->timer_queue());
  if (queue == nullptr) {
    delete m_pReactor;
    m_pReactor = nullptr;
    FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::m_pReactor is NULL.");
    return;
  }
  self.m_pTimerQueue = queue;
  self.m_pQueueLock = &queue->mutex();
  // Not locked inside ACE: set before any worker thread starts.
  self.m_pTimerQueue->gettimeofday(&ACE_High_Res_Timer::gettimeofday_hr);

  m_pHelper = new (std::nothrow) QXFMTimerHelper(nullptr, 0, this, &self.m_wakeup);
  if (m_pHelper == nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::m_pHelper is NULL.");
    return;
  }
  self.m_wakeup.attach(m_pReactor, m_pHelper);

  // One thread at a time, so that a platform that cannot start them all
  // leaves a scheduler with the ones that did start (a group spawn would
  // leave ACE's thread count wrong), and so that nothing is sized by the
  // count before the threads exist.
  int started = 0;
  while (started < threadCount &&
         activate(0, 1, 1, 0, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
    ++started;
  }
  if (started < threadCount) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::initialize() started %d of %d worker threads", started,
                      threadCount);
  }
  if (started == 0) return;

  // The workers' slots, sized by the threads that did start. Published
  // before any timer can exist (the instance is not yet visible), so no
  // dispatch misses them.
  self.m_slotStorage.reset(new (std::nothrow) QXFMWorkerSlot[static_cast<std::size_t>(started)]);
  if (!self.m_slotStorage) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::initialize() no room for the worker slots");
    return;
  }
  self.m_slotCount = started;
  self.m_pSlots.store(self.m_slotStorage.get(), std::memory_order_release);
  if (!self.m_watchdog.start(self.m_slotStorage.get(), started)) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::initialize() watchdog thread not started");
  }
}

QXFMScheduler::~QXFMScheduler() {
  { Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "~QXFMSchduler()"); }
}

bool QXFMScheduler::onWorkerThread() const { return t_workerOf == this; }

void QXFMScheduler::finalize() {
  {
    RegistryReadGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (m_pReactor != nullptr) {
      // From now on no new timer could ever fire: scheduleTimer refuses.
      m_pPrivate->m_loopEnded.store(true);
      m_pReactor->end_reactor_event_loop();
    }
  }
  // A worker cannot wait for itself; a host thread's finalize() or destroy()
  // joins it later.
  if (onWorkerThread()) return;
  joinAndRelease();
}

void QXFMScheduler::joinAndRelease() {
  if (thr_mgr() != nullptr) thr_mgr()->wait(nullptr, false, true);
  // After the workers, so that it still reports a dispatch that holds up
  // their join.
  m_pPrivate->m_watchdog.stop();

  RegistryWriteGuard guard(m_pPrivate->m_writerGate, m_timerLock);
  // The reactor first: deleting it calls the proxy's handle_close for every
  // timer it still holds.
  delete m_pReactor;
  m_pReactor = nullptr;
  m_pPrivate->m_pTimerQueue = nullptr;
  m_pPrivate->m_pQueueLock = nullptr;
  delete m_pHelper;
  m_pHelper = nullptr;
}

void QXFMScheduler::destroy() {
  // From a worker thread only the event loop is ended: deleting the instance
  // under its own running thread is impossible, and waiting for
  // s_instanceLock could deadlock with a host thread's destroy() that is
  // joining this very thread.
  QXFMScheduler* current = loadInstance(m_pQXFMScheduler);
  if (current != nullptr && current->onWorkerThread()) {
    FM_SCHEDULE_TRACE(
        kFault, "QXFMSchduler::destroy() called on a worker thread, only the event loop ended");
    current->finalize();
    return;
  }

  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(s_instanceLock);
  if (guard.locked() == 0) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::destroy() lock failed");
    return;
  }
  QXFMScheduler* instance = loadInstance(m_pQXFMScheduler);
  if (instance == nullptr) return;

  instance->finalize();
  ACE_Thread_Manager* manager = instance->thr_mgr();
  storeInstance(m_pQXFMScheduler, nullptr);
  delete instance;
  delete manager;
}

// ------------------------------------------------------------ worker threads

int QXFMScheduler::svc() {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::svc()");
  t_workerOf = this;
  t_workerNumber = m_pPrivate->m_nextWorker.fetch_add(1, std::memory_order_relaxed);
  // Best effort, like the timer slack; the kernel keeps 15 characters.
  char name[32];
  std::snprintf(name, sizeof name, "fm-worker-%d", t_workerNumber);
  name[15] = '\0';
  (void)pthread_setname_np(pthread_self(), name);
  // The kernel may otherwise end the reactor's wait up to 50 us late (the
  // default timer slack of a thread), on top of every expiry's own delay.
  // Best effort: a failure only leaves the default.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (m_pReactor == nullptr) {
    FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::svc() null reactor.");
    return 0;
  }
  m_pReactor->owner(ACE_Thread::self());
  for (;;) {
    const int exitCode = m_pReactor->run_reactor_event_loop();
    FM_SCHEDULE_TRACE(kInfo, "QXFMScheduler::svc()-->event loop exit code: %d.", exitCode);
    if (exitCode == 0) break;
    FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::svc()-->event loop exit abnormally. Re-run loop...");
    m_pReactor->handle_events();
  }
  FM_SCHEDULE_TRACE(kInfo, "QXFMScheduler::svc()-->event loop exit normally. Thread exit.");
  return 0;
}

// ------------------------------------------------------------------ registry

QXFMReactorSlots& QXFMScheduler::reactorSlots() { return m_pPrivate->m_reactorSlots; }

void QXFMScheduler::eraseLocked(long timerId) {
  IndexedTimer* const indexed = m_pIndex->find(timerId);
  if (indexed != nullptr) {
    const IndexedTimer found = *indexed;
    m_pIndex->erase(timerId);
    eraseEntries(timerId, found.handler, found.entry, found.reactorId);
    return;
  }
  // Not indexed: a schedule whose insert into the index failed, rolled
  // back; its entries are found by their key.
  eraseEntries(timerId, m_handlerMap.find(timerId), m_actMap.find(timerId),
               m_reactorIdMap.find(timerId));
}

void QXFMScheduler::eraseEntries(long timerId, HandlerMap::iterator handler, ActMap::iterator entry,
                                 ReactorIdMap::iterator reactorId) {
  if (reactorId != m_reactorIdMap.end()) {
    reactorSlots().release(reactorId->second, timerId);
    m_reactorIdMap.erase(reactorId);
  }
  if (handler != m_handlerMap.end()) m_handlerMap.erase(handler);
  if (entry != m_actMap.end()) {
    if (entry->second.fired()) {
      std::atomic<std::size_t>& pending = m_pPrivate->m_firedPending;
      pending.store(pending.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    m_actMap.erase(entry);
  }
}

long QXFMScheduler::queueTimer(const void* token, const ACE_Time_Value& delay,
                               const ACE_Time_Value& interval, ACE_Time_Value& now) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  bool first = false;
  long reactorId = -1;
  {
    // The check and the insert under one hold of the queue's mutex, so that
    // no other insert slips between them: of two racing inserts of ever
    // earlier timers, the second always sees the first.
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*self.m_pQueueLock);
    if (guard.locked() == 0) return -1;
    // As the reactor computes it: the queue's own clock plus the delay.
    now = self.m_pTimerQueue->gettimeofday();
    const ACE_Time_Value due = now + delay;
    first = self.m_pTimerQueue->is_empty() || due < self.m_pTimerQueue->earliest_time();
    reactorId = self.m_pTimerQueue->schedule(m_pHelper, token, due, interval);
  }
  // Only a timer due before every other shortens the wait of the worker in
  // select(); any other is found when that wait ends.
  if (first && reactorId != -1) self.m_wakeup.wake();
  return reactorId;
}

long QXFMScheduler::scheduleTimer(const ACE_Time_Value& delay, const ACE_Time_Value& interval,
                                  ACE_Event_Handler* handler, const void* act) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::scheduleTimer");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  const auto refuse = [&self] {
    QXFMCounters::add(self.m_counters.refused);
    return -1L;
  };
  if (handler == nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::scheduleTimer() handler is null");
    return refuse();
  }

  const ACE_Time_Value longest(kLongestSeconds, 0);
  const bool delayCut = delay > longest;
  const bool intervalCut = interval > longest;
  const ACE_Time_Value dueIn = delayCut ? longest : delay;
  const ACE_Time_Value period = intervalCut ? longest : interval;
  if (delayCut) {
    FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::scheduleTimer() delay too long, cut to %d days",
                      static_cast<int>(kLongestSeconds / 86400));
  }
  if (intervalCut) {
    FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::scheduleTimer() interval too long, cut to %d days",
                      static_cast<int>(kLongestSeconds / 86400));
  }

  RegistryWriteGuard guard(self.m_writerGate, m_timerLock);
  if (!guard.locked()) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::scheduleTimer() lock failed");
    return refuse();
  }
  // Once the event loop has been ended (by a handler's finalize(), before a
  // host has joined the workers) the reactor is still there, but no timer
  // put into it could ever fire.
  if (m_pReactor == nullptr || m_pHelper == nullptr || self.m_loopEnded.load()) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::scheduleTimer() null reactor");
    return refuse();
  }
  if (m_nextTimerId == LONG_MAX) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::scheduleTimer() timer IDs exhausted");
    return refuse();
  }

  const long timerId = m_nextTimerId;
  // The index's slot for the new ID is a cache miss in a large index:
  // loaded while the timer goes into the queue.
  m_pIndex->prefetch(timerId);
  ACE_Time_Value queuedAt;
  const long reactorId = queueTimer(idToToken(timerId), dueIn, period, queuedAt);
  if (reactorId == -1) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::scheduleTimer() reactorID is -1");
    return refuse();
  }
  FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::scheduleTimer(), timerID<=>reactorID %ld <=> %ld",
                    timerId, reactorId);

  // The reactor treats only a positive interval as periodic.
  const bool oneShot = !(period > ACE_Time_Value::zero);
  try {
    const long previous = reactorSlots().claim(reactorId, timerId, oneShot);
    if (previous != 0) {
      // Only a one-shot timer's number is freed behind our back (when the
      // reactor pops it); its dispatch may still be on its way. From now on
      // the number belongs to the new timer.
      IndexedTimer* const old = m_pIndex->find(previous);
      if (old != nullptr && old->reactorId->second == reactorId) {
        old->reactorId->second = kNoReactorTimer;
      }
    }
    // IDs only grow, so each new entry goes after every other: the end()
    // hint makes the insert constant time instead of a descent of the tree.
    // (No entry under a new ID can exist: IDs are never handed out twice.)
    IndexedTimer indexed;
    indexed.handler = m_handlerMap.emplace_hint(m_handlerMap.end(), timerId, handler);
    indexed.reactorId = m_reactorIdMap.emplace_hint(m_reactorIdMap.end(), timerId, reactorId);
    const long long intervalUs = oneShot ? 0LL : std::max(1LL, toUs(period));
    indexed.entry =
        m_actMap.try_emplace(m_actMap.end(), timerId, act,
                             firstDue(toUs(queuedAt), toUs(dueIn), intervalUs), intervalUs);
    m_pIndex->insert(timerId, indexed);
  } catch (...) {
    // Out of memory: leave no reactor timer and no partial entry behind.
    self.m_pTimerQueue->cancel(reactorId, nullptr, 1);
    // The slot is released here as well, since eraseLocked finds it only
    // through m_reactorIdMap, whose insert may be the one that failed.
    reactorSlots().release(reactorId, timerId);
    eraseLocked(timerId);
    throw;
  }
  ++m_nextTimerId;
  QXFMCounters::addExclusive(self.m_counters.scheduled);
  return timerId;
}

// -------------------------------------------------------------- cancellation

int QXFMScheduler::cancelTimer(long timerId) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::cancelTimer(timerid)");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  int result = FM_SCHEDULE_CANCEL_FAILED;
  {
    RegistryWriteGuard guard(self.m_writerGate, m_timerLock);
    if (!guard.locked()) {
      FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::cancelTimer() lock failed. id:%ld", timerId);
      return FM_SCHEDULE_CANCEL_FAILED;
    }
    if (m_pReactor == nullptr) {
      FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::cancelTimer() null reactor. id:%ld", timerId);
      return FM_SCHEDULE_CANCEL_FAILED;
    }
    // Only a reactor ID that is still this timer's reaches the reactor: not
    // one for an ID we do not hold, nor a stale one-shot number.
    int cancelled = 0;
    const IndexedTimer* const found = m_pIndex->find(timerId);
    if (found != nullptr) {
      const long reactorId = found->reactorId->second;
      if (reactorId != kNoReactorTimer) {
        cancelled = self.m_pTimerQueue->cancel(reactorId, nullptr, 1);
      }
      eraseLocked(timerId);
    }
    if (cancelled == 1) {
      FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::cancelTimer() cancel_timer return 1. id:%ld",
                        timerId);
      QXFMCounters::addExclusive(self.m_counters.cancelled);
      result = 0;
    } else {
      FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::cancelTimer() cancel_timer return 0. id:%ld",
                        timerId);
    }
  }
  // Inside a handler we must not wait: that handler could be the one another
  // dispatch of this ID is waiting on, directly or not. A 101 waits too: the
  // ID may be a one-shot timer whose dispatch is under way.
  if (!t_inHandler) self.m_dispatches.waitForTimer(timerId);
  return result;
}

int QXFMScheduler::cancelTimer(ACE_Event_Handler* handler) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::cancelTimer(handler)");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  if (handler == nullptr) {
    // No timer has a null handler: scheduleTimer refuses one.
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::cancelTimer() handler is null");
    return 0;
  }
  std::vector<long> vecTimerIDs;
  const bool walked = walkTimers(
      [&](long timerId, ACE_Event_Handler* owner, const TimerEntry*) {
        if (owner != handler) return;
        FM_SCHEDULE_TRACE(kInfo, "canceltimer id:%ld", timerId);
        vecTimerIDs.push_back(timerId);
      },
      [](std::size_t) {});
  if (!walked) FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::cancelTimer() lock failed. handler");
  if (!walked && vecTimerIDs.empty()) return 0;
  // Every ID is tried, even after one fails, so that a caller that cancels
  // its timers before it deletes itself is never called again.
  bool anyFailed = false;
  for (std::size_t i = 0; i < vecTimerIDs.size(); ++i) {
    if (cancelTimer(vecTimerIDs[i]) != 0) {
      FM_SCHEDULE_TRACE(kInfo,
                        "QXFMSchduler::cancelTimer() cancel_timer return 0. vecTimerIDs[%d]:%ld",
                        static_cast<int>(i), vecTimerIDs[i]);
      anyFailed = true;
    }
  }
  // A dispatch of this handler may be running under an ID that is no longer
  // registered (a one-shot timer whose dispatch has begun, or a timer that
  // another dispatch cancelled from inside): wait for it too, so that the
  // handler may be deleted on return.
  if (!t_inHandler) self.m_dispatches.waitForHandler(handler);
  return anyFailed ? 0 : static_cast<int>(vecTimerIDs.size());
}

// ------------------------------------------------------------------ dispatch

void QXFMScheduler::eraseExpiredOneShot(long timerId) {
  RegistryWriteGuard guard(m_pPrivate->m_writerGate, m_timerLock);
  if (guard.locked()) eraseLocked(timerId);
}

bool QXFMScheduler::markFired(long timerId) {
  {
    RegistryReadGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (guard.locked()) {
      IndexedTimer* const found = m_pIndex->find(timerId);
      // Gone already: cancelled while its handler ran.
      if (found == nullptr || found->entry->second.intervalUs != 0) return false;
      found->entry->second.dueUs.store(TimerEntry::kFiredDueUs, std::memory_order_relaxed);
      m_pPrivate->m_firedPending.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  eraseExpiredOneShot(timerId);
  return false;
}

void QXFMScheduler::eraseFired(const long* timerIds, int count) {
  if (count == 0) return;
  RegistryWriteGuard guard(m_pPrivate->m_writerGate, m_timerLock);
  if (!guard.locked()) return;
  for (int i = 0; i < count; ++i) eraseLocked(timerIds[i]);
}

bool QXFMScheduler::popDue(long long deadlineUs, ACE_Time_Value& now, const void*& act) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  // The queue's own clock, as the reactor reads it for its pops.
  now = self.m_pTimerQueue->gettimeofday();
  if (toUs(now) >= deadlineUs) return false;
  // The reactor's queue is of this type (checked when it was created).
  auto* const queue = static_cast<LockedTimerQueue*>(self.m_pTimerQueue);
  ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
  {
    SpinningGuard guard(*self.m_pQueueLock);
    if (!guard.locked()) return false;
    // The queue's protocol for one expiry, as the reactor's own pop: the
    // earliest timer if it is due, a periodic one rescheduled past `now`.
    // Its mutex is recursive, so the call takes it again at no cost.
    if (queue->dispatch_info(now, info) == 0) return false;
  }
  act = info.act_;
  return true;
}

bool QXFMScheduler::drainerStalled(int owner, unsigned long long* sequence) const {
  const QXFMSchedulerPrivate& self = *m_pPrivate;
  const QXFMWorkerSlot* const slots = self.m_pSlots.load(std::memory_order_acquire);
  if (slots == nullptr || owner < 0 || owner >= self.m_slotCount) return false;
  const QXFMWorkerSlot& slot = slots[owner];
  if (sequence != nullptr) *sequence = slot.sequence.load(std::memory_order_acquire);
  const long long startUs = slot.startUs.load(std::memory_order_acquire);
  return startUs != 0 && queueClockUs() - startUs >= kTakeOverUs;
}

bool QXFMScheduler::claimDrain() {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  int owner = self.m_drainer.load(std::memory_order_acquire);
  // Another worker drains: its handler running long is a reason to take
  // over at once, so that due timers do not wait for it.
  if (owner != -1 && !drainerStalled(owner, nullptr)) return false;
  return self.m_drainer.compare_exchange_strong(owner, t_workerNumber, std::memory_order_acq_rel);
}

int QXFMScheduler::waitForDrainer(long long untilUs) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  std::unique_lock<std::mutex> guard(self.m_parkLock);
  self.m_parked.fetch_add(1, std::memory_order_seq_cst);
  int owner = self.m_drainer.load(std::memory_order_seq_cst);
  unsigned long long sequence = 0;
  (void)drainerStalled(owner, &sequence);
  long long progressUs = queueClockUs();  // when the drainer last began a dispatch, as seen here
  int result = kNoDrain;
  // Woken when the drain ends; looks again every kTakeOverUs for a drainer
  // that has begun no dispatch meanwhile (its handler runs long, or its
  // thread does not run), and for the end of the loop.
  for (;;) {
    if (self.m_loopEnded.load()) break;
    const int current = self.m_drainer.load(std::memory_order_seq_cst);
    const long long nowUs = queueClockUs();
    if (current == -1) {
      result = -1;
      break;
    }
    unsigned long long seen = 0;
    const bool stalled = drainerStalled(current, &seen);
    if (current != owner || seen != sequence) {
      owner = current;
      sequence = seen;
      progressUs = nowUs;
    }
    if (stalled || nowUs - progressUs >= kTakeOverUs) {
      result = current;
      break;
    }
    if (nowUs >= untilUs) break;
    self.m_drainEnded.wait_for(guard, std::chrono::microseconds(kTakeOverUs));
  }
  self.m_parked.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

void QXFMScheduler::drain(QXFMTimerHelper& proxy) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  const int me = t_workerNumber;
  const long long deadlineUs = queueClockUs() + kBatchTimeUs;
  for (int dispatched = 1; dispatched < kBatchLimit && !self.m_loopEnded.load() &&
                           self.m_drainer.load(std::memory_order_relaxed) == me;
       ++dispatched) {
    ACE_Time_Value now;
    const void* next = nullptr;
    if (!popDue(deadlineUs, now, next)) break;
    proxy.dispatch(now, next);
  }
  // Still as the drainer: the next one would otherwise dispatch, and wait
  // for the registry lock, while this erase holds it.
  Batch* const batch = t_batch;
  eraseFired(batch->fired, batch->firedCount);
  batch->firedCount = 0;
  int owner = me;  // unless another worker has taken over meanwhile
  if (self.m_drainer.compare_exchange_strong(owner, -1, std::memory_order_seq_cst) &&
      self.m_parked.load(std::memory_order_seq_cst) > 0) {
    // One successor: the others would only wake to lose the race for it.
    std::lock_guard<std::mutex> guard(self.m_parkLock);
    self.m_drainEnded.notify_one();
  }
}

void QXFMScheduler::dispatchBatch(QXFMTimerHelper& proxy, const ACE_Time_Value& currentTime,
                                  const void* act) {
  // A batch runs on a worker that the reactor handed an expiry, never
  // inside another batch or a handler.
  if (t_batch != nullptr || t_inHandler || !onWorkerThread()) {
    proxy.dispatch(currentTime, act);
    return;
  }
  Batch batch;
  t_batch = &batch;
  proxy.dispatch(currentTime, act);
  if (claimDrain()) {
    drain(proxy);
  } else if (!m_pPrivate->m_loopEnded.load()) {
    // Another worker drains: wait for it to end (or to stall in a handler)
    // and drain next, instead of taking one expiry at a time through the
    // reactor beside it.
    const long long untilUs = queueClockUs() + kParkLimitUs;
    for (;;) {
      int owner = waitForDrainer(untilUs);
      if (owner == kNoDrain || m_pPrivate->m_loopEnded.load()) break;
      if (m_pPrivate->m_drainer.compare_exchange_strong(owner, t_workerNumber,
                                                        std::memory_order_acq_rel)) {
        drain(proxy);
        break;
      }
      // Another waiting worker took it first: wait on, within the same
      // bound, rather than go back through the reactor beside it.
    }
  }
  t_batch = nullptr;
  eraseFired(batch.fired, batch.firedCount);
}

int QXFMScheduler::handle_timeout(const ACE_Time_Value& currentTime, const void* act) {
  const long timerId = tokenToId(act);
  QXFMSchedulerPrivate& self = *m_pPrivate;
  ACE_Event_Handler* handler = nullptr;
  const void* token = nullptr;
  bool oneShot = false;
  long long dueUs = kUnknownDue;
  {
    RegistryReadGuard guard(self.m_writerGate, m_timerLock);
    if (!guard.locked()) return -1;
    // The index holds every registered ID (a failed insert into it is
    // rolled back with the timer), so an ID it lacks is not registered.
    const IndexedTimer* const found = m_pIndex->find(timerId);
    if (found == nullptr) {
      FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::handle_timeout-->handler not found by id %ld.",
                        timerId);
      QXFMCounters::add(self.m_counters.staleExpiries);
      return -1;
    }
    if (found->handler->second == nullptr) {
      FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::handle_timeout-->handler is NULL. id %ld.",
                        timerId);
      return -1;
    }
    handler = found->handler->second;
    {
      TimerEntry& entry = found->entry->second;
      token = entry.act;
      entry.dispatches.fetch_add(1, std::memory_order_relaxed);
      dueUs = takeDue(entry.dueUs, entry.intervalUs, toUs(currentTime));
      // The entry's period is zero exactly for a one-shot timer (the reactor
      // treats only a positive interval as periodic), so neither the reactor
      // ID nor the index of its numbers has to be looked up here.
      oneShot = entry.intervalUs == 0;
    }
    self.m_dispatches.begin(timerId, handler);
  }
  QXFMCounters::add(self.m_counters.dispatched);
  DispatchScope scope(*this, timerId, oneShot, handler, dueUs);
  int result = 0;
  try {
    result = handler->handle_timeout(currentTime, token);
  } catch (...) {
    // Counted here, recorded by the proxy, as before.
    QXFMCounters::add(self.m_counters.handlerThrew);
    throw;
  }
  if (result == -1) QXFMCounters::add(self.m_counters.handlerFailed);
  return result;
}

// -------------------------------------------------------------- operability

void QXFMScheduler::setSlowDispatchLimit(const ACE_Time_Value& limit) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::setSlowDispatchLimit()");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  self.m_slowLimitUs.store(limit > ACE_Time_Value::zero ? toUs(limit) : 0,
                           std::memory_order_relaxed);
  self.m_watchdog.wake();
}

QXFMSchedulerStats QXFMScheduler::statistics() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::statistics()");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  QXFMSchedulerStats stats{};
  {
    RegistryReadGuard guard(self.m_writerGate, m_timerLock);
    if (guard.locked()) {
      stats.liveTimers = m_handlerMap.size() - self.m_firedPending.load(std::memory_order_relaxed);
    }
  }
  const QXFMCounters& counters = self.m_counters;
  const auto read = [](const std::atomic<unsigned long long>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  stats.scheduled = read(counters.scheduled);
  stats.cancelled = read(counters.cancelled);
  stats.refused = read(counters.refused);
  stats.dispatched = read(counters.dispatched);
  stats.handlerFailed = read(counters.handlerFailed);
  stats.handlerThrew = read(counters.handlerThrew);
  stats.staleExpiries = read(counters.staleExpiries);
  stats.slowDispatches = read(counters.slowDispatches);

  const QXFMWorkerSlot* const slots = self.m_pSlots.load(std::memory_order_acquire);
  if (slots == nullptr) return stats;
  auto lateness = std::make_unique<QXFMHistogram::Counts>();
  auto runTime = std::make_unique<QXFMHistogram::Counts>();
  lateness->fill(0);
  runTime->fill(0);
  unsigned long long latenessMax = 0;
  unsigned long long runTimeMax = 0;
  for (int i = 0; i < self.m_slotCount; ++i) {
    latenessMax = std::max(latenessMax, slots[i].lateness.addTo(*lateness));
    runTimeMax = std::max(runTimeMax, slots[i].runTime.addTo(*runTime));
  }
  const auto at = [](const QXFMHistogram::Counts& counts, unsigned percent,
                     unsigned long long max) {
    return usToTime(static_cast<long long>(QXFMHistogram::percentile(counts, percent, max)));
  };
  stats.latenessP50 = at(*lateness, 50, latenessMax);
  stats.latenessP99 = at(*lateness, 99, latenessMax);
  stats.latenessMax = usToTime(static_cast<long long>(latenessMax));
  stats.runTimeP50 = at(*runTime, 50, runTimeMax);
  stats.runTimeP99 = at(*runTime, 99, runTimeMax);
  stats.runTimeMax = usToTime(static_cast<long long>(runTimeMax));
  return stats;
}

template <typename Visit, typename BeforeChunk>
bool QXFMScheduler::walkTimers(Visit&& visit, BeforeChunk&& beforeChunk) const {
  // Chunks of kWalkChunk entries, each under its own hold of the registry
  // lock: a walk over a million timers holds back no dispatch and no host
  // for more than one chunk. IDs only grow, so resuming at the first ID not
  // yet visited misses no timer that was live before the walk and still is
  // when the walk gets there.
  long from = LONG_MIN;
  for (;;) {
    beforeChunk(kWalkChunk);
    RegistryReadGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (!guard.locked()) return false;
    auto timer = m_handlerMap.lower_bound(from);
    auto entry = m_actMap.lower_bound(from);
    std::size_t visited = 0;
    for (; timer != m_handlerMap.end() && visited < kWalkChunk; ++timer) {
      // The two tables hold the same IDs in the same order.
      while (entry != m_actMap.end() && entry->first < timer->first) ++entry;
      const TimerEntry* found =
          entry != m_actMap.end() && entry->first == timer->first ? &entry->second : nullptr;
      // A fired one-shot timer waiting for the end of its batch is gone.
      if (found != nullptr && found->fired()) continue;
      visit(timer->first, timer->second, found);
      ++visited;
    }
    if (timer == m_handlerMap.end()) return true;
    from = timer->first;
  }
}

std::vector<QXFMTimerInfo> QXFMScheduler::timers() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::timers()");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  std::vector<std::pair<long, int>> running;
  running.reserve(static_cast<std::size_t>(self.m_slotCount) + 8);
  self.m_dispatches.runningCounts(running);

  std::vector<QXFMTimerInfo> result;
  auto marks = running.cbegin();
  walkTimers(
      [&](long timerId, ACE_Event_Handler* handler, const TimerEntry* entry) {
        QXFMTimerInfo info{};
        info.timerId = timerId;
        info.handler = handler;
        if (entry != nullptr) {
          info.act = entry->act;
          info.dispatches = entry->dispatches.load(std::memory_order_relaxed);
          // The due times the dispatches keep, on the queue's clock: a
          // periodic timer's next one, a one-shot timer's until its dispatch
          // has begun (the reactor then holds no expiry of it).
          if (entry->intervalUs > 0) {
            info.interval = usToTime(entry->intervalUs);
            info.nextDue = usToTime(entry->dueUs.load(std::memory_order_relaxed));
          } else if (info.dispatches == 0) {
            info.nextDue = usToTime(entry->dueUs.load(std::memory_order_relaxed));
          }
        }
        while (marks != running.cend() && marks->first < timerId) ++marks;
        if (marks != running.cend() && marks->first == timerId) info.running = marks->second;
        result.push_back(info);
      },
      [&result](std::size_t chunk) { makeRoom(result, chunk); });
  return result;
}

std::vector<std::pair<ACE_Event_Handler*, std::size_t>> QXFMScheduler::timersPerHandler() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::timersPerHandler()");
  std::vector<ACE_Event_Handler*> handlers;
  walkTimers(
      [&](long, ACE_Event_Handler* handler, const TimerEntry*) { handlers.push_back(handler); },
      [&handlers](std::size_t chunk) { makeRoom(handlers, chunk); });
  std::sort(handlers.begin(), handlers.end(), std::less<ACE_Event_Handler*>());
  std::vector<std::pair<ACE_Event_Handler*, std::size_t>> counts;
  for (ACE_Event_Handler* handler : handlers) {
    if (counts.empty() || counts.back().first != handler) counts.emplace_back(handler, 0);
    ++counts.back().second;
  }
  // Stable: handlers with as many timers keep their ascending address order.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts;
}

void QXFMScheduler::dumpTimers() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::dumpTimers()");
  const std::vector<QXFMTimerInfo> live = timers();
  std::vector<const ACE_Event_Handler*> handlers;
  handlers.reserve(live.size());
  for (const QXFMTimerInfo& info : live) {
    handlers.push_back(info.handler);
    FM_SCHEDULE_TRACE(kInfo,
                      "QXFMSchduler::dumpTimers() id:%ld handler:%p act:%p interval:%ld.%06ld "
                      "next:%ld.%06ld dispatches:%llu running:%d",
                      info.timerId, static_cast<const void*>(info.handler), info.act,
                      static_cast<long>(info.interval.sec()),
                      static_cast<long>(info.interval.usec()),
                      static_cast<long>(info.nextDue.sec()), static_cast<long>(info.nextDue.usec()),
                      info.dispatches, info.running);
  }
  std::sort(handlers.begin(), handlers.end(), std::less<const ACE_Event_Handler*>());
  const std::size_t distinct =
      static_cast<std::size_t>(std::unique(handlers.begin(), handlers.end()) - handlers.begin());
  FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::dumpTimers() %zu live timers, %zu handlers", live.size(),
                    distinct);
}

}  // namespace Veskfm
