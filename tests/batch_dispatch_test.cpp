// Batches: a worker that the reactor hands an expiry goes on dispatching the
// timers already due, straight from the queue. These cases check that every
// contract holds for a timer dispatched inside a batch (a cancel is final, a
// blocked handler holds back no other timer, finalize() ends the batch), and
// the index by timer ID that the batch looks timers up in; what more workers
// deliver is batch_speed_test's. Counts shrink in the sanitizer builds
// (support/LoadSupport.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "QXFMIdIndex.h"
#include "QXFMReactorQueue.h"
#include "QXFMWorkerSlots.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

class BatchDispatchTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting;
};

// A handler that notes any call under way after its cancel returned: one
// that begins after it, or one still running when it returned (each call
// runs for 20 us, so that a cancel that does not wait for it shows).
class WatchedHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_begun.fetch_add(1, std::memory_order_relaxed);
    if (m_cancelled.load(std::memory_order_acquire)) m_late.fetch_add(1);
    spinFor(20us);
    if (m_cancelled.load(std::memory_order_acquire)) m_late.fetch_add(1);
    m_calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  void cancelled() { m_cancelled.store(true, std::memory_order_release); }
  long late() const { return m_late.load(); }
  long calls() const { return m_calls.load(); }
  long begun() const { return m_begun.load(); }

 private:
  std::atomic<bool> m_cancelled{false};
  std::atomic<long> m_begun{0};
  std::atomic<long> m_late{0};
  std::atomic<long> m_calls{0};
};

// What this proves: a cancel is final for timers that another worker pops
// in a batch: after cancelTimer(id) or cancelTimer(handler) returns on a
// host, no call for it begins, while bursts of due timers keep the workers
// draining.
TEST_F(BatchDispatchTest, CancelWhileAnotherWorkerDrainsIsFinal) {
  const int rounds = static_cast<int>(scaled(200, 20));
  QXFMScheduler* s = start(4);
  FinalizeOnExit stop;
  TallyHandler burst;
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &burst, nullptr), -1);
    }
    // Periodic and one-shot victims, due at once among the burst.
    WatchedHandler byId;
    WatchedHandler byHandler;
    std::vector<long> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 100), &byId, nullptr));
      ids.push_back(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &byId, nullptr));
      s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 100), &byHandler, nullptr);
      s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value::zero, &byHandler, nullptr);
    }
    // While their calls run (the periodic ones keep coming), at a random
    // moment: a cancel that did not wait for a call under way returns
    // during one most often.
    ASSERT_TRUE(waitFor([&] { return byId.begun() > 0 && byHandler.begun() > 0; }));
    spinFor(std::chrono::microseconds(random() % 50));
    for (long id : ids) s->cancelTimer(id);
    byId.cancelled();
    s->cancelTimer(&byHandler);
    byHandler.cancelled();
    // Let the burst drain before the victims go out of scope; any late
    // call would have begun by then.
    const long expected = 500L * (round + 1);
    ASSERT_TRUE(waitFor([&] { return burst.calls() >= expected; })) << burst.calls();
    ASSERT_EQ(byId.late(), 0) << "round " << round;
    ASSERT_EQ(byHandler.late(), 0) << "round " << round;
    s->cancelTimer(&byId);  // the one-shots that had fired leave nothing behind
  }
  EXPECT_TRUE(waitFor([&] { return s->statistics().liveTimers == 0; }));
}

// What this proves: a handler that blocks inside a batch holds back no other
// due timer while other workers are free: a periodic timer and a burst of
// one-shot timers are all served while it blocks. (A batch that took timers
// from the queue ahead of the blocked handler, or workers that waited for
// the blocked one, would hold them until it returns.)
TEST_F(BatchDispatchTest, BlockedHandlerHoldsBackNoOtherTimer) {
  QXFMScheduler* s = start(2);
  CountingHandler blocker;
  BlockingAction block;
  blocker.setAction(block.action());
  TallyHandler others;
  TallyHandler ticker;
  FinalizeOnExit stop;
  // The blocker among a burst, so that a worker drains while it blocks.
  for (int i = 0; i < 200; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &others, nullptr);
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, {}, &blocker, nullptr), -1);
  for (int i = 0; i < 200; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &others, nullptr);
  ASSERT_TRUE(block.waitUntilEntered());
  ASSERT_NE(s->scheduleTimer(ms(1), ms(2), &ticker, nullptr), -1);
  for (int i = 0; i < 200; ++i) s->scheduleTimer(ms(5), {}, &others, nullptr);
  const bool served = waitFor([&] { return others.calls() == 600 && ticker.calls() >= 20; });
  block.release();
  EXPECT_TRUE(served) << others.calls() << " of 600 one-shots, " << ticker.calls() << " ticks";
}

// What this proves: the timers that a drainer popped ahead of a handler that
// blocks are not held back by it when it is the only worker either: they
// count as queued and late for the starvation check, so a spare worker
// starts and takes them, with the rest of the burst. (Left out of that
// check, they would wait for the blocked handler, with nothing else due.)
TEST_F(BatchDispatchTest, SpareTakesWhatABlockedDrainerPoppedAhead) {
  QXFMScheduler* s = start(1);
  ASSERT_EQ(s->setSpareWorkers(1), 0);
  CountingHandler blocker;
  BlockingAction block;
  blocker.setAction(block.action());
  TallyHandler others;
  FinalizeOnExit stop;
  // Short handlers first, so that the drainer pops whole handfuls by the
  // time it reaches the blocker.
  for (int i = 0; i < 100; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &others, nullptr);
  ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, {}, &blocker, nullptr), -1);
  for (int i = 0; i < 100; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &others, nullptr);
  ASSERT_TRUE(block.waitUntilEntered());
  const bool served = waitFor([&] { return others.calls() == 200; });
  block.release();
  EXPECT_TRUE(served) << others.calls() << " of 200 one-shots while the only worker blocked";
  EXPECT_GE(s->statistics().sparesStarted, 1u);
}

// What this proves: a host's finalize() wakes the workers that wait for the
// drainer at once. Four of five workers wait while the fifth drains a long
// burst; the end of the drain and the watcher's leaving wake one each, and
// the fourth would sleep out its own bound (2 s) before it saw the end of
// the loop, and the join with it.
TEST_F(BatchDispatchTest, FinalizeWakesTheWorkersThatWaitForTheDrainer) {
  QXFMScheduler* s = start(5);
  TallyHandler burst;
  const long count = scaled(400000, 100000);
  for (long i = 0; i < count; ++i) {
    s->scheduleTimer(ACE_Time_Value(0, 20000 + (i % 100000)), {}, &burst, nullptr);
  }
  const bool parked =
      waitFor([&] { return Veskfm::QXFMSchedulerTestAccess::parkedWorkers(*s) == 4; });
  const Clock::time_point before = Clock::now();
  s->finalize();
  const auto took = Clock::now() - before;
  ASSERT_TRUE(parked) << "the other workers never all waited for the drainer";
  EXPECT_LT(took, 1s) << "finalize() waited for a parked worker's own bound";
  EXPECT_LT(burst.calls(), count) << "the burst ended before finalize(): nothing was parked";
}

// What this proves: finalize() from a handler inside a batch ends the batch
// at once: the other due timers are not dispatched after it, and the host's
// finalize() joins the workers.
TEST_F(BatchDispatchTest, FinalizeFromInsideABatchEndsIt) {
  const int workers = 2;
  QXFMScheduler* s = start(workers);
  std::atomic<bool> ended{false};
  std::atomic<long> after{0};
  TallyHandler before;
  class Ender : public ACE_Event_Handler {
   public:
    explicit Ender(std::atomic<bool>& ended) : m_ended(ended) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override {
      QXFMScheduler::getInstance()->finalize();
      m_ended.store(true);
      return 0;
    }

   private:
    std::atomic<bool>& m_ended;
  } ender(ended);
  class Late : public ACE_Event_Handler {
   public:
    Late(std::atomic<bool>& ended, std::atomic<long>& after) : m_ended(ended), m_after(after) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override {
      if (m_ended.load()) m_after.fetch_add(1);
      return 0;
    }

   private:
    std::atomic<bool>& m_ended;
    std::atomic<long>& m_after;
  } late(ended, after);
  for (int i = 0; i < 50; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &before, nullptr);
  s->scheduleTimer(ACE_Time_Value::zero, {}, &ender, nullptr);
  for (int i = 0; i < 2000; ++i) s->scheduleTimer(ACE_Time_Value::zero, {}, &late, nullptr);
  ASSERT_TRUE(waitFor([&] { return ended.load(); }));
  s->finalize();  // joins the workers: returns once they have left the loop
  // Only the dispatches already under way on the other workers when the
  // loop ended may still have begun.
  EXPECT_LE(after.load(), workers);
}

// The index against a map, through growth, removals in every phase of a
// move, the old tables handed over, and IDs it can never hold.
TEST(IdIndexTest, AgreesWithAMapThroughGrowthAndRemovals) {
  Veskfm::QXFMIdIndex<long> index;
  std::map<long, long> expected;
  std::mt19937_64 random(1);
  long next = 10;
  for (int step = 0; step < 400000; ++step) {
    const unsigned choice = random() % 10;
    if (choice < 6 || expected.empty()) {
      // Bursts of new IDs, as a server schedules them.
      index.insert(next, next * 3);
      expected.emplace(next, next * 3);
      ++next;
    } else {
      // Remove a random live ID, old or recent.
      auto it = expected.lower_bound(10 + static_cast<long>(random() % (next - 10)));
      if (it == expected.end()) it = expected.begin();
      index.erase(it->first);
      expected.erase(it);
    }
    // The tables growth leaves behind, taken and freed now and then, as
    // the scheduler does once its lock is released: none of them may be
    // one the index still reads.
    if (step % 4999 == 0) index.takeRetired().free();
    if (step % 997 == 0) {
      for (const auto& entry : expected) {
        const long* value = index.find(entry.first);
        ASSERT_NE(value, nullptr) << entry.first << " at step " << step;
        ASSERT_EQ(*value, entry.second);
      }
      ASSERT_EQ(index.size(), expected.size());
      ASSERT_EQ(index.find(next), nullptr);
    }
  }
  for (long id : {0L, -1L, -5L}) EXPECT_EQ(index.find(id), nullptr) << id;
  index.erase(0);
  index.erase(-1);
  // Every ID removed: the index is empty and finds nothing.
  for (const auto& entry : expected) index.erase(entry.first);
  EXPECT_EQ(index.size(), 0u);
  for (long id = 10; id < next; id += 101) EXPECT_EQ(index.find(id), nullptr) << id;
}

// ----------------------------------------------------------- the handfuls

const void* item(long n) { return reinterpret_cast<const void*>(n); }

// What this proves: workers taking from one handful, its owner refilling it
// whenever it is empty, take every item exactly once, and in the order each
// fill holds them. (A take that kept a token read before another worker's
// take, or a fill over items not yet taken, loses or doubles some.)
TEST(HandfulTest, EveryItemIsTakenOnceInOrderByEveryWorker) {
  Veskfm::QXFMHandful handful;
  const long fills = scaled(100000, 10000);
  std::atomic<bool> done{false};
  constexpr int kThieves = 3;
  std::vector<long> stolen[kThieves];
  std::vector<std::thread> thieves;
  for (int t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&, t] {
      const void* token = nullptr;
      long long popped = 0;
      while (!done.load(std::memory_order_relaxed)) {
        if (handful.take(token, popped)) stolen[t].push_back(reinterpret_cast<long>(token));
      }
      while (handful.take(token, popped)) stolen[t].push_back(reinterpret_cast<long>(token));
    });
  }
  std::vector<long> own;
  long next = 1;
  for (long fill = 0; fill < fills; ++fill) {
    const int count = 1 + static_cast<int>(fill % Veskfm::QXFMHandful::kSize);
    const void* tokens[Veskfm::QXFMHandful::kSize];
    for (int i = 0; i < count; ++i) tokens[i] = item(next++);
    handful.fill(tokens, count, fill);
    const void* token = nullptr;
    long long popped = 0;
    while (handful.take(token, popped)) {
      own.push_back(reinterpret_cast<long>(token));
      EXPECT_EQ(popped, fill);
    }
  }
  done.store(true);
  for (auto& thief : thieves) thief.join();
  std::vector<long> all(own);
  for (const auto& taken : stolen) {
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    all.insert(all.end(), taken.begin(), taken.end());
  }
  EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an item taken twice";
  EXPECT_EQ(all.size(), static_cast<std::size_t>(next - 1)) << "items lost or taken twice";
}

TEST(HandfulTest, DropLeavesNothingToTake) {
  Veskfm::QXFMHandful handful;
  const void* tokens[] = {item(1), item(2), item(3)};
  handful.fill(tokens, 3, 7);
  const void* token = nullptr;
  long long popped = 0;
  ASSERT_TRUE(handful.take(token, popped));
  EXPECT_TRUE(handful.left(popped));
  handful.drop();
  EXPECT_FALSE(handful.left(popped));
  EXPECT_FALSE(handful.take(token, popped));
  handful.fill(tokens, 1, 8);
  ASSERT_TRUE(handful.take(token, popped));
  EXPECT_EQ(token, item(1));
}

// The items of one handful, as the reactor's queue sees them.
class OneHandful : public Veskfm::QXFMReactorQueue::Leftovers {
 public:
  bool oldest(long long& poppedUs) const override {
    return const_cast<Veskfm::QXFMHandful&>(handful).left(poppedUs);
  }
  bool take(long long poppedByUs, int, const void*& token, long long& poppedUs) override {
    long long popped = 0;
    if (!handful.left(popped) || popped > poppedByUs) return false;
    return handful.take(token, poppedUs);
  }
  Veskfm::QXFMHandful handful;
};

class NoHandler : public ACE_Event_Handler {};

// What the reactor's queue does with items left in a handful, popped
// `agoUs` before now: the earliest pending time it reports, how long a
// waiting worker waits, and whether its pop hands out the item, with and
// without a due timer queued.
struct LeftoverCase {
  const char* name;
  long long agoUs;          // when the item was popped; -1: no item left
  bool queuedDue;           // a timer of the queue itself is due too
  bool handsOutItem;        // the pop hands out the item
  long long longestWaitUs;  // the wait is at most this
};

class LeftoverQueueTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverQueueTest, ReactorSeesTheItemsOfTheHandfuls) {
  const LeftoverCase& c = GetParam();
  NoHandler proxy;  // before the queue, whose close at its end calls it
  OneHandful leftovers;
  Veskfm::QXFMReactorQueue queue;
  queue.setLeftovers(&leftovers, &proxy);
  const long long nowUs = Veskfm::toUs(queue.gettimeofday());
  if (c.queuedDue) {
    ASSERT_NE(queue.schedule(&proxy, item(99), Veskfm::usToTime(nowUs - 10), ACE_Time_Value::zero),
              -1);
  } else {
    // One timer an hour away, which does not bound the wait.
    ASSERT_NE(queue.schedule(&proxy, item(98), Veskfm::usToTime(nowUs + 3600000000LL),
                             ACE_Time_Value::zero),
              -1);
  }
  if (c.agoUs >= 0) {
    const void* tokens[] = {item(1)};
    leftovers.handful.fill(tokens, 1, nowUs - c.agoUs);
  }
  long long pendingUs = 0;
  ASSERT_TRUE(queue.earliestPendingUs(pendingUs));
  if (c.agoUs >= 0) {
    EXPECT_LE(pendingUs, nowUs - c.agoUs);
  }
  ACE_Time_Value room;
  ACE_Time_Value* wait = queue.calculate_timeout(nullptr, &room);
  ASSERT_NE(wait, nullptr);
  EXPECT_LE(Veskfm::toUs(*wait), c.longestWaitUs);
  ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
  // At the case's own instant, 10 us on: how long the test itself took to
  // get here (a sanitizer, a loaded machine) must not make a fresh item stale.
  const int found = queue.dispatch_info(Veskfm::usToTime(nowUs + 10), info);
  if (c.handsOutItem) {
    ASSERT_EQ(found, 1);
    EXPECT_EQ(info.act_, item(1));
    EXPECT_EQ(info.type_, &proxy);
    EXPECT_FALSE(info.recurring_timer_);
  } else if (c.queuedDue) {
    ASSERT_EQ(found, 1);
    EXPECT_EQ(info.act_, item(99));
  } else {
    EXPECT_EQ(found, 0);
  }
}

constexpr long long kStall = Veskfm::QXFMReactorQueue::kHandfulStallUs;
constexpr long long kBound = Veskfm::QXFMReactorQueue::kLongestWaitUs;

INSTANTIATE_TEST_SUITE_P(Cases, LeftoverQueueTest,
                         ::testing::Values(
                             // An item just popped: its owner takes it soon; a worker waits no
                             // longer than the stall time for it, and leaves it to the owner.
                             LeftoverCase{"FreshItemBoundsTheWait", 0, false, false, kStall},
                             // An item the owner has left for the stall time: handed out.
                             LeftoverCase{"StalledItemIsHandedOut", 10 * kStall, false, true, 0},
                             // A due timer of the queue comes after an item popped before it.
                             LeftoverCase{"ItemGoesBeforeADueTimer", 0, true, true, 0},
                             // No item: the queue as it is.
                             LeftoverCase{"NoItem", -1, true, false, 0},
                             LeftoverCase{"NoItemNothingDue", -1, false, false, kBound}),
                         [](const ::testing::TestParamInfo<LeftoverCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
