/// @file QXFMTimerHandle.h
/// @brief Timers as closures: the owning handle that QXFMScheduler::scheduleOnce()
/// and QXFMScheduler::schedulePeriodic() return, and the closure they keep.
/// Included by QXFMScheduler.h.
///
/// @code
///   QXFMTimerHandle tick = s->schedulePeriodic(
///       std::chrono::milliseconds(10), std::chrono::milliseconds(10),
///       [this] { poll(); });                 // runs on a worker every 10 ms
///   ...
///   tick.cancel();                            // or let it go: its destructor cancels
/// @endcode

// if constexpr and std::is_invocable_v are C++17: one plain error for a host
// built to an older standard, ahead of the compiler's own.
#if __cplusplus < 201703L
#error "fm_schedule needs C++17 (-std=c++17 or later)"
#endif

#ifndef FM_SCHEDULE_QXFMTIMERHANDLE_H
#define FM_SCHEDULE_QXFMTIMERHANDLE_H

#include <atomic>
#include <chrono>
#include <type_traits>
#include <utility>

/// @cond
#ifndef FM_SCHEDULE_API
#define FM_SCHEDULE_API __attribute__((visibility("default")))
#endif
/// @endcond

namespace Veskfm {

class QXFMScheduler;

/// @cond
// A callable kept for a timer: one allocation holds the callable itself.
// Counted: one reference for the registry entry, one for each call under
// way, so that it is destroyed once the timer is gone and no call runs.
class QXFMClosure {
 public:
  QXFMClosure() = default;
  QXFMClosure(const QXFMClosure&) = delete;
  QXFMClosure& operator=(const QXFMClosure&) = delete;
  virtual ~QXFMClosure() = default;
  // Calls the callable with the timer's ID, or with nothing.
  virtual void invoke(long timerId) = 0;

 private:
  friend class QXFMScheduler;
  std::atomic<int> m_refs{1};
  QXFMClosure* m_nextRetired = nullptr;  // the retiring thread's own list
};

template <typename Callable>
class QXFMClosureOf final : public QXFMClosure {
 public:
  template <typename F>
  explicit QXFMClosureOf(F&& callable) : m_callable(std::forward<F>(callable)) {}
  void invoke(long timerId) override {
    if constexpr (std::is_invocable_v<Callable&, long>) {
      m_callable(timerId);
    } else {
      m_callable();
    }
  }

 private:
  Callable m_callable;
};

// A duration in whole microseconds, rounded up (a timer never fires early);
// -1 for a negative one and -2 for one longer than scheduleTimer()'s longest
// delay (2,305,843,009,213 s, about 73,000 years, where the timer queue's
// clock ends), which scheduleOnce() and schedulePeriodic() refuse.
// scheduleTimer()'s longest delay and interval, in microseconds: whole
// seconds up to where the timer queue's clock ends (2^61 - 1 us).
constexpr long long kQXFMLongestDelayUs = 2305843009213LL * 1000000LL;

template <typename Rep, typename Period>
long long closureMicroseconds(const std::chrono::duration<Rep, Period>& d) {
  constexpr long long kLongestUs = kQXFMLongestDelayUs;
  if (d < std::chrono::duration<Rep, Period>::zero()) return -1;
  // Compared in long double first, so that no conversion overflows.
  if (std::chrono::duration<long double, std::micro>(d).count() >
      static_cast<long double>(kLongestUs)) {
    return -2;
  }
  const long long us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  return us > kLongestUs ? -2 : us;
}
/// @endcond

/// @brief Owns one closure timer: cancels it when it goes.
///
/// Move-only. An empty handle (default-constructed, moved from, released,
/// cancelled, or returned by a refused schedule) owns nothing and its ID
/// is -1.
///
/// Lifetime of the closure: it is destroyed once its timer is gone
/// (cancelled by this handle or by ID, a one-shot whose call has returned,
/// or the scheduler's destroy()) and no call of it is running, on the thread
/// that ends the last of those: the one that cancels it when no call runs,
/// the worker whose call was the last otherwise (before a host's cancel()
/// waiting for that call returns), the destroy() that ends the scheduler.
class FM_SCHEDULE_API QXFMTimerHandle {
 public:
  /// An empty handle.
  QXFMTimerHandle() = default;
  QXFMTimerHandle(const QXFMTimerHandle&) = delete;
  QXFMTimerHandle& operator=(const QXFMTimerHandle&) = delete;
  /// Takes @p other's timer; @p other is left empty.
  QXFMTimerHandle(QXFMTimerHandle&& other) noexcept
      : m_scheduler(other.m_scheduler), m_generation(other.m_generation), m_id(other.m_id) {
    other.m_scheduler = nullptr;
    other.m_id = -1;
  }
  /// Cancels what this handle owned (as cancel()), then takes @p other's.
  QXFMTimerHandle& operator=(QXFMTimerHandle&& other) noexcept {
    if (this != &other) {
      (void)cancel();
      m_scheduler = other.m_scheduler;
      m_generation = other.m_generation;
      m_id = other.m_id;
      other.m_scheduler = nullptr;
      other.m_id = -1;
    }
    return *this;
  }
  /// @brief Cancels the timer, as cancel() does.
  ~QXFMTimerHandle() { (void)cancel(); }

  /// @brief The timer's ID (as scheduleTimer() gives them), or -1 when empty.
  long id() const noexcept { return m_id; }
  /// @brief Whether the handle owns a timer.
  explicit operator bool() const noexcept { return m_id != -1; }

  /// @brief Cancels the timer and empties the handle.
  ///
  /// The same results and waiting rules as QXFMScheduler::cancelTimer(long):
  /// from a thread that is not running a handler, on return no call of the
  /// closure is running and none comes afterwards, so that whatever it
  /// captured may be destroyed right after; from inside a handler (its own
  /// closure included) it does not wait, and does not deadlock.
  /// @return 0 when this call stopped the timer; 101 when it was gone
  ///   already (a one-shot that fired, a timer cancelled by ID), when the
  ///   handle is empty, or once the scheduler that gave it has been
  ///   finalised or destroyed.
  /// @par Threads
  ///   Any thread, handlers included.
  /// @par Locks
  ///   As QXFMScheduler::cancelTimer(long).
  int cancel() noexcept;

  /// @brief Gives the ownership up: the timer lives on until it is
  /// cancelled by ID or the scheduler ends. Empties the handle.
  /// @return The timer's ID, or -1 when empty.
  long release() noexcept {
    const long id = m_id;
    m_scheduler = nullptr;
    m_id = -1;
    return id;
  }

 private:
  friend class QXFMScheduler;
  QXFMTimerHandle(QXFMScheduler* scheduler, unsigned long generation, long id)
      : m_scheduler(scheduler), m_generation(generation), m_id(id) {}

  QXFMScheduler* m_scheduler = nullptr;  // the instance that gave it
  unsigned long m_generation = 0;        // which instance at that address
  long m_id = -1;
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_QXFMTIMERHANDLE_H
