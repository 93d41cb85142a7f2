// The scheduler's timer queue: a four-way heap of due times (QXFMTimerHeap.h).

#include "QXFMTimerHeap.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <new>

namespace Veskfm {

// Visits the heap's places in order. The interface gives every queue one
// iterator, which iter() resets.
class QXFMTimerHeap::Iterator : public ACE_Timer_Queue_Iterator_T<ACE_Event_Handler*> {
 public:
  explicit Iterator(QXFMTimerHeap& heap) : m_heap(heap) {}
  void first() override { m_place = 0; }
  void next() override {
    if (m_place < m_heap.m_size) ++m_place;
  }
  bool isdone() const override { return m_place >= m_heap.m_size; }
  Node* item() override { return isdone() ? nullptr : &m_heap.node(m_heap.at(m_place).id); }

 private:
  QXFMTimerHeap& m_heap;
  std::size_t m_place = 0;
};

QXFMTimerHeap::QXFMTimerHeap() : m_iterator(new Iterator(*this)) {
  // The first block of nodes, so that the first timers allocate nothing;
  // grown on demand if this fails.
  (void)grow();
}

QXFMTimerHeap::~QXFMTimerHeap() { close(); }

const ACE_Time_Value& QXFMTimerHeap::earliest_time() const {
  const Slot& first = at(0);
  m_earliest.set(static_cast<time_t>(first.sec), static_cast<suseconds_t>(first.usec));
  return m_earliest;
}

bool QXFMTimerHeap::queued(long timerId) const {
  return timerId >= 0 && static_cast<std::size_t>(timerId) < m_blocks.size() * kBlockSize &&
         placeOf(static_cast<std::uint32_t>(timerId)) < kPopped;
}

// ------------------------------------------------------------------- the heap

void QXFMTimerHeap::siftUp(std::size_t k, Slot slot) {
  while (k > 0) {
    const std::size_t parent = (k - 1) >> 2;
    const Slot& above = at(parent);
    if (!earlier(slot, above)) break;
    at(k) = above;
    placeOf(above.id) = static_cast<std::uint32_t>(k);
    k = parent;
  }
  at(k) = slot;
  placeOf(slot.id) = static_cast<std::uint32_t>(k);
}

void QXFMTimerHeap::siftDown(std::size_t k, Slot slot) {
  for (;;) {
    const std::size_t first = 4 * k + 1;
    if (first >= m_size) break;
    // The four lines that hold the next level's children (groups 4k+2 to
    // 4k+5), one of which the next step reads: loaded while this step
    // waits for its own, so that the misses of two levels overlap. Below
    // the levels that stay in the cache, each step is one miss otherwise.
    if (16 * k + 5 < m_size) {
      const std::size_t last = std::min(4 * k + 5, (m_size + 2) >> 2);
      for (std::size_t g = 4 * k + 2; g <= last; ++g) __builtin_prefetch(&group(g));
    }
    // The children of place k, 4k+1 to 4k+4, are the slots of group k+1:
    // one line, found once.
    const Slot* const children = group(k + 1).slot;
    std::size_t least;
    if (m_size - first >= 4) {
      // Two pairs, then their winners: comparisons without a branch that
      // depends on which child wins.
      const std::size_t low = earlier(children[1], children[0]) ? 1 : 0;
      const std::size_t high = earlier(children[3], children[2]) ? 3 : 2;
      least = earlier(children[high], children[low]) ? high : low;
    } else {
      least = 0;
      for (std::size_t c = 1; c < m_size - first; ++c) {
        if (earlier(children[c], children[least])) least = c;
      }
    }
    const Slot below = children[least];
    if (!earlier(below, slot)) break;
    at(k) = below;
    placeOf(below.id) = static_cast<std::uint32_t>(k);
    k = first + least;
  }
  at(k) = slot;
  placeOf(slot.id) = static_cast<std::uint32_t>(k);
}

void QXFMTimerHeap::place(std::size_t k, const Slot& slot) {
  if (k > 0 && earlier(slot, at((k - 1) >> 2))) {
    siftUp(k, slot);
  } else {
    siftDown(k, slot);
  }
}

QXFMTimerHeap::Node* QXFMTimerHeap::removeAt(std::size_t k) {
  const std::uint32_t id = at(k).id;
  --m_size;
  // The last slot fills the hole, and moves to where it belongs from there.
  if (k != m_size) place(k, at(m_size));
  placeOf(id) = kPopped;
  return &node(id);
}

void QXFMTimerHeap::insert(Node& added) {
  const std::size_t k = m_size;
  if ((k + 3) >> 2 >= m_groups.size() * kGroupBlock) {
    std::unique_ptr<Group[]> block(new Group[kGroupBlock]);
    m_groups.push_back(std::move(block));
  }
  const ACE_Time_Value& due = added.get_timer_value();
  // A time before zero (the manual clock's, a negative delay) may carry a
  // negative count of microseconds: the key counts them upwards.
  std::int64_t sec = static_cast<std::int64_t>(due.sec());
  long usec = static_cast<long>(due.usec());
  if (usec < 0) {
    --sec;
    usec += ACE_ONE_SECOND_IN_USECS;
  }
  Slot slot;
  slot.sec = sec;
  slot.usec = static_cast<std::uint32_t>(usec);
  slot.id = static_cast<std::uint32_t>(added.get_timer_id());
  ++m_size;
  siftUp(k, slot);
}

// ------------------------------------------------------------- the nodes

bool QXFMTimerHeap::grow() noexcept {
  // A new block of nodes, and their numbers, lowest handed out first.
  if (m_blocks.size() >= (std::size_t{kPopped} >> kBlockShift)) return false;
  try {
    std::unique_ptr<NodeBlock> block(new NodeBlock);
    m_blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return false;
  }
  NodeBlock& added = *m_blocks.back();
  const std::size_t base = (m_blocks.size() - 1) * kBlockSize;
  for (std::size_t i = kBlockSize; i > 0; --i) {
    Node& fresh = added.nodes[i - 1];
    fresh.set_timer_id(static_cast<long>(base + i - 1));
    added.place[i - 1] = kFree;
    fresh.set_next(m_pFree);
    m_pFree = &fresh;
  }
  return true;
}

QXFMTimerHeap::Node* QXFMTimerHeap::alloc_node() {
  if (m_pFree == nullptr && !grow()) return nullptr;
  Node* const fresh = m_pFree;
  m_pFree = fresh->get_next();
  placeOf(static_cast<std::uint32_t>(fresh->get_timer_id())) = kPopped;  // not yet in the heap
  return fresh;
}

void QXFMTimerHeap::free_node(Node* freed) {
  placeOf(static_cast<std::uint32_t>(freed->get_timer_id())) = kFree;
  freed->set_next(m_pFree);
  m_pFree = freed;
}

// --------------------------------------------------------- the interface

long QXFMTimerHeap::schedule_i(ACE_Event_Handler* const& type, const void* act,
                               const ACE_Time_Value& future_time, const ACE_Time_Value& interval) {
  Node* const fresh = alloc_node();
  if (fresh == nullptr) return -1;
  const long id = fresh->get_timer_id();
  fresh->set(type, act, future_time, interval, nullptr, id);
  try {
    insert(*fresh);
  } catch (const std::bad_alloc&) {
    free_node(fresh);
    return -1;
  }
  return id;
}

void QXFMTimerHeap::reschedule(Node* expired) {
  // A popped node's heap place is still there: the heap only ever shrank
  // by it, and it never gives memory back.
  insert(*expired);
}

QXFMTimerHeap::Node* QXFMTimerHeap::remove_first() {
  if (m_size == 0) return nullptr;
  Node* const first = removeAt(0);
  // The next pop reads the new earliest timer's node (its time, then its
  // handler and token): loaded meanwhile, while this one is dispatched.
  if (m_size != 0) __builtin_prefetch(&node(at(0).id));
  return first;
}

QXFMTimerHeap::Node* QXFMTimerHeap::get_first() { return m_size == 0 ? nullptr : &node(at(0).id); }

int QXFMTimerHeap::reset_interval(long timer_id, const ACE_Time_Value& interval) {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  if (!queued(timer_id)) return -1;
  node(static_cast<std::uint32_t>(timer_id)).set_interval(interval);
  return 0;
}

int QXFMTimerHeap::cancel(long timer_id, const void** act, int dont_call_handle_close) {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  if (!queued(timer_id)) return 0;
  Node* const removed = removeAt(placeOf(static_cast<std::uint32_t>(timer_id)));
  // The upcall's protocol: cancel_type() once for the handler, then
  // cancel_timer() for each of its timers.
  int cookie = 0;
  upcall_functor().cancel_type(*this, removed->get_type(), dont_call_handle_close, cookie);
  upcall_functor().cancel_timer(*this, removed->get_type(), dont_call_handle_close, cookie);
  if (act != nullptr) *act = removed->get_act();
  free_node(removed);
  return 1;
}

int QXFMTimerHeap::cancel(ACE_Event_Handler* const& type, int dont_call_handle_close) {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  // The numbers first: a removal moves slots, up as well as down.
  std::vector<std::uint32_t> ids;
  try {
    for (std::size_t k = 0; k < m_size; ++k) {
      if (node(at(k).id).get_type() == type) ids.push_back(at(k).id);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (const std::uint32_t id : ids) free_node(removeAt(placeOf(id)));
  int cookie = 0;
  upcall_functor().cancel_type(*this, type, dont_call_handle_close, cookie);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    upcall_functor().cancel_timer(*this, type, dont_call_handle_close, cookie);
  }
  return static_cast<int>(ids.size());
}

int QXFMTimerHeap::close() {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  // Each node is freed before its deletion upcall, so that an upcall that
  // cancels timers finds none of them.
  while (m_size > 0) {
    Node* const removed = removeAt(m_size - 1);
    ACE_Event_Handler* const handler = removed->get_type();
    const void* const act = removed->get_act();
    free_node(removed);
    upcall_functor().deletion(*this, handler, act);
  }
  return 0;
}

QXFMTimerHeap::ITERATOR& QXFMTimerHeap::iter() {
  m_iterator->first();
  return *m_iterator;
}

}  // namespace Veskfm
