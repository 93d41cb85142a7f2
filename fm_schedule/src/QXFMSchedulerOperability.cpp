// QXFMScheduler, its operability calls: statistics(), timers(),
// timersPerHandler(), dumpTimers() and setSlowDispatchLimit().

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "QXFMSchedulerInternal.h"
#include "Trace.h"

namespace Veskfm {

// -------------------------------------------------------------- operability

void QXFMScheduler::setSlowDispatchLimit(const ACE_Time_Value& limit) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::setSlowDispatchLimit()");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  // A limit of zero or less is stored as 0, which turns the slow-dispatch check off; 1.5 s is
  // stored as 1500000.
  self.m_slowLimitUs.store(limit > ACE_Time_Value::zero ? toUs(limit) : 0,
                           std::memory_order_relaxed);
  // The wake comes after the store, so that the watchdog need not sleep out a wait begun under the
  // old limit.
  self.m_watchdog.wake();
}

// Both bounds are accepted. A ceiling outside them is refused, not clamped: the call returns -1
// and the ceiling set earlier stays in force.
int QXFMScheduler::setSpareWorkers(int ceiling) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::setSpareWorkers()");
  if (ceiling < 0 || ceiling > QXFMSpareWorkers::kMaxSpares) {
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::setSpareWorkers() ceiling %d refused: it takes 0 to %d",
                      ceiling, QXFMSpareWorkers::kMaxSpares);
    return -1;
  }
  m_pPrivate->m_spares.setCeiling(ceiling);
  m_pPrivate->m_watchdog.wake();
  return 0;
}

// This is the ceiling set, not how many spares run now; statistics() gives that as sparesRunning.
int QXFMScheduler::spareWorkers() const { return m_pPrivate->m_spares.ceiling(); }

// Unlike setSlowDispatchLimit(), where zero means no check, this refuses zero and negative limits
// with -1 and keeps the old one.
int QXFMScheduler::setStarvationLimit(const ACE_Time_Value& limit) {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::setStarvationLimit()");
  if (limit <= ACE_Time_Value::zero) {
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::setStarvationLimit() limit %ld.%06ld s refused: it must be "
                      "positive",
                      static_cast<long>(limit.sec()), static_cast<long>(limit.usec()));
    return -1;
  }
  m_pPrivate->m_spares.setLimitUs(toUs(limit));
  m_pPrivate->m_watchdog.wake();
  return 0;
}

ACE_Time_Value QXFMScheduler::starvationLimit() const {
  return usToTime(m_pPrivate->m_spares.limitUs());
}

// The figures are gathered in turn while workers go on: the registry's sizes under its lock, then
// the counters, then the workers' histograms. They are not one snapshot, so sums across them, such
// as scheduled against cancelled and dispatched, may be off by what happened in between.
QXFMSchedulerStats QXFMScheduler::statistics() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::statistics()");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  // Zeroed first, because a failed lock or missing slots leave their fields untouched.
  QXFMSchedulerStats stats{};
  {
    RegistryReadGuard guard(self.m_writerGate, m_timerLock);
    if (guard.locked()) {
      // Loaded once, because a dispatch may raise it while this shared lock is held. Both figures
      // then agree: with 10 entries of which 3 have fired, 7 are live and 3 pending. The
      // subtraction cannot wrap, since a fired entry stays in the map until an exclusive holder
      // lowers the count and erases it.
      const std::size_t pending = self.m_firedPending.load(std::memory_order_relaxed);
      stats.liveTimers = m_handlerMap.size() - pending;
      stats.pendingErases = pending;
    }
  }
  const QXFMCounters& counters = self.m_counters;
  const auto read = [](const std::atomic<unsigned long long>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  stats.scheduled = read(counters.scheduled);
  stats.cancelled = read(counters.cancelled);
  stats.refused = read(counters.refused);
  stats.dispatched = read(counters.dispatched);
  stats.handlerFailed = read(counters.handlerFailed);
  stats.handlerThrew = read(counters.handlerThrew);
  stats.staleExpiries = read(counters.staleExpiries);
  stats.slowDispatches = read(counters.slowDispatches);
  const QXFMSpareWorkers& spares = self.m_spares;
  stats.sparesStarted = spares.started();
  stats.sparesRunning = spares.running();
  stats.sparesHighest = spares.highest();
  stats.starvationEpisodes = spares.episodes();

  const QXFMWorkerSlot* const slots = self.m_pSlots.load(std::memory_order_acquire);
  // Until the workers have started there are no slots to read: the counters above are returned and
  // the times stay zero.
  if (slots == nullptr) return stats;
  auto lateness = std::make_unique<QXFMHistogram::Counts>();
  auto runTime = std::make_unique<QXFMHistogram::Counts>();
  lateness->fill(0);
  runTime->fill(0);
  unsigned long long latenessMax = 0;
  unsigned long long runTimeMax = 0;
  // Merges one worker's histograms into the totals. The percentiles must come from the merged
  // counts, since percentiles taken per worker cannot be combined into one for the whole pool.
  const auto add = [&](const QXFMWorkerSlot& slot) {
    latenessMax = std::max(latenessMax, slot.lateness.addTo(*lateness));
    runTimeMax = std::max(runTimeMax, slot.runTime.addTo(*runTime));
  };
  for (int i = 0; i < self.m_slotCount; ++i) add(slots[i]);
  // Spares keep their slots apart from the pool's array, and a number may have no slot, hence the
  // null check.
  for (int i = 0; i < spares.used(); ++i) {
    if (const QXFMWorkerSlot* slot = spares.slot(i)) add(*slot);
  }
  const auto at = [](const QXFMHistogram::Counts& counts, unsigned percent,
                     unsigned long long max) {
    return usToTime(static_cast<long long>(QXFMHistogram::percentile(counts, percent, max)));
  };
  stats.latenessP50 = at(*lateness, 50, latenessMax);
  stats.latenessP99 = at(*lateness, 99, latenessMax);
  stats.latenessMax = usToTime(static_cast<long long>(latenessMax));
  stats.runTimeP50 = at(*runTime, 50, runTimeMax);
  stats.runTimeP99 = at(*runTime, 99, runTimeMax);
  stats.runTimeMax = usToTime(static_cast<long long>(runTimeMax));
  return stats;
}

std::vector<QXFMTimerInfo> QXFMScheduler::timers() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::timers()");
  QXFMSchedulerPrivate& self = *m_pPrivate;
  std::vector<std::pair<long, int>> running;
  running.reserve(static_cast<std::size_t>(self.m_slotCount) + 8);
  // Taken before the walk and not under its lock, so a dispatch that begins or ends in between may
  // be shown with its earlier count.
  self.m_dispatches.runningCounts(running);

  std::vector<QXFMTimerInfo> result;
  // Moves only forward through the whole walk, which relies on both sequences being in ascending
  // ID order. With running {3:1, 7:2} and timers 2, 3, 5, 7, timer 3 gets 1, timer 5 moves the
  // cursor on to 7 and gets 0, and timer 7 gets 2. A running ID no longer registered is passed
  // over.
  auto marks = running.cbegin();
  QXFMSchedulerImpl::walkTimers(
      *this,
      [&](long timerId, ACE_Event_Handler* handler, const TimerEntry* entry) {
        QXFMTimerInfo info{};
        info.timerId = timerId;
        info.handler = handler;
        // Without an entry, the act, times and dispatch count keep their zero values.
        if (entry != nullptr) {
          info.act = entry->act;
          info.dispatches = entry->dispatches.load(std::memory_order_relaxed);
          // The due times the dispatches keep, on the queue's clock: a
          // periodic timer's next one, a one-shot timer's until its dispatch
          // has begun (the reactor then holds no expiry of it). Once a host's
          // finalize() has deleted the queue, none is due any more. (Read
          // under the registry lock the walk holds, which finalize() takes
          // exclusively to delete the queue.)
          const bool queued = m_pPrivate->m_pTimerQueue != nullptr;
          if (entry->intervalUs > 0) info.interval = usToTime(entry->intervalUs);
          if (queued && (entry->intervalUs > 0 || info.dispatches == 0)) {
            info.nextDue = usToTime(entry->dueUs.load(std::memory_order_relaxed));
          }
        }
        while (marks != running.cend() && marks->first < timerId) ++marks;
        if (marks != running.cend() && marks->first == timerId) info.running = marks->second;
        result.push_back(info);
      },
      [&result](std::size_t chunk) { makeRoom(result, chunk); });
  return result;
}

// Closure timers are all registered under the scheduler's one closure handler, so they are counted
// together under its address.
std::vector<std::pair<ACE_Event_Handler*, std::size_t>> QXFMScheduler::timersPerHandler() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::timersPerHandler()");
  std::vector<ACE_Event_Handler*> handlers;
  QXFMSchedulerImpl::walkTimers(
      *this,
      [&](long, ACE_Event_Handler* handler, const TimerEntry*) { handlers.push_back(handler); },
      [&handlers](std::size_t chunk) { makeRoom(handlers, chunk); });
  // Brings equal addresses together for the count below. std::less orders unrelated pointers,
  // which a plain < does not guarantee.
  std::sort(handlers.begin(), handlers.end(), std::less<ACE_Event_Handler*>());
  std::vector<std::pair<ACE_Event_Handler*, std::size_t>> counts;
  for (ACE_Event_Handler* handler : handlers) {
    // A new address opens a pair at 0 and the next line counts it: A, A, B gives (A, 2), (B, 1).
    if (counts.empty() || counts.back().first != handler) counts.emplace_back(handler, 0);
    ++counts.back().second;
  }
  // Stable: handlers with as many timers keep their ascending address order.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts;
}

void QXFMScheduler::dumpTimers() const {
  Veskcommon::FuncTraceWrapper tracer(FM_SCHEDULE_MODULE, "QXFMSchduler::dumpTimers()");
  // A copy, so the tracing below runs without the registry lock and a slow sink holds up no
  // schedule or cancel.
  const std::vector<QXFMTimerInfo> live = timers();
  std::vector<const ACE_Event_Handler*> handlers;
  handlers.reserve(live.size());
  for (const QXFMTimerInfo& info : live) {
    handlers.push_back(info.handler);
    // The handler is printed as an address and never dereferenced: its timer may be cancelled and
    // the handler deleted since the copy was taken.
    FM_SCHEDULE_TRACE(kInfo,
                      "QXFMSchduler::dumpTimers() id:%ld handler:%p act:%p interval:%ld.%06ld "
                      "next:%ld.%06ld dispatches:%llu running:%d",
                      info.timerId, static_cast<const void*>(info.handler), info.act,
                      static_cast<long>(info.interval.sec()),
                      static_cast<long>(info.interval.usec()),
                      static_cast<long>(info.nextDue.sec()), static_cast<long>(info.nextDue.usec()),
                      info.dispatches, info.running);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: A, B, A becomes
  // A, A, B and counts as 2.
  std::sort(handlers.begin(), handlers.end(), std::less<const ACE_Event_Handler*>());
  const std::size_t distinct =
      static_cast<std::size_t>(std::unique(handlers.begin(), handlers.end()) - handlers.begin());
  FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::dumpTimers() %zu live timers, %zu handlers", live.size(),
                    distinct);
}

}  // namespace Veskfm
