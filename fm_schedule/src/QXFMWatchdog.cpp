#include "QXFMWatchdog.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "Trace.h"

namespace Veskfm {

bool QXFMWatchdog::start(QXFMWorkerSlot* slots, int count, QXFMSpareWorkers::Host& host) {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  if (m_thread.joinable() || m_stop) return false;
  m_pSlots = slots;
  m_count = count;
  m_pHost = &host;
  m_lastCheck = std::chrono::steady_clock::now();
  // Started after the workers: an exception from here would unwind the
  // scheduler's constructor under running threads. std::thread throws
  // std::system_error when the platform refuses a thread and
  // std::bad_alloc when its state cannot be allocated.
  try {
    m_thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void QXFMWatchdog::wake() {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  ++m_changes;
  m_wake.notify_all();
}

void QXFMWatchdog::stop() {
  std::thread thread;
  {
    Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
    m_stop = true;
    m_wake.notify_all();
    thread = std::move(m_thread);
  }
  if (thread.joinable()) thread.join();
}

void QXFMWatchdog::run() {
  // Best effort: a failure only leaves the inherited name.
  (void)pthread_setname_np(pthread_self(), "fm-watchdog");
  for (;;) {
    const long long limitUs = waitForCheck();
    if (limitUs < 0) return;
    // The slots are read with no lock held: the dispatch path never waits
    // for the watchdog.
    if (limitUs > 0) check(limitUs);
    m_spares.look(*m_pHost, m_pSlots, m_count, queueClockUs());
    m_checks.fetch_add(1, std::memory_order_release);
  }
}

long long QXFMWatchdog::waitForCheck() {
  using std::chrono::steady_clock;
  Veskcommon::UniqueLock guard(m_lock);
  while (!m_stop) {
    // The next look is one period after the last look: the shorter of the
    // slow-dispatch check's (a quarter of its limit, when it is on) and the
    // spares' (half the starvation limit while they are on, 250 ms
    // otherwise). A change wakes the wait so that a shorter period takes
    // effect at once; it never restarts the period, so a limit set again
    // and again (to the same value or not) cannot put the look off for ever.
    const long long limitUs = std::max(0LL, m_limitUs.load(std::memory_order_relaxed));
    long long periodUs = m_spares.lookPeriodUs();
    if (limitUs > 0) periodUs = std::min(periodUs, std::clamp(limitUs / 4, 1000LL, 250000LL));
    const steady_clock::time_point deadline = m_lastCheck + std::chrono::microseconds(periodUs);
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) {
      m_lastCheck = now;
      return limitUs;
    }
    const unsigned long long seen = m_changes;
    while (!m_stop && m_changes == seen && steady_clock::now() < deadline) {
      guard.waitFor(m_wake, deadline - steady_clock::now());
    }
  }
  return -1;
}

void QXFMWatchdog::check(long long limitUs) {
  const long long now = queueClockUs();
  for (int i = 0; i < m_count; ++i) report(m_pSlots[i], "worker", i, limitUs, now);
  const int spares = m_spares.used();
  for (int i = 0; i < spares; ++i) {
    if (QXFMWorkerSlot* slot = m_spares.slot(i)) report(*slot, "spare", i, limitUs, now);
  }
}

void QXFMWatchdog::report(QXFMWorkerSlot& slot, const char* kind, int number, long long limitUs,
                          long long nowUs) {
  QXFMWorkerSlot::Running running{};
  const long long ranUs = slot.ranFor(nowUs, running);
  if (ranUs <= limitUs || slot.reported == running.sequence) return;
  slot.reported = running.sequence;
  FM_SCHEDULE_TRACE(kFault,
                    "QXFMSchduler::watchdog() slow dispatch id:%ld handler:%p "
                    "worker:fm-%s-%d running %ld ms",
                    running.timerId, static_cast<const void*>(running.handler), kind, number,
                    static_cast<long>(ranUs / 1000));
}

}  // namespace Veskfm
