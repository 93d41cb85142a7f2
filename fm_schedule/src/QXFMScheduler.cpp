// The scheduler's lifecycle and its workers' loop: initialize(), the
// constructor that builds the reactor, the proxy and the worker threads,
// finalize(), destroy() and svc(). The other jobs of the class live in
// files of their own (QXFMSchedulerInternal.h lists them); the pieces they
// use in theirs: the registry guards and their turnstile
// (QXFMRegistryGuards.h), the index by timer ID (QXFMIdIndex.h), the index
// of the reactor's numbers (QXFMReactorSlots.h), the dispatch marks and the
// waits for them (QXFMDispatchTracker.h), the wake-up of the waiting worker
// (QXFMWakeupCoalescer.h) and the registry's node pool (QXFMNodePool.h).
//
// The locks and the order they are taken in are the table of
// docs/design.md; each member's comment says which one guards it.

#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <memory>
#include <new>

#include "QXFMReactorSlots.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMTimerHelper.h"
#include "Trace.h"
#include "fm_schedule/QXFMManualClock.h"

namespace Veskfm {

QXFMScheduler* QXFMScheduler::m_pQXFMScheduler = nullptr;
ACE_Recursive_Thread_Mutex QXFMScheduler::s_instanceLock;

namespace {

QXFMScheduler* loadInstance(QXFMScheduler* const& slot) {
  return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

void storeInstance(QXFMScheduler*& slot, QXFMScheduler* value) {
  __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

// What the spare workers need of the scheduler, on the watchdog thread.
class SpareHost final : public QXFMSpareWorkers::Host {
 public:
  SpareHost(ACE_Task_Base& task, QXFMReactorQueue& queue, const std::atomic<bool>& loopEnded)
      : m_task(task), m_queue(queue), m_loopEnded(loopEnded) {}

  bool earliestDueUs(long long& dueUs) override { return m_queue.earliestPendingUs(dueUs); }
  bool loopEnded() const override { return m_loopEnded.load(); }
  bool startThread() override {
    // A thread of the workers' task and thread manager, joinable as they
    // are; it runs svc(), which finds its number past the pool's.
    return m_task.activate(0, 1, 1, 0, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
           0;
  }
  void joinThread(ACE_thread_t thread) override {
    if (m_task.thr_mgr() != nullptr) (void)m_task.thr_mgr()->join(thread);
  }

 private:
  ACE_Task_Base& m_task;
  QXFMReactorQueue& m_queue;
  const std::atomic<bool>& m_loopEnded;
};

// Names the calling worker thread and shortens its timer slack.
void nameWorkerThread(const char* kind, int number) {
  // Best effort, like the timer slack; the kernel keeps 15 characters.
  char name[32];
  std::snprintf(name, sizeof name, "fm-%s-%d", kind, number);
  name[15] = '\0';
  (void)pthread_setname_np(pthread_self(), name);
  // The kernel may otherwise end the reactor's wait up to 50 us late (the
  // default timer slack of a thread), on top of every expiry's own delay.
  // Best effort: a failure only leaves the default.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// How long a spare waits in one turn of the event loop before it looks
// whether it may leave.
constexpr long kSpareTurnUs = 100000;

}  // namespace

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
      m_pReactorSlots(new QXFMReactorSlots()),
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
  self.m_generation = nextSchedulerGeneration();

  self.m_reactorQueue.reset(new (std::nothrow) QXFMReactorQueue());
  auto* implementation = self.m_reactorQueue == nullptr
                             ? nullptr
                             : new (std::nothrow)
                                   ACE_TP_Reactor(nullptr, self.m_reactorQueue.get(), true,
                                                  ACE_Select_Reactor_Token::FIFO);
  if (implementation != nullptr) {
    m_pReactor = new (std::nothrow) ACE_Reactor(implementation, true);
    if (m_pReactor == nullptr) delete implementation;
  }
  if (m_pReactor == nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::m_pReactor is NULL.");
    return;
  }
  // The operations go straight to the queue under its own mutex; a reactor
  // with a queue of another kind (never the case: it is given the
  // scheduler's) is as unusable as none, and is deleted.
  auto* queue = dynamic_cast<LockedTimerQueue*>(m_pReactor->timer_queue());
  if (queue == nullptr) {
    delete m_pReactor;
    m_pReactor = nullptr;
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::initialize() reactor's timer queue is not the scheduler's");
    return;
  }
  // Not locked inside ACE: set before any worker thread starts.
  queue->gettimeofday(&queueClock);
  // Under the manual clock, the timers go into a queue of its own
  // (QXFMManualClock.cpp).
  if (QXFMManualClock::installed()) {
    QXFMTimerHeap* const manual = QXFMSchedulerImpl::makeManualQueue(*this);
    if (manual == nullptr) {
      delete m_pReactor;
      m_pReactor = nullptr;
      return;
    }
    queue = manual;
  }
  self.m_pTimerQueue = queue;
  self.m_pQueueLock = &queue->mutex();
  self.m_pHeap = dynamic_cast<QXFMTimerHeap*>(queue);

  m_pHelper = new (std::nothrow) QXFMTimerHelper(nullptr, 0, this, &self.m_wakeup);
  if (m_pHelper == nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::m_pHelper is NULL.");
    return;
  }
  if (self.m_pHeap != nullptr) self.m_pHeap->uncounted(m_pHelper);
  self.m_wakeup.attach(m_pReactor, m_pHelper);
  if (self.m_reactorQueue != nullptr) {
    self.m_reactorQueue->setLeftovers(&self.m_leftovers, m_pHelper);
  }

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
  // Every number below it goes to a worker started above: they are the
  // first svc() calls of this task, since no spare starts before the
  // watchdog finds all of them inside handlers.
  self.m_poolSize.store(started, std::memory_order_release);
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
  self.m_spareHost.reset(new (std::nothrow)
                             SpareHost(*this, *self.m_reactorQueue, self.m_loopEnded));
  if (!self.m_spareHost ||
      !self.m_watchdog.start(self.m_slotStorage.get(), started, *self.m_spareHost)) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::initialize() watchdog thread not started");
  }
}

QXFMScheduler::~QXFMScheduler() {
  { Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "~QXFMSchduler()"); }
  // The closures of the closure timers still registered go with the
  // registry, here: no worker runs any more. They are collected by the
  // registry's walk, a chunk of timers to each hold of its lock, and their
  // destructors run afterwards on this thread, under the instance lock that
  // destroy() holds (they must not call destroy() or initialize()), with no
  // lock of the registry held.
  const ACE_Event_Handler* const closures = &m_pPrivate->m_closureHandler;
  QXFMSchedulerImpl::walkTimers(
      *this,
      [closures](long, ACE_Event_Handler* handler, const TimerEntry* entry) {
        if (handler == closures && entry != nullptr) retireClosure(entry->act);
      },
      [](std::size_t) {});
  releaseRetiredClosures();
}

void QXFMScheduler::finalize() {
  {
    RegistryReadGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (m_pReactor != nullptr) {
      // From now on no new timer could ever fire: scheduleTimer refuses.
      m_pPrivate->m_loopEnded.store(true);
      m_pReactor->end_reactor_event_loop();
    }
  }
  // The workers that wait for the drainer see the end at once.
  m_pPrivate->wakeParked();
  // A worker cannot wait for itself; a host thread's finalize() or destroy()
  // joins it later. A handler that the manual clock runs on a host thread
  // does the same, so that the calls after it from that handler answer as
  // on a worker (a timer still registered cancels with 0).
  if (onWorkerThread(this) || t_inHandler) return;
  QXFMSchedulerImpl::joinAndRelease(*this);
}

void QXFMSchedulerImpl::joinAndRelease(QXFMScheduler& s) {
  // No spare starts from here on, and none is joined by the watchdog: the
  // wait below joins them all, with the workers.
  s.m_pPrivate->m_spares.close();
  if (s.thr_mgr() != nullptr) s.thr_mgr()->wait(nullptr, false, true);
  // After the workers, so that it still reports a dispatch that holds up
  // their join.
  s.m_pPrivate->m_watchdog.stop();

  RegistryWriteGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
  // The reactor first: deleting it calls the proxy's handle_close for every
  // timer it still holds.
  delete s.m_pReactor;
  s.m_pReactor = nullptr;
  s.m_pPrivate->m_manualQueue.reset();
  s.m_pPrivate->m_reactorQueue.reset();
  s.m_pPrivate->m_pTimerQueue = nullptr;
  s.m_pPrivate->m_pQueueLock = nullptr;
  s.m_pPrivate->m_pHeap = nullptr;
  delete s.m_pHelper;
  s.m_pHelper = nullptr;
}

void QXFMScheduler::destroy() {
  // From a worker thread only the event loop is ended: deleting the instance
  // under its own running thread is impossible, and waiting for
  // s_instanceLock could deadlock with a host thread's destroy() that is
  // joining this very thread.
  QXFMScheduler* current = loadInstance(m_pQXFMScheduler);
  if (current != nullptr && onWorkerThread(current)) {
    FM_SCHEDULE_TRACE(
        kFault, "QXFMSchduler::destroy() called on a worker thread, only the event loop ended");
    current->finalize();
    return;
  }
  // The same for a handler that the manual clock runs on a host thread.
  if (current != nullptr && t_inHandler) {
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::destroy() called from a handler, only the event loop ended");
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
  QXFMSchedulerPrivate& self = *m_pPrivate;
  const int number = self.m_nextWorker.fetch_add(1, std::memory_order_relaxed);
  if (number >= self.m_poolSize.load(std::memory_order_acquire))
    return QXFMSchedulerImpl::spareSvc(*this);
  t_workerNumber = number;
  nameWorkerThread("worker", t_workerNumber);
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

int QXFMSchedulerImpl::spareSvc(QXFMScheduler& s) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  QXFMSpareWorkers& spares = self.m_spares;
  const int index = spares.claim();
  if (index < 0 || s.m_pReactor == nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::svc() no spare worker to run, thread exit");
    if (index >= 0) spares.leave(index);
    return 0;
  }
  // Its slot and its drain number follow the pool's.
  t_workerNumber = self.m_slotCount + index;
  nameWorkerThread("spare", index);
  s.m_pReactor->owner(ACE_Thread::self());
  const QXFMWorkerSlot* const pool = self.m_pSlots.load(std::memory_order_acquire);
  const QXFMWorkerSlot* const slot = spares.slot(index);
  const unsigned long long firstSequence = slot->sequence.load(std::memory_order_relaxed);
  const long long startUs = queueClockUs();
  // When a worker of the pool was last seen stuck: the spare is needed
  // until kIdleUs after that. Its own dispatches do not count: the reactor
  // hands expiries to its threads in turn, so a spare gets some as long as
  // any timer runs.
  long long neededUs = startUs;
  const char* why = "the event loop ended";
  for (;;) {
    if (s.m_pReactor->reactor_event_loop_done() != 0) break;
    // Between two turns only, so never inside a handler, and never while
    // it holds the reactor's token.
    ACE_Time_Value turn(0, kSpareTurnUs);
    const int result = s.m_pReactor->handle_events(turn);
    if (s.m_pReactor->reactor_event_loop_done() != 0) break;
    if (result == -1) {
      why = "the event loop failed";
      break;
    }
    const long long nowUs = queueClockUs();
    if (spares.poolStuck(pool, self.m_slotCount, nowUs)) {
      neededUs = nowUs;
    } else if (nowUs - neededUs >= QXFMSpareWorkers::kIdleUs) {
      why = "the workers are free";
      break;
    }
  }
  self.giveBackDrain(t_workerNumber);
  const unsigned long long dispatches =
      (slot->sequence.load(std::memory_order_relaxed) - firstSequence) / 2;
  FM_SCHEDULE_TRACE(kInfo,
                    "QXFMSchduler::svc() spare worker fm-spare-%d leaves (%s) after %ld ms and "
                    "%llu dispatches",
                    index, why, static_cast<long>((queueClockUs() - startUs) / 1000), dispatches);
  // Its last step on the scheduler's state: the watchdog may join it now.
  spares.leave(index);
  return 0;
}

}  // namespace Veskfm
