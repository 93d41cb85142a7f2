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
//
// The due timers that a drainer has popped into its handful and not yet
// dispatched (QXFMSchedulerDrain.cpp) still count as queued here: a worker's wait
// ends by the time the oldest of them has waited kHandfulStallUs, and the
// reactor's pop hands out such an item as if it were the earliest timer (any
// item before a timer of the queue that is due too, since it was due
// earlier). So a handler that runs long holds back the rest of its handful
// no longer than it would hold back the queue.
// Modelled in tests/models/wakeup_coalescer.pml and drain.pml (scripts/check-models.sh).
#ifndef FM_SCHEDULE_SRC_QXFMREACTORQUEUE_H
#define FM_SCHEDULE_SRC_QXFMREACTORQUEUE_H

#include <ace/Guard_T.h>

#include <algorithm>

#include "QXFMTime.h"
#include "QXFMTimerHeap.h"

namespace Veskfm {

class QXFMReactorQueue : public QXFMTimerHeap {
 public:
  // The items of the workers' handfuls, as the scheduler keeps them.
  class Leftovers {
   public:
    virtual ~Leftovers() = default;
    // When the oldest item still left was popped, on the queue's clock;
    // false when none is left.
    virtual bool oldest(long long& poppedUs) const = 0;
    // Takes one item popped at or before @p poppedByUs (of any worker but
    // @p except, -1 for none), its token in @p token; false when none.
    virtual bool take(long long poppedByUs, int except, const void*& token,
                      long long& poppedUs) = 0;
  };

  QXFMReactorQueue() = default;

  // The handfuls, and the handler their items are dispatched to (the
  // proxy); both outlive the queue's use by the reactor. Set before the
  // workers start.
  void setLeftovers(Leftovers* leftovers, ACE_Event_Handler* handler) {
    m_pLeftovers = leftovers;
    m_pHandler = handler;
  }

  // How long an item may wait in a handful before a worker that waits in
  // the reactor takes it: as long as a waiting worker lets a drainer's
  // handler run before it takes the drain over.
  static constexpr long long kHandfulStallUs = 200;

  // The reactor's pop: an item left in a handful goes first, if the queue
  // has a due timer too or the item has waited kHandfulStallUs; otherwise
  // the queue's earliest timer if it is due.
  int dispatch_info(const ACE_Time_Value& now,
                    ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*>& info) override {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
    if (m_pLeftovers != nullptr) {
      const long long nowUs = toUs(now);
      const bool queuedDue = !is_empty() && earliest_time() <= now;
      const void* token = nullptr;
      long long poppedUs = 0;
      if (m_pLeftovers->take(queuedDue ? kFarUs : nowUs - kHandfulStallUs, -1, token, poppedUs)) {
        info.type_ = m_pHandler;
        info.act_ = token;
        info.recurring_timer_ = false;
        return 1;
      }
    }
    return popLocked(now, info);
  }

  // Both overloads take the queue's mutex themselves; it is taken here
  // around them (it is recursive) so that the wait and its end are kept in
  // one hold, which an insert's check cannot split.
  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max) override {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
    ACE_Time_Value* const timeout =
        leftoversBound(bounded(QXFMTimerHeap::calculate_timeout(max), &m_longest), &m_longest);
    keep(timeout);
    return timeout;
  }
  // The one the reactor calls before its select().
  ACE_Time_Value* calculate_timeout(ACE_Time_Value* max, ACE_Time_Value* the_timeout) override {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
    ACE_Time_Value* const timeout = leftoversBound(
        bounded(QXFMTimerHeap::calculate_timeout(max, the_timeout), the_timeout), the_timeout);
    keep(timeout);
    return timeout;
  }

  // The earliest due time of what is queued, an item left in a handful
  // counting as due when it was popped; false when nothing is. Takes the
  // queue's mutex.
  bool earliestPendingUs(long long& dueUs) {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
    long long poppedUs = 0;
    const bool left = m_pLeftovers != nullptr && m_pLeftovers->oldest(poppedUs);
    if (is_empty()) {
      dueUs = poppedUs;
      return left;
    }
    dueUs = toUs(earliest_time());
    if (left && poppedUs < dueUs) dueUs = poppedUs;
    return true;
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

  // @p timeout, or the time until the oldest item left in a handful has
  // waited kHandfulStallUs (written to @p room) when that is sooner.
  // Requires mutex().
  ACE_Time_Value* leftoversBound(ACE_Time_Value* timeout, ACE_Time_Value* room) {
    long long poppedUs = 0;
    if (room == nullptr || m_pLeftovers == nullptr || !m_pLeftovers->oldest(poppedUs)) {
      return timeout;
    }
    const long long untilUs = std::max(0LL, poppedUs + kHandfulStallUs - toUs(gettimeofday()));
    if (timeout != nullptr && toUs(*timeout) <= untilUs) return timeout;
    *room = usToTime(untilUs);
    return room;
  }

  // Requires mutex().
  void keep(const ACE_Time_Value* timeout) {
    m_wakesByUs = timeout == nullptr ? kFarUs : toUs(gettimeofday()) + toUs(*timeout);
  }

  long long m_wakesByUs = kFarUs;     // guarded by mutex()
  ACE_Time_Value m_longest;           // guarded by mutex(); what the one-argument overload returns
  Leftovers* m_pLeftovers = nullptr;  // not owned; set before the workers start
  ACE_Event_Handler* m_pHandler = nullptr;  // not owned; same rule
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMREACTORQUEUE_H
