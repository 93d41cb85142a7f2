// QXFMTimerHelper.h: the one event handler the scheduler's reactor knows.
//
// Every reactor timer of the scheduler is scheduled for this proxy, with the
// scheduler's timer ID as the reactor's token. The proxy hands each expiry to
// the scheduler and answers 0 to the reactor whatever happens: a -1 or an
// exception from a caller's handler would otherwise make the reactor cancel
// every timer of the proxy (that is, of the whole service) or end the
// process.
#ifndef FM_SCHEDULE_SRC_QXFMTIMERHELPER_H
#define FM_SCHEDULE_SRC_QXFMTIMERHELPER_H

#include <ace/Event_Handler.h>

namespace Veskfm {

class QXFMScheduler;
class QXFMWakeupCoalescer;

class QXFMTimerHelper : public ACE_Event_Handler {
 public:
  // `wakeup`, if not null, hears of every notice the proxy receives.
  QXFMTimerHelper(ACE_Reactor* reactor, int priority, QXFMScheduler* scheduler,
                  QXFMWakeupCoalescer* wakeup = nullptr);
  ~QXFMTimerHelper() override;

  QXFMTimerHelper(const QXFMTimerHelper&) = delete;
  QXFMTimerHelper& operator=(const QXFMTimerHelper&) = delete;

  // Called by the reactor on a worker thread; `idToken` is the timer ID, as
  // the reactor's token (never the caller's token, `act`). Hands
  // the expiry to the scheduler's batch, which also dispatches the timers
  // already due. Always returns 0 and never throws.
  int handle_timeout(const ACE_Time_Value& currentTime, const void* idToken) override;

  // One expiry: the scheduler's handle_timeout, and the records of a -1 or
  // an exception from it. Called by the scheduler's batch; `m_scheduler`
  // is not null then.
  void dispatch(const ACE_Time_Value& currentTime, const void* idToken) noexcept;

  // Called by the reactor on a worker thread for a wake-up notice sent to
  // the proxy (see QXFMWakeupCoalescer). Always returns 0.
  int handle_exception(ACE_HANDLE handle) override;

 private:
  QXFMScheduler* m_scheduler;     // not owned; outlives the proxy
  QXFMWakeupCoalescer* m_wakeup;  // not owned; outlives the proxy
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMTIMERHELPER_H
