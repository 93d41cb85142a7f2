// QXFMScheduler, its timer operations: scheduleTimer, both cancelTimer
// overloads, and the erase of a timer's entries from the registry
// (QXFMSchedulerImpl::eraseLocked). cancelTimer(long) against the dispatch is
// modelled in tests/models/cancellation.pml.

#include <ace/Timer_Queue.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "QXFMDueTime.h"
#include "QXFMReactorSlots.h"
#include "QXFMSchedulerInternal.h"
#include "Trace.h"

namespace Veskfm {

namespace {

// The longest delay and interval, in seconds: kFarUs microseconds (about
// 73,000 years), where the timer queue's clock ends (QXFMTime.h) and so
// the manual clock's virtual time too. The reactor itself would wrap
// further out: it adds a delay to the current time without a check, so one
// near ACE_Time_Value::max_time wraps into the past and fires at once; and
// it reschedules a periodic timer through the interval's count of
// microseconds in 64 unsigned bits, dividing by it, so a longer interval
// wraps to a short period, or to zero and a division by zero on the worker.
constexpr time_t kLongestSeconds = static_cast<time_t>(kFarUs / ACE_ONE_SECOND_IN_USECS);
// The closures' conversion refuses what this cuts (QXFMTimerHandle.h).
static_assert(static_cast<long long>(kLongestSeconds) * ACE_ONE_SECOND_IN_USECS ==
                  kQXFMLongestDelayUs,
              "the closures' longest delay is scheduleTimer's");

}  // namespace

// ------------------------------------------------------------------ registry

void QXFMSchedulerImpl::eraseLocked(QXFMScheduler& s, long timerId) {
  eraseLocked(s, timerId, s.m_pIndex->find(timerId));
}

void QXFMSchedulerImpl::eraseLocked(QXFMScheduler& s, long timerId, const IndexedTimer* indexed) {
  if (indexed != nullptr) {
    const IndexedTimer found = *indexed;
    s.m_pIndex->erase(timerId);
    eraseEntries(s, timerId, found.handler, found.entry, found.reactorId);
    return;
  }
  // Not indexed: a schedule whose insert into the index failed, rolled
  // back; its entries are found by their key.
  eraseEntries(s, timerId, s.m_handlerMap.find(timerId), s.m_actMap.find(timerId),
               s.m_reactorIdMap.find(timerId));
}

void QXFMSchedulerImpl::eraseEntries(QXFMScheduler& s, long timerId, HandlerMap::iterator handler,
                                     ActMap::iterator entry, ReactorIdMap::iterator reactorId) {
  if (reactorId != s.m_reactorIdMap.end()) {
    s.m_pReactorSlots->release(reactorId->second, timerId);
    s.m_reactorIdMap.erase(reactorId);
  }
  if (handler != s.m_handlerMap.end()) {
    // A closure timer's closure loses the registry's reference once the
    // lock is released (QXFMSchedulerClosures.cpp).
    if (handler->second == &s.m_pPrivate->m_closureHandler && entry != s.m_actMap.end()) {
      QXFMScheduler::retireClosure(entry->second.act);
    }
    s.m_handlerMap.erase(handler);
  }
  if (entry != s.m_actMap.end()) {
    if (entry->second.fired()) {
      std::atomic<std::size_t>& pending = s.m_pPrivate->m_firedPending;
      pending.store(pending.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    s.m_actMap.erase(entry);
  }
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

  long timerId = -1;
  long reactorId = -1;
  // A table the index's growth has left behind, freed once the lock is
  // released (see QXFMIdIndex.h).
  TimerIndex::Retired retired;
  {
    RegistryWriteGuard guard(self.m_writerGate, m_timerLock, self.hostMayTakeFreeLock());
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

    timerId = m_nextTimerId;
    // The index's slot for the new ID is a cache miss in a large index:
    // loaded while the timer goes into the queue.
    m_pIndex->prefetch(timerId);
    ACE_Time_Value queuedAt;
    reactorId = QXFMSchedulerImpl::queueTimer(*this, idToToken(timerId), dueIn, period, queuedAt);
    if (reactorId == -1) {
      FM_SCHEDULE_TRACE(kFault, "QXFMSchduler::scheduleTimer() reactorID is -1");
      return refuse();
    }

    // The reactor treats only a positive interval as periodic.
    const bool oneShot = !(period > ACE_Time_Value::zero);
    try {
      const long previous = m_pReactorSlots->claim(reactorId, timerId, oneShot);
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
      m_pReactorSlots->release(reactorId, timerId);
      // A closure stays the caller's, which deletes it.
      t_rollingBack = true;
      QXFMSchedulerImpl::eraseLocked(*this, timerId);
      t_rollingBack = false;
      throw;
    }
    ++m_nextTimerId;
    QXFMCounters::addExclusive(self.m_counters.scheduled);
    retired = m_pIndex->takeRetired();
  }
  retired.free();
  // Written once the registry lock is released, so that a sink that takes
  // its time (level 3 to a slow file or pipe) holds up no other call.
  FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::scheduleTimer(), timerID<=>reactorID %ld <=> %ld",
                    timerId, reactorId);
  return timerId;
}

// -------------------------------------------------------------- cancellation

int QXFMScheduler::cancelTimer(long timerId) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::cancelTimer(timerid)");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  int result = FM_SCHEDULE_CANCEL_FAILED;
  TimerIndex::Retired retired;  // as in scheduleTimer
  {
    RegistryWriteGuard guard(self.m_writerGate, m_timerLock, self.hostMayTakeFreeLock());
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
      // A one-shot timer that the queue has popped (the reactor, or
      // advance() for the instant it runs, whose turn has not come) but
      // whose dispatch has not looked it up yet (a dispatch counts itself
      // under the registry lock, which this call holds exclusively): erased
      // here, it is never called, so this call is the one that stopped it.
      const TimerEntry& entry = found->entry->second;
      if (cancelled == 0 && entry.intervalUs == 0 &&
          entry.dispatches.load(std::memory_order_relaxed) == 0) {
        cancelled = 1;
      }
      QXFMSchedulerImpl::eraseLocked(*this, timerId, found);  // the index probed once for both
    }
    if (cancelled == 1) {
      QXFMCounters::addExclusive(self.m_counters.cancelled);
      result = 0;
    }
    retired = m_pIndex->takeRetired();
  }
  retired.free();
  releaseRetiredClosures();
  // Written once the registry lock is released, as scheduleTimer's.
  if (result == 0) {
    FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::cancelTimer() cancel_timer return 1. id:%ld", timerId);
  } else {
    FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::cancelTimer() cancel_timer return 0. id:%ld", timerId);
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
  const bool walked = QXFMSchedulerImpl::walkTimers(
      *this,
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

}  // namespace Veskfm
