// QXFMScheduler, its dispatch: handle_timeout and the scope of one dispatch
// (the marks, the timing, the fired one-shot's entry), and the erase of the
// fired one-shot timers of a batch. The batch that calls it, and its drain,
// are QXFMSchedulerDrain.cpp's. docs/design.md ("Dispatch in batches") says
// why each contract still holds. The cancel's look-up is modelled in
// tests/models/cancellation.pml.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>

#include "QXFMDueTime.h"
#include "QXFMReactorSlots.h"
#include "QXFMSchedulerImpl.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMTimerHelper.h"
#include "Trace.h"

namespace Veskfm {

thread_local const QXFMScheduler* t_workerOf = nullptr;
thread_local bool t_inHandler = false;
thread_local int t_workerNumber = -1;
thread_local QXFMHandlerFailure t_lastFailure;
thread_local QXFMBatch* t_batch = nullptr;
thread_local long long t_lastCallUs = 0;

namespace {

// Starts loading the nodes next to @p entry in its tree, which its erase
// rebalances first (its parent and children); a no-op where the library's
// tree is not known.
template <typename Iterator>
void prefetchNeighbours(const Iterator& entry) {
#if defined(__GLIBCXX__)
  const std::_Rb_tree_node_base* const node = entry._M_node;
  __builtin_prefetch(node->_M_parent, 1);
  __builtin_prefetch(node->_M_left, 1);
  __builtin_prefetch(node->_M_right, 1);
#else
  (void)entry;
#endif
}

// Marks one running dispatch for its lifetime, and removes a one-shot timer
// from the registry once its handler has returned or thrown. On a worker
// thread it also times the handler call in the worker's slot: the start
// (and the lateness) when it is built, the run time when it goes.
class DispatchScope {
 public:
  // `dueUs` is the expiry's due time on the queue's clock, or kUnknownDue.
  // `closure` is the reference the dispatch holds to a closure timer's
  // closure, or null.
  DispatchScope(QXFMScheduler& scheduler, long timerId, bool oneShot,
                const ACE_Event_Handler* handler, long long dueUs, QXFMClosure* closure)
      : m_scheduler(scheduler),
        m_timerId(timerId),
        m_oneShot(oneShot),
        m_wasInHandler(t_inHandler),
        m_pSlot(nullptr),
        m_startUs(0),
        m_pClosure(closure) {
    t_inHandler = true;
    // A handler that dispatched again on its own thread would share the
    // slot: only the outer dispatch is timed.
    if (!m_wasInHandler && onWorkerThread(&scheduler)) {
      m_pSlot = QXFMSchedulerImpl::privateOf(scheduler).slotOf(t_workerNumber);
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
    // Gone from the registry (or marked fired, which every reader takes as
    // gone) before the mark goes, so that a cancelTimer waiting for the
    // mark finds the registry already settled. Inside a batch the entry
    // itself is erased at the batch's end, with the others of the batch;
    // a closure's at once, so that the closure is gone with the mark.
    if (m_oneShot) {
      QXFMBatch* const batch = t_batch;
      if (batch != nullptr && batch->firedCount < QXFMBatch::kLimit && m_pClosure == nullptr) {
        if (QXFMSchedulerImpl::markFired(m_scheduler, m_timerId)) {
          batch->fired[batch->firedCount++] = m_timerId;
        }
      } else {
        QXFMSchedulerImpl::eraseExpiredOneShot(m_scheduler, m_timerId);
      }
    }
    // The last reference destroys the closure: still as a handler (its
    // destructor's cancels do not wait, for this very mark among others).
    if (m_pClosure != nullptr) QXFMSchedulerImpl::releaseClosure(m_pClosure);
    t_inHandler = m_wasInHandler;
    QXFMSchedulerImpl::privateOf(m_scheduler).m_dispatches.end(m_timerId);
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  void endTiming() {
    const long long ranUs = std::max(0LL, queueClockUs() - m_startUs);
    t_lastCallUs = ranUs;
    m_pSlot->end();
    m_pSlot->runTime.record(static_cast<unsigned long long>(ranUs));
    QXFMSchedulerPrivate& self = QXFMSchedulerImpl::privateOf(m_scheduler);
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
  QXFMClosure* m_pClosure;  // the dispatch's reference to its closure, or null
};

}  // namespace

// ------------------------------------------------------------------ dispatch

void QXFMSchedulerImpl::eraseExpiredOneShot(QXFMScheduler& s, long timerId) {
  {
    RegistryWriteGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (guard.locked()) eraseLocked(s, timerId);
  }
  QXFMScheduler::releaseRetiredClosures();
}

bool QXFMSchedulerImpl::markFired(QXFMScheduler& s, long timerId) {
  {
    RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (guard.locked()) {
      QXFMScheduler::IndexedTimer* const found = s.m_pIndex->find(timerId);
      // Gone already: cancelled while its handler ran.
      if (found == nullptr || found->entry->second.intervalUs != 0) return false;
      found->entry->second.dueUs.store(QXFMScheduler::TimerEntry::kFiredDueUs,
                                       std::memory_order_relaxed);
      s.m_pPrivate->m_firedPending.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  eraseExpiredOneShot(s, timerId);
  return false;
}

void QXFMSchedulerImpl::eraseFired(QXFMScheduler& s, const long* timerIds, int count) {
  if (count == 0) return;
  {
    RegistryWriteGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
    if (!guard.locked()) return;
    // What the erases will touch first, for all of them, then the erases:
    // their misses overlap instead of coming one after the other. The
    // entries found are kept by value: an erase moves slots of the index,
    // but no other timer's table entries.
    QXFMScheduler::IndexedTimer found[QXFMBatch::kLimit];
    bool indexed[QXFMBatch::kLimit];
    for (int i = 0; i < count; ++i) {
      const QXFMScheduler::IndexedTimer* const slot = s.m_pIndex->find(timerIds[i]);
      indexed[i] = slot != nullptr;
      if (!indexed[i]) continue;
      found[i] = *slot;
      prefetchNeighbours(found[i].handler);
      prefetchNeighbours(found[i].entry);
      prefetchNeighbours(found[i].reactorId);
      s.m_pReactorSlots->prefetch(found[i].reactorId->second);
    }
    for (int i = 0; i < count; ++i) {
      if (indexed[i]) eraseLocked(s, timerIds[i], &found[i]);
    }
  }
  QXFMScheduler::releaseRetiredClosures();
}

int QXFMScheduler::handle_timeout(const ACE_Time_Value& currentTime, const void* idToken) {
  const long timerId = tokenToId(idToken);
  QXFMSchedulerPrivate& self = *m_pPrivate;
  ACE_Event_Handler* handler = nullptr;
  const void* act = nullptr;  // the caller's token
  bool oneShot = false;
  long long dueUs = kUnknownDue;
  QXFMClosure* closure = nullptr;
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
    // Held until the call has returned (QXFMSchedulerClosures.cpp).
    if (handler == &self.m_closureHandler) closure = holdClosure(found->entry->second.act);
    {
      TimerEntry& entry = found->entry->second;
      act = entry.act;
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
  DispatchScope scope(*this, timerId, oneShot, handler, dueUs, closure);
  int result = 0;
  // Counted here, recorded by the proxy, as before; what the proxy's record
  // of the failing timer names is kept for it in t_lastFailure.
  const auto failed = [&](bool standard, const char* what) {
    QXFMHandlerFailure& failure = t_lastFailure;
    failure.timerId = timerId;
    failure.handler = handler;
    failure.standard = standard;
    std::snprintf(failure.what, sizeof failure.what, "%s", what != nullptr ? what : "");
  };
  try {
    if (closure != nullptr) {
      closure->invoke(timerId);
    } else {
      result = handler->handle_timeout(currentTime, act);
    }
  } catch (const std::exception& error) {
    QXFMCounters::add(self.m_counters.handlerThrew);
    failed(true, error.what());
    throw;
  } catch (...) {
    QXFMCounters::add(self.m_counters.handlerThrew);
    failed(false, nullptr);
    throw;
  }
  if (result == -1) {
    QXFMCounters::add(self.m_counters.handlerFailed);
    failed(false, nullptr);
  }
  return result;
}

}  // namespace Veskfm
