// QXFMIdIndex.h: a hash index by timer ID that grows without a pause.
//
// The dispatch looks each expiry's timer up by its ID, and the erase of a
// timer finds its three registry entries by it; in trees of a million
// entries each of those is a descent through cold nodes. This index answers
// both with one probe, most often in one cache line.
//
// Open addressing with linear probing, the slots placed by Fibonacci
// hashing of the ID, so that the consecutive IDs of a burst spread evenly
// over the table. (Consecutive slots for consecutive IDs would save the
// insert a cache miss, but build one cluster as long as the table's live
// part, through which every ID of a later window would probe.) A removal
// shifts the slots behind it back, so the table never fills with
// tombstones. It holds at most four fifths of its slots.
//
// Growth allocates a table twice as large, zeroed: a large one straight
// from mmap() (the system hands it out untouched, so this costs neither a
// pass over the memory nor a copy), a small one from calloc(). From then on
// each insert and removal
// moves a few slots of the old table into the new one. Lookups look in the
// new table, then in the part of the old one not yet moved. So no single
// call ever rehashes more than a few slots, however large the index: the
// old table is empty long before the new one is full. It is then kept
// aside until the caller takes it (takeRetired()) to free it once its own
// lock is released: unmapping a large table that has been written all over
// takes time in proportion to its size, milliseconds for the table of a
// million timers (docs/design.md, "The index by timer ID").
//
// In front of the hashed tables, a window of the most recent IDs, direct
// mapped: ID n sits in window slot n mod kWindow while it is among the
// kWindow newest, and moves into the hashed table only when a newer ID needs
// its slot. A new ID's slot is next to the last one's (and, in a schedule
// and cancel loop, the very slot the last one left), so it is in the cache
// however large the index: in the hashed table, each new ID's slot among a
// million timers was a cache miss of its own (70 to 90 ns). The window
// probes nothing, so consecutive IDs build no cluster there; a timer that
// outlives kWindow newer ones pays the hashed table's insert once, later.
//
// Not locked: the scheduler changes it only under m_timerLock held
// exclusively, and looks it up under that lock held either way.
#ifndef FM_SCHEDULE_SRC_QXFMIDINDEX_H
#define FM_SCHEDULE_SRC_QXFMIDINDEX_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace Veskfm {

template <typename Value>
class QXFMIdIndex {
  static_assert(std::is_trivially_copyable<Value>::value, "slots are moved as plain memory");

 private:
  struct Slot {
    long id;  // 0: empty; kTombstone: removed (old table only)
    Value value;
  };
  struct Table {
    Slot* slots = nullptr;
    std::size_t mask = 0;  // capacity - 1; the capacity is a power of two
    int bits = 0;          // log2(capacity)
    bool mapped = false;   // from mmap(), else from calloc()
    std::size_t used = 0;  // live slots (not empty, not tombstones, not moved)
  };

 public:
  QXFMIdIndex() = default;
  ~QXFMIdIndex() {
    release(m_new);
    release(m_old);
    std::free(m_window);
    // m_retired frees its own.
  }
  QXFMIdIndex(const QXFMIdIndex&) = delete;
  QXFMIdIndex& operator=(const QXFMIdIndex&) = delete;

  // The value stored under `id`, or null; null for every id that is not
  // positive (they mark the empty and removed slots).
  Value* find(long id) noexcept {
    if (id <= 0) return nullptr;
    if (m_window != nullptr) {
      Slot& recent = m_window[windowPlace(id)];
      if (recent.id == id) return &recent.value;
    }
    if (Slot* slot = probe(m_new, id)) return &slot->value;
    if (m_old.slots != nullptr) {
      Slot* slot = probe(m_old, id);
      // A slot before m_moved has been moved, and any removal since has
      // taken it out of the new table.
      if (slot != nullptr && static_cast<std::size_t>(slot - m_old.slots) >= m_moved) {
        return &slot->value;
      }
    }
    return nullptr;
  }

  // Stores `value` under `id`, which must be positive and absent. Throws
  // std::bad_alloc with nothing changed.
  void insert(long id, const Value& value) {
    if (m_window == nullptr) {
      m_window = static_cast<Slot*>(std::calloc(kWindow, sizeof(Slot)));
      if (m_window == nullptr) throw std::bad_alloc();
    }
    Slot& recent = m_window[windowPlace(id)];
    if (recent.id != 0) {
      // An older ID holds the place: it moves to the hashed table, whose
      // growth (which may throw) comes first.
      if ((m_new.used + 1) * 5 > capacity(m_new) * 4) grow();
      moveSome();
      place(m_new, recent.id, recent.value);
    } else {
      moveSome();
      ++m_windowUsed;
    }
    recent.id = id;
    recent.value = value;
  }

  // Removes `id`, if present.
  void erase(long id) noexcept {
    if (id <= 0) return;
    moveSome();
    if (m_window != nullptr) {
      Slot& recent = m_window[windowPlace(id)];
      if (recent.id == id) {
        recent.id = 0;
        --m_windowUsed;
        return;
      }
    }
    if (Slot* slot = probe(m_new, id)) {
      removeShifting(m_new, static_cast<std::size_t>(slot - m_new.slots));
      return;
    }
    if (m_old.slots == nullptr) return;
    Slot* slot = probe(m_old, id);
    if (slot != nullptr && static_cast<std::size_t>(slot - m_old.slots) >= m_moved) {
      // The old table is never inserted into: a tombstone keeps the probe
      // chains through this slot whole until the table is freed.
      slot->id = kTombstone;
      --m_old.used;
    }
  }

  // Starts loading the slot where `id` would go, so that an insert or a
  // look-up a little later finds it in the cache.
  void prefetch(long id) const noexcept {
    if (m_window != nullptr) __builtin_prefetch(&m_window[windowPlace(id)], 1);
  }
  // Starts loading the slots where find(`id`) looks first (its window slot
  // and its home in the new table), for a look-up a little later: a drainer
  // that does this for a handful of IDs at once waits for their misses side
  // by side instead of one after the other.
  void prefetchFind(long id) const noexcept {
    if (id <= 0) return;
    if (m_window != nullptr) __builtin_prefetch(&m_window[windowPlace(id)]);
    if (m_new.slots != nullptr) __builtin_prefetch(&m_new.slots[home(m_new, id)]);
  }

  // A table that growth has left behind, all its slots moved; it holds
  // memory until free() is called on it, which needs no lock.
  class Retired {
   public:
    Retired() = default;
    Retired(Retired&& other) noexcept : table(other.table) { other.table = Table{}; }
    Retired& operator=(Retired&& other) noexcept {
      if (this != &other) {
        free();
        table = other.table;
        other.table = Table{};
      }
      return *this;
    }
    ~Retired() { free(); }
    void free() noexcept { release(table); }

   private:
    friend class QXFMIdIndex;
    Table table;
  };
  // Hands over the table growth has left behind, if any (else an empty
  // one), for the caller to free once its lock is released.
  Retired takeRetired() noexcept {
    Retired retired;
    retired.table = m_retired.table;
    m_retired.table = Table{};
    return retired;
  }

  std::size_t size() const noexcept { return m_windowUsed + m_new.used + m_old.used; }
  // The bytes of slots allocated now.
  std::size_t bytes() const noexcept {
    return (capacity(m_new) + capacity(m_old) + capacity(m_retired.table) +
            (m_window != nullptr ? kWindow : 0)) *
           sizeof(Slot);
  }

 private:
  static constexpr long kTombstone = -1;
  // The window of recent IDs: 4,096 slots of 32 bytes for the scheduler's
  // entries, 128 KB, which a core's second-level cache holds.
  static constexpr std::size_t kWindow = 4096;
  static std::size_t windowPlace(long id) noexcept {
    return static_cast<std::size_t>(id) & (kWindow - 1);
  }
  static constexpr std::size_t kFirstCapacity = 64;
  // The old table's C slots are all moved after C/8 changes, while the
  // next growth needs at least 0.8 C more inserts. Fewer per call makes the
  // inserts of a growing index cheaper (2: about 0.1 us less each at 10k
  // live) but keeps the old table for longer: at a million timers it was
  // still there, 33 B more per live timer.
  static constexpr std::size_t kMovesPerCall = 8;
  // Tables of this size and more come from mmap(): calloc() may clear a
  // block it reuses, a pass over all of it under the registry lock.
  static constexpr std::size_t kMapFrom = std::size_t{256} * 1024;

  static std::size_t capacity(const Table& table) noexcept {
    return table.slots == nullptr ? 0 : table.mask + 1;
  }
  static std::size_t home(const Table& table, long id) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >>
                                    (64 - table.bits)) &
           table.mask;
  }

  static Slot* probe(const Table& table, long id) noexcept {
    if (table.slots == nullptr) return nullptr;
    for (std::size_t i = home(table, id);; i = (i + 1) & table.mask) {
      Slot& slot = table.slots[i];
      if (slot.id == id) return &slot;
      if (slot.id == 0) return nullptr;
    }
  }

  static void place(Table& table, long id, const Value& value) noexcept {
    std::size_t i = home(table, id);
    while (table.slots[i].id != 0) i = (i + 1) & table.mask;
    table.slots[i].id = id;
    table.slots[i].value = value;
    ++table.used;
  }

  // Empties slot `hole`, moving back every later slot of its cluster that
  // may sit there (one whose home is not cyclically inside (hole, j]).
  static void removeShifting(Table& table, std::size_t hole) noexcept {
    for (std::size_t j = (hole + 1) & table.mask; table.slots[j].id != 0;
         j = (j + 1) & table.mask) {
      const std::size_t want = home(table, table.slots[j].id);
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (stays) continue;
      table.slots[hole] = table.slots[j];
      hole = j;
    }
    table.slots[hole].id = 0;
    --table.used;
  }

  // Moves the next few slots of the old table into the new one; frees the
  // old table once all are moved.
  void moveSome() noexcept {
    if (m_old.slots == nullptr) return;
    const std::size_t end = capacity(m_old);
    for (std::size_t n = 0; n < kMovesPerCall && m_moved < end; ++n, ++m_moved) {
      const Slot& slot = m_old.slots[m_moved];
      if (slot.id > 0) {
        place(m_new, slot.id, slot.value);
        --m_old.used;
      }
    }
    if (m_moved == end) {
      // Tables are doubled far apart, so the one before has long been
      // taken; should it not have been, it goes now.
      release(m_retired.table);
      m_retired.table = m_old;
      m_old = Table{};
      m_moved = 0;
    }
  }

  void grow() {
    // The old table is empty by now (see above); should it not be, finish
    // it first, so that there are never three.
    while (m_old.slots != nullptr) moveSome();
    const std::size_t wanted = m_new.slots == nullptr ? kFirstCapacity : 2 * capacity(m_new);
    Table table;
    const std::size_t bytes = wanted * sizeof(Slot);
    if (bytes >= kMapFrom) {
      void* block =
          ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      table.slots = static_cast<Slot*>(block);
      table.mapped = true;
    } else {
      table.slots = static_cast<Slot*>(std::calloc(wanted, sizeof(Slot)));
      if (table.slots == nullptr) throw std::bad_alloc();
    }
    table.mask = wanted - 1;
    table.bits = log2(wanted);
    m_old = m_new;
    m_new = table;
    m_moved = 0;
  }

  // Frees `table`'s slots and leaves it empty.
  static void release(Table& table) noexcept {
    Table gone = table;
    table = Table{};
    if (gone.slots == nullptr) return;
    if (gone.mapped) {
      ::munmap(gone.slots, capacity(gone) * sizeof(Slot));
    } else {
      std::free(gone.slots);
    }
  }

  static int log2(std::size_t power) noexcept {
    int bits = 0;
    while ((std::size_t{1} << bits) < power) ++bits;
    return bits;
  }

  Slot* m_window = nullptr;      // the recent IDs (calloc'd at the first insert)
  std::size_t m_windowUsed = 0;  // live slots of m_window
  Table m_new;                   // where the hashed inserts go
  Table m_old;                   // the table before the last growth, being moved
  std::size_t m_moved = 0;       // slots of m_old moved (or skipped) so far
  Retired m_retired;             // the table before m_old, all moved, not yet taken
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMIDINDEX_H
