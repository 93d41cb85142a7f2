// QXFMHistogram.h: the log-linear histogram of the lateness and run-time
// figures, written by one worker with relaxed atomics, read by any thread.
#ifndef FM_SCHEDULE_SRC_QXFMHISTOGRAM_H
#define FM_SCHEDULE_SRC_QXFMHISTOGRAM_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Veskfm {

// A log-linear histogram of microsecond counts: the values below 16 exactly,
// then 16 equal steps in every power of two, so that a bucket's midpoint is
// within 1/32 of every value in it. One writer; any number of readers.
class QXFMHistogram {
 public:
  static constexpr int kSubBits = 4;
  static constexpr std::size_t kSteps = std::size_t{1} << kSubBits;  // per power of two
  // Group 0 holds 0..15; group g >= 1 holds [2^(g+3), 2^(g+4)).
  static constexpr std::size_t kBuckets = (64 - kSubBits + 1) * kSteps;
  using Counts = std::array<unsigned long long, kBuckets>;

  // Only from the slot's own worker.
  void record(unsigned long long us) noexcept {
    std::atomic<unsigned long long>& bucket = m_counts[index(us)];
    bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (us > m_max.load(std::memory_order_relaxed)) m_max.store(us, std::memory_order_relaxed);
  }

  // Adds this histogram's counts to `sum`; returns its largest value.
  unsigned long long addTo(Counts& sum) const noexcept {
    for (std::size_t i = 0; i < kBuckets; ++i)
      sum[i] += m_counts[i].load(std::memory_order_relaxed);
    return m_max.load(std::memory_order_relaxed);
  }

  // The value at `percent` (1..100) of the merged `counts`, as the midpoint
  // of its bucket, never above `max`; 0 when the counts are empty.
  static unsigned long long percentile(const Counts& counts, unsigned percent,
                                       unsigned long long max) noexcept {
    unsigned long long total = 0;
    for (unsigned long long n : counts) total += n;
    if (total == 0) return 0;
    // The smallest rank that covers `percent` of the values, at least 1.
    const unsigned long long rank = (total / 100) * percent + ((total % 100) * percent + 99) / 100;
    unsigned long long seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen >= rank && counts[i] != 0) {
        const unsigned long long mid = midpoint(i);
        return mid < max ? mid : max;
      }
    }
    return max;
  }

  static std::size_t index(unsigned long long us) noexcept {
    if (us < kSteps) return static_cast<std::size_t>(us);
    const int top = 63 - __builtin_clzll(us);  // at least kSubBits
    const int shift = top - kSubBits;
    const std::size_t group = static_cast<std::size_t>(shift + 1);
    return group * kSteps + static_cast<std::size_t>((us >> shift) & (kSteps - 1));
  }

  static unsigned long long midpoint(std::size_t bucket) noexcept {
    const std::size_t group = bucket / kSteps;
    const unsigned long long step = bucket % kSteps;
    if (group == 0) return step;
    const int shift = static_cast<int>(group) - 1;
    const unsigned long long lower = (kSteps + step) << shift;
    return lower + ((1ULL << shift) >> 1);
  }

 private:
  std::array<std::atomic<unsigned long long>, kBuckets> m_counts{};
  std::atomic<unsigned long long> m_max{0};
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMHISTOGRAM_H
