/// @file QXFMManualClock.h
/// @brief Virtual time for a module's own tests: the scheduler's timers run
/// when the test moves time forward, in milliseconds of real time, in the
/// same order on every run.
///
/// A test installs the clock before it creates the scheduler; from then on
/// time stands still until the test calls advance(), which runs every expiry
/// that falls due meanwhile, in due-time order, on the test's own thread,
/// and returns once the last of their handlers has returned:
/// @code
///   QXFMManualClock::install();                  // before initialize()
///   QXFMScheduler::initialize(4);
///   QXFMScheduler* s = QXFMScheduler::getInstance();
///   s->scheduleTimer(ACE_Time_Value(30), ACE_Time_Value::zero, &alarm, nullptr);
///   QXFMManualClock::advance(ACE_Time_Value(29));  // nothing due yet
///   QXFMManualClock::advance(ACE_Time_Value(1));   // alarm's handle_timeout ran
///   QXFMScheduler::destroy();
///   QXFMManualClock::uninstall();                // after destroy()
/// @endcode
///
/// @par What changes while it is installed
/// A scheduler created while the clock is installed keeps its timers in a
/// timer queue of its own that reads this clock and that the reactor never
/// sees: its worker threads start and run the event loop as always, but no
/// timer expires on them. Every expiry is dispatched by advance() on the
/// thread that calls it, through the same dispatch as on a worker: the same
/// records, results and contracts (a handler's -1 or exception, cancel and
/// schedule from inside a handler, finalize() from inside one, which ends
/// the event loop and leaves the join to the host's next finalize() or
/// destroy(), as on a worker). The order is
/// therefore the same for a given sequence of calls whatever the number of
/// worker threads, unless other threads call the scheduler while advance()
/// runs (their calls then interleave with the handlers as those threads are
/// scheduled).
///
/// The figures read virtual time: QXFMTimerInfo::nextDue is on this clock,
/// and statistics() counts the dispatches. Its lateness and run-time
/// percentiles cover the dispatches on worker threads only, so they stay
/// zero: under virtual time no expiry is ever late, and a handler takes no
/// virtual time at all.
///
/// A scheduler created without the clock never reads it: installing it is
/// refused while a scheduler exists, and nothing of it runs otherwise.
#ifndef FM_SCHEDULE_QXFMMANUALCLOCK_H
#define FM_SCHEDULE_QXFMMANUALCLOCK_H

#include <ace/Time_Value.h>

#include "fm_schedule/QXFMScheduler.h"

namespace Veskfm {

/// @brief The test clock: installed, it drives the next scheduler's timers
/// by virtual time.
///
/// All members are static; the clock is process-wide, like the scheduler.
class FM_SCHEDULE_API QXFMManualClock {
 public:
  QXFMManualClock() = delete;

  /// @brief Installs the clock and sets its time to zero.
  ///
  /// Installing it again (before a scheduler exists) sets the time to zero
  /// again.
  /// @return 0; -1 with a level-5 record when a scheduler exists (call it
  ///   before QXFMScheduler::initialize(), or after destroy()).
  /// @par Threads
  ///   A host thread.
  /// @par Locks
  ///   The scheduler's process-wide instance lock.
  static int install();

  /// @brief Removes the clock, so that the next scheduler runs on real time.
  ///
  /// Does nothing when the clock is not installed. While a scheduler exists
  /// it does nothing but write a level-5 record: the scheduler keeps the
  /// clock it was created with until destroy().
  /// @par Threads
  ///   A host thread.
  /// @par Locks
  ///   The scheduler's process-wide instance lock.
  static void uninstall();

  /// @brief Whether the clock is installed.
  /// @par Threads
  ///   Any thread. Locks: none (an atomic load).
  static bool installed();

  /// @brief The virtual time, when the clock is installed: zero at
  /// install(), moved only by advance(). Otherwise the real time of the
  /// timer queue's clock (monotonic).
  /// @par Threads
  ///   Any thread, handlers included. Locks: none (an atomic load).
  static ACE_Time_Value now();

  /// @brief Moves the virtual time forward by @p by, and returns once every
  /// expiry due up to the new time has been dispatched and its handler has
  /// returned.
  ///
  /// Time steps to each due time in turn: the expiries due at one instant
  /// are dispatched in the order of their due time, equal due times in the
  /// order of their timer IDs (the order they were scheduled in), with now()
  /// reading that instant; then time moves on to the next due time. Every
  /// period of a periodic timer in between is dispatched, none counts as
  /// missed, and timers that the handlers schedule within the window run in
  /// it too. advance(ACE_Time_Value::zero) runs whatever is due now.
  ///
  /// A handler that schedules a timer with a zero delay at every call would
  /// keep one instant busy for ever, and one that schedules two at every
  /// call would double the work of each round: the expiries that were due
  /// at an instant when time reached it always run, but those that the
  /// handlers add at that same instant run for at most 1,000 rounds and
  /// 100,000 dispatches; then advance() writes a level-5 record
  /// ("QXFMManualClock::advance() %d rounds and %zu dispatches at
  /// %ld.%06ld, stopped with timers still due"), returns 1 and leaves time at
  /// that instant; the timers still due there run at the next advance().
  ///
  /// Virtual time ends where the timer queue's clock does, at 2^61 - 1
  /// microseconds (about 73,000 years): scheduleTimer cuts a delay or an
  /// interval longer than that, and a timer due later than that never fires.
  /// An advance() past it stops there, with a level-5 record, and returns 1.
  ///
  /// What the workers' watchdog does not see: the dispatches that advance()
  /// runs are neither reported as slow (setSlowDispatchLimit()) nor judged
  /// for starvation (setSpareWorkers()); no spare worker ever starts.
  ///
  /// Without the clock installed, does nothing but write a level-5 record;
  /// without a scheduler, or after finalize(), only moves the time. A
  /// negative @p by is taken as zero.
  /// @return 0 when time has reached now() + @p by and every expiry due up
  ///   to it has run; 1 when it stopped short (a busy instant, or the end of
  ///   virtual time), with the record; -1 when it did nothing (the clock not
  ///   installed, a call from a handler, the instance lock not taken), with
  ///   a level-5 record.
  /// @par Threads
  ///   A host thread, not a handler: called from inside a handler it does
  ///   nothing but write a level-5 record. The handlers run on the calling
  ///   thread. Other host threads may call the scheduler meanwhile.
  /// @par Locks
  ///   The scheduler's process-wide instance lock for the whole call,
  ///   handlers included, so that no destroy() on another thread deletes the
  ///   scheduler under the dispatches (it is recursive: a handler's own
  ///   initialize() takes it again). For each chunk of up to 1,024
  ///   expiries taken from the queue, the registry lock shared and the timer
  ///   queue's mutex, never across a handler: one hold stays short however
  ///   many timers fall due at once.
  /// @throws std::bad_alloc when the list of one instant's expiries cannot
  ///   grow; the expiries already taken from the queue for that instant are
  ///   then lost (a one-shot timer's entry stays until it is cancelled).
  static int advance(const ACE_Time_Value& by);
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_QXFMMANUALCLOCK_H
