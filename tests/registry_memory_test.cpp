// The registry's node pool: blocks it hands out, their reuse, and the
// registry's tables kept whole through heavy churn across many pool chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "QXFMNodePool.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMNodePool;
using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

const ACE_Time_Value kFar(3600);  // never fires during a test
const ACE_Time_Value kOnce = ACE_Time_Value::zero;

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
