// QXFMTimerHeap.h: the scheduler's timer queue, a four-way heap whose slots
// carry their due time, behind the reactor's own timer queue interface.
//
// The reactor's default queue keeps an array of pointers to its nodes, so
// each step of a pop or an insert reads two or three nodes scattered over
// the heap's memory: among 200,000 queued timers a pop of the earliest is
// some forty cache misses, and the pops were most of what a worker did for
// each expiry. Here a slot of the heap holds the due time and the node's
// number, sixteen bytes; the four children of a slot share one cache line,
// so that a pop reads about one line for each of its log4(n) levels and
// writes the moved slots' positions. What else a timer has (its handler,
// token and interval, 24 bytes) sits in a store by timer number, touched
// only by the timer's own pop, cancel or reschedule; the interface's nodes
// (88 bytes each) are made up from it when a caller asks for one, so that a
// queued timer costs 44 bytes here rather than 108.
//
// The queue keeps the interface's contract (ACE_Timer_Queue_T): every
// operation requires mutex(), which the queue takes itself in cancel() and
// reset_interval() and which the base class takes around the others. It
// grows a block at a time and never copies what it holds, so no operation
// holds the mutex for longer with more timers queued (beyond the log4(n)
// levels of a pop or an insert). Timer
// numbers are the places in the queue's store, from 0; a freed number is
// handed out again, most recently freed first. A timer popped by
// remove_first() keeps its number until it is freed (free_node()) or
// queued again (reschedule()), as the interface requires, and cancel()
// does not find it meanwhile.
//
// The nodes that get_first(), remove_first(), alloc_node() and the
// iterator hand out are the queue's own, one for each of those: each call
// rewrites its node, so a caller uses one node of each at a time (as the
// interface's own pops, and the reactor, do) and hands a popped or
// allocated node back by free_node() or reschedule() before it asks for
// the next.
#ifndef FM_SCHEDULE_SRC_QXFMTIMERHEAP_H
#define FM_SCHEDULE_SRC_QXFMTIMERHEAP_H

#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Timer_Queue_T.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Veskfm {

class QXFMTimerHeap
    : public ACE_Timer_Queue_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                               ACE_SYNCH_RECURSIVE_MUTEX> {
 public:
  using Node = ACE_Timer_Node_T<ACE_Event_Handler*>;
  using Base = ACE_Timer_Queue_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                                 ACE_SYNCH_RECURSIVE_MUTEX>;

  QXFMTimerHeap();
  // Closes the queue (close()), then frees every node.
  ~QXFMTimerHeap() override;
  QXFMTimerHeap(const QXFMTimerHeap&) = delete;
  QXFMTimerHeap& operator=(const QXFMTimerHeap&) = delete;

  bool is_empty() const override { return m_size == 0; }
  // Requires a timer in the queue (!is_empty()), as the interface says.
  // The heap's first slot's time, not the timer's entry, which the pop that
  // usually follows is still loading; the reference stays valid until the
  // queue changes.
  const ACE_Time_Value& earliest_time() const override;
  int reset_interval(long timer_id, const ACE_Time_Value& interval) override;
  // Scans every queued timer under the mutex, as the interface asks; the
  // scheduler never calls it (it cancels by number, through its registry).
  int cancel(ACE_Event_Handler* const& type, int dont_call_handle_close = 1) override;
  int cancel(long timer_id, const void** act = nullptr, int dont_call_handle_close = 1) override;
  // Empties the queue; the upcall's deletion() runs for each timer it held.
  int close() override;
  // Visits the queued timers in heap order (not by due time).
  ITERATOR& iter() override;
  Node* remove_first() override;
  Node* get_first() override;
  void dump() const override {}

  // How many timers the queue holds.
  std::size_t size() const { return m_size; }

  // dispatch_info() for a caller that holds mutex() already: the heap's own
  // pop of one due timer (a derived queue's dispatch_info() may hand out
  // more than the heap holds), without taking the mutex again.
  int popLocked(const ACE_Time_Value& now,
                ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*>& info) {
    return QXFMTimerHeap::dispatch_info_i(now, info);
  }

  // schedule() for a caller that holds mutex() already: the same insert and
  // the same registration upcall, without taking the mutex a second time.
  long scheduleLocked(ACE_Event_Handler* const& type, const void* act,
                      const ACE_Time_Value& future_time, const ACE_Time_Value& interval) {
    const long id = QXFMTimerHeap::schedule_i(type, act, future_time, interval);
    if (id != -1 && type != m_uncounted) upcall_functor().registration(*this, type, act);
    return id;
  }

  // Names a handler whose references are not counted (its policy is
  // disabled, and stays so): for its timers the queue leaves out the
  // upcalls that would only count them, registration() on a schedule and
  // both cancel upcalls of a cancel that does not call handle_close(),
  // two or three calls into the library a timer. Set before the queue is
  // used from another thread.
  void uncounted(ACE_Event_Handler* handler) {
    if (handler->reference_counting_policy().value() ==
        ACE_Event_Handler::Reference_Counting_Policy::DISABLED) {
      m_uncounted = handler;
    }
  }

 protected:
  long schedule_i(ACE_Event_Handler* const& type, const void* act,
                  const ACE_Time_Value& future_time, const ACE_Time_Value& interval) override;
  void reschedule(Node* expired) override;
  Node* alloc_node() override;
  void free_node(Node* node) override;
  // The interface's pop of one due timer, on the store itself: no node is
  // made up, and a periodic timer moves from the top of the heap to its
  // next due time in one sift.
  int dispatch_info_i(const ACE_Time_Value& current_time,
                      ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*>& info) override;

 private:
  class Iterator;
  friend class Iterator;

  // One slot of the heap: a due time and the number of its node.
  struct Slot {
    std::int64_t sec;
    std::uint32_t usec;
    std::uint32_t id;
  };
  static bool earlier(const Slot& a, const Slot& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
  }
  // Four slots: the children of one parent, one cache line.
  struct alignas(64) Group {
    Slot slot[4];
  };

  // Where a number's node is, besides a place in the heap.
  static constexpr std::uint32_t kFree = UINT32_MAX;        // not handed out
  static constexpr std::uint32_t kPopped = UINT32_MAX - 1;  // out of the heap, still its own
  // Nodes, and the heap's groups, are allocated in blocks that never move
  // and are never copied: growth under the queue's mutex costs one block's
  // allocation however many timers are queued.
  static constexpr std::size_t kBlockShift = 10;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
  // What the store holds for a number.
  struct Entry {
    ACE_Event_Handler* type;
    const void* act;
    // The period in microseconds, 0 for a one-shot timer; while the number
    // is free, the next free number (kNoNumber: none).
    std::int64_t intervalUs;
  };
  static constexpr std::int64_t kNoNumber = -1;
  struct EntryBlock {
    Entry entries[kBlockSize];
    std::uint32_t place[kBlockSize];  // number -> heap place, kFree or kPopped
  };

  // The slot at heap place `k` (0 is the earliest). Place k is stored at
  // k + 3, so that the children of every place, 4k+1 to 4k+4, are one
  // Group.
  Slot& at(std::size_t k) { return group((k + 3) >> 2).slot[(k + 3) & 3]; }
  const Slot& at(std::size_t k) const { return group((k + 3) >> 2).slot[(k + 3) & 3]; }
  // The heap's blocks are of 1 MB: the allocator maps each one afresh
  // rather than cutting it from its heap among the node blocks.
  static constexpr std::size_t kGroupShift = 14;
  static constexpr std::size_t kGroupBlock = std::size_t{1} << kGroupShift;
  Group& group(std::size_t g) { return m_groups[g >> kGroupShift][g & (kGroupBlock - 1)]; }
  const Group& group(std::size_t g) const {
    return m_groups[g >> kGroupShift][g & (kGroupBlock - 1)];
  }
  Entry& entry(std::uint32_t id) {
    return m_blocks[id >> kBlockShift]->entries[id & (kBlockSize - 1)];
  }
  const Entry& entry(std::uint32_t id) const {
    return m_blocks[id >> kBlockShift]->entries[id & (kBlockSize - 1)];
  }
  static ACE_Time_Value timeOf(const Slot& slot) {
    return ACE_Time_Value(static_cast<time_t>(slot.sec), static_cast<suseconds_t>(slot.usec));
  }
  // `made` filled as the interface's node for number `id`, due at `due`.
  Node* makeNode(Node& made, std::uint32_t id, const ACE_Time_Value& due) const;
  std::uint32_t& placeOf(std::uint32_t id) {
    return m_blocks[id >> kBlockShift]->place[id & (kBlockSize - 1)];
  }
  std::uint32_t placeOf(std::uint32_t id) const {
    return m_blocks[id >> kBlockShift]->place[id & (kBlockSize - 1)];
  }
  // Whether `timerId` is a number whose node is in the heap now.
  bool queued(long timerId) const;

  // Puts `slot` at place `k`, then moves it up or down to where it belongs.
  void place(std::size_t k, const Slot& slot, bool ahead = false);
  void siftUp(std::size_t k, Slot slot);
  // With @p ahead, each step starts loading the next level's children: a
  // pop's sift, which the pops of a drain follow one after the other, not a
  // cancel's, which a host's next call does not follow into the heap.
  void siftDown(std::size_t k, Slot slot, bool ahead = false);
  // Takes the slot at place `k` out of the heap; its number becomes
  // kPopped. Returns the number.
  std::uint32_t removeAt(std::size_t k, bool ahead = false);
  // Adds a block of the store and its numbers; false when out of memory or
  // of numbers, with nothing changed.
  bool grow() noexcept;
  // A free number, kPopped from now on; false when none is left.
  bool allocNumber(std::uint32_t& id) noexcept;
  void freeNumber(std::uint32_t id) noexcept;
  // Adds number `id`, due at `due`, to the heap. Throws std::bad_alloc with
  // nothing changed.
  void insert(std::uint32_t id, const ACE_Time_Value& due);

  // The heap, kGroupBlock groups a block; guarded by mutex().
  std::vector<std::unique_ptr<Group[]>> m_groups;
  std::size_t m_size = 0;  // places in use; guarded by mutex()
  // The store by number; guarded by mutex().
  std::vector<std::unique_ptr<EntryBlock>> m_blocks;
  // The first free number, the last freed first, the others linked through
  // their entries; guarded by mutex().
  std::int64_t m_freeHead = kNoNumber;
  // The nodes get_first(), and remove_first() or alloc_node(), hand out;
  // guarded by mutex().
  Node m_firstNode;
  Node m_takenNode;
  std::unique_ptr<Iterator> m_iterator;  // the one iter() returns
  // Set once, before other threads use the queue (uncounted()).
  ACE_Event_Handler* m_uncounted = nullptr;
  // The first slot's time, as earliest_time() answers it: written by the
  // calls that change the heap (noteEarliest()), so that the reads of the
  // worker that computes its wait write nothing the hosts' calls share.
  // Guarded by mutex().
  ACE_Time_Value m_earliest;
  void noteEarliest() {
    if (m_size == 0) return;
    const Slot& first = at(0);
    if (first.sec < 0 && first.usec != 0) {
      // ACE's form of a time before zero: both parts negative.
      m_earliest.set(static_cast<time_t>(first.sec), static_cast<suseconds_t>(first.usec));
      return;
    }
    m_earliest.sec(static_cast<time_t>(first.sec));
    m_earliest.usec(static_cast<suseconds_t>(first.usec));
  }
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMTIMERHEAP_H
