// QXFMTime.h: microsecond counts and the timer queue's clock, as the
// dispatch, the figures and the watchdog compute with them.
#ifndef FM_SCHEDULE_SRC_QXFMTIME_H
#define FM_SCHEDULE_SRC_QXFMTIME_H

#include <ace/Time_Value.h>
#include <time.h>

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

// The clock the scheduler gives its timer queue: CLOCK_MONOTONIC to the
// microsecond, the time ACE_High_Res_Timer::gettimeofday_hr() tells on this
// platform, read without its way through a count of nanoseconds and two
// divisions by a scale factor that is not a constant (7 of the 23 ns a
// read costs here). Every schedule reads it once.
inline timespec monotonicNow() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// A time value of microseconds in ACE's normal form already (0 to a second
// less one, seconds of zero or more), made with the setters: set() and
// the constructors would normalise it again, out of line.
inline ACE_Time_Value normalTime(time_t sec, suseconds_t usec) {
  ACE_Time_Value time;
  time.sec(sec);
  time.usec(usec);
  return time;
}

// Now, on the queue's clock.
inline ACE_Time_Value queueClock() {
  const timespec now = monotonicNow();
  return normalTime(now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000));
}

// Now, in microseconds, on the queue's clock.
inline long long queueClockUs() {
  const timespec now = monotonicNow();
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

// a + b, as ACE's operator+ adds them, without its out-of-line
// normalisation where both are of zero or more (then one carry is all it
// takes: each count of microseconds is below a second).
inline ACE_Time_Value addTimes(const ACE_Time_Value& a, const ACE_Time_Value& b) {
  if (a.sec() < 0 || a.usec() < 0 || b.sec() < 0 || b.usec() < 0) return a + b;
  time_t sec = a.sec() + b.sec();
  suseconds_t usec = a.usec() + b.usec();
  if (usec >= ACE_ONE_SECOND_IN_USECS) {
    ++sec;
    usec -= ACE_ONE_SECOND_IN_USECS;
  }
  return normalTime(sec, usec);
}

// Microseconds as a time value; a negative count as zero. (Every expiry
// that a drainer takes from its handful passes its pop's time through it.)
inline ACE_Time_Value usToTime(long long us) {
  if (us <= 0) return ACE_Time_Value::zero;
  return normalTime(static_cast<time_t>(us / 1000000LL), static_cast<suseconds_t>(us % 1000000LL));
}

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMTIME_H
