#include "QXFMReactorSlots.h"

#include <cstddef>

namespace Veskfm {

long QXFMReactorSlots::claim(long reactorId, long timerId, bool oneShot) {
  const auto slot = static_cast<std::size_t>(reactorId);
  if (slot >= m_owner.size()) m_owner.resize(slot + 1, 0);
  const long previous = m_owner[slot];
  m_owner[slot] = oneShot ? -timerId : timerId;
  return previous < 0 ? -previous : previous;
}

void QXFMReactorSlots::release(long reactorId, long timerId) noexcept {
  if (reactorId < 0) return;
  const auto slot = static_cast<std::size_t>(reactorId);
  if (slot < m_owner.size() && (m_owner[slot] == timerId || m_owner[slot] == -timerId)) {
    m_owner[slot] = 0;
  }
}

}  // namespace Veskfm
