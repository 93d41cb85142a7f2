// The registry's node pool: the blocks of both sizes it hands out, their
// reuse, the size each request through memory_resource gets, and the
// registry's tables kept whole through heavy churn across many pool chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "QXFMNodePool.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMNodePool;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

TEST(NodePoolTest, BlocksAreDistinctAlignedAndReusedWithoutGrowth) {
  QXFMNodePool pool;
  const std::size_t count = 3 * QXFMNodePool::kBlocksPerChunk + 7;  // four chunks
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    void* block = pool.take();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % QXFMNodePool::kBlockAlign, 0u);
    // Writable over the whole block, and not shared with another one.
    std::memset(block, static_cast<int>(i & 0xff), QXFMNodePool::kBlockSize);
    blocks.push_back(block);
  }
  const std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(*static_cast<unsigned char*>(blocks[i]), static_cast<unsigned char>(i & 0xff));
  }

  // Everything given back comes out again before any new chunk is taken.
  for (void* block : blocks) pool.give(block);
  std::set<void*> again;
  for (std::size_t i = 0; i < count; ++i) again.insert(pool.take());
  EXPECT_EQ(again, distinct);
  for (void* block : again) pool.give(block);
}

unsigned char* bytesOf(void* block) { return static_cast<unsigned char*>(block); }

// What this proves: the large blocks (the token table's nodes) are cut from
// the chunks in the order they are asked for, each kLargeBlockSize bytes
// and aligned, so that a timer's two small nodes and its large one lie next
// to each other; a chunk's rest too short for a large block is left unused
// (no block crosses its chunk's end); each size goes back onto its own free
// list and only its own take reuses it.
TEST(NodePoolTest, LargeBlocksAreCutInOrderWithinTheirChunkAndReusedBySize) {
  constexpr std::size_t kLarge = QXFMNodePool::kLargeBlockSize;
  constexpr std::size_t kSmall = QXFMNodePool::kBlockSize;
  QXFMNodePool pool;
  // One timer's three nodes, in the order scheduleTimer asks for them.
  void* handlerNode = pool.take();
  void* reactorIdNode = pool.take();
  void* tokenNode = pool.takeLarge();
  EXPECT_EQ(bytesOf(reactorIdNode), bytesOf(handlerNode) + kSmall);
  EXPECT_EQ(bytesOf(tokenNode), bytesOf(reactorIdNode) + kSmall);
  EXPECT_EQ(bytesOf(pool.take()), bytesOf(tokenNode) + kLarge);
  pool.give(handlerNode);
  pool.give(reactorIdNode);
  pool.giveLarge(tokenNode);

  // A fresh pool's first chunk holds this many large blocks, with a rest too
  // short for one more.
  QXFMNodePool fresh;
  const std::size_t perChunk = QXFMNodePool::kChunkSize / kLarge;
  ASSERT_GT(QXFMNodePool::kChunkSize % kLarge, 0u);
  std::vector<void*> large;
  for (std::size_t i = 0; i < 3 * perChunk; ++i) large.push_back(fresh.takeLarge());
  unsigned char* const first = bytesOf(large[0]);
  for (std::size_t i = 0; i < large.size(); ++i) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(large[i]) % QXFMNodePool::kBlockAlign, 0u) << i;
    if (i > 0 && i < perChunk) {
      ASSERT_EQ(bytesOf(large[i]), first + i * kLarge) << i;
    }
  }
  // The next one starts a chunk of its own: it neither crosses the first
  // chunk's end nor lies inside it.
  unsigned char* const next = bytesOf(large[perChunk]);
  EXPECT_TRUE(next + kLarge <= first || next >= first + QXFMNodePool::kChunkSize)
      << "block " << perChunk << " at " << (next - first) << " from the chunk's start";

  // Each block is writable whole and shares no byte with another.
  for (std::size_t i = 0; i < large.size(); ++i)
    std::memset(large[i], static_cast<int>(i % 251), kLarge);
  for (std::size_t i = 0; i < large.size(); ++i) {
    const unsigned char* block = bytesOf(large[i]);
    ASSERT_EQ(block[0], static_cast<unsigned char>(i % 251)) << i;
    ASSERT_EQ(block[kLarge - 1], static_cast<unsigned char>(i % 251)) << i;
  }

  // Given back, the large blocks come out of takeLarge() again, all before
  // any new one; take() never hands one of them out as a small block.
  const std::set<void*> distinct(large.begin(), large.end());
  ASSERT_EQ(distinct.size(), large.size());
  for (void* block : large) fresh.giveLarge(block);
  void* small = fresh.take();
  EXPECT_EQ(distinct.count(small), 0u) << "a freed large block handed out as a small one";
  std::set<void*> again;
  for (std::size_t i = 0; i < large.size(); ++i) again.insert(fresh.takeLarge());
  EXPECT_EQ(again, distinct);
  EXPECT_EQ(distinct.count(fresh.takeLarge()), 0u);
  // And a freed small block is not handed out as a large one.
  fresh.give(small);
  EXPECT_NE(fresh.takeLarge(), small);
}

// Which of the pool's ways a request through memory_resource takes.
enum class From { SmallBlock, LargeBlock, OperatorNew };

struct SizeClass {
  const char* name;
  std::size_t bytes;
  std::size_t alignment;
  From from;
};

void PrintTo(const SizeClass& input, std::ostream* out) { *out << input.name; }

class NodePoolSizeTest : public ::testing::TestWithParam<SizeClass> {};

// What this proves: up to kBlockSize bytes a request gets a small block, up
// to kLargeBlockSize a large one, both cut from the chunk in order and
// reused by their own size; a longer request or a stricter alignment goes to
// operator new, aligned as asked, and leaves the chunk alone.
TEST_P(NodePoolSizeTest, TakesTheBlockOfItsSize) {
  const SizeClass& row = GetParam();
  QXFMNodePool pool;
  std::pmr::memory_resource& resource = pool;
  unsigned char* const anchor = bytesOf(pool.take());
  void* block = resource.allocate(row.bytes, row.alignment);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % row.alignment, 0u);
  std::memset(block, 0x5a, row.bytes);
  unsigned char* const after = bytesOf(pool.take());
  switch (row.from) {
    case From::SmallBlock:
    case From::LargeBlock: {
      const std::size_t size =
          row.from == From::SmallBlock ? QXFMNodePool::kBlockSize : QXFMNodePool::kLargeBlockSize;
      EXPECT_EQ(bytesOf(block), anchor + QXFMNodePool::kBlockSize);
      EXPECT_EQ(after, bytesOf(block) + size);
      resource.deallocate(block, row.bytes, row.alignment);
      void* reused = row.from == From::SmallBlock ? pool.take() : pool.takeLarge();
      EXPECT_EQ(reused, block);
      break;
    }
    case From::OperatorNew:
      EXPECT_EQ(after, anchor + QXFMNodePool::kBlockSize) << "the request was cut from the chunk";
      resource.deallocate(block, row.bytes, row.alignment);
      EXPECT_NE(pool.take(), block);
      EXPECT_NE(pool.takeLarge(), block);
      break;
  }
}

constexpr std::size_t kAlign = QXFMNodePool::kBlockAlign;

INSTANTIATE_TEST_SUITE_P(
    Sizes, NodePoolSizeTest,
    ::testing::Values(
        SizeClass{"OneByte", 1, 1, From::SmallBlock},
        SizeClass{"SmallBlockExactly", QXFMNodePool::kBlockSize, kAlign, From::SmallBlock},
        SizeClass{"OneByteOverSmall", QXFMNodePool::kBlockSize + 1, kAlign, From::LargeBlock},
        SizeClass{"LargeBlockExactly", QXFMNodePool::kLargeBlockSize, kAlign, From::LargeBlock},
        SizeClass{"LargeBlockLooselyAligned", QXFMNodePool::kLargeBlockSize, 4, From::LargeBlock},
        SizeClass{"OneByteOverLarge", QXFMNodePool::kLargeBlockSize + 1, kAlign, From::OperatorNew},
        SizeClass{"Page", 4096, kAlign, From::OperatorNew},
        SizeClass{"SmallButStrictlyAligned", QXFMNodePool::kBlockSize, 2 * kAlign,
                  From::OperatorNew},
        SizeClass{"LargeButStrictlyAligned", QXFMNodePool::kLargeBlockSize, 64, From::OperatorNew}),
    [](const ::testing::TestParamInfo<SizeClass>& row) { return std::string(row.param.name); });

class RegistryChurnTest : public TraceFixture {};

// Thousands of timers (three table nodes each) across many pool chunks,
// half of them cancelled and the freed nodes reused: every table still
// answers for exactly the live IDs, with the right token. The scheduler is
// destroyed with thousands still live (the sanitizer build checks that the
// pool gives everything back).
TEST_F(RegistryChurnTest, TablesStayWholeThroughChurn) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  std::vector<long> ids;
  for (int i = 0; i < 6000; ++i) ids.push_back(s->scheduleTimer(kFar, kOnce, &handler, token(i)));
  for (std::size_t i = 0; i < ids.size(); i += 2) ASSERT_EQ(s->cancelTimer(ids[i]), 0);
  std::vector<long> refill;
  for (int i = 0; i < 3000; ++i) {
    refill.push_back(s->scheduleTimer(kFar, ms(1000), &handler, token(10000 + i)));
  }
  ASSERT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 6000);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(QXFMSchedulerTestAccess::registered(*s, ids[i]), i % 2 == 1) << ids[i];
  }
  for (long id : refill) EXPECT_TRUE(QXFMSchedulerTestAccess::registered(*s, id));

  // A timer scheduled into reused nodes carries its own token.
  const long soon = s->scheduleTimer(ms(1), kOnce, &handler, token(777));
  ASSERT_GT(soon, 0);
  ASSERT_TRUE(waitFor([&] { return handler.calls(token(777)) == 1; }));
  EXPECT_EQ(handler.total(), 1);
  ASSERT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::registered(*s, soon); }));
  EXPECT_EQ(QXFMSchedulerTestAccess::registrySize(*s), 6000);
}

}  // namespace
