// ThreadAnnotations.h: the lock rules of both libraries, written so that
// Clang's thread-safety analysis (-Wthread-safety) checks them.
//
// Each macro names one attribute of the analysis; on a compiler without it
// (g++ among them) every macro is empty and the code compiles as before.
// How they read:
//   FM_CAPABILITY("mutex")        on a lock type: it is something held
//   FM_SCOPED_CAPABILITY          on a guard type: holds a lock for its life
//   FM_GUARDED_BY(lock)           on a member: read and written only under lock
//   FM_REQUIRES(lock)             on a function: the caller holds lock
//   FM_EXCLUDES(lock)             ... does not hold it (the function takes it)
//   FM_ACQUIRED_AFTER(...)        on a lock member: taken only after the locks
//   FM_ACQUIRED_BEFORE(...)       named (before them) when both are held; checked
//                                 by -Wthread-safety-beta where one body takes both
//   FM_ACQUIRE(...)/FM_RELEASE(...), FM_ACQUIRE_SHARED(...)
//                                 on lock and guard functions
//   FM_NO_THREAD_SAFETY_ANALYSIS  on the few bodies that wrap ACE's or the
//                                 standard library's unannotated locks
// (only those that the code uses; the analysis has more).
//
// Private to the build of both libraries and their tests, which reach it
// through the fm_thread_annotations target (this directory and nothing else
// of common_log's sources); never installed. The public headers cannot
// include it; they spell the few attributes they carry (on their guarded
// members) with a macro of their own under the same condition.
#ifndef COMMON_LOG_SRC_SHARED_THREADANNOTATIONS_H
#define COMMON_LOG_SRC_SHARED_THREADANNOTATIONS_H

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define FM_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef FM_THREAD_ANNOTATION
#define FM_THREAD_ANNOTATION(x)
#endif

#define FM_CAPABILITY(name) FM_THREAD_ANNOTATION(capability(name))
#define FM_SCOPED_CAPABILITY FM_THREAD_ANNOTATION(scoped_lockable)
#define FM_GUARDED_BY(lock) FM_THREAD_ANNOTATION(guarded_by(lock))
#define FM_REQUIRES(...) FM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FM_EXCLUDES(...) FM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FM_ACQUIRED_AFTER(...) FM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define FM_ACQUIRED_BEFORE(...) FM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FM_ACQUIRE(...) FM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FM_ACQUIRE_SHARED(...) FM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FM_RELEASE(...) FM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FM_NO_THREAD_SAFETY_ANALYSIS FM_THREAD_ANNOTATION(no_thread_safety_analysis)

#include <condition_variable>
#include <mutex>

namespace Veskcommon {

// std::mutex as the analysis sees it (libstdc++'s mutex carries no
// annotations): the same type, the same cost. Public headers declare their
// mutexes with the same kind of typedef.
typedef std::mutex FM_CAPABILITY("mutex") AnnotatedMutex;

// std::lock_guard for any lock with lock() and unlock(), seen by the
// analysis as holding it for its life.
template <typename Lock>
class FM_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) FM_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
  ~ScopedLock() FM_RELEASE() { m_lock.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& m_lock;
};

// std::unique_lock over an AnnotatedMutex, for waits on a condition
// variable. The analysis cannot see that a wait releases the mutex and takes
// it again before it returns; for the code around a wait the mutex is held
// throughout, which is what that code may rely on. Callers check their
// condition in their own (annotated) loop around wait().
class FM_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(AnnotatedMutex& mutex) FM_ACQUIRE(mutex) : m_lock(mutex) {}
  ~UniqueLock() FM_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void wait(std::condition_variable& condition) { condition.wait(m_lock); }
  template <typename Duration>
  void waitFor(std::condition_variable& condition, const Duration& timeout) {
    condition.wait_for(m_lock, timeout);
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace Veskcommon

#endif  // COMMON_LOG_SRC_SHARED_THREADANNOTATIONS_H
