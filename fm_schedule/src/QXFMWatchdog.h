// QXFMWatchdog.h: the thread that reports dispatches running too long and
// starts spare workers when every worker is stuck (QXFMSpareWorkers.h).
//
// It wakes every quarter of the slow-dispatch limit (no more often than every
// millisecond, no less often than every 250 ms), or every half starvation
// limit while spare workers are on, whichever comes first, and reads the
// workers' and the spares' slots (QXFMWorkerSlots.h) without a lock. For a
// dispatch that has run longer than the slow-dispatch limit it writes one
// level-5 record while the dispatch still runs, and no more for that
// dispatch. It takes no lock that a worker waits for: only its own, which
// stop() and wake() share, the spares' (a leaf) and, while every worker is
// stuck, the timer queue's mutex for the earliest due time.
#ifndef FM_SCHEDULE_SRC_QXFMWATCHDOG_H
#define FM_SCHEDULE_SRC_QXFMWATCHDOG_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "QXFMSpareWorkers.h"
#include "QXFMWorkerSlots.h"
#include "ThreadAnnotations.h"

namespace Veskfm {

class QXFMWatchdog {
 public:
  // `limitUs` (0: off) and `spares` outlive the watchdog.
  QXFMWatchdog(const std::atomic<long long>& limitUs, QXFMSpareWorkers& spares)
      : m_limitUs(limitUs), m_spares(spares) {}
  ~QXFMWatchdog() { stop(); }
  QXFMWatchdog(const QXFMWatchdog&) = delete;
  QXFMWatchdog& operator=(const QXFMWatchdog&) = delete;

  // Starts the thread over the `count` workers' slots, which outlive it, and
  // the spares' with `host` (which outlives it too). At most once. Returns
  // false, with no thread, when the platform refuses one.
  bool start(QXFMWorkerSlot* slots, int count, QXFMSpareWorkers::Host& host);

  // A limit or the spares' ceiling has changed: the next look comes one new
  // period after the last one (at once if that has passed), never later for
  // the change.
  void wake();

  // Ends the thread and joins it; later calls do nothing. Not from the
  // watchdog thread.
  void stop();

  // Completed looks at the slots, for the tests.
  unsigned long long checks() const { return m_checks.load(std::memory_order_acquire); }

 private:
  void run() FM_EXCLUDES(m_lock);
  // Waits for the next look at the slots; the slow-dispatch limit to look
  // with (0: that check is off), or -1 when the watchdog is to stop.
  long long waitForCheck() FM_EXCLUDES(m_lock);
  void check(long long limitUs);
  void report(QXFMWorkerSlot& slot, const char* kind, int number, long long limitUs,
              long long nowUs);

  const std::atomic<long long>& m_limitUs;
  QXFMSpareWorkers& m_spares;
  // Set by start() before the thread exists; read only by the thread.
  QXFMWorkerSlot* m_pSlots = nullptr;
  int m_count = 0;
  QXFMSpareWorkers::Host* m_pHost = nullptr;

  Veskcommon::AnnotatedMutex m_lock;
  std::condition_variable m_wake;  // notified under m_lock by wake() and stop()
  bool m_stop FM_GUARDED_BY(m_lock) = false;
  unsigned long long m_changes FM_GUARDED_BY(m_lock) = 0;  // counts wake() calls
  // When the slots were last looked at.
  std::chrono::steady_clock::time_point m_lastCheck FM_GUARDED_BY(m_lock);
  std::thread m_thread FM_GUARDED_BY(m_lock);  // moved out to be joined
  std::atomic<unsigned long long> m_checks{0};
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMWATCHDOG_H
