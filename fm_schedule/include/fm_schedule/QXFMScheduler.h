/// @file QXFMScheduler.h
/// @brief The process-wide timer service of the fault-management server.
///
/// One scheduler per process owns an ACE thread-pool reactor, a fixed number
/// of worker threads that all run its event loop, and a registry that maps
/// the service's own timer IDs to the caller's handler, the caller's token
/// and the reactor's timer ID. Every reactor timer belongs to one internal
/// proxy handler; the reactor never calls a caller's handler directly, and
/// nothing a caller's handler returns or throws reaches the reactor, so one
/// module's failing handler never cancels another module's timers.
///
/// Lifecycle:
/// @code
///   QXFMScheduler::initialize(4);                 // once, from a host thread
///   QXFMScheduler* s = QXFMScheduler::getInstance();
///   QXFMTimerHandle poll = s->schedulePeriodic(   // a closure, owned by its handle
///       std::chrono::seconds(1), std::chrono::seconds(1), [this] { pollPeer(); });
///   long id = s->scheduleTimer(delay, interval, &handler, token);
///   ...                                            // on a worker: the closure, and
///                                                  // handle_timeout(now, token)
///   s->cancelTimer(id);
///   poll.cancel();                                 // or let the handle go
///   s->finalize();                                 // stop and join the workers
///   QXFMScheduler::destroy();                      // delete the instance
/// @endcode
///
/// @par Synchronization rules
/// - A caller's handle_timeout runs only on the worker threads (the spare
///   workers of setSpareWorkers() among them), never under any lock of the
///   scheduler. The one exception is QXFMManualClock::advance(), which runs
///   the handlers on the thread that calls it, holding the process-wide
///   instance lock (so that no destroy() elsewhere deletes the scheduler
///   under them), and no lock of the registry or the timer queue. The same handler may run on
///   several workers at once: for different timers, and for one periodic timer whose expiries
///   overlap because a dispatch ran longer than the period.
/// - scheduleTimer and cancelTimer(long) take the registry lock exclusively
///   for the registry update and the call into the reactor's timer queue
///   (under the queue's own mutex, never the reactor's token), never for a
///   caller's handler. They never wait for handlers of other timers. What
///   bounds one call: its own work, which does not grow with the number of
///   live timers but for the heap's logarithmic insert and removal (the
///   index by ID and its window of recent IDs answer in one probe, the
///   trees are reached through the index); waits for the turnstile behind
///   a dispatch's look-up, for the queue's mutex while a worker pops an
///   expiry, and the host thread's own preemption; longer while another
///   thread's cancelTimer(handler) or listing walks one chunk of 2,048
///   timers, or while a trace sink at level 3 writes the call's records.
///   Each time the registry's index by ID has doubled (as the live timers
///   pass four fifths of its slots), one later schedule or cancel frees the
///   old table after releasing the lock, holding no lock meanwhile. What
///   they cost on a given machine: docs/benchmarks.md (W1, W2, W6 and the
///   longest wait of a schedule under dispatch).
/// - cancelTimer(long) called from a thread that is not running a handler
///   then waits until no dispatch of that ID is still running: on return the
///   handler is neither running nor called again for that ID. Called from
///   inside a handler it does not wait (a handler that waits for another
///   handler can deadlock); on return no new dispatch of that ID begins, but
///   one already running on another worker may still be under way.
/// - A handler may call scheduleTimer, both cancelTimer overloads (for its
///   own timers or any other's) and finalize(). It must not call destroy(),
///   and must not block waiting for a host thread that is itself inside
///   cancelTimer for the timer that handler is serving.
/// - Waiting writers go first: while scheduleTimer or cancelTimer waits for
///   the registry lock, new dispatches queue behind it, so the workers cannot
///   starve them however busy they are.
/// - Records are written through the trace client (module 16). The level-3
///   records of a schedule and of a cancel by ID are written after the
///   registry lock is released, so a slow sink holds up no dispatch; the
///   others (faults, and the IDs cancelTimer(handler) finds) may be written
///   while it is held. A trace sink must not call the scheduler.
///
/// @par Operability
/// statistics(), timers(), timersPerHandler() and dumpTimers() report what
/// the service is doing; setSlowDispatchLimit() sets when the watchdog (a
/// thread of the scheduler's own, named fm-watchdog; the workers are named
/// fm-worker-0, fm-worker-1, ...) reports a handler that runs too long;
/// setSpareWorkers() lets it start spare workers (fm-spare-N) while every
/// worker is stuck inside a handler.
///
/// @par Virtual time
/// A host's own tests can run the scheduler's timers by virtual time, on
/// their own thread and in a fixed order: QXFMManualClock.h.

// std::pmr and the static constexpr members below (inline variables) are
// C++17: one plain error for a host built to an older standard, ahead of the
// compiler's own.
#if __cplusplus < 201703L
#error "fm_schedule needs C++17 (-std=c++17 or later)"
#endif

#ifndef FM_SCHEDULE_QXFMSCHEDULER_H
#define FM_SCHEDULE_QXFMSCHEDULER_H

#include <ace/Event_Handler.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Task.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <memory_resource>
#include <type_traits>
#include <utility>
#include <vector>

#include "fm_schedule/QXFMSchedulerStats.h"
#include "fm_schedule/QXFMTimerHandle.h"

/// Marks what libfm_schedule exports; everything else in it is hidden.
#ifndef FM_SCHEDULE_API
#define FM_SCHEDULE_API __attribute__((visibility("default")))
#endif

/// @cond
// The lock rules of the private members below, for Clang's thread-safety
// analysis of the library's own build; empty for every other compiler.
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define FM_SCHEDULE_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef FM_SCHEDULE_THREAD_ANNOTATION
#define FM_SCHEDULE_THREAD_ANNOTATION(x)
#endif
// On the public operations: the caller must not hold the registry lock
// (every one takes it; the order of the locks is docs/design.md's table).
#define FM_SCHEDULE_EXCLUDES_REGISTRY FM_SCHEDULE_THREAD_ANNOTATION(locks_excluded(m_timerLock))
/// @endcond

class ACE_Reactor;
class ACE_Thread_Manager;

/// The fault-management server's scheduling service.
namespace Veskfm {

/// The module number of the scheduler's trace records.
constexpr int FM_SCHEDULE_MODULE = 16;

/// cancelTimer(long) result: the timer was not cancelled.
constexpr int FM_SCHEDULE_CANCEL_FAILED = 101;

class QXFMTimerHelper;
class QXFMSchedulerTestAccess;
class QXFMManualClock;
struct QXFMSchedulerPrivate;
class QXFMReactorSlots;
class QXFMSchedulerImpl;

/// @cond
// The registry lock's type: ACE's read-write mutex, named a lock for the
// analysis.
typedef ACE_RW_Thread_Mutex FM_SCHEDULE_THREAD_ANNOTATION(capability("mutex")) QXFMRegistryLock;
/// @endcond

/// @brief The process-wide timer service: one instance, N worker threads,
/// timers identified by IDs of its own.
///
/// Every operation answers misuse with a result code (-1, 101 or 0) and a
/// trace record (a null handler, an unknown or stale ID, a call after
/// finalize(), a second initialize(), destroy() from a handler, a lock that
/// cannot be taken); none asserts. The class derives from ACE_Task only to run
/// its worker threads; callers use the operations below and nothing of the
/// base class.
class FM_SCHEDULE_API QXFMScheduler : public ACE_Task<ACE_MT_SYNCH> {
 public:
  /// @brief Creates the scheduler with @p threadCount worker threads, if
  /// there is none yet; otherwise does nothing (the count is ignored) but
  /// write a level-3 record.
  ///
  /// A count of 0 gives a scheduler whose timers never fire; a negative
  /// count is treated as 0, with a level-5 record. The threads are started
  /// one at a time and nothing is sized by the count up front: when the
  /// platform cannot start them all, the scheduler keeps the ones that did
  /// start and writes a level-5 record.
  /// @param threadCount how many worker threads run the event loop.
  /// @par Threads
  ///   Any thread; concurrent calls create exactly one instance.
  /// @par Locks
  ///   The process-wide instance lock.
  /// @par Owns
  ///   The instance, its thread manager, reactor and worker threads, until
  ///   destroy().
  /// @par Handlers
  ///   Must not call it.
  /// @throws std::bad_alloc when the instance cannot be allocated; nothing
  ///   is created then. Once the workers run, nothing throws: a watchdog
  ///   thread that cannot be started (no memory, or the platform refuses
  ///   it) leaves a scheduler without the watchdog and a level-5 record.
  static void initialize(int threadCount);

  /// @brief The instance, or null before initialize() and after destroy().
  ///
  /// The pointer stays valid until destroy(); a host must not call destroy()
  /// while other threads may still use it.
  /// @par Threads
  ///   Any thread, handlers included.
  /// @par Locks
  ///   None; an atomic load.
  static QXFMScheduler* getInstance();

  /// @brief Ends the reactor's event loop, waits for every worker thread,
  /// and deletes the reactor (with the timers it still holds) and the proxy
  /// handler.
  ///
  /// The registry is left as it is; afterwards scheduleTimer returns -1 and
  /// cancelTimer(long) returns 101 (after a call from a handler,
  /// scheduleTimer returns -1 at once, while cancelTimer(long) still removes
  /// a registered timer, answering 0, until a host's call). A second call
  /// does nothing.
  /// @par Threads
  ///   A host thread, with no timer operation of other host threads under
  ///   way.
  /// @par Locks
  ///   The registry lock, shared to end the loop and exclusively to delete
  ///   the reactor; no lock while it waits for the workers.
  /// @par Handlers
  ///   May call it: on a worker thread it only ends the event loop and
  ///   returns; the join and the deletions then happen at the next
  ///   finalize() or destroy() from a host thread.
  void finalize() FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Finalises the instance if that has not been done, deletes it,
  /// and releases the thread manager that initialize() created.
  ///
  /// Without an instance, does nothing. Afterwards initialize() may create a
  /// new one, whose first timer ID is again 10: an ID belongs to the
  /// instance that gave it, and one kept from a destroyed instance may name
  /// another timer of the new one.
  /// @par Threads
  ///   A host thread, once no other thread uses the instance.
  /// @par Locks
  ///   The process-wide instance lock, then as finalize().
  /// @par Handlers
  ///   Must not call it; called from a worker thread (or from a handler
  ///   that QXFMManualClock::advance() runs on a host thread) it only ends
  ///   the event loop, deletes nothing and writes a level-5 record.
  static void destroy();

  /// @brief Schedules a timer: `handler->handle_timeout(currentTime, act)`
  /// is called on a worker thread @p delay from now, then every @p interval
  /// if @p interval is positive.
  ///
  /// A zero or negative delay fires at the next turn of the event loop; a
  /// zero or negative interval makes a one-shot timer. Missed periods are
  /// skipped, not caught up. `currentTime` is read from the monotonic clock.
  /// A delay or an interval longer than 2^61 - 1 microseconds (about 73,000
  /// years, where the timer queue's clock ends, and QXFMManualClock's virtual
  /// time too) is cut to that length, with a level-3 record ("... delay too
  /// long, cut to %d days"); a timer due past the end of the clock never
  /// fires. (Far beyond, the reactor could not compute with them: a delay
  /// would wrap into the past and fire at once, an interval wrap to a short
  /// period or crash the worker.)
  /// @param delay time to the first expiry.
  /// @param interval period of a periodic timer; zero for a one-shot timer.
  /// @param handler the caller's handler; must not be null.
  /// @param act the caller's token, passed back to every call; never read.
  /// @return The timer ID (10 or more, increasing, never reused by this
  ///   instance), or -1 when @p handler is null, once the event loop has been
  ///   ended (by finalize() from any thread, a handler's included), when the
  ///   reactor refuses the timer, or when the IDs are exhausted; -1 uses up
  ///   no ID. Each refusal writes a level-5 record.
  /// @par Owns
  ///   Nothing; @p handler and @p act stay the caller's, and @p handler must
  ///   stay alive until its timers are cancelled or, for a one-shot timer,
  ///   its dispatch has returned. A fired one-shot timer leaves the registry
  ///   by itself.
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The registry lock, exclusively, and under it the timer queue's mutex
  ///   for the insert; never the reactor's token. A timer due before every
  ///   other queued one, and before the waiting worker's wait ends, wakes
  ///   that worker with one notice, coalesced with any notice still
  ///   pending; any other is found when the wait ends, which is at most a
  ///   second away (so a timer due later than that never needs a notice).
  /// @par Handlers
  ///   May call it, for any handler.
  /// @throws std::bad_alloc after the locks are released and with no timer
  ///   left behind.
  long scheduleTimer(const ACE_Time_Value& delay, const ACE_Time_Value& interval,
                     ACE_Event_Handler* handler, const void* act) FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Schedules @p callable to run once, @p delay from now, on a
  /// worker thread; returns the handle that owns the timer.
  ///
  /// The callable takes the timer's ID (`void(long)`) or nothing
  /// (`void()`); what it returns is ignored. One that throws is treated as a
  /// handler that throws: the same records, and the timer kept. Everything
  /// else is as for scheduleTimer(): the IDs, the records, the listings
  /// (timers() shows closureHandler() as the handler and the closure as the
  /// token), the statistics, the watchdog, the spare workers, the manual
  /// clock. The closure is moved (or copied) into one allocation, destroyed
  /// as QXFMTimerHandle says.
  /// @param delay any std::chrono duration, rounded up to whole
  ///   microseconds (never early); zero fires at the next turn of the loop.
  /// @param callable what runs: invocable as `callable(timerId)` or
  ///   `callable()`; moved (or copied) into the closure.
  /// @return The handle; an empty one (ID -1) with a level-5 record when
  ///   @p delay is negative or longer than scheduleTimer()'s longest delay
  ///   (2,305,843,009,213 s), or when scheduleTimer() would answer -1; each
  ///   counts in statistics().refused.
  /// @par Threads
  ///   Any thread, handlers included.
  /// @par Locks
  ///   As scheduleTimer().
  /// @throws std::bad_alloc when the closure cannot be allocated, or as
  ///   scheduleTimer(); nothing is scheduled then.
  template <typename Rep, typename Period, typename Callable>
  QXFMTimerHandle scheduleOnce(const std::chrono::duration<Rep, Period>& delay,
                               Callable&& callable) {
    return scheduleClosure(closureMicroseconds(delay), 0, std::forward<Callable>(callable));
  }

  /// @brief Schedules @p callable to run @p delay from now and then every
  /// @p interval, on the worker threads, until the handle (or
  /// cancelTimer() with its ID, from inside the closure too) cancels it.
  ///
  /// As scheduleOnce(); missed periods are skipped, not caught up.
  /// @param delay as for scheduleOnce().
  /// @param interval positive, rounded up to whole microseconds.
  /// @param callable as for scheduleOnce().
  /// @return The handle; an empty one with a level-5 record also when
  ///   @p interval is zero or negative, or longer than the longest delay.
  template <typename Rep1, typename Period1, typename Rep2, typename Period2, typename Callable>
  QXFMTimerHandle schedulePeriodic(const std::chrono::duration<Rep1, Period1>& delay,
                                   const std::chrono::duration<Rep2, Period2>& interval,
                                   Callable&& callable) {
    const long long intervalUs = closureMicroseconds(interval);
    return scheduleClosure(closureMicroseconds(delay), intervalUs == 0 ? -1 : intervalUs,
                           std::forward<Callable>(callable));
  }

  /// @brief The handler under which timers() and timersPerHandler() list
  /// the closure timers (their token is the closure).
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   None.
  const ACE_Event_Handler* closureHandler() const;

  /// @brief Cancels the timer @p timerId.
  ///
  /// An ID that was never handed out, or is gone, reaches neither the
  /// reactor nor any other timer; a one-shot timer caught in its dispatch
  /// is not called again either way.
  /// @param timerId an ID returned by scheduleTimer.
  /// @return 0 when this call stopped the timer: the reactor cancelled it,
  ///   or it is a one-shot timer that the reactor had popped as due but
  ///   whose dispatch had not begun, and which is therefore never called;
  ///   101 (FM_SCHEDULE_CANCEL_FAILED) when it no longer exists (never
  ///   handed out, already cancelled, a one-shot timer whose dispatch has
  ///   begun, which has been or is being called) or once a host's
  ///   finalize() has run. (After a finalize() from a handler and before a
  ///   host's, a timer still registered is removed and answers 0.)
  /// @post From a thread that is not running a handler: the handler is not
  ///   running for this ID and will not be called again for it, whatever the
  ///   result; a 101 also waits for a dispatch of the ID still under way (a
  ///   one-shot timer whose dispatch has begun). From a handler: no new
  ///   dispatch of this ID begins, but one already running on another worker
  ///   may still be under way.
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The registry lock, exclusively, and under it the timer queue's mutex
  ///   (never the reactor's token); then, off a worker, waits with no lock held for the running
  ///   dispatches of this ID only.
  /// @par Handlers
  ///   May call it, for its own timer or any other; it does not wait then.
  int cancelTimer(long timerId) FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Cancels every timer registered for @p handler, in ascending ID
  /// order, each as cancelTimer(long) does.
  ///
  /// A timer scheduled for @p handler while this runs may be missed.
  /// @param handler the handler whose timers go.
  /// @return The number cancelled, or 0 when any of them failed to cancel
  ///   (each failure writes a record; the others are still cancelled), when
  ///   none was registered, or when @p handler is null (a level-5 record).
  /// @post From a host thread: none of those timers is left in the registry
  ///   and no dispatch of @p handler is running under any ID (registered or
  ///   not), so the handler may be deleted if no other thread schedules it
  ///   meanwhile. A handler that re-arms itself from inside handle_timeout
  ///   is such a thread: it may be called once more, for the timer it
  ///   scheduled while this ran.
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The registry lock, shared while collecting the IDs (for at most 2,048
  ///   timers at a time: IDs only grow, so the walk in chunks finds every
  ///   timer of @p handler registered before the call and still there),
  ///   then as cancelTimer(long) for each ID; then, off a worker, waits with
  ///   no lock held for the running dispatches of @p handler.
  /// @par Handlers
  ///   May call it, the handler itself included; it does not wait then.
  int cancelTimer(ACE_Event_Handler* handler) FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Dispatch hook, called by the proxy handler on a worker thread
  /// for every expiry. Not for callers.
  ///
  /// Calls the handler registered under the timer ID in @p idToken with the
  /// caller's token (its `act`), with no lock held.
  /// @param currentTime the time the reactor popped the expiry.
  /// @param idToken the timer ID, as the reactor's token.
  /// @return The handler's result, or -1 when the ID is no longer
  ///   registered.
  int handle_timeout(const ACE_Time_Value& currentTime,
                     const void* idToken) override FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Thread body of every worker thread: runs the reactor's event
  /// loop until finalize() ends it. Not for callers.
  ///
  /// Names its thread fm-worker-N, N counting from 0 in the order the
  /// workers start. A spare worker (setSpareWorkers()) runs it too, named
  /// fm-spare-N, and leaves it by itself once it is no longer needed.
  /// @return 0.
  int svc() override;

  /// @brief The counters and the lateness and run-time percentiles since
  /// initialize().
  ///
  /// The counters are read one by one, without a common instant: under load
  /// they may disagree by the operations under way (a dispatch may be
  /// counted as begun and not yet as failed).
  /// @return A copy; liveTimers + pendingErases is the registry's size.
  /// @par Threads
  ///   Any thread, also after finalize().
  /// @par Locks
  ///   The registry lock, shared, for the size only; the rest are relaxed
  ///   atomic loads.
  /// @par Handlers
  ///   May call it.
  /// @throws std::bad_alloc when the histograms cannot be merged; no lock is
  ///   held then.
  QXFMSchedulerStats statistics() const FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Every live timer, in ascending ID order.
  ///
  /// A one-shot timer stays live until its dispatch has returned; while that
  /// dispatch runs its nextDue is zero. The periods and due times are the
  /// registry's own (what the dispatches keep), not read from the timer
  /// queue.
  /// @return A copy, taken in chunks of the registry: every timer listed was
  ///   live at some moment during the call, and every timer live for the
  ///   whole call is listed; a timer scheduled or cancelled during the call
  ///   may be listed or not. The running counts are taken once, at the start.
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The dispatch lock once (for the running counts), then the registry
  ///   lock, shared, for at most 2,048 timers at a time, so that a listing
  ///   among a million timers holds back no dispatch and no host call for
  ///   long; never the timer queue's mutex or the reactor's token.
  /// @par Owns
  ///   Nothing: the handlers and tokens stay the callers'.
  /// @par Handlers
  ///   May call it.
  /// @throws std::bad_alloc when the copy cannot be allocated; no lock is
  ///   held then.
  std::vector<QXFMTimerInfo> timers() const FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief How many live timers each handler has, most first; handlers with
  /// as many timers come in ascending address order.
  ///
  /// Counted in chunks, as timers() lists.
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The registry lock, shared, for at most 2,048 timers at a time.
  /// @par Handlers
  ///   May call it.
  /// @throws std::bad_alloc as timers().
  std::vector<std::pair<ACE_Event_Handler*, std::size_t>> timersPerHandler() const
      FM_SCHEDULE_EXCLUDES_REGISTRY;

  /// @brief Sets how long a dispatch may run before it counts as slow.
  ///
  /// While a dispatch runs longer than @p limit, the watchdog writes one
  /// level-5 record for it ("QXFMSchduler::watchdog() slow dispatch id:%ld
  /// handler:%p worker:fm-worker-%d running %ld ms"); when such a dispatch
  /// returns, it writes a level-3 record ("QXFMSchduler::handle_timeout()
  /// slow dispatch id:%ld took %ld ms") and counts in slowDispatches. The
  /// watchdog looks every quarter of the limit (at least every 250 ms, at
  /// most every 1 ms), counted from its last look: setting the limit again,
  /// to the same value or another, never puts the next look off.
  /// @param limit the longest normal dispatch; zero or negative turns the
  ///   check off. The default is 1 s.
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The watchdog's own lock, to wake it for the new period.
  /// @par Handlers
  ///   May call it; the dispatch under way is judged by the new limit.
  void setSlowDispatchLimit(const ACE_Time_Value& limit);

  /// @brief Sets how many spare worker threads may join the event loop while
  /// every worker is stuck inside a handler.
  ///
  /// Starvation: a timer has been due for longer than the starvation limit
  /// (setStarvationLimit()) while every thread serving the event loop (the
  /// workers and the spares running) is inside one handler call that has
  /// itself lasted longer than the limit. Workers kept busy by short handlers
  /// are not starving. The watchdog looks for it every half limit while the
  /// ceiling is above 0 (every 250 ms otherwise); on starvation it starts one
  /// spare thread (fm-spare-N), of the workers' own task, which dispatches
  /// like a worker, with the same contracts and records; while starvation
  /// persists, one more after each further limit, up to @p ceiling. Each
  /// start writes a level-5 record ("QXFMSchduler::watchdog() spare worker
  /// fm-spare-%d started: ..."); an episode of starvation that has reached
  /// the ceiling writes one level-5 record, and with the ceiling at 0 the
  /// record says that spares are off. A spare leaves, with a level-3 record,
  /// 2 s after the last moment one of initialize()'s workers was stuck, never
  /// inside a handler; the pool never has fewer threads than initialize()
  /// started. A spare that the platform refuses to start leaves the service
  /// as it was, with a level-5 record, and is tried again after another
  /// limit. Under QXFMManualClock no spare ever starts.
  ///
  /// What a ceiling above 0 gives up: more handler calls than initialize()'s
  /// thread count may run at once (up to that count plus the ceiling), so
  /// with one worker, handlers are no longer serial.
  /// @param ceiling the most spares at once, 0 to 256. The default is 0:
  ///   spares off, at most initialize()'s thread count of handler calls at
  ///   once. A lower ceiling lets running spares stay until they leave.
  /// @return 0, or -1 for a ceiling out of range (nothing changes; a level-5
  ///   record).
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The watchdog's own lock, to wake it for the new period.
  /// @par Handlers
  ///   May call it.
  int setSpareWorkers(int ceiling);

  /// @brief The spare workers' ceiling (setSpareWorkers()).
  /// @par Threads
  ///   Any thread, handlers included.
  /// @par Locks
  ///   None; an atomic load.
  int spareWorkers() const;

  /// @brief Sets the starvation limit (setSpareWorkers()): how long a timer
  /// may be due, and every worker inside one handler call, before spare
  /// workers start.
  /// @param limit positive; the default is 20 ms. Once every worker has been
  ///   inside its handler call for a limit and a timer has been due for a
  ///   limit, a spare starts within half a limit more (the watchdog's look).
  /// @return 0, or -1 for a zero or negative limit (nothing changes; a
  ///   level-5 record).
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   The watchdog's own lock, to wake it for the new period.
  /// @par Handlers
  ///   May call it.
  int setStarvationLimit(const ACE_Time_Value& limit);

  /// @brief The starvation limit (setStarvationLimit()).
  /// @par Threads
  ///   Any thread, handlers included.
  /// @par Locks
  ///   None; an atomic load.
  ACE_Time_Value starvationLimit() const;

  /// @brief Writes one level-3 record per live timer, in ascending ID order
  /// ("QXFMSchduler::dumpTimers() id:%ld handler:%p act:%p
  /// interval:%ld.%06ld next:%ld.%06ld dispatches:%llu running:%d"), then one
  /// summary record ("QXFMSchduler::dumpTimers() %zu live timers, %zu
  /// handlers").
  /// @par Threads
  ///   Any thread.
  /// @par Locks
  ///   As timers(); the records are written after the locks are released.
  /// @par Handlers
  ///   May call it.
  /// @throws std::bad_alloc as timers(), before any record is written.
  void dumpTimers() const FM_SCHEDULE_EXCLUDES_REGISTRY;

 private:
  friend class QXFMSchedulerTestAccess;  // test seam; defined only by the tests
  friend class QXFMSchedulerImpl;        // the steps no host calls (QXFMSchedulerImpl.h)
  friend class QXFMManualClock;          // runs the due timers by virtual time
  friend class QXFMTimerHandle;          // cancels its closure timer
  // Their lock members name m_timerLock in their order annotations.
  friend struct QXFMSchedulerPrivate;
  friend class QXFMDispatchTracker;
  friend class QXFMWakeupCoalescer;

  // The closure timers' way in: the closure made, or no closure when a
  // duration is refused (its code, negative: closureMicroseconds()).
  template <typename Callable>
  QXFMTimerHandle scheduleClosure(long long delayUs, long long intervalUs, Callable&& callable) {
    using Stored = std::decay_t<Callable>;
    static_assert(std::is_invocable_v<Stored&, long> || std::is_invocable_v<Stored&>,
                  "a timer's closure takes the timer's ID (long) or nothing");
    if (delayUs < 0 || intervalUs < 0) return addClosureTimer(delayUs, intervalUs, nullptr);
    return addClosureTimer(delayUs, intervalUs,
                           new QXFMClosureOf<Stored>(std::forward<Callable>(callable)));
  }
  // Schedules @p closure (owned from here on: deleted when refused), or
  // writes the record of a refused duration when it is null.
  QXFMTimerHandle addClosureTimer(long long delayUs, long long intervalUs, QXFMClosure* closure);
  // Gives back the references of the closures this thread took out of the
  // registry under its exclusive lock (QXFMSchedulerClosures.cpp); with no lock held.
  static void releaseRetiredClosures();
  // Takes a reference to a closure that a dispatch is to call.
  static QXFMClosure* holdClosure(const void* act);
  // Gives a reference back; the last one destroys the closure.
  static void releaseClosure(QXFMClosure* closure);
  // Puts a closure whose entry goes on this thread's list (under the
  // registry lock held exclusively; released by releaseRetiredClosures()).
  static void retireClosure(const void* act);

  // What the registry keeps of a timer beside its handler and reactor ID:
  // the caller's token, and what the dispatch that looks the token up
  // updates (the count of dispatches and the due time of the next expiry,
  // for the lateness).
  struct TimerEntry {
    TimerEntry(const void* token, long long due, long long period)
        : act(token), intervalUs(period), dueUs(due), dispatches(0) {}
    const void* act;
    // The period in microseconds; 0 for a one-shot timer. Set at schedule.
    const long long intervalUs;
    // When the next expiry is due, in microseconds on the timer queue's
    // clock. Advanced by the dispatches under m_timerLock held shared.
    std::atomic<long long> dueUs;
    // Dispatches begun; counted under m_timerLock held shared.
    std::atomic<unsigned long long> dispatches;

    // The due time of a one-shot timer whose handler has returned inside a
    // batch: its entry waits to be erased at the end of the batch, and no
    // longer counts as live meanwhile.
    static constexpr long long kFiredDueUs = -0x7fffffffffffffffLL;
    bool fired() const {
      return intervalUs == 0 && dueUs.load(std::memory_order_relaxed) == kFiredDueUs;
    }
  };

  // The registry's tables; their nodes come from the private part's pool.
  using HandlerMap = std::pmr::map<long, ACE_Event_Handler*>;
  using ActMap = std::pmr::map<long, TimerEntry>;
  using ReactorIdMap = std::pmr::map<long, long>;

  QXFMScheduler(ACE_Thread_Manager* threadManager, int threadCount);
  ~QXFMScheduler() override;
  QXFMScheduler(const QXFMScheduler&) = delete;
  QXFMScheduler& operator=(const QXFMScheduler&) = delete;

  // The entries of one timer in the three tables (QXFMSchedulerInternal.h).
  struct IndexedTimer;

  // The reactor that holds every timer; owned from construction until
  // finalize(). Written only under m_timerLock held exclusively; read under
  // m_timerLock or by the worker threads, which it outlives. (No annotation:
  // the workers' reads without the lock are sound only by that lifetime.)
  ACE_Reactor* m_pReactor;

  // The registry lock. Exclusive for scheduleTimer, cancelTimer(long) and the
  // removal of an expired one-shot timer; shared for looking up a dispatch
  // and for collecting a handler's IDs. No caller's handler ever runs under
  // it. Taken only through the guards in the private part, which put a
  // turnstile in front of it so that waiting writers go ahead of new
  // readers.
  mutable QXFMRegistryLock m_timerLock;

  // Everything else the scheduler owns (node pool, turnstile, reactor-number
  // index, dispatch tracker, wake-up coalescer, direct path into the timer
  // queue). Declared before the tables, whose nodes come from its pool.
  std::unique_ptr<QXFMSchedulerPrivate> m_pPrivate;

  HandlerMap m_handlerMap FM_SCHEDULE_THREAD_ANNOTATION(guarded_by(m_timerLock));
  ActMap m_actMap FM_SCHEDULE_THREAD_ANNOTATION(guarded_by(m_timerLock));  // see TimerEntry
  // -1 once stale.
  ReactorIdMap m_reactorIdMap FM_SCHEDULE_THREAD_ANNOTATION(guarded_by(m_timerLock));
  // Where each ID's entries sit in the three tables: the dispatch's look-up
  // and the erase without a descent of the trees. Holds exactly the IDs of
  // the tables, but while an insert into it has failed (and is rolled back).
  struct TimerIndex;
  const std::unique_ptr<TimerIndex> m_pIndex
      FM_SCHEDULE_THREAD_ANNOTATION(pt_guarded_by(m_timerLock));
  // Which timer holds each of the timer queue's numbers (QXFMReactorSlots.h).
  const std::unique_ptr<QXFMReactorSlots> m_pReactorSlots
      FM_SCHEDULE_THREAD_ANNOTATION(pt_guarded_by(m_timerLock));

  // The only handler the reactor knows; owned from construction until
  // finalize(), with the same access rule as m_pReactor.
  QXFMTimerHelper* m_pHelper;
  long m_nextTimerId FM_SCHEDULE_THREAD_ANNOTATION(guarded_by(m_timerLock));

  // The instance; read without s_instanceLock through atomic loads, written
  // under s_instanceLock through atomic stores. (No annotation: the reads
  // without the lock are its point.)
  static QXFMScheduler* m_pQXFMScheduler;
  // Serialises initialize() and destroy(). (Taken through ACE's guard, which
  // the analysis does not see; nothing is guarded by it alone.)
  static ACE_Recursive_Thread_Mutex s_instanceLock;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_QXFMSCHEDULER_H
