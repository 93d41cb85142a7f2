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

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMSPIN_H
