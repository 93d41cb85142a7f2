// QXFMSchedulerInternal.h: what the scheduler's own source files share.
//
// The scheduler's members, and QXFMSchedulerImpl's steps (the ones hosts
// never call, QXFMSchedulerImpl.h, so that the public header shows none of
// them), are defined in one file per job, each named QXFMScheduler<Job>:
//   QXFMScheduler.cpp             lifecycle, the workers' loop, the spares'
//   QXFMSchedulerTimers.cpp       scheduleTimer, both cancelTimer, the
//                                 registry erase
//   QXFMSchedulerQueuePath.cpp    the path into the timer queue: the insert
//                                 under the queue's mutex, the earliest check
//                                 and the wake-up, the pop of a handful
//   QXFMSchedulerDispatch.cpp     the dispatch: handle_timeout, its scope,
//                                 the fired one-shot erase
//   QXFMSchedulerDrain.cpp        the batch and the drain: one drainer, its
//                                 handfuls, the waits of the other workers,
//                                 the takeover
//   QXFMSchedulerOperability.cpp  statistics, the listings, the dump, the
//                                 slow limit
//   QXFMSchedulerClosures.cpp     closure timers and their references
// besides the manual clock's rounds, in the manual clock's own file
// (QXFMManualClock.cpp); the due-time arithmetic is pure functions in
// QXFMDueTime.h. The locks and the order they are taken in are
// docs/design.md's table.
#ifndef FM_SCHEDULE_SRC_QXFMSCHEDULERINTERNAL_H
#define FM_SCHEDULE_SRC_QXFMSCHEDULERINTERNAL_H

#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/Timer_Queue.h>
#include <ace/Timer_Queue_T.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "QXFMGrowth.h"
#include "QXFMIdIndex.h"
#include "QXFMRegistryGuards.h"
#include "QXFMSchedulerImpl.h"
#include "QXFMSchedulerPrivate.h"
#include "QXFMWorkerThread.h"
#include "fm_schedule/QXFMScheduler.h"

namespace Veskfm {

// The reactor ID recorded for a one-shot timer whose number the reactor has
// since handed to another timer: it must never reach cancel_timer again.
constexpr long kNoReactorTimer = -1;

// No due time known for a dispatch.
constexpr long long kUnknownDue = LLONG_MIN;

// A new number for a scheduler being made (QXFMSchedulerClosures.cpp).
unsigned long nextSchedulerGeneration();

// The manual clock's time (QXFMManualClock.cpp): the clock of the timer
// queue of a scheduler created while it is installed.
ACE_Time_Value manualClockTime();

// The queue type the reactor creates by default (a timer heap); its mutex()
// guards every operation of the queue.
using LockedTimerQueue =
    ACE_Timer_Queue_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                      ACE_SYNCH_RECURSIVE_MUTEX>;

// The entries of one timer in the three tables; map iterators stay valid
// until their own entry is erased.
struct QXFMScheduler::IndexedTimer {
  HandlerMap::iterator handler;
  ActMap::iterator entry;
  ReactorIdMap::iterator reactorId;
};

struct QXFMScheduler::TimerIndex : QXFMIdIndex<IndexedTimer> {};

// The timer ID travels through the reactor as its token (the pointer-sized
// `act` of the reactor's own calls); never the caller's token.
inline const void* idToToken(long timerId) {
  return reinterpret_cast<const void*>(static_cast<std::intptr_t>(timerId));
}

inline long tokenToId(const void* reactorToken) {
  return static_cast<long>(reinterpret_cast<std::intptr_t>(reactorToken));
}

template <typename Visit, typename BeforeChunk>
bool QXFMSchedulerImpl::walkTimers(const QXFMScheduler& s, Visit&& visit,
                                   BeforeChunk&& beforeChunk) {
  // Chunks of kWalkChunk entries, each under its own hold of the registry
  // lock: a walk over a million timers holds back no dispatch and no host
  // for more than one chunk. IDs only grow, so resuming at the first ID not
  // yet visited misses no timer that was live before the walk and still is
  // when the walk gets there.
  long from = LONG_MIN;
  for (;;) {
    beforeChunk(kWalkChunk);
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (!guard.locked()) return false;
    auto timer = s.m_handlerMap.lower_bound(from);
    auto entry = s.m_actMap.lower_bound(from);
    std::size_t visited = 0;
    for (; timer != s.m_handlerMap.end() && visited < kWalkChunk; ++timer) {
      // The two tables hold the same IDs in the same order.
      while (entry != s.m_actMap.end() && entry->first < timer->first) ++entry;
      const TimerEntry* found =
          entry != s.m_actMap.end() && entry->first == timer->first ? &entry->second : nullptr;
      // A fired one-shot timer waiting for the end of its batch is gone.
      if (found != nullptr && found->fired()) continue;
      visit(timer->first, timer->second, found);
      ++visited;
    }
    if (timer == s.m_handlerMap.end()) return true;
    from = timer->first;
  }
}

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSCHEDULERINTERNAL_H
