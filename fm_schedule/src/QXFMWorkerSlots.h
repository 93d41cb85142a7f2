// QXFMWorkerSlots.h: what each worker publishes about its dispatches, with
// no lock: the dispatch under way (for the watchdog) and histograms of
// lateness and run time (for statistics()).
//
// One slot per worker thread, in an array allocated once, when the workers
// have started. Each slot has one writer, its worker, which stores with
// relaxed and release atomics only; the watchdog and statistics() read with
// acquire loads. A worker never waits for a reader.
#ifndef FM_SCHEDULE_SRC_QXFMWORKERSLOTS_H
#define FM_SCHEDULE_SRC_QXFMWORKERSLOTS_H

#include <ace/High_Res_Timer.h>
#include <ace/Time_Value.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

class ACE_Event_Handler;

namespace Veskfm {

// Microsecond counts beyond this are taken as this: no clock of the queue
// reaches it, and sums of two such counts do not overflow.
constexpr long long kFarUs = LLONG_MAX / 4;

// Microseconds, within -kFarUs..kFarUs.
inline long long toUs(const ACE_Time_Value& time) {
  constexpr time_t kFarSeconds = static_cast<time_t>(kFarUs / 1000000LL);
  if (time.sec() >= kFarSeconds) return kFarUs;
  if (time.sec() <= -kFarSeconds) return -kFarUs;
  return static_cast<long long>(time.sec()) * 1000000LL + static_cast<long long>(time.usec());
}

// Now, in microseconds, on the clock the scheduler gives its timer queue.
inline long long queueClockUs() { return toUs(ACE_High_Res_Timer::gettimeofday_hr()); }

// Microseconds as a time value; a negative count as zero.
inline ACE_Time_Value usToTime(long long us) {
  if (us <= 0) return ACE_Time_Value::zero;
  return ACE_Time_Value(static_cast<time_t>(us / 1000000LL),
                        static_cast<suseconds_t>(us % 1000000LL));
}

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

// One worker's slot. The dispatch fields follow a sequence lock: the worker
// makes the sequence odd, stores the fields, then makes it even again (one
// step further for every dispatch); a reader that sees the same even
// sequence before and after reading the fields has read one dispatch whole.
struct alignas(64) QXFMWorkerSlot {
  std::atomic<unsigned long long> sequence{0};
  std::atomic<long long> startUs{0};  // on the queue's clock; 0 while idle
  std::atomic<long> timerId{0};
  std::atomic<const ACE_Event_Handler*> handler{nullptr};
  // The sequence of the dispatch last reported as slow; the watchdog's own.
  unsigned long long reported = 0;

  QXFMHistogram lateness;  // handler start minus due time
  QXFMHistogram runTime;   // handler return minus handler start

  // The worker, at the start of a handler call.
  void begin(long id, const ACE_Event_Handler* h, long long start) noexcept {
    const unsigned long long s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    timerId.store(id, std::memory_order_release);
    handler.store(h, std::memory_order_release);
    startUs.store(start, std::memory_order_release);
    sequence.store(s + 2, std::memory_order_release);
  }
  // The worker, when the handler call has returned or thrown.
  void end() noexcept { startUs.store(0, std::memory_order_release); }

  struct Running {
    unsigned long long sequence;
    long long startUs;
    long timerId;
    const ACE_Event_Handler* handler;
  };
  // The dispatch under way, whole; false when idle or being changed.
  bool running(Running& out) const noexcept {
    const unsigned long long before = sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    out.timerId = timerId.load(std::memory_order_acquire);
    out.handler = handler.load(std::memory_order_acquire);
    out.startUs = startUs.load(std::memory_order_acquire);
    out.sequence = before;
    return sequence.load(std::memory_order_relaxed) == before && out.startUs != 0;
  }
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMWORKERSLOTS_H
