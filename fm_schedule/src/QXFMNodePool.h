// QXFMNodePool.h: the memory resource that the registry's tree nodes come
// from.
//
// The registry's tables have nodes of two small sizes: 48 bytes for the
// handler and reactor-ID tables, 72 for the token table, whose entry also
// carries a timer's period, due time and dispatch count. Both are cut, in
// the order they are asked for, from the same large chunks: that saves
// malloc's per-chunk overhead and keeps the three nodes of one timer next to
// each other, so that a dispatch that has found a timer in the first table
// finds its other two nodes in the cache. Freed nodes go onto a free list of
// their size and are reused; the chunks go back to the system only when the
// pool is destroyed, with the scheduler. Anything else (never asked for by
// the tables) comes from operator new. Not locked: the scheduler changes its
// tables, and so calls the pool, only under m_timerLock held exclusively.
#ifndef FM_SCHEDULE_SRC_QXFMNODEPOOL_H
#define FM_SCHEDULE_SRC_QXFMNODEPOOL_H

#include <cstddef>
#include <memory_resource>
#include <new>
#include <vector>

#include "QXFMGrowth.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FM_SCHEDULE_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define FM_SCHEDULE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define FM_SCHEDULE_POISON(address, size) ((void)(address), (void)(size))
#define FM_SCHEDULE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace Veskfm {

class QXFMNodePool final : public std::pmr::memory_resource {
 public:
  // A tree node of std::map<long, 8-byte value>.
  static constexpr std::size_t kBlockSize = 48;
  // A tree node of the token table: four words of links and colour, the key
  // and a 32-byte entry (checked where the table is known).
  static constexpr std::size_t kLargeBlockSize = 72;
  // Every block's alignment: that of the nodes, whose members are all words.
  static constexpr std::size_t kBlockAlign = alignof(long long);
  static constexpr std::size_t kBlocksPerChunk = 1360;  // small blocks: about 64 KiB a chunk
  static constexpr std::size_t kChunkSize = kBlockSize * kBlocksPerChunk;

  QXFMNodePool() = default;
  ~QXFMNodePool() override {
    for (void* chunk : m_chunks) {
      FM_SCHEDULE_UNPOISON(chunk, kChunkSize);
      ::operator delete(chunk);
    }
  }
  QXFMNodePool(const QXFMNodePool&) = delete;
  QXFMNodePool& operator=(const QXFMNodePool&) = delete;

  // A block of kBlockSize (kLargeBlockSize) bytes. Throws std::bad_alloc.
  void* take() { return take(m_pFree, kBlockSize); }
  void* takeLarge() { return take(m_pFreeLarge, kLargeBlockSize); }

  // Gives back a block that take() (takeLarge()) returned.
  void give(void* address) noexcept { give(m_pFree, address, kBlockSize); }
  void giveLarge(void* address) noexcept { give(m_pFreeLarge, address, kLargeBlockSize); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment <= kBlockAlign) {
      if (bytes <= kBlockSize) return take();
      if (bytes <= kLargeBlockSize) return takeLarge();
    }
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* address, std::size_t bytes, std::size_t alignment) override {
    if (alignment <= kBlockAlign) {
      if (bytes <= kBlockSize) return give(address);
      if (bytes <= kLargeBlockSize) return giveLarge(address);
    }
    ::operator delete(address, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void* take(FreeBlock*& list, std::size_t size) {
    if (list != nullptr) {
      FreeBlock* block = list;
      FM_SCHEDULE_UNPOISON(block, size);
      list = block->next;
      return block;
    }
    // The rest of a chunk too short for this block is left unused.
    if (m_left < size) grow();
    unsigned char* block = m_pNext;
    m_pNext += size;
    m_left -= size;
    FM_SCHEDULE_UNPOISON(block, size);
    return block;
  }

  static void give(FreeBlock*& list, void* address, std::size_t size) noexcept {
    auto* block = static_cast<FreeBlock*>(address);
    block->next = list;
    list = block;
    FM_SCHEDULE_POISON(block, size);
  }

  void grow() {
    makeRoom(m_chunks, 1);  // may throw; nothing changed yet
    auto* chunk = static_cast<unsigned char*>(::operator new(kChunkSize));
    m_chunks.push_back(chunk);
    FM_SCHEDULE_POISON(chunk, kChunkSize);
    m_pNext = chunk;
    m_left = kChunkSize;
  }

  FreeBlock* m_pFree = nullptr;       // the free small blocks, poisoned under ASan
  FreeBlock* m_pFreeLarge = nullptr;  // the free large blocks, the same
  unsigned char* m_pNext = nullptr;   // the unused rest of the newest chunk, poisoned
  std::size_t m_left = 0;             // its length
  std::vector<void*> m_chunks;        // every chunk, freed with the pool
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMNODEPOOL_H
