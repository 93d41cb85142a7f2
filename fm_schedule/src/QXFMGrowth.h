// QXFMGrowth.h: growing a table of pointers or IDs one element at a time
// without copying it at every step.
#ifndef FM_SCHEDULE_SRC_QXFMGROWTH_H
#define FM_SCHEDULE_SRC_QXFMGROWTH_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Veskfm {

// Room in `items` for `more` further elements, growing geometrically, so
// that each element is copied a bounded number of times however long the
// table grows. Throws std::bad_alloc with `items` unchanged.
template <typename T>
inline void makeRoom(std::vector<T>& items, std::size_t more) {
  if (items.capacity() - items.size() < more) {
    items.reserve(std::max(2 * items.capacity(), items.size() + more));
  }
}

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMGROWTH_H
