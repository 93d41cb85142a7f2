// QXFMScheduler, its path into the reactor's timer queue
// (QXFMSchedulerImpl::queueTimer, popDue), under the queue's own mutex and
// never the reactor's token: the insert with its earliest check and the
// wake-up of the waiting worker, and the pop of a handful of due timers for
// the drain.

#include <ace/Guard_T.h>
#include <ace/Timer_Queue.h>

#include <algorithm>

#include "QXFMSchedulerImpl.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMSpin.h"
#include "QXFMTimerHelper.h"

namespace Veskfm {

namespace {

// Spins a little on a mutex held for a fraction of a microsecond (the timer
// queue's, while a worker pops a timer or a host inserts one) before it
// sleeps on it: workers that drain the queue side by side would otherwise
// hand it to each other through the kernel at every pop.
class SpinningGuard {
 public:
  explicit SpinningGuard(ACE_Recursive_Thread_Mutex& mutex) : m_mutex(mutex) {
    m_locked = spinToLock(
                   kSpins, 5, [&] { return m_mutex.tryacquire() == 0; }, [] { return true; }) ||
               m_mutex.acquire() == 0;
  }
  ~SpinningGuard() {
    if (m_locked) m_mutex.release();
  }
  SpinningGuard(const SpinningGuard&) = delete;
  SpinningGuard& operator=(const SpinningGuard&) = delete;
  bool locked() const { return m_locked; }

 private:
  static constexpr int kSpins = 12;
  ACE_Recursive_Thread_Mutex& m_mutex;
  bool m_locked = false;
};

}  // namespace

long QXFMSchedulerImpl::queueTimer(QXFMScheduler& s, const void* idToken,
                                   const ACE_Time_Value& delay, const ACE_Time_Value& interval,
                                   ACE_Time_Value& now) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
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
    const ACE_Time_Value due = addTimes(now, delay);
    first = self.m_pTimerQueue->is_empty() || due < self.m_pTimerQueue->earliest_time();
    // Only a timer due before every other can shorten the wait of the
    // worker in select(), and only one due before that wait ends does: any
    // other is found when it ends. (The manual clock's queue has no waiting
    // worker; a queue put in by the tests keeps no wait, and wakes always.)
    if (first && self.m_pTimerQueue == self.m_reactorQueue.get()) {
      first = toUs(due) < self.m_reactorQueue->wakesByUs();
    } else if (self.m_manualClock) {
      first = false;
    }
    // One hold of the queue's mutex for all of it: the heap's own insert
    // would take it again.
    reactorId = self.m_pHeap != nullptr
                    ? self.m_pHeap->scheduleLocked(s.m_pHelper, idToken, due, interval)
                    : self.m_pTimerQueue->schedule(s.m_pHelper, idToken, due, interval);
  }
  if (first && reactorId != -1) self.m_wakeup.wake();
  return reactorId;
}

int QXFMSchedulerImpl::popDue(QXFMScheduler& s, long long deadlineUs, int most,
                              const void** idTokens, QXFMHandful& handful) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  // The queue's own clock, as the reactor reads it for its pops.
  const ACE_Time_Value now = self.m_pTimerQueue->gettimeofday();
  if (toUs(now) >= deadlineUs) return 0;
  // The reactor's queue is of this type (checked when it was created).
  auto* const queue = static_cast<LockedTimerQueue*>(self.m_pTimerQueue);
  ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
  int popped = 0;
  SpinningGuard guard(*self.m_pQueueLock);
  if (!guard.locked()) return 0;
  // Only the drainer pops: a worker that took the drain over did so under
  // this mutex (QXFMSchedulerImpl::takeDrain()), so the old drainer, which
  // checked the drain was its own before it came here, sees it is not.
  if (self.m_drainer.load(std::memory_order_relaxed) != t_workerNumber) return 0;
  // The queue's protocol for one expiry, as the reactor's own pop, once per
  // timer: the earliest timer if it is due, a periodic one rescheduled past
  // `now` (so never taken twice here). The heap's own, not the reactor's
  // (which would hand out the items of the handfuls), under the hold taken
  // here; another queue's (put in by the tests) takes its mutex again.
  while (popped < most) {
    const int found = self.m_pHeap != nullptr ? self.m_pHeap->popLocked(now, info)
                                              : queue->dispatch_info(now, info);
    if (found == 0) break;
    idTokens[popped++] = info.act_;
  }
  if (popped != 0) handful.fill(idTokens, popped, toUs(now));
  return popped;
}

}  // namespace Veskfm
