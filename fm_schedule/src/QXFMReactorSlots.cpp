/*
 * Records the holder of each reactor number in blocks added on demand; claiming replaces the
 * holder and reports the old one, while releasing clears only the caller's own claim.
 */
#include "QXFMReactorSlots.h"

#include <cstddef>

#include "QXFMGrowth.h"

namespace Veskfm {

// reactorId must not be negative, as it is used directly as an index. A slot at -5 claimed by
// timer 9 returns 5.
long QXFMReactorSlots::claim(long reactorId, long timerId, bool oneShot) {
  const auto slot = static_cast<std::size_t>(reactorId);
  while (owner(slot) == nullptr) {
    // The outer table first, so that a failed block leaves nothing changed.
    makeRoom(m_blocks, 1);
    m_blocks.emplace_back(new long[kBlockSize]());
  }
  long& held = *owner(slot);
  const long previous = held;
  held = oneShot ? -timerId : timerId;
  return previous < 0 ? -previous : previous;
}

void QXFMReactorSlots::release(long reactorId, long timerId) noexcept {
  if (reactorId < 0) return;
  long* const held = owner(static_cast<std::size_t>(reactorId));
  if (held != nullptr && (*held == timerId || *held == -timerId)) *held = 0;
}

}  // namespace Veskfm
