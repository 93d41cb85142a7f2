// QXFMDueTime.h: the due-time arithmetic of the lateness figures, as pure
// functions of microseconds on the timer queue's clock.
#ifndef FM_SCHEDULE_SRC_QXFMDUETIME_H
#define FM_SCHEDULE_SRC_QXFMDUETIME_H

#include <atomic>

namespace Veskfm {

// The due time recorded for a new timer, on the queue's clock, given the
// queue's time `nowUs` at the insert. A timer is not late for the time
// before it was scheduled: a one-shot timer given a negative delay is due
// at `nowUs`, and a periodic one at the last point of its grid (the queue's
// due time plus whole periods) at or before `nowUs`, so that later expiries
// still follow the queue's grid.
inline long long firstDue(long long nowUs, long long delayUs, long long intervalUs) {
  if (delayUs >= 0) return nowUs + delayUs;
  if (intervalUs <= 0) return nowUs;
  return nowUs + delayUs + (-delayUs / intervalUs) * intervalUs;
}

// The due time of the expiry of a timer popped at `nowUs`, given `next`, the
// due time of its next expiry as recorded so far. For a periodic timer it
// also advances `next` as the queue advances the timer at that pop: to the
// first point after `nowUs` of the timer's grid (its first due time plus
// whole periods), skipping the missed ones.
inline long long takeDue(std::atomic<long long>& next, long long intervalUs, long long nowUs) {
  const long long due = next.load(std::memory_order_relaxed);
  if (intervalUs <= 0) return due;
  if (due > nowUs) {
    // A later expiry of this timer has looked its due time up first (the
    // two overlap on two workers): this one was due at the last point of the
    // grid at or before the pop.
    return due - ((due - nowUs + intervalUs - 1) / intervalUs) * intervalUs;
  }
  long long expected = due;
  const long long following = nowUs + (intervalUs - (nowUs - due) % intervalUs);
  // Lost only to another expiry of the same timer, which advanced it itself.
  next.compare_exchange_strong(expected, following, std::memory_order_relaxed);
  return due;
}

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMDUETIME_H
