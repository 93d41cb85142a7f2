// QXFMScheduler, its timers as closures: the handle that owns one
// (QXFMTimerHandle.h), the schedule of a closure, and the references that
// keep it alive while the registry holds its timer and while a call of it
// runs.
//
// A closure timer is an ordinary timer of the registry whose handler is the
// scheduler's closure handler and whose token is the closure. The closure
// starts with one reference, the registry's. A dispatch that finds such a
// timer takes another under the registry lock (held shared), so that no
// erase can end it under the call, and gives it back when the call has
// returned, before the dispatch's mark goes (so a host's cancel, which waits
// for the mark, returns after the closure is gone). An erase, under the
// registry lock held exclusively, puts the closure on the erasing thread's
// list; once that lock is released, releaseRetiredClosures() gives the
// registry's reference back. The last reference destroys the closure, with
// no lock of the scheduler held.

#include <atomic>

#include "QXFMSchedulerInternal.h"
#include "Trace.h"
#include "fm_schedule/QXFMTimerHandle.h"

namespace Veskfm {

thread_local bool t_rollingBack = false;

namespace {

// Closures whose registry entries this thread has erased, linked through
// the closures themselves (so that an erase allocates nothing).
thread_local QXFMClosure* t_retired = nullptr;

std::atomic<unsigned long> g_generation{0};

QXFMClosure* closureOf(const void* act) {
  return const_cast<QXFMClosure*>(static_cast<const QXFMClosure*>(act));
}

}  // namespace

unsigned long nextSchedulerGeneration() {
  return g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

const ACE_Event_Handler* QXFMScheduler::closureHandler() const {
  return &m_pPrivate->m_closureHandler;
}

QXFMTimerHandle QXFMScheduler::addClosureTimer(long long delayUs, long long intervalUs,
                                               QXFMClosure* closure) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::scheduleClosure()");
  if (closure == nullptr) {
    const bool delayBad = delayUs < 0;
    const long long code = delayBad ? delayUs : intervalUs;
    FM_SCHEDULE_TRACE(
        kFault, "QXFMSchduler::scheduleClosure() %s %s, refused", delayBad ? "delay" : "interval",
        code == -2 ? "longer than the longest delay" : (delayBad ? "negative" : "not positive"));
    QXFMCounters::add(m_pPrivate->m_counters.refused);
    return QXFMTimerHandle();
  }
  long timerId = -1;
  try {
    timerId = scheduleTimer(usToTime(delayUs), usToTime(intervalUs), &m_pPrivate->m_closureHandler,
                            closure);
  } catch (...) {
    // Rolled back with the closure left to this call (t_rollingBack).
    delete closure;
    throw;
  }
  if (timerId == -1) {
    delete closure;
    return QXFMTimerHandle();
  }
  return QXFMTimerHandle(this, m_pPrivate->m_generation, timerId);
}

QXFMClosure* QXFMScheduler::holdClosure(const void* act) {
  QXFMClosure* const closure = closureOf(act);
  closure->m_refs.fetch_add(1, std::memory_order_relaxed);
  return closure;
}

void QXFMScheduler::releaseClosure(QXFMClosure* closure) {
  if (closure->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete closure;
}

void QXFMScheduler::retireClosure(const void* act) {
  if (t_rollingBack) return;
  QXFMClosure* const closure = closureOf(act);
  closure->m_nextRetired = t_retired;
  t_retired = closure;
}

void QXFMScheduler::releaseRetiredClosures() {
  while (QXFMClosure* const closure = t_retired) {
    t_retired = closure->m_nextRetired;
    closure->m_nextRetired = nullptr;
    releaseClosure(closure);
  }
}

int QXFMTimerHandle::cancel() noexcept {
  if (m_id == -1) return FM_SCHEDULE_CANCEL_FAILED;
  QXFMScheduler* const owner = m_scheduler;
  const long timerId = m_id;
  m_scheduler = nullptr;
  m_id = -1;
  // Only the scheduler that gave the ID: after its destroy() the ID may
  // name a timer of the next one.
  QXFMScheduler* const current = QXFMScheduler::getInstance();
  if (current == nullptr || current != owner || current->m_pPrivate->m_generation != m_generation) {
    return FM_SCHEDULE_CANCEL_FAILED;
  }
  try {
    return current->cancelTimer(timerId);
  } catch (...) {
    // cancelTimer(long) allocates nothing of its own (the trace client
    // drops a record it has no memory for); a destructor must not throw
    // whatever happens.
    return FM_SCHEDULE_CANCEL_FAILED;
  }
}

}  // namespace Veskfm
