#include "QXFMTimerHelper.h"

#include "QXFMSchedulerImpl.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMWakeupCoalescer.h"
#include "Trace.h"
#include "fm_schedule/QXFMScheduler.h"

namespace Veskfm {

QXFMTimerHelper::QXFMTimerHelper(ACE_Reactor* reactor, int priority, QXFMScheduler* scheduler,
                                 QXFMWakeupCoalescer* wakeup)
    : ACE_Event_Handler(reactor, priority), m_scheduler(scheduler), m_wakeup(wakeup) {}

QXFMTimerHelper::~QXFMTimerHelper() { reactor(nullptr); }

int QXFMTimerHelper::handle_timeout(const ACE_Time_Value& currentTime, const void* idToken) {
  if (m_scheduler == nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMTimerHelper::handle_timeout(), m_scheduler is NULL");
    return 0;
  }
  // This expiry, then on a worker the timers already due (each through
  // dispatch()), without going back through the reactor for each. Each
  // handler's exceptions stay in dispatch(); what the batch's own steps may
  // throw (the wait for the drainer, from the platform's mutex or condition
  // variable) is caught here too, never let into the reactor.
  try {
    QXFMSchedulerImpl::dispatchBatch(*m_scheduler, *this, currentTime, idToken);
  } catch (...) {
    FM_SCHEDULE_TRACE(kFault, "QXFMTimerHelper::handle_timeout(), other exception occurred");
  }
  return 0;
}

void QXFMTimerHelper::dispatch(const ACE_Time_Value& currentTime, const void* idToken) noexcept {
  // After each of the design's records of a failing handler, one that
  // names the timer, the handler and what it threw, so that a fault can be
  // traced to its module. (A -1 for an ID no longer registered has no
  // handler: the scheduler's own record names the ID.)
  QXFMHandlerFailure& failure = t_lastFailure;
  failure.handler = nullptr;
  try {
    if (m_scheduler->handle_timeout(currentTime, idToken) == -1) {
      FM_SCHEDULE_TRACE(kFault, "QXFMTimerHelper::handle_timeout(), handle_timeout got -1");
      if (failure.handler != nullptr) {
        FM_SCHEDULE_TRACE(
            kFault, "QXFMTimerHelper::handle_timeout() handler returned -1. id:%ld handler:%p",
            failure.timerId, static_cast<const void*>(failure.handler));
      }
    }
  } catch (...) {  // whatever the caller's handler threw, of any type
    FM_SCHEDULE_TRACE(kFault, "QXFMTimerHelper::handle_timeout(), other exception occurred");
    if (failure.handler != nullptr && failure.standard) {
      FM_SCHEDULE_TRACE(kFault,
                        "QXFMTimerHelper::handle_timeout() handler threw. id:%ld handler:%p "
                        "what:%s",
                        failure.timerId, static_cast<const void*>(failure.handler), failure.what);
    } else if (failure.handler != nullptr) {
      FM_SCHEDULE_TRACE(kFault,
                        "QXFMTimerHelper::handle_timeout() handler threw. id:%ld handler:%p "
                        "(not a std::exception)",
                        failure.timerId, static_cast<const void*>(failure.handler));
    }
  }
}

int QXFMTimerHelper::handle_exception(ACE_HANDLE) {
  if (m_wakeup != nullptr) m_wakeup->consumed();
  return 0;
}

}  // namespace Veskfm
