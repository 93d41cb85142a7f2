// QXFMNodePool.h: the memory resource that the registry's tree nodes come
// from.
//
// The nodes of a registry table all have the same small size; taking them
// from large chunks saves malloc's per-chunk overhead and keeps them close
// together. Two tables have nodes of 48 bytes and share one pool; the token
// table's nodes carry a timer's dispatch count and due time too, and come
// from a pool of their own. Freed nodes go onto a free list and are reused; the
// chunks go back to the system only when the pool is destroyed, with the
// scheduler. Anything larger than a node (never asked for by the tables)
// comes from operator new. Not locked: the scheduler changes its tables, and
// so calls the pool, only under m_timerLock held exclusively.
#ifndef FM_SCHEDULE_SRC_QXFMNODEPOOL_H
#define FM_SCHEDULE_SRC_QXFMNODEPOOL_H

#include <cstddef>
#include <memory_resource>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FM_SCHEDULE_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define FM_SCHEDULE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define FM_SCHEDULE_POISON(address, size) ((void)(address), (void)(size))
#define FM_SCHEDULE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace Veskfm {

// Blocks of `BlockSize` bytes aligned to `BlockAlign`, which divides it.
template <std::size_t BlockSize, std::size_t BlockAlign>
class QXFMNodePoolOf final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kBlockSize = BlockSize;
  static constexpr std::size_t kBlockAlign = BlockAlign;
  static constexpr std::size_t kBlocksPerChunk = 65280 / BlockSize;  // about 64 KiB a chunk
  static_assert(BlockSize % BlockAlign == 0 && BlockSize >= sizeof(void*));

  QXFMNodePoolOf() = default;
  ~QXFMNodePoolOf() override {
    for (void* chunk : m_chunks) {
      FM_SCHEDULE_UNPOISON(chunk, kBlockSize * kBlocksPerChunk);
      ::operator delete(chunk);
    }
  }
  QXFMNodePoolOf(const QXFMNodePoolOf&) = delete;
  QXFMNodePoolOf& operator=(const QXFMNodePoolOf&) = delete;

  // A block of kBlockSize bytes. Throws std::bad_alloc.
  void* take() {
    if (m_pFree == nullptr) grow();
    FreeBlock* block = m_pFree;
    FM_SCHEDULE_UNPOISON(block, kBlockSize);
    m_pFree = block->next;
    return block;
  }

  void give(void* address) noexcept {
    auto* block = static_cast<FreeBlock*>(address);
    block->next = m_pFree;
    m_pFree = block;
    FM_SCHEDULE_POISON(block, kBlockSize);
  }

 private:
  static bool fits(std::size_t bytes, std::size_t alignment) {
    return bytes <= kBlockSize && alignment <= kBlockAlign;
  }
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (fits(bytes, alignment)) return take();
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* address, std::size_t bytes, std::size_t alignment) override {
    if (fits(bytes, alignment)) {
      give(address);
      return;
    }
    ::operator delete(address, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  struct FreeBlock {
    FreeBlock* next;
  };

  void grow() {
    m_chunks.reserve(m_chunks.size() + 1);  // may throw; nothing changed yet
    auto* chunk = static_cast<unsigned char*>(::operator new(kBlockSize* kBlocksPerChunk));
    m_chunks.push_back(chunk);
    for (std::size_t i = kBlocksPerChunk; i-- > 0;) {
      auto* block = reinterpret_cast<FreeBlock*>(chunk + i * kBlockSize);
      block->next = m_pFree;
      m_pFree = block;
    }
    FM_SCHEDULE_POISON(chunk, kBlockSize * kBlocksPerChunk);
  }

  FreeBlock* m_pFree = nullptr;  // the free blocks, poisoned under ASan
  std::vector<void*> m_chunks;   // every chunk, freed with the pool
};

// A tree node of std::map<long, 8-byte value>.
using QXFMNodePool = QXFMNodePoolOf<48, alignof(std::max_align_t)>;
// A tree node of the token table: four words of links and colour, the key,
// and a 32-byte entry of 8-byte members (checked where the table is known).
using QXFMEntryNodePool = QXFMNodePoolOf<72, alignof(long long)>;

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMNODEPOOL_H
