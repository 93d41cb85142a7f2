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
  Node* item() override {
    if (isdone()) return nullptr;
    const Slot& slot = m_heap.at(m_place);
    return m_heap.makeNode(m_item, slot.id, timeOf(slot));
  }

 private:
  QXFMTimerHeap& m_heap;
  std::size_t m_place = 0;
  Node m_item;  // what item() hands out
};

QXFMTimerHeap::QXFMTimerHeap() : m_iterator(new Iterator(*this)) {
  // The first block of the store, so that the first timers allocate nothing;
  // grown on demand if this fails.
  (void)grow();
}

QXFMTimerHeap::~QXFMTimerHeap() { close(); }

const ACE_Time_Value& QXFMTimerHeap::earliest_time() const { return m_earliest; }

QXFMTimerHeap::Node* QXFMTimerHeap::makeNode(Node& made, std::uint32_t id,
                                             const ACE_Time_Value& due) const {
  const Entry& stored = entry(id);
  const std::int64_t us = stored.intervalUs;
  made.set(
      stored.type, stored.act, due,
      ACE_Time_Value(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)),
      nullptr, nullptr, static_cast<long>(id));
  return &made;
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

void QXFMTimerHeap::siftDown(std::size_t k, Slot slot, bool ahead) {
  for (;;) {
    const std::size_t first = 4 * k + 1;
    if (first >= m_size) break;
    // The four lines that hold the next level's children (groups 4k+2 to
    // 4k+5), one of which the next step reads: loaded while this step
    // waits for its own, so that the misses of two levels overlap. Below
    // the levels that stay in the cache, each step is one miss otherwise.
    if (ahead && 16 * k + 5 < m_size) {
      // Consecutive groups, one block but where a block ends.
      const std::size_t from = 4 * k + 2;
      const Group* const line = &group(from);
      const std::size_t inBlock = kGroupBlock - (from & (kGroupBlock - 1));
      const std::size_t count = std::min<std::size_t>(4, inBlock);
      for (std::size_t g = 0; g < count; ++g) __builtin_prefetch(line + g);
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

void QXFMTimerHeap::place(std::size_t k, const Slot& slot, bool ahead) {
  if (k > 0 && earlier(slot, at((k - 1) >> 2))) {
    siftUp(k, slot);
  } else {
    siftDown(k, slot, ahead);
  }
}

std::uint32_t QXFMTimerHeap::removeAt(std::size_t k, bool ahead) {
  const std::uint32_t id = at(k).id;
  --m_size;
  // The last slot fills the hole, and moves to where it belongs from there.
  if (k != m_size) place(k, at(m_size), ahead);
  placeOf(id) = kPopped;
  noteEarliest();
  return id;
}

void QXFMTimerHeap::insert(std::uint32_t id, const ACE_Time_Value& due) {
  const std::size_t k = m_size;
  if ((k + 3) >> 2 >= m_groups.size() * kGroupBlock) {
    std::unique_ptr<Group[]> block(new Group[kGroupBlock]);
    m_groups.push_back(std::move(block));
  }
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
  slot.id = id;
  ++m_size;
  siftUp(k, slot);
  noteEarliest();
}

// ------------------------------------------------------------- the store

namespace {

std::int64_t intervalUsOf(const ACE_Time_Value& interval) {
  if (interval <= ACE_Time_Value::zero) return 0;
  return static_cast<std::int64_t>(interval.sec()) * 1000000 +
         static_cast<std::int64_t>(interval.usec());
}

}  // namespace

bool QXFMTimerHeap::grow() noexcept {
  // A new block of the store, and its numbers, lowest handed out first.
  if (m_blocks.size() >= (std::size_t{kPopped} >> kBlockShift)) return false;
  try {
    std::unique_ptr<EntryBlock> block(new EntryBlock);
    m_blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return false;
  }
  EntryBlock& added = *m_blocks.back();
  const std::size_t base = (m_blocks.size() - 1) * kBlockSize;
  for (std::size_t i = kBlockSize; i > 0; --i) {
    added.entries[i - 1] = Entry{nullptr, nullptr, m_freeHead};
    added.place[i - 1] = kFree;
    m_freeHead = static_cast<std::int64_t>(base + i - 1);
  }
  return true;
}

bool QXFMTimerHeap::allocNumber(std::uint32_t& id) noexcept {
  if (m_freeHead == kNoNumber && !grow()) return false;
  id = static_cast<std::uint32_t>(m_freeHead);
  m_freeHead = entry(id).intervalUs;
  placeOf(id) = kPopped;  // not yet in the heap
  return true;
}

void QXFMTimerHeap::freeNumber(std::uint32_t id) noexcept {
  placeOf(id) = kFree;
  entry(id) = Entry{nullptr, nullptr, m_freeHead};
  m_freeHead = id;
}

QXFMTimerHeap::Node* QXFMTimerHeap::alloc_node() {
  std::uint32_t id = 0;
  if (!allocNumber(id)) return nullptr;
  entry(id) = Entry{nullptr, nullptr, 0};
  return makeNode(m_takenNode, id, ACE_Time_Value::zero);
}

void QXFMTimerHeap::free_node(Node* freed) {
  freeNumber(static_cast<std::uint32_t>(freed->get_timer_id()));
}

// --------------------------------------------------------- the interface

long QXFMTimerHeap::schedule_i(ACE_Event_Handler* const& type, const void* act,
                               const ACE_Time_Value& future_time, const ACE_Time_Value& interval) {
  std::uint32_t id = 0;
  if (!allocNumber(id)) return -1;
  entry(id) = Entry{type, act, intervalUsOf(interval)};
  try {
    insert(id, future_time);
  } catch (const std::bad_alloc&) {
    freeNumber(id);
    return -1;
  }
  return static_cast<long>(id);
}

void QXFMTimerHeap::reschedule(Node* expired) {
  const auto id = static_cast<std::uint32_t>(expired->get_timer_id());
  entry(id) = Entry{expired->get_type(), expired->get_act(), intervalUsOf(expired->get_interval())};
  // A popped timer's heap place is still there: the heap only ever shrank
  // by it, and it never gives memory back.
  insert(id, expired->get_timer_value());
}

int QXFMTimerHeap::dispatch_info_i(const ACE_Time_Value& current_time,
                                   ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*>& info) {
  if (m_size == 0) return 0;
  const Slot first = at(0);
  const ACE_Time_Value due = timeOf(first);
  if (due > current_time) return 0;
  const Entry& stored = entry(first.id);
  info.type_ = stored.type;
  info.act_ = stored.act;
  info.recurring_timer_ = stored.intervalUs > 0;
  if (stored.intervalUs > 0) {
    // The next due time past the current one, missed periods skipped, as
    // the interface's own pop computes it: the current time plus what is
    // left of the period it falls in. Later than the slot's time, so the
    // slot moves down from the top.
    const std::int64_t dueUs = first.sec * 1000000 + first.usec;
    const std::int64_t nowUs = static_cast<std::int64_t>(current_time.sec()) * 1000000 +
                               static_cast<std::int64_t>(current_time.usec());
    const std::int64_t nextUs = nowUs + (stored.intervalUs - (nowUs - dueUs) % stored.intervalUs);
    Slot moved = first;
    moved.sec = nextUs / 1000000;
    std::int64_t usec = nextUs % 1000000;
    if (usec < 0) {
      --moved.sec;
      usec += 1000000;
    }
    moved.usec = static_cast<std::uint32_t>(usec);
    siftDown(0, moved, true);
    noteEarliest();
  } else {
    freeNumber(removeAt(0, true));
  }
  // The next pop reads the new earliest timer's entry, and the one after it
  // most likely one of its four children's (the slots of one line, read by
  // the sift just now): all loaded meanwhile, while the pops of a handful
  // follow one another.
  if (m_size != 0) {
    __builtin_prefetch(&entry(at(0).id));
    const std::size_t children = std::min<std::size_t>(m_size, 5);
    for (std::size_t k = 1; k < children; ++k) __builtin_prefetch(&entry(at(k).id));
  }
  return 1;
}

QXFMTimerHeap::Node* QXFMTimerHeap::remove_first() {
  if (m_size == 0) return nullptr;
  const ACE_Time_Value due = timeOf(at(0));
  return makeNode(m_takenNode, removeAt(0), due);
}

QXFMTimerHeap::Node* QXFMTimerHeap::get_first() {
  return m_size == 0 ? nullptr : makeNode(m_firstNode, at(0).id, timeOf(at(0)));
}

int QXFMTimerHeap::reset_interval(long timer_id, const ACE_Time_Value& interval) {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  if (!queued(timer_id)) return -1;
  entry(static_cast<std::uint32_t>(timer_id)).intervalUs = intervalUsOf(interval);
  return 0;
}

int QXFMTimerHeap::cancel(long timer_id, const void** act, int dont_call_handle_close) {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  if (!queued(timer_id)) return 0;
  const std::uint32_t id = removeAt(placeOf(static_cast<std::uint32_t>(timer_id)));
  const Entry removed = entry(id);
  // The upcall's protocol: cancel_type() once for the handler, then
  // cancel_timer() for each of its timers. For a handler whose references
  // are not counted, and with handle_close() not to be called, both do
  // nothing.
  if (removed.type != m_uncounted || dont_call_handle_close == 0) {
    int cookie = 0;
    upcall_functor().cancel_type(*this, removed.type, dont_call_handle_close, cookie);
    upcall_functor().cancel_timer(*this, removed.type, dont_call_handle_close, cookie);
  }
  if (act != nullptr) *act = removed.act;
  freeNumber(id);
  return 1;
}

int QXFMTimerHeap::cancel(ACE_Event_Handler* const& type, int dont_call_handle_close) {
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex_, -1);
  // The numbers first: a removal moves slots, up as well as down.
  std::vector<std::uint32_t> ids;
  try {
    for (std::size_t k = 0; k < m_size; ++k) {
      if (entry(at(k).id).type == type) ids.push_back(at(k).id);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (const std::uint32_t id : ids) freeNumber(removeAt(placeOf(id)));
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
    const std::uint32_t id = removeAt(m_size - 1);
    const Entry removed = entry(id);
    freeNumber(id);
    upcall_functor().deletion(*this, removed.type, removed.act);
  }
  return 0;
}

QXFMTimerHeap::ITERATOR& QXFMTimerHeap::iter() {
  m_iterator->first();
  return *m_iterator;
}

}  // namespace Veskfm
