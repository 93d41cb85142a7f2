// QXFMSchedulerImpl.h: the scheduler's own steps, which hosts never call:
// the registry's erase and walk, the queue path, the dispatch, the drain,
// the workers' end and the spares, the manual clock's rounds.
//
// Static functions of one friend class of QXFMScheduler, each given the
// scheduler it works on: the public header declares none of them, so a
// change to the dispatch rebuilds no host. The locks each takes, and their
// order, are docs/design.md's table.
#ifndef FM_SCHEDULE_SRC_QXFMSCHEDULERIMPL_H
#define FM_SCHEDULE_SRC_QXFMSCHEDULERIMPL_H

#include <ace/Time_Value.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "fm_schedule/QXFMScheduler.h"

namespace Veskfm {

class QXFMTimerHelper;
class QXFMTimerHeap;
struct QXFMHandful;
struct QXFMSchedulerPrivate;

class QXFMSchedulerImpl {
 public:
  using IndexedTimer = QXFMScheduler::IndexedTimer;
  using TimerEntry = QXFMScheduler::TimerEntry;
  using HandlerMap = QXFMScheduler::HandlerMap;
  using ActMap = QXFMScheduler::ActMap;
  using ReactorIdMap = QXFMScheduler::ReactorIdMap;

  static QXFMSchedulerPrivate& privateOf(const QXFMScheduler& s) { return *s.m_pPrivate; }
  // A dispatch's reference to its closure goes (QXFMSchedulerClosures.cpp).
  static void releaseClosure(QXFMClosure* closure) { QXFMScheduler::releaseClosure(closure); }

  // ------------------------------------------------- QXFMSchedulerTimers.cpp

  // Erases timer @p timerId's entries from the three tables and the index.
  // Requires: s.m_timerLock held exclusively.
  static void eraseLocked(QXFMScheduler& s, long timerId)
      FM_SCHEDULE_THREAD_ANNOTATION(requires_capability(s.m_timerLock));
  // The same, given what the index holds for @p timerId (null: not indexed).
  static void eraseLocked(QXFMScheduler& s, long timerId, const IndexedTimer* indexed)
      FM_SCHEDULE_THREAD_ANNOTATION(requires_capability(s.m_timerLock));
  // Calls visit(timerId, handler, entry) for every live timer in ascending
  // ID order (entry null only while the tables disagree), holding the
  // registry lock shared for at most kWalkChunk timers at a time, and
  // beforeChunk(kWalkChunk) with no lock held before each chunk (to make
  // room, so that nothing grows under the lock); false when the lock could
  // not be taken. Must not be called with it held. (QXFMSchedulerInternal.h)
  template <typename Visit, typename BeforeChunk>
  static bool walkTimers(const QXFMScheduler& s, Visit&& visit, BeforeChunk&& beforeChunk);
  static constexpr std::size_t kWalkChunk = 2048;

  // ------------------------------------------------ QXFMSchedulerQueuePath.cpp

  // Requires: s.m_timerLock held exclusively, s.m_pReactor not null. Sets
  // @p now to the queue's time the due time was computed from.
  static long queueTimer(QXFMScheduler& s, const void* idToken, const ACE_Time_Value& delay,
                         const ACE_Time_Value& interval, ACE_Time_Value& now)
      FM_SCHEDULE_THREAD_ANNOTATION(requires_capability(s.m_timerLock));

  // Pops up to @p most timers that are due now, earliest first, by the
  // queue's own rule (a periodic one is rescheduled, skipping missed
  // periods), into @p idTokens and this worker's @p handful, in one hold of
  // the queue's mutex (so that the queue's view of what is pending never
  // misses them); answers how many (0: none due, or the queue's clock has
  // reached @p deadlineUs).
  static int popDue(QXFMScheduler& s, long long deadlineUs, int most, const void** idTokens,
                    QXFMHandful& handful);

  // ------------------------------------------------- QXFMSchedulerDispatch.cpp

  // A one-shot timer's handler has returned: its entry stops counting as
  // live (registry lock shared); true when it is to be erased later.
  static bool markFired(QXFMScheduler& s, long timerId);
  // Erases the fired one-shot timers' entries (of one batch: at most
  // QXFMBatch::kLimit) in one exclusive hold.
  static void eraseFired(QXFMScheduler& s, const long* timerIds, int count);
  static void eraseExpiredOneShot(QXFMScheduler& s, long timerId);

  // ---------------------------------------------------- QXFMSchedulerDrain.cpp

  // The dispatch of the expiry the reactor handed the proxy, then of the
  // timers already due, straight from the queue (the batch); on a worker
  // thread only, otherwise just the one expiry.
  static void dispatchBatch(QXFMScheduler& s, QXFMTimerHelper& proxy,
                            const ACE_Time_Value& currentTime, const void* idToken);

  // Makes this worker the one that drains the queue: when none does, or
  // when the drainer's handler has run long. True when it is.
  static bool claimDrain(QXFMScheduler& s);
  // Makes this worker the drainer in place of @p owner (-1: none), by
  // compare-and-swap; from another drainer under the queue's mutex. True
  // when it is.
  static bool takeDrain(QXFMScheduler& s, int owner);
  // Waits for the drain to end (or its drainer to be taken over from), then
  // drains, unless the loop ends first.
  static void waitThenDrain(QXFMScheduler& s, QXFMTimerHelper& proxy);
  // Dispatches due timers as the drainer until a bound of the batch, then
  // gives the drain back (unless timers are still due: see QXFMSchedulerDrain.cpp).
  static void drain(QXFMScheduler& s, QXFMTimerHelper& proxy);

  // ------------------------------------------------ QXFMScheduler.cpp

  // Joins the workers (and the spares) and releases the reactor and the
  // proxy; a host thread's finalize() or destroy().
  static void joinAndRelease(QXFMScheduler& s);
  // svc() of a spare worker: the event loop, until no worker of the pool has
  // been stuck for a while or the loop ends.
  static int spareSvc(QXFMScheduler& s);

  // ---------------------------------------------- QXFMManualClock.cpp

  // The queue of a scheduler made while the manual clock is installed, its
  // own (owned by the private part, which it marks as on the manual
  // clock); null, with the record, when there is no room for it.
  static QXFMTimerHeap* makeManualQueue(QXFMScheduler& s);

  // Under the manual clock: dispatches on this thread, in due-time order,
  // every expiry due up to @p targetUs, stepping the clock to each due time;
  // false when it stopped at a busy instant. The caller holds
  // s_instanceLock and no other lock.
  static bool advanceManually(QXFMScheduler& s, long long targetUs)
      FM_SCHEDULE_THREAD_ANNOTATION(locks_excluded(s.m_timerLock));

 private:
  // One round of advanceManually(), or the next chunk of one: steps the
  // clock to the earliest due time if that is at most @p targetUs (unless
  // @p more: the round's next chunk, at the same instant), and pops up to
  // kManualChunk expiries due then into @p due as (due time, timer ID), so
  // that one hold of the locks stays short however many timers fall due at
  // once; never more than @p cap in all. The first call of a round sets
  // @p cap: @p sameInstantCap for a round at the clock's own instant, no
  // bound for one at a later instant. Answers kManualRound (the round's
  // last chunk); kManualMore (a full chunk, or @p cap reached: call again
  // with @p more); kManualIdle when none is due by the target (a timer due
  // past the end of time, kFarUs, never is); kManualBusy when the earliest
  // is due at the clock's time and @p sameInstantCap is 0 (nothing popped);
  // kManualEnded once the loop has ended.
  enum { kManualRound, kManualMore, kManualIdle, kManualBusy, kManualEnded };
  static constexpr std::size_t kManualChunk = 1024;
  static int popManualRound(QXFMScheduler& s, long long targetUs, std::size_t sameInstantCap,
                            bool more, std::size_t& cap,
                            std::vector<std::pair<long long, long>>& due)
      FM_SCHEDULE_THREAD_ANNOTATION(locks_excluded(s.m_timerLock));
  // The turn of @p timerId in a round has come. False when it is no longer
  // registered (cancelled meanwhile).
  static bool takeTurn(QXFMScheduler& s, long timerId)
      FM_SCHEDULE_THREAD_ANNOTATION(locks_excluded(s.m_timerLock));
  // Erases the entries given (an end() iterator: none in that table).
  static void eraseEntries(QXFMScheduler& s, long timerId, HandlerMap::iterator handler,
                           ActMap::iterator entry, ReactorIdMap::iterator reactorId)
      FM_SCHEDULE_THREAD_ANNOTATION(requires_capability(s.m_timerLock));

  // Whether worker @p owner has been inside one handler long enough to be
  // taken over from; sets @p sequence (if not null) to its dispatch count.
  static bool drainerStalled(const QXFMScheduler& s, int owner, unsigned long long* sequence);
  // Waits until the drain is free (-1), or until its drainer is to be taken
  // over from (its number: it has run one handler long, or begun none for a
  // while); at the end of the loop answers kNoDrain.
  static int waitForDrainer(QXFMScheduler& s);
  // Starts loading what the dispatches of @p idTokens will look up, all of
  // them side by side (registry lock shared, once).
  static void warmUp(QXFMScheduler& s, const void* const* idTokens, int count);
  // Dispatches the items that other workers' handfuls hold (their owner's
  // handler runs long, or has not come back to them yet).
  static void takeLeftovers(QXFMScheduler& s, QXFMTimerHelper& proxy);
  // Dispatches one item of a handful.
  static void dispatchTaken(QXFMTimerHelper& proxy, const void* idToken, long long poppedUs);
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSCHEDULERIMPL_H
