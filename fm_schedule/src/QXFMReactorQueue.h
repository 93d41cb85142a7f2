// QXFMReactorQueue.h: the reactor's timer queue, the scheduler's heap that also
// keeps when the worker about to wait in select() wakes by itself.
//
// The reactor's worker computes its wait from the queue just before it
// enters select() (calculate_timeout(), under the queue's mutex, with the
// reactor's token held, so only one worker waits at a time). A timer queued
// ahead of every other needs a wake-up notice only if it falls due before
// that wait ends: one due later is found when the worker wakes by itself and
// computes its wait again. Without this, a host that schedules and cancels a
// request timeout due before every other timer (one second away, say) sends
// a notice with every schedule and keeps the workers spinning through
// select(); with it, one notice a second at most for that pattern, and none
// while the workers are busy.
//
// The wait is never longer than kLongestWaitUs. A worker that computed its
// wait while the queue was empty (between a host's schedule and its cancel,
// say) would otherwise wait without a bound, so that the next schedule
// needed a notice, after which the worker might find the queue empty again:
// under load that came to hundreds of notices a second. With the bound, a
// timer due more than a second away never needs one, for one wake-up a
// second of the waiting worker while nothing is due.
#ifndef FM_SCHEDULE_SRC_QXFMREACTORQUEUE_H
#define FM_SCHEDULE_SRC_QXFMREACTORQUEUE_H

#include <ace/Guard_T.h>

#include "QXFMTime.h"
#include "QXFMTimerHeap.h"

namespace Veskfm {

class QXFMReactorQueue : public QXFMTimerHeap {
 public:
  QXFMReactorQueue() = default;

  // Both overloads take the queue's mutex themselves; it is taken here
  // around them (it is recursive) so that the wait and its end are kept in
  // one hold, which an insert's check cannot split.
  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max) override {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
    ACE_Time_Value* const timeout = bounded(QXFMTimerHeap::calculate_timeout(max), &m_longest);
    keep(timeout);
    return timeout;
  }
  // The one the reactor calls before its select().
  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max, ACE_Time_Value* the_timeout) override {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
    ACE_Time_Value* const timeout =
        bounded(QXFMTimerHeap::calculate_timeout(max, the_timeout), the_timeout);
    keep(timeout);
    return timeout;
  }

  // The longest a worker waits in select() before it computes its wait
  // again, due timer or not.
  static constexpr long long kLongestWaitUs = 1000000;

  // When the worker that last computed its wait wakes by itself, on the
  // queue's clock, in microseconds; kFarUs when it waits without a bound.
  // Requires mutex(). Read after the time is read for it, so it is never
  // earlier than the wait's real end: a timer due at or after it is found
  // in time without a notice.
  long long wakesByUs() const { return m_wakesByUs; }

 private:
  // @p timeout, or kLongestWaitUs written to @p room when there is none or
  // it is longer. Requires mutex().
  static ACE_Time_Value* bounded(ACE_Time_Value* timeout, ACE_Time_Value* room) {
    if (room == nullptr || (timeout != nullptr && toUs(*timeout) <= kLongestWaitUs)) return timeout;
    room->set(static_cast<time_t>(kLongestWaitUs / 1000000),
              static_cast<suseconds_t>(kLongestWaitUs % 1000000));
    return room;
  }

  // Requires mutex().
  void keep(const ACE_Time_Value* timeout) {
    m_wakesByUs = timeout == nullptr ? kFarUs : toUs(gettimeofday()) + toUs(*timeout);
  }

  long long m_wakesByUs = kFarUs;  // guarded by mutex()
  ACE_Time_Value m_longest;        // guarded by mutex(); what the one-argument overload returns
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMREACTORQUEUE_H
