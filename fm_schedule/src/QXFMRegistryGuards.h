// QXFMRegistryGuards.h: the only ways to take the registry lock.
//
// glibc's read-write lock lets new readers in ahead of a waiting writer, so
// with enough workers dispatching back to back a writer (scheduleTimer,
// cancelTimer) could wait forever. A turnstile mutex in front of it fixes
// the order: a writer holds the turnstile while it waits for and holds the
// write lock, and says so; while it does, a reader passes through the
// turnstile (takes and releases it) before it takes the read lock, so
// readers that arrive while a writer waits queue behind that writer.
//
// The turnstile is touched only where it orders something:
// - a reader that finds no writer at the turnstile tries the read lock at
//   once (spinning a little while a writer holds it);
// - a host's schedule or cancel takes a free write lock at once while no
//   worker drains the timer queue, that is while no stream of readers is
//   there to be held back or to overtake it.
// With eight hosts scheduling at once and the workers idle, the
// turnstile's hand-overs cost half of each call. While the workers drain,
// every writer goes through the turnstile as before: readers that come
// while it holds the lock then wait there, spinning, instead of sleeping
// in the read-write lock, which would make the writer's release wake them
// through the kernel (measured: the longest schedule under continuous
// dispatch up to three times as long).
//
// Every access to the registry, the tests' seam included, goes through
// these two guards.
#ifndef FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H
#define FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <pthread.h>

#include <atomic>

#include "QXFMSpin.h"
#include "ThreadAnnotations.h"
#include "fm_schedule/QXFMScheduler.h"

namespace Veskfm {

// The turnstile: a mutex that spins a little before it sleeps. Writers hold
// it for a fraction of a microsecond (a registry update and one call into
// the timer queue), so a thread that finds it taken usually gets it sooner
// by spinning than by a round trip through the kernel; with several hosts
// scheduling at once, sleeping and waking on every hand-over would cost more
// than the work it guards.
class FM_CAPABILITY("mutex") QXFMTurnstile {
 public:
  QXFMTurnstile() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~QXFMTurnstile() { pthread_mutex_destroy(&m_mutex); }
  QXFMTurnstile(const QXFMTurnstile&) = delete;
  QXFMTurnstile& operator=(const QXFMTurnstile&) = delete;

  // ACE's guard protocol: 0 on success, -1 on failure.
  int acquire() noexcept FM_ACQUIRE() FM_NO_THREAD_SAFETY_ANALYSIS {
    return pthread_mutex_lock(&m_mutex) == 0 ? 0 : -1;
  }
  int release() noexcept FM_RELEASE() FM_NO_THREAD_SAFETY_ANALYSIS {
    return pthread_mutex_unlock(&m_mutex) == 0 ? 0 : -1;
  }

  // A writer that is to wait for the registry lock says so while it holds
  // the turnstile, so that readers arriving meanwhile pass the turnstile
  // (and queue behind it) instead of trying the read lock.
  void writerWaits(bool waits) noexcept { m_writerWaits.store(waits, std::memory_order_seq_cst); }
  bool writerWaits() const noexcept { return m_writerWaits.load(std::memory_order_seq_cst); }

 private:
  pthread_mutex_t m_mutex;
  // Set by the writer that holds m_mutex, for as long as it waits for and
  // holds the registry lock; read by readers without a lock.
  std::atomic<bool> m_writerWaits{false};
};

// The registry lock held exclusively, behind the turnstile; or, when the
// caller asks for it (@p atOnce), at once if the lock is free. For the
// analysis both are held for the guard's life. (The lock's own calls carry
// no annotations, hence the unchecked bodies.)
class FM_SCOPED_CAPABILITY RegistryWriteGuard {
 public:
  RegistryWriteGuard(QXFMTurnstile& gate, QXFMRegistryLock& lock, bool atOnce = false)
      FM_ACQUIRE(gate, lock) FM_NO_THREAD_SAFETY_ANALYSIS : m_gate(gate),
                                                            m_lock(lock) {
    if (atOnce && m_lock.tryacquire_write() == 0) {
      m_locked = true;
      return;
    }
    if (m_gate.acquire() != 0) return;
    m_gated = true;
    m_gate.writerWaits(true);
    m_locked = m_lock.acquire_write() == 0;
  }
  ~RegistryWriteGuard() FM_RELEASE() FM_NO_THREAD_SAFETY_ANALYSIS {
    if (m_locked) m_lock.release();
    if (m_gated) {
      m_gate.writerWaits(false);
      m_gate.release();
    }
  }
  RegistryWriteGuard(const RegistryWriteGuard&) = delete;
  RegistryWriteGuard& operator=(const RegistryWriteGuard&) = delete;
  bool locked() const { return m_locked; }

 private:
  QXFMTurnstile& m_gate;
  QXFMRegistryLock& m_lock;
  bool m_gated = false;   // this guard holds the turnstile
  bool m_locked = false;  // and the registry lock
};

// The registry lock held shared: tried at once while no writer waits at
// the turnstile, otherwise after passing through the turnstile. A reader
// that tries the lock as a writer begins to wait is one already on its way
// (the writer says it waits before it waits, and no reader that sees that
// passes the turnstile by), so a writer waits at most for the readers that
// were there before it. The turnstile must not be held already.
class FM_SCOPED_CAPABILITY RegistryReadGuard {
 public:
  RegistryReadGuard(QXFMTurnstile& gate, QXFMRegistryLock& lock) FM_ACQUIRE_SHARED(lock)
      FM_EXCLUDES(gate) FM_NO_THREAD_SAFETY_ANALYSIS : m_lock(lock) {
    if (spinToLock(
            kSpins, kSpins, [&] { return m_lock.tryacquire_read() == 0; },
            [&] { return !gate.writerWaits(); })) {
      m_locked = true;
      return;
    }
    { ACE_Guard<QXFMTurnstile> pass(gate); }
    m_locked = m_lock.acquire_read() == 0;
  }
  ~RegistryReadGuard() FM_RELEASE() FM_NO_THREAD_SAFETY_ANALYSIS {
    if (m_locked) m_lock.release();
  }
  RegistryReadGuard(const RegistryReadGuard&) = delete;
  RegistryReadGuard& operator=(const RegistryReadGuard&) = delete;
  bool locked() const { return m_locked; }

 private:
  // Tries while a writer that took the lock at once holds it (for a
  // fraction of a microsecond), doubling the pause between them: about
  // 8 us of spinning in all on this machine (32 ns a pause) before the
  // reader sleeps in the lock.
  static constexpr int kSpins = 8;
  QXFMRegistryLock& m_lock;
  bool m_locked = false;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H
