// The manual clock: virtual time for hosts' tests, and the scheduler's run
// of its timers by that time.
//
// A scheduler created while the clock is installed gives scheduleTimer and
// cancelTimer a timer queue of its own (QXFMScheduler.cpp) instead of the
// reactor's: a timer heap like the reactor's, under its own mutex, whose
// clock is this one. The reactor's queue stays empty, so the workers never
// dispatch; advance() pops the due expiries from the private queue by the
// queue's own protocol (as a batch pops the reactor's) and hands each to the
// proxy's dispatch on its own thread, exactly as a worker would.

#include "fm_schedule/QXFMManualClock.h"

#include <ace/Guard_T.h>
#include <ace/High_Res_Timer.h>
#include <ace/Timer_Queue.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "QXFMSchedulerInternal.h"
#include "QXFMTimerHelper.h"
#include "Trace.h"

namespace Veskfm {

namespace {

std::atomic<bool> g_installed{false};
// The virtual time in microseconds. Moved only by advance() (under the
// instance lock), read by the private queue's clock from any thread.
std::atomic<long long> g_nowUs{0};

// How many rounds of dispatches one instant may take before advance()
// stops there: each round is the expiries due at that instant when it
// began, so only timers scheduled with no delay by the handlers of the
// round before make another one.
constexpr int kRoundsPerInstant = 1000;

}  // namespace

ACE_Time_Value manualClockTime() { return usToTime(g_nowUs.load(std::memory_order_acquire)); }

int QXFMManualClock::install() {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMManualClock::install()");
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(QXFMScheduler::s_instanceLock);
  if (guard.locked() == 0) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::install() lock failed");
    return -1;
  }
  if (QXFMScheduler::getInstance() != nullptr) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::install() a scheduler exists, clock not installed");
    return -1;
  }
  g_nowUs.store(0, std::memory_order_release);
  g_installed.store(true, std::memory_order_release);
  return 0;
}

void QXFMManualClock::uninstall() {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMManualClock::uninstall()");
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(QXFMScheduler::s_instanceLock);
  if (guard.locked() == 0) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::uninstall() lock failed");
    return;
  }
  if (!g_installed.load(std::memory_order_acquire)) return;
  if (QXFMScheduler::getInstance() != nullptr) {
    FM_SCHEDULE_TRACE(
        kFault, "QXFMManualClock::uninstall() a scheduler exists, clock kept until destroy()");
    return;
  }
  g_installed.store(false, std::memory_order_release);
}

bool QXFMManualClock::installed() { return g_installed.load(std::memory_order_acquire); }

ACE_Time_Value QXFMManualClock::now() {
  return installed() ? manualClockTime() : ACE_High_Res_Timer::gettimeofday_hr();
}

void QXFMManualClock::advance(const ACE_Time_Value& by) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMManualClock::advance()");
  if (!installed()) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() clock not installed");
    return;
  }
  if (t_inHandler) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() called from a handler, ignored");
    return;
  }
  // Held across the handlers (see the header): a destroy() on another thread
  // waits for the advance to end instead of deleting the scheduler under it.
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(QXFMScheduler::s_instanceLock);
  if (guard.locked() == 0) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() lock failed");
    return;
  }
  const long long targetUs =
      std::min(kFarUs, g_nowUs.load(std::memory_order_acquire) + std::max(0LL, toUs(by)));
  QXFMScheduler* const scheduler = QXFMScheduler::getInstance();
  // Short of the target only when one instant stayed busy (recorded there).
  if (scheduler == nullptr || scheduler->advanceManually(targetUs)) {
    g_nowUs.store(std::max(g_nowUs.load(std::memory_order_relaxed), targetUs),
                  std::memory_order_release);
  }
}

// ------------------------------------------------------------ the scheduler

int QXFMScheduler::popManualRound(long long targetUs, bool sameInstant, bool more,
                                  std::vector<std::pair<long long, long>>& due) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  // Shared, so that the queue is not deleted under the pops (finalize()
  // clears it exclusively); the queue's mutex inside it, as for an insert.
  RegistryReadGuard guard(self.m_writerGate, m_timerLock);
  if (!guard.locked() || !self.m_manualClock || self.m_pTimerQueue == nullptr ||
      self.m_loopEnded.load()) {
    return kManualEnded;
  }
  auto* const queue = static_cast<LockedTimerQueue*>(self.m_pTimerQueue);
  ACE_Guard<ACE_Recursive_Thread_Mutex> queueGuard(*self.m_pQueueLock);
  if (queueGuard.locked() == 0) return kManualEnded;
  if (!more) {
    const long long nowUs = g_nowUs.load(std::memory_order_acquire);
    if (queue->is_empty()) return kManualIdle;
    const long long earliestUs = toUs(queue->earliest_time());
    if (earliestUs > targetUs) return kManualIdle;
    if (earliestUs <= nowUs && !sameInstant) return kManualBusy;
    // Never backwards: a timer scheduled with a negative delay is due before
    // now, and runs at now.
    if (earliestUs > nowUs) g_nowUs.store(earliestUs, std::memory_order_release);
  }
  const ACE_Time_Value at = manualClockTime();
  ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
  for (std::size_t popped = 0; popped < kManualChunk; ++popped) {
    if (queue->is_empty()) return kManualRound;
    const long long dueUs = toUs(queue->earliest_time());
    // The queue's protocol for one expiry: the earliest timer if it is due
    // at `at`, a periodic one rescheduled to its next period after `at`.
    if (queue->dispatch_info(at, info) == 0) return kManualRound;
    due.emplace_back(dueUs, tokenToId(info.act_));
  }
  return kManualMore;
}

bool QXFMScheduler::takeTurn(long timerId) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  RegistryReadGuard guard(self.m_writerGate, m_timerLock);
  if (!guard.locked() || self.m_pQueueLock == nullptr) return false;
  // Cancelled by a handler earlier in this round (or by a host meanwhile):
  // the reactor would no longer hold its expiry, so it is not a stale one
  // either.
  return m_pIndex->find(timerId) != nullptr;
}

bool QXFMScheduler::advanceManually(long long targetUs) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  // A proxy of this call's own: the scheduler's may be deleted by a
  // finalize() while the rest of a round is still to run.
  QXFMTimerHelper proxy(nullptr, 0, this, nullptr);
  std::vector<std::pair<long long, long>> due;
  long long instantUs = g_nowUs.load(std::memory_order_acquire);
  int rounds = 0;  // at instantUs
  for (;;) {
    due.clear();
    int popped = popManualRound(targetUs, rounds < kRoundsPerInstant, false, due);
    // The rest of the instant, a chunk at a time (the locks let go between).
    while (popped == kManualMore) popped = popManualRound(targetUs, true, true, due);
    if (popped == kManualBusy) {
      const ACE_Time_Value at = usToTime(instantUs);
      FM_SCHEDULE_TRACE(kFault,
                        "QXFMManualClock::advance() %d rounds at %ld.%06ld, stopped with timers "
                        "still due",
                        rounds, static_cast<long>(at.sec()), static_cast<long>(at.usec()));
      return false;
    }
    if (popped != kManualRound) return true;
    const long long atUs = g_nowUs.load(std::memory_order_acquire);
    rounds = atUs == instantUs ? rounds + 1 : 1;
    instantUs = atUs;
    // Due-time order, equal due times in ID order: the heap keeps neither.
    std::sort(due.begin(), due.end());
    const ACE_Time_Value at = usToTime(atUs);
    for (const auto& expiry : due) {
      if (self.m_loopEnded.load()) return true;
      if (!takeTurn(expiry.second)) continue;
      proxy.dispatch(at, idToToken(expiry.second));
    }
  }
}

}  // namespace Veskfm
