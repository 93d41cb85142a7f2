// QXFMSchedulerPrivate.h: the part of the scheduler that hosts never see.
//
// The public class keeps the registry's tables, its lock, the reactor and
// the proxy; everything else lives here, behind one pointer, so that it can
// change without touching the class that hosts compile against. The
// scheduler declares that pointer before its tables: the node pool here
// must outlive them.
#ifndef FM_SCHEDULE_SRC_QXFMSCHEDULERPRIVATE_H
#define FM_SCHEDULE_SRC_QXFMSCHEDULERPRIVATE_H

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Timer_Queuefwd.h>

#include <atomic>

#include "QXFMDispatchTracker.h"
#include "QXFMNodePool.h"
#include "QXFMReactorSlots.h"
#include "QXFMRegistryGuards.h"
#include "QXFMWakeupCoalescer.h"

namespace Veskfm {

struct QXFMSchedulerPrivate {
  explicit QXFMSchedulerPrivate(int threadCount) : m_dispatches(threadCount) {}
  QXFMSchedulerPrivate(const QXFMSchedulerPrivate&) = delete;
  QXFMSchedulerPrivate& operator=(const QXFMSchedulerPrivate&) = delete;

  // The nodes of the scheduler's three tables; changed only under
  // m_timerLock held exclusively.
  QXFMNodePool m_nodePool;

  // The turnstile in front of m_timerLock (QXFMRegistryGuards.h). Never
  // taken on its own: only by the two registry guards.
  QXFMTurnstile m_writerGate;

  // Which timer holds each reactor number; guarded by m_timerLock.
  QXFMReactorSlots m_reactorSlots;

  // Running dispatches and the waits for them; its own leaf lock.
  QXFMDispatchTracker m_dispatches;

  // Wakes the worker waiting in the reactor; its own leaf lock. Outlives the
  // reactor, whose notify queue may still name the proxy that calls it.
  QXFMWakeupCoalescer m_wakeup;

  // The reactor's timer queue and that queue's own mutex, which
  // scheduleTimer and cancelTimer call directly (never the reactor's token).
  // Set with m_pReactor and cleared with it, under the same rule; the queue
  // belongs to the reactor.
  ACE_Timer_Queue* m_pTimerQueue = nullptr;
  ACE_Recursive_Thread_Mutex* m_pQueueLock = nullptr;

  // Set once the event loop has been told to end (by finalize() from any
  // thread): no timer scheduled from then on could ever fire. Written under
  // m_timerLock held shared, read under it held exclusively.
  std::atomic<bool> m_loopEnded{false};
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSCHEDULERPRIVATE_H
