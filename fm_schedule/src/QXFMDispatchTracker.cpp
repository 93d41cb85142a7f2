/*
 * Keeps one mark per running timer ID, with a count of its overlapping dispatches, in a small
 * unordered vector searched linearly under m_lock. begin() and end() must come in pairs: they
 * change the mark and the overall count together. The waits sleep on one shared condition variable
 * until no mark matches their ID or handler.
 */
#include "QXFMDispatchTracker.h"

#include <algorithm>

namespace Veskfm {

namespace {
// More workers than this rarely dispatch at once; the table grows past it.
constexpr int kReservedMarks = 64;
}  // namespace

QXFMDispatchTracker::QXFMDispatchTracker(int expected) : m_waiters(0), m_running(0) {
  // An expected of 0 reserves 1 mark, 200 reserves 64.
  m_marks.reserve(static_cast<std::size_t>(std::clamp(expected, 1, kReservedMarks)));
}

void QXFMDispatchTracker::begin(long timerId, const ACE_Event_Handler* handler) {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  for (auto& mark : m_marks) {
    if (mark.timerId == timerId) {
      ++mark.running;
      m_running.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Comes before the count goes up, so a throwing push_back leaves both unchanged.
  m_marks.push_back(Mark{timerId, handler, 1});
  m_running.fetch_add(1, std::memory_order_relaxed);
}

void QXFMDispatchTracker::end(long timerId) noexcept {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  for (std::size_t i = 0; i < m_marks.size(); ++i) {
    if (m_marks[i].timerId != timerId) continue;
    // Pairs with the acquire load in waitWhile(): a wait that returns on zero also sees what the
    // finished handlers wrote.
    m_running.fetch_sub(1, std::memory_order_release);
    // With two dispatches of one ID, the first end() leaves 1 and wakes nobody; the second drops
    // the mark.
    if (--m_marks[i].running == 0) {
      m_marks[i] = m_marks.back();
      m_marks.pop_back();
      if (m_waiters > 0) m_done.notify_all();
    }
    return;
  }
}

bool QXFMDispatchTracker::timerRunning(long timerId) const {
  return std::any_of(m_marks.begin(), m_marks.end(),
                     [&](const Mark& mark) { return mark.timerId == timerId; });
}

bool QXFMDispatchTracker::handlerRunning(const ACE_Event_Handler* handler) const {
  return std::any_of(m_marks.begin(), m_marks.end(),
                     [&](const Mark& mark) { return mark.handler == handler; });
}

// `running` is called with m_lock held.
template <typename Running>
void QXFMDispatchTracker::waitWhile(Running running) {
  if (m_running.load(std::memory_order_acquire) == 0) return;
  Veskcommon::UniqueLock guard(m_lock);
  if (!running()) return;
  // Raised under the lock end() holds when it tests it, so no wake-up is lost.
  ++m_waiters;
  do {
    guard.wait(m_done);
  } while (running());
  --m_waiters;
}

void QXFMDispatchTracker::waitForTimer(long timerId) {
  waitWhile([&]() FM_NO_THREAD_SAFETY_ANALYSIS { return timerRunning(timerId); });
}

void QXFMDispatchTracker::waitForHandler(const ACE_Event_Handler* handler) {
  waitWhile([&]() FM_NO_THREAD_SAFETY_ANALYSIS { return handlerRunning(handler); });
}

void QXFMDispatchTracker::runningCounts(std::vector<std::pair<long, int>>& out) {
  const std::size_t first = out.size();
  {
    Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
    for (const auto& mark : m_marks) out.emplace_back(mark.timerId, mark.running);
  }
  // Sorts only the appended part, after unlocking; the caller's earlier entries keep their places.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace Veskfm
