// Memory while the workers are saturated: host and handler calls must not
// leave anything behind in the reactor while every worker finds a timer due
// (a thread that waited for the reactor's token would leave a wake-up notice
// that such workers never read). The heap in use must settle once the load
// has warmed up.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

#if defined(FMTEST_SANITIZER_ASAN) || defined(FMTEST_SANITIZER_TSAN)
// The sanitizers' allocators keep their own count (GCC ships no header for
// it): malloc's statistics do not see their heap.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Veskfm::QXFMScheduler;
using namespace fmtest;

// Bytes of heap in use now, from the allocator this build runs on.
long long heapInUse() {
#if defined(FMTEST_SANITIZER_ASAN) || defined(FMTEST_SANITIZER_TSAN)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// Less than one block of the reactor's notification queue (1,024 notices,
// 32 KiB), which is what the faulty path takes at a time; the warmed-up
// service itself takes nothing more.
constexpr long long kSettledBound = 16 * 1024;

// Schedules itself again, a one-shot timer `delay` ahead, from inside every
// expiry, until told to stop.
class RearmingHandler : public ACE_Event_Handler {
 public:
  explicit RearmingHandler(ACE_Time_Value delay) : m_delay(delay) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_calls.fetch_add(1, std::memory_order_relaxed);
    if (!m_stop.load()) QXFMScheduler::getInstance()->scheduleTimer(m_delay, kOnce, this, nullptr);
    return 0;
  }
  void stop() { m_stop.store(true); }
  long calls() const { return m_calls.load(); }

 private:
  const ACE_Time_Value m_delay;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_calls{0};
};

class SaturationMemoryTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    // Faults only, and counted, not kept: records must not show as growth.
    Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_FAULT);
    Veskcommon::TraceClient::Instance()->setSink(&counting);
  }
  CountingSink counting;
};

// What this proves: schedule+cancel pairs from a host thread beside four
// workers kept busy by 10 us periodic timers leave no memory behind.
TEST_F(SaturationMemoryTest, HostPairsLeaveTheHeapSettled) {
  TallyHandler busy;
  CountingHandler parked;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = start(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, ACE_Time_Value(0, 10), &busy, nullptr), -1);
  }
  ASSERT_TRUE(waitFor([&] { return busy.calls() > 10000; }));

  auto pairs = [&](long count) {
    for (long i = 0; i < count; ++i) {
      const long id = s->scheduleTimer(kFar, kOnce, &parked, nullptr);
      ASSERT_NE(id, -1);
      ASSERT_EQ(s->cancelTimer(id), 0);
    }
  };
  pairs(50000);  // warm-up: every pool and table at its working size
  const long long before = heapInUse();
  pairs(300000);
  const long long growth = heapInUse() - before;
  RecordProperty("growth", std::to_string(growth));
  EXPECT_LT(growth, kSettledBound) << "heap grew " << growth << " B over 300,000 pairs";
  EXPECT_EQ(counting.atLevel(5), 0);
}

// What this proves: handlers that re-arm one-shot timers from inside
// handle_timeout, beside a thousand 1 ms periodic timers that keep every
// worker busy, leave no memory behind either.
TEST_F(SaturationMemoryTest, HandlerRearmsLeaveTheHeapSettled) {
  std::vector<std::unique_ptr<RearmingHandler>> rearming;
  for (int i = 0; i < 200; ++i) rearming.emplace_back(new RearmingHandler(ACE_Time_Value(0, 5000)));
  TallyHandler periodic;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = start(4);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NE(
        s->scheduleTimer(ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000), &periodic, nullptr), -1);
  }
  for (auto& handler : rearming) {
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value(0, 5000), kOnce, handler.get(), nullptr), -1);
  }
  auto rearms = [&] {
    long total = 0;
    for (const auto& handler : rearming) total += handler->calls();
    return total;
  };

  // Warmed up after 5,000 re-arms; measured over the next 20,000.
  ASSERT_TRUE(waitFor([&] { return rearms() >= 5000; }, 60s));
  const long long before = heapInUse();
  const long rearmsBefore = rearms();
  ASSERT_TRUE(waitFor([&] { return rearms() >= rearmsBefore + 20000; }, 120s));
  const long long growth = heapInUse() - before;
  RecordProperty("growth", std::to_string(growth));
  EXPECT_LT(growth, kSettledBound)
      << "heap grew " << growth << " B over " << rearms() - rearmsBefore << " re-arms";

  for (auto& handler : rearming) handler->stop();
  s->finalize();
}

}  // namespace
