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
#include <ace/Timer_Queue.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// How much work one instant may take before advance() stops there. Each
// round is the expiries due at that instant when it began, so only timers
// scheduled with no delay by the handlers of the round before make another
// one: at most this many rounds, and at most this many dispatches in the
// rounds after the first (a handler that schedules two such timers doubles
// each round, so a bound on rounds alone would let one instant run for
// ever). The first round, the timers that were due there when time reached
// it, always runs whole.
constexpr int kRoundsPerInstant = 1000;
constexpr std::size_t kAddedDispatchesPerInstant = 100000;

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

ACE_Time_Value QXFMManualClock::now() { return installed() ? manualClockTime() : queueClock(); }

int QXFMManualClock::advance(const ACE_Time_Value& by) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMManualClock::advance()");
  if (!installed()) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() clock not installed");
    return -1;
  }
  if (t_inHandler) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() called from a handler, ignored");
    return -1;
  }
  // Held across the handlers (see the header): a destroy() on another thread
  // waits for the advance to end instead of deleting the scheduler under it.
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(QXFMScheduler::s_instanceLock);
  if (guard.locked() == 0) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() lock failed");
    return -1;
  }
  const long long fromUs = g_nowUs.load(std::memory_order_acquire);
  const long long byUs = std::max(0LL, toUs(by));
  // Time ends at kFarUs, as every due time of the queue's clock does (toUs()
  // takes any longer time as kFarUs itself, so the time value is compared).
  const bool pastTheEnd = by > usToTime(kFarUs - fromUs);
  const long long targetUs = pastTheEnd ? kFarUs : fromUs + byUs;
  QXFMScheduler* const scheduler = QXFMScheduler::getInstance();
  // Short of the target only when one instant stayed busy (recorded there).
  if (scheduler != nullptr && !QXFMSchedulerImpl::advanceManually(*scheduler, targetUs)) return 1;
  g_nowUs.store(std::max(g_nowUs.load(std::memory_order_relaxed), targetUs),
                std::memory_order_release);
  if (pastTheEnd) {
    FM_SCHEDULE_TRACE(kFault, "QXFMManualClock::advance() time ends at %lld days, stopped there",
                      static_cast<long long>(kFarUs / 86400000000LL));
    return 1;
  }
  return 0;
}

// ------------------------------------------------------------ the scheduler

QXFMTimerHeap* QXFMSchedulerImpl::makeManualQueue(QXFMScheduler& s) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  // A heap of its own, on the manual clock, which only advance() pops; the
  // reactor's stays empty.
  auto* manual = new (std::nothrow) QXFMTimerHeap();
  if (manual == nullptr) {
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::initialize() no room for the manual clock's timer heap");
    return nullptr;
  }
  manual->gettimeofday(&manualClockTime);
  self.m_manualQueue.reset(manual);
  self.m_manualClock = true;
  return manual;
}

int QXFMSchedulerImpl::popManualRound(QXFMScheduler& s, long long targetUs,
                                      std::size_t sameInstantCap, bool more, std::size_t& cap,
                                      std::vector<std::pair<long long, long>>& due) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  // Shared, so that the queue is not deleted under the pops (finalize()
  // clears it exclusively); the queue's mutex inside it, as for an insert.
  RegistryReadGuard guard(self.m_writerGate, s.m_timerLock);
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
    // Past the end of time (a periodic timer rescheduled beyond it, or one
    // scheduled there from late in virtual time): never due.
    if (queue->earliest_time() > usToTime(kFarUs)) return kManualIdle;
    const long long earliestUs = toUs(queue->earliest_time());
    if (earliestUs > targetUs) return kManualIdle;
    if (earliestUs <= nowUs) {
      if (sameInstantCap == 0) return kManualBusy;
      cap = sameInstantCap;
    } else {
      cap = SIZE_MAX;
      g_nowUs.store(earliestUs, std::memory_order_release);
    }
    // A timer scheduled with a negative delay is due before now, and runs at
    // now: time never goes backwards.
  }
  const ACE_Time_Value at = manualClockTime();
  ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
  for (std::size_t popped = 0; popped < kManualChunk; ++popped) {
    if (due.size() >= cap) return kManualMore;
    if (queue->is_empty()) return kManualRound;
    const long long dueUs = toUs(queue->earliest_time());
    // The queue's protocol for one expiry: the earliest timer if it is due
    // at `at`, a periodic one rescheduled to its next period after `at`.
    if (queue->dispatch_info(at, info) == 0) return kManualRound;
    due.emplace_back(dueUs, tokenToId(info.act_));
  }
  return kManualMore;
}

bool QXFMSchedulerImpl::takeTurn(QXFMScheduler& s, long timerId) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  RegistryReadGuard guard(self.m_writerGate, s.m_timerLock);
  if (!guard.locked() || self.m_pQueueLock == nullptr) return false;
  // Cancelled by a handler earlier in this round (or by a host meanwhile):
  // the reactor would no longer hold its expiry, so it is not a stale one
  // either.
  return s.m_pIndex->find(timerId) != nullptr;
}

bool QXFMSchedulerImpl::advanceManually(QXFMScheduler& s, long long targetUs) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  // A proxy of this call's own: the scheduler's may be deleted by a host's
  // finalize() on another thread once this call has ended.
  QXFMTimerHelper proxy(nullptr, 0, &s, nullptr);
  std::vector<std::pair<long long, long>> due;
  long long instantUs = g_nowUs.load(std::memory_order_acquire);
  int rounds = 0;              // at instantUs
  std::size_t dispatched = 0;  // at instantUs
  std::size_t added = 0;       // at instantUs, in the rounds after the first
  for (;;) {
    due.clear();
    // What a round at the clock's own instant may still take: all of it for
    // the instant's first round, nothing once its bounds are reached.
    const std::size_t sameInstantCap =
        rounds == 0 ? SIZE_MAX
                    : (rounds >= kRoundsPerInstant || added >= kAddedDispatchesPerInstant
                           ? 0
                           : kAddedDispatchesPerInstant - added);
    std::size_t cap = SIZE_MAX;
    int popped = popManualRound(s, targetUs, sameInstantCap, false, cap, due);
    // The rest of the round, a chunk at a time (the locks let go between).
    while (popped == kManualMore && due.size() < cap) {
      popped = popManualRound(s, targetUs, sameInstantCap, true, cap, due);
    }
    if (popped == kManualBusy) {
      const ACE_Time_Value at = usToTime(instantUs);
      FM_SCHEDULE_TRACE(kFault,
                        "QXFMManualClock::advance() %d rounds and %zu dispatches at %ld.%06ld, "
                        "stopped with timers still due",
                        rounds, dispatched, static_cast<long>(at.sec()),
                        static_cast<long>(at.usec()));
      return false;
    }
    if (popped != kManualRound && popped != kManualMore) return true;
    const long long atUs = g_nowUs.load(std::memory_order_acquire);
    if (atUs == instantUs) {
      ++rounds;
      if (rounds > 1) added += due.size();
    } else {
      rounds = 1;
      dispatched = 0;
      added = 0;
    }
    instantUs = atUs;
    dispatched += due.size();
    // Due-time order, equal due times in ID order: the heap keeps neither.
    std::sort(due.begin(), due.end());
    const ACE_Time_Value at = usToTime(atUs);
    for (const auto& expiry : due) {
      if (self.m_loopEnded.load()) return true;
      if (!takeTurn(s, expiry.second)) continue;
      proxy.dispatch(at, idToToken(expiry.second));
    }
  }
}

}  // namespace Veskfm
