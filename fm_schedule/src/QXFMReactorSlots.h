// QXFMReactorSlots.h: which timer holds each of the reactor's timer numbers.
//
// The reactor frees a one-shot timer's number when it pops it, before the
// dispatch runs, and may hand the number out again at once. The scheduler
// must then never pass the old timer's record of that number to the reactor
// again: it would cancel the number's new owner. This index tells it, at
// each schedule, whether the number it got back was still held by another
// (one-shot) timer, so that the scheduler marks that timer's record stale.
//
// Not locked: used only under m_timerLock, exclusively for changes.
#ifndef FM_SCHEDULE_SRC_QXFMREACTORSLOTS_H
#define FM_SCHEDULE_SRC_QXFMREACTORSLOTS_H

#include <cstddef>
#include <memory>
#include <vector>

namespace Veskfm {

class QXFMReactorSlots {
 public:
  // Records that `timerId` now holds reactor number `reactorId`. Returns the
  // timer that held it until now, or 0. Throws std::bad_alloc with nothing
  // changed.
  long claim(long reactorId, long timerId, bool oneShot);

  // Frees `reactorId` if `timerId` holds it; a negative number is ignored.
  void release(long reactorId, long timerId) noexcept;

  // Starts loading the slot of `reactorId`, for a release a little later.
  void prefetch(long reactorId) const noexcept {
    if (reactorId >= 0) __builtin_prefetch(owner(static_cast<std::size_t>(reactorId)), 1);
  }

 private:
  // Reactor number -> the ID that holds it: the ID for a periodic timer,
  // minus the ID for a one-shot timer, 0 when free. The reactor's numbers
  // are dense (the slots of its heap), so this stays as long as its heap.
  // Kept in blocks that never move: growth under the registry lock
  // allocates one block, never copies the numbers there are.
  static constexpr std::size_t kBlockShift = 12;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
  long* owner(std::size_t slot) const noexcept {
    return slot >> kBlockShift < m_blocks.size()
               ? &m_blocks[slot >> kBlockShift][slot & (kBlockSize - 1)]
               : nullptr;
  }
  std::vector<std::unique_ptr<long[]>> m_blocks;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMREACTORSLOTS_H
