// QXFMTime.h: microsecond counts and the timer queue's clock, as the
// dispatch, the figures and the watchdog compute with them.
#ifndef FM_SCHEDULE_SRC_QXFMTIME_H
#define FM_SCHEDULE_SRC_QXFMTIME_H

#include <ace/High_Res_Timer.h>
#include <ace/Time_Value.h>

#include <climits>

namespace Veskfm {

// Microsecond counts beyond this are taken as this: no clock of the queue
// reaches it, and sums of two such counts do not overflow.
constexpr long long kFarUs = LLONG_MAX / 4;

// Microseconds, within -kFarUs..kFarUs.
inline long long toUs(const ACE_Time_Value& time) {
  constexpr time_t kFarSeconds = static_cast<time_t>(kFarUs / 1000000LL);
  if (time.sec() >= kFarSeconds) return kFarUs;
  if (time.sec() <= -kFarSeconds) return -kFarUs;
  return static_cast<long long>(time.sec()) * 1000000LL + static_cast<long long>(time.usec());
}

// Now, in microseconds, on the clock the scheduler gives its timer queue.
inline long long queueClockUs() { return toUs(ACE_High_Res_Timer::gettimeofday_hr()); }

// Microseconds as a time value; a negative count as zero.
inline ACE_Time_Value usToTime(long long us) {
  if (us <= 0) return ACE_Time_Value::zero;
  return ACE_Time_Value(static_cast<time_t>(us / 1000000LL),
                        static_cast<suseconds_t>(us % 1000000LL));
}

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMTIME_H
