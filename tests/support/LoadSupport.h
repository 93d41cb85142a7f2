// Helpers of the stress, churn and load tests: how many operations to run in
// this build, and a sink that counts records instead of keeping them.
#ifndef FM_SCHEDULE_TESTS_SUPPORT_LOADSUPPORT_H
#define FM_SCHEDULE_TESTS_SUPPORT_LOADSUPPORT_H

#include <ace/Event_Handler.h>
#include <common_log/TraceClient.h>
#include <fm_schedule/QXFMScheduler.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

namespace fmtest {

// The share of the full operation counts that this build runs. The sanitizer
// builds are several times slower (ThreadSanitizer 5-15x), so CMake sets
// FMTEST_SANITIZER and they run less: 1/4 under AddressSanitizer, 1/10 under
// ThreadSanitizer. FMTEST_SCALE in the environment overrides it (for
// example FMTEST_SCALE=1 to run the full counts under a sanitizer).
inline double loadScale() {
  if (const char* text = std::getenv("FMTEST_SCALE")) {
    const double value = std::atof(text);
    if (value > 0) return value;
  }
#if defined(FMTEST_SANITIZER_TSAN)
  return 0.1;
#elif defined(FMTEST_SANITIZER_ASAN)
  return 0.25;
#else
  return 1.0;
#endif
}

// `full` scaled for this build, never below `minimum`.
inline long scaled(long full, long minimum = 1) {
  const long n = static_cast<long>(static_cast<double>(full) * loadScale());
  return n < minimum ? minimum : n;
}

// As scaled(), but the full count under AddressSanitizer, whose leak check
// is the point of the cases that use it (FMTEST_SCALE still overrides).
inline long scaledButFullUnderAsan(long full, long minimum = 1) {
#if defined(FMTEST_SANITIZER_ASAN)
  if (std::getenv("FMTEST_SCALE") == nullptr) return full;
#endif
  return scaled(full, minimum);
}

// Counts records by level and keeps nothing else, so that millions of
// records cost no memory. Level-5 texts that contain `watch` are counted
// apart.
class CountingSink : public Veskcommon::TraceSink {
 public:
  explicit CountingSink(std::string watch = std::string()) : m_watch(std::move(watch)) {}
  void write(const Veskcommon::TraceRecord& record) override {
    if (record.level >= 0 && record.level < 6) m_byLevel[record.level].fetch_add(1);
    if (!m_watch.empty() && record.text.find(m_watch) != std::string::npos) m_watched.fetch_add(1);
  }
  long atLevel(int level) const { return m_byLevel[level].load(); }
  long watched() const { return m_watched.load(); }

 private:
  const std::string m_watch;
  std::atomic<long> m_byLevel[6] = {};
  std::atomic<long> m_watched{0};
};

// A handler whose expiries only count: cheap enough that a few periodic
// timers of it at microseconds keep every worker dispatching.
class TallyHandler : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  long calls() const { return m_calls.load(); }

 private:
  std::atomic<long> m_calls{0};
};

// Finalises the instance when it goes out of scope. Declared after a test's
// handlers, it stops the workers before those handlers are destroyed, on
// every way out of the test body, failed assertions included.
class FinalizeOnExit {
 public:
  FinalizeOnExit() = default;
  FinalizeOnExit(const FinalizeOnExit&) = delete;
  FinalizeOnExit& operator=(const FinalizeOnExit&) = delete;
  ~FinalizeOnExit() {
    if (Veskfm::QXFMScheduler* s = Veskfm::QXFMScheduler::getInstance()) s->finalize();
  }
};

}  // namespace fmtest

#endif  // FM_SCHEDULE_TESTS_SUPPORT_LOADSUPPORT_H
