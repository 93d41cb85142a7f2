// QXFMRegistryGuards.h: the only ways to take the registry lock.
//
// glibc's read-write lock lets new readers in ahead of a waiting writer, so
// with enough workers dispatching back to back a writer (scheduleTimer,
// cancelTimer) could wait forever. A turnstile mutex in front of it fixes
// the order: a writer holds the turnstile while it waits for and holds the
// write lock; a reader passes through the turnstile (takes and releases it)
// before it takes the read lock, so readers that arrive while a writer waits
// queue behind that writer. Every access to the registry, the tests' seam
// included, goes through these two guards.
#ifndef FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H
#define FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <pthread.h>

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

 private:
  pthread_mutex_t m_mutex;
};

// The registry lock held exclusively, behind the turnstile. For the
// analysis both are held for the guard's life. (ACE's guards inside carry no
// annotations, hence the unchecked bodies.)
class FM_SCOPED_CAPABILITY RegistryWriteGuard {
 public:
  RegistryWriteGuard(QXFMTurnstile& gate, QXFMRegistryLock& lock)
      FM_ACQUIRE(gate, lock) FM_NO_THREAD_SAFETY_ANALYSIS : m_gate(gate),
                                                            m_write(lock) {}
  ~RegistryWriteGuard() FM_RELEASE() FM_NO_THREAD_SAFETY_ANALYSIS {}
  RegistryWriteGuard(const RegistryWriteGuard&) = delete;
  RegistryWriteGuard& operator=(const RegistryWriteGuard&) = delete;
  bool locked() const { return m_gate.locked() != 0 && m_write.locked() != 0; }

 private:
  ACE_Guard<QXFMTurnstile> m_gate;
  ACE_Write_Guard<ACE_RW_Thread_Mutex> m_write;
};

// The registry lock held shared, after passing through the turnstile (which
// it takes and releases before it waits for the read lock, so it must not be
// held already).
class FM_SCOPED_CAPABILITY RegistryReadGuard {
 public:
  RegistryReadGuard(QXFMTurnstile& gate, QXFMRegistryLock& lock) FM_ACQUIRE_SHARED(lock)
      FM_EXCLUDES(gate) FM_NO_THREAD_SAFETY_ANALYSIS : m_read(passGate(gate, lock)) {}
  ~RegistryReadGuard() FM_RELEASE() FM_NO_THREAD_SAFETY_ANALYSIS {}
  RegistryReadGuard(const RegistryReadGuard&) = delete;
  RegistryReadGuard& operator=(const RegistryReadGuard&) = delete;
  bool locked() const { return m_read.locked() != 0; }

 private:
  static ACE_RW_Thread_Mutex& passGate(QXFMTurnstile& gate,
                                       QXFMRegistryLock& lock) FM_NO_THREAD_SAFETY_ANALYSIS {
    ACE_Guard<QXFMTurnstile> pass(gate);
    return lock;
  }
  ACE_Read_Guard<ACE_RW_Thread_Mutex> m_read;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H
