// QXFMDispatchTracker.h: which dispatches are running, and the waits of the
// cancellations for them.
//
// A dispatch marks its timer ID and handler here while it still holds the
// registry lock (shared) with which it found them, and unmarks them when the
// handler has returned. A cancellation removes the ID from the registry
// under the exclusive lock, so no later dispatch finds it, and then waits
// here, with no lock of the registry held, for the marks already set: by
// that ID (cancelTimer(long)) or by that handler, whatever the ID
// (cancelTimer(handler)). Since a mark is set before the registry lock is
// released, a waiter that took the lock afterwards cannot miss it.
// Its protocol is modelled in tests/models/cancellation.pml (scripts/check-models.sh).
#ifndef FM_SCHEDULE_SRC_QXFMDISPATCHTRACKER_H
#define FM_SCHEDULE_SRC_QXFMDISPATCHTRACKER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <utility>
#include <vector>

#include "ThreadAnnotations.h"
#include "fm_schedule/QXFMScheduler.h"

class ACE_Event_Handler;

namespace Veskfm {

class QXFMDispatchTracker {
 public:
  // Room for `expected` concurrent dispatches up front (one per worker), so
  // that the dispatch path does not allocate; a larger number grows the
  // table. The count is capped here, never trusted for an allocation.
  explicit QXFMDispatchTracker(int expected);
  QXFMDispatchTracker(const QXFMDispatchTracker&) = delete;
  QXFMDispatchTracker& operator=(const QXFMDispatchTracker&) = delete;

  // One more dispatch of `timerId` for `handler` is running. Throws
  // std::bad_alloc (with nothing marked) only beyond the room reserved.
  void begin(long timerId, const ACE_Event_Handler* handler);
  // One dispatch of `timerId` has returned.
  void end(long timerId) noexcept;

  // Return once no dispatch of `timerId` (of `handler`) is running. Must not
  // be called from inside a handler: that handler may be what another
  // dispatch waits on.
  void waitForTimer(long timerId);
  void waitForHandler(const ACE_Event_Handler* handler);

  // How many cancellations wait for a mark now (for the tests; inline, as
  // the library exports none of this class).
  int waiting() const {
    Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
    return m_waiters;
  }

  // Appends (ID, dispatches under way) for every running ID, in ascending ID
  // order, to `out`.
  void runningCounts(std::vector<std::pair<long, int>>& out);

 private:
  struct Mark {
    long timerId;
    const ACE_Event_Handler* handler;
    int running;  // dispatches of this ID under way, at least 1
  };

  bool timerRunning(long timerId) const FM_REQUIRES(m_lock);
  bool handlerRunning(const ACE_Event_Handler* handler) const FM_REQUIRES(m_lock);
  template <typename Running>
  void waitWhile(Running running) FM_EXCLUDES(m_lock);

  // A leaf lock: taken after m_timerLock when both are held, never before.
  mutable Veskcommon::AnnotatedMutex m_lock FM_ACQUIRED_AFTER(QXFMScheduler::m_timerLock);
  std::condition_variable m_done;                   // notified under m_lock when a mark goes
  std::vector<Mark> m_marks FM_GUARDED_BY(m_lock);  // one per running ID
  int m_waiters FM_GUARDED_BY(m_lock);
  // Dispatches running in all, also changed under m_lock, but read without
  // it by the waits: with none running (the common case for a host's
  // cancellation) they return without taking m_lock. A dispatch's begin()
  // happens while it holds the registry lock shared, and the cancellation
  // that waits for it took that lock exclusively afterwards, so the wait
  // cannot read a count from before that begin().
  std::atomic<int> m_running;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMDISPATCHTRACKER_H
