// QXFMSpin.h: the pause between two tries of a lock that is held for a
// fraction of a microsecond, so that a spinning thread yields the core's
// pipeline to its sibling and does not flood the lock's cache line.
#ifndef FM_SCHEDULE_SRC_QXFMSPIN_H
#define FM_SCHEDULE_SRC_QXFMSPIN_H

namespace Veskfm {

// About 32 ns on the machines the benchmarks ran on.
inline void relaxCpu() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tries @p tryLock up to @p tries times while @p keepTrying() holds, with
// 2^n pauses after the n-th failure (2^maxShift at most): a lock held for a
// fraction of a microsecond is most often free again by then, and a thread
// that slept in it instead would be handed it through the kernel. True
// once a try has succeeded; the caller then waits in the lock itself.
template <typename TryLock, typename KeepTrying>
bool spinToLock(int tries, int maxShift, TryLock&& tryLock, KeepTrying&& keepTrying) {
  for (int attempt = 0; attempt < tries && keepTrying(); ++attempt) {
    if (tryLock()) return true;
    const int shift = attempt < maxShift ? attempt : maxShift;
    for (int i = 0; i < (1 << shift); ++i) relaxCpu();
  }
  return false;
}

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSPIN_H
