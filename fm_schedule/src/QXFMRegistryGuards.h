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
#include <ace/Thread_Mutex.h>

namespace Veskfm {

// The registry lock held exclusively, behind the turnstile.
class RegistryWriteGuard {
 public:
  RegistryWriteGuard(ACE_Thread_Mutex& gate, ACE_RW_Thread_Mutex& lock)
      : m_gate(gate), m_write(lock) {}
  RegistryWriteGuard(const RegistryWriteGuard&) = delete;
  RegistryWriteGuard& operator=(const RegistryWriteGuard&) = delete;
  bool locked() const { return m_gate.locked() != 0 && m_write.locked() != 0; }

 private:
  ACE_Guard<ACE_Thread_Mutex> m_gate;
  ACE_Write_Guard<ACE_RW_Thread_Mutex> m_write;
};

// The registry lock held shared, after passing through the turnstile.
class RegistryReadGuard {
 public:
  RegistryReadGuard(ACE_Thread_Mutex& gate, ACE_RW_Thread_Mutex& lock)
      : m_read(passGate(gate, lock)) {}
  RegistryReadGuard(const RegistryReadGuard&) = delete;
  RegistryReadGuard& operator=(const RegistryReadGuard&) = delete;
  bool locked() const { return m_read.locked() != 0; }

 private:
  static ACE_RW_Thread_Mutex& passGate(ACE_Thread_Mutex& gate, ACE_RW_Thread_Mutex& lock) {
    ACE_Guard<ACE_Thread_Mutex> pass(gate);
    return lock;
  }
  ACE_Read_Guard<ACE_RW_Thread_Mutex> m_read;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMREGISTRYGUARDS_H
