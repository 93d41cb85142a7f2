// The scheduler's test seam: read-only views of its registry and a few
// narrow levers that tests need and the public interface must not offer.
// It takes the registry lock only through the scheduler's own guards, behind
// the turnstile, like every other access.
#ifndef FM_SCHEDULE_TESTS_SUPPORT_TESTACCESS_H
#define FM_SCHEDULE_TESTS_SUPPORT_TESTACCESS_H

#include <ace/Reactor.h>
#include <ace/Timer_Heap.h>
#include <fm_schedule/QXFMScheduler.h>

#include <chrono>
#include <cstddef>

#include "QXFMRegistryGuards.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMSchedulerPrivate.h"
#include "Spin.h"

namespace Veskfm {

class QXFMSchedulerTestAccess {
 public:
  // Entries in the registry; -1 when the three tables disagree.
  static long registrySize(QXFMScheduler& s) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    const std::size_t n = s.m_handlerMap.size();
    if (s.m_actMap.size() != n || s.m_reactorIdMap.size() != n || s.m_pIndex->size() != n)
      return -1;
    return static_cast<long>(n);
  }
  // Holds the registry lock shared, as a dispatch's look-up does, for
  // `holdUs` microseconds (spinning).
  static void holdRegistryShared(QXFMScheduler& s, long holdUs) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    fmtest::spinFor(std::chrono::microseconds(holdUs));
  }
  static bool registered(QXFMScheduler& s, long timerId) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    return s.m_handlerMap.count(timerId) == 1 && s.m_actMap.count(timerId) == 1 &&
           s.m_reactorIdMap.count(timerId) == 1;
  }
  // The reactor ID recorded for `timerId`, or -2 when none is recorded.
  static long reactorIdOf(QXFMScheduler& s, long timerId) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    auto it = s.m_reactorIdMap.find(timerId);
    return it == s.m_reactorIdMap.end() ? -2 : it->second;
  }
  // Workers waiting for the drainer now.
  static int parkedWorkers(QXFMScheduler& s) { return s.m_pPrivate->m_parked.load(); }
  // Expiries the reactor has handed the workers and spares so far, one at a
  // time (the rest came from the queue in their batches).
  static unsigned long long reactorExpiries(QXFMScheduler& s) {
    const Veskfm::QXFMSchedulerPrivate& self = *s.m_pPrivate;
    if (self.m_pSlots.load() == nullptr) return 0;
    unsigned long long total = 0;
    for (int worker = 0; worker < self.m_slotCount + self.m_spares.used(); ++worker) {
      const Veskfm::QXFMWorkerSlot* const slot = self.slotOf(worker);
      if (slot != nullptr) total += slot->handedOver.load();
    }
    return total;
  }
  // Timers in the reactor's queue.
  static long queuedTimers(QXFMScheduler& s) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (s.m_pPrivate->m_pTimerQueue == nullptr) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> queueGuard(*s.m_pPrivate->m_pQueueLock);
    auto* queue = dynamic_cast<LockedTimerQueue*>(s.m_pPrivate->m_pTimerQueue);
    if (queue == nullptr) return -1;
    long count = 0;
    ACE_Timer_Queue_Iterator_T<ACE_Event_Handler*>& it = queue->iter();
    for (it.first(); it.isdone() == 0; it.next()) ++count;
    return count;
  }
  // Timers in the reactor's own queue (which, under the manual clock, is
  // not the one the scheduler fills).
  static long reactorQueueSize(QXFMScheduler& s) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (s.m_pReactor == nullptr) return -1;
    auto* queue = dynamic_cast<LockedTimerQueue*>(s.m_pReactor->timer_queue());
    if (queue == nullptr) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> queueGuard(queue->mutex());
    long count = 0;
    ACE_Timer_Queue_Iterator_T<ACE_Event_Handler*>& it = queue->iter();
    for (it.first(); it.isdone() == 0; it.next()) ++count;
    return count;
  }
  static ACE_Reactor* reactor(QXFMScheduler& s) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    return s.m_pReactor;
  }
  static long nextTimerId(QXFMScheduler& s) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    return s.m_nextTimerId;
  }
  static void setNextTimerId(QXFMScheduler& s, long id) {
    RegistryWriteGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    s.m_nextTimerId = id;
  }
  static std::size_t workerCount(QXFMScheduler& s) { return s.thr_count(); }
  // How many cancellations wait for a running dispatch now.
  static int cancelsWaiting(QXFMScheduler& s) { return s.m_pPrivate->m_dispatches.waiting(); }
  // Calls `hook(context)` on the worker that consumes a wake-up notice,
  // before it does; null to stop.
  static void setConsumeHook(QXFMScheduler& s, void (*hook)(void*), void* context) {
    s.m_pPrivate->m_wakeup.setConsumeHook(hook, context);
  }
  // How many wake-up notices have been sent (through the coalescer's own
  // count: wakeup_test links a copy of it, the library hides its symbols).
  static unsigned long long noticesSent(QXFMScheduler& s) { return s.m_pPrivate->m_wakeup.sent(); }
  // When the worker that last computed its wait in the reactor wakes by
  // itself, in microseconds on the queue's clock (kFarUs: no bound).
  static long long workerWakesByUs(QXFMScheduler& s) {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (!s.m_pPrivate->m_reactorQueue) return -1;
    ACE_Guard<ACE_Recursive_Thread_Mutex> queueGuard(s.m_pPrivate->m_reactorQueue->mutex());
    return s.m_pPrivate->m_reactorQueue->wakesByUs();
  }
  // Whether a wake-up notice is on its way to a worker.
  static bool wakeupPending(QXFMScheduler& s) { return s.m_pPrivate->m_wakeup.pending(); }
  // How many times the watchdog has looked at the workers' slots.
  static unsigned long long watchdogChecks(QXFMScheduler& s) {
    return s.m_pPrivate->m_watchdog.checks();
  }
  // Makes the platform refuse (or no longer refuse) every spare worker's
  // thread, as RLIMIT_NPROC would.
  static void refuseSpareStarts(QXFMScheduler& s, bool refuse) {
    s.m_pPrivate->m_spares.refuseStarts(refuse);
  }
  // Spare workers that have left their loop and are not joined yet.
  static int unjoinedSpares(QXFMScheduler& s) { return s.m_pPrivate->m_spares.unjoined(); }
  // Gives the reactor, and the scheduler's direct path into it, another
  // timer queue. Only while no worker runs; `heap` must outlive the reactor.
  static void replaceTimerQueue(QXFMScheduler& s, ACE_Timer_Heap* heap) {
    RegistryWriteGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    s.m_pReactor->timer_queue(heap);
    s.m_pPrivate->m_pTimerQueue = heap;
    s.m_pPrivate->m_pQueueLock = &heap->mutex();
    s.m_pPrivate->m_pHeap = nullptr;
  }
  // Cancels the reactor's timer behind the registry's back, as if the
  // reactor had lost it.
  static int cancelInReactorOnly(QXFMScheduler& s, long timerId) {
    const long reactorId = reactorIdOf(s, timerId);
    if (reactorId < 0) return -1;
    RegistryWriteGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    return s.m_pPrivate->m_pTimerQueue->cancel(reactorId, nullptr, 1);
  }
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_TESTS_SUPPORT_TESTACCESS_H
