// The dispatch: the scheduler's handle_timeout and the scope of one
// dispatch, the batch of a worker that the reactor hands an expiry, its one
// drainer and the waits of the other workers for it, and the erase of the
// fired one-shot timers of a batch. docs/design.md ("Dispatch in batches")
// says why each contract still holds.

#include <ace/High_Res_Timer.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>

#include "QXFMDueTime.h"
#include "QXFMReactorSlots.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMTimerHelper.h"
#include "Trace.h"

namespace Veskfm {

thread_local const QXFMScheduler* t_workerOf = nullptr;
thread_local bool t_inHandler = false;
thread_local int t_workerNumber = -1;
thread_local QXFMHandlerFailure t_lastFailure;

namespace {

// The bounds of one batch: how many expiries a worker dispatches, and for
// how long it goes on taking due timers from the queue, before it returns
// to the event loop (notices, the end of the loop) and the reactor picks
// the next worker. A handler that runs long holds back only its own timer:
// the batch takes a due timer from the queue only when the previous
// handler has returned, and the other workers take expiries from the
// reactor meanwhile.
constexpr int kBatchLimit = 64;
constexpr long long kBatchTimeUs = 1000;
// How long the drainer's handler may run before another worker, handed an
// expiry by the reactor, takes the drain over from it. The reactor's queue
// lets an item wait in a handful as long (QXFMReactorQueue.h).
constexpr long long kTakeOverUs = QXFMReactorQueue::kHandfulStallUs;
// How often a waiting worker that does not watch the drainer looks at the
// end of the loop by itself (it is woken for it; this is a bound only).
constexpr long long kParkLookUs = 100000;
// What waitForDrainer() answers when this worker is not to drain.
constexpr int kNoDrain = -2;
// A handler call this long ends the drainer's handfuls of several timers:
// it pops one at a time, as the reactor would, until calls are short again,
// so that timers behind long handlers wait in the queue (where any free
// worker takes them) rather than in its handful.
constexpr long long kLongCallUs = 50;

// The batch a worker is running: the one-shot timers it has dispatched,
// whose entries go in one exclusive hold of the registry lock at its end.
struct Batch {
  long fired[kBatchLimit];
  int firedCount = 0;
};
// The batch this worker thread is running, or null.
thread_local Batch* t_batch = nullptr;
// How long this worker's last timed handler call ran, in microseconds.
thread_local long long t_lastCallUs = 0;
// How many timers this worker pops at once, as its drainer: 1 after a long
// handler call, twice as many after each short one, up to a full handful.
thread_local int t_handfulSize = 1;

}  // namespace

// Marks one running dispatch for its lifetime, and removes a one-shot timer
// from the registry once its handler has returned or thrown. On a worker
// thread it also times the handler call in the worker's slot: the start
// (and the lateness) when it is built, the run time when it goes.
class QXFMScheduler::DispatchScope {
 public:
  // `dueUs` is the expiry's due time on the queue's clock, or kUnknownDue.
  // `closure` is the reference the dispatch holds to a closure timer's
  // closure, or null.
  DispatchScope(QXFMScheduler& scheduler, long timerId, bool oneShot,
                const ACE_Event_Handler* handler, long long dueUs, QXFMClosure* closure)
      : m_scheduler(scheduler),
        m_timerId(timerId),
        m_oneShot(oneShot),
        m_wasInHandler(t_inHandler),
        m_pSlot(nullptr),
        m_startUs(0),
        m_pClosure(closure) {
    t_inHandler = true;
    // A handler that dispatched again on its own thread would share the
    // slot: only the outer dispatch is timed.
    if (!m_wasInHandler && onWorkerThread(&scheduler)) {
      m_pSlot = scheduler.m_pPrivate->slotOf(t_workerNumber);
    }
    if (m_pSlot == nullptr) return;
    m_startUs = queueClockUs();
    if (dueUs != kUnknownDue) {
      m_pSlot->lateness.record(static_cast<unsigned long long>(std::max(0LL, m_startUs - dueUs)));
    }
    m_pSlot->begin(timerId, handler, m_startUs);
  }
  ~DispatchScope() {
    if (m_pSlot != nullptr) endTiming();
    // Gone from the registry (or marked fired, which every reader takes as
    // gone) before the mark goes, so that a cancelTimer waiting for the
    // mark finds the registry already settled. Inside a batch the entry
    // itself is erased at the batch's end, with the others of the batch;
    // a closure's at once, so that the closure is gone with the mark.
    if (m_oneShot) {
      Batch* const batch = t_batch;
      if (batch != nullptr && batch->firedCount < kBatchLimit && m_pClosure == nullptr) {
        if (m_scheduler.markFired(m_timerId)) batch->fired[batch->firedCount++] = m_timerId;
      } else {
        m_scheduler.eraseExpiredOneShot(m_timerId);
      }
    }
    // The last reference destroys the closure: still as a handler (its
    // destructor's cancels do not wait, for this very mark among others).
    if (m_pClosure != nullptr) releaseClosure(m_pClosure);
    t_inHandler = m_wasInHandler;
    m_scheduler.m_pPrivate->m_dispatches.end(m_timerId);
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  void endTiming() {
    const long long ranUs = std::max(0LL, queueClockUs() - m_startUs);
    t_lastCallUs = ranUs;
    m_pSlot->end();
    m_pSlot->runTime.record(static_cast<unsigned long long>(ranUs));
    QXFMSchedulerPrivate& self = *m_scheduler.m_pPrivate;
    const long long limitUs = self.m_slowLimitUs.load(std::memory_order_relaxed);
    if (limitUs > 0 && ranUs > limitUs) {
      QXFMCounters::add(self.m_counters.slowDispatches);
      FM_SCHEDULE_TRACE(kInfo, "QXFMSchduler::handle_timeout() slow dispatch id:%ld took %ld ms",
                        m_timerId, static_cast<long>(ranUs / 1000));
    }
  }

  QXFMScheduler& m_scheduler;
  const long m_timerId;
  const bool m_oneShot;
  const bool m_wasInHandler;
  QXFMWorkerSlot* m_pSlot;  // this worker's slot, or null: not timed
  long long m_startUs;      // when the handler call began, on the queue's clock
  QXFMClosure* m_pClosure;  // the dispatch's reference to its closure, or null
};

// ------------------------------------------------------------------ dispatch

void QXFMScheduler::eraseExpiredOneShot(long timerId) {
  {
    RegistryWriteGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (guard.locked()) eraseLocked(timerId);
  }
  releaseRetiredClosures();
}

bool QXFMScheduler::markFired(long timerId) {
  {
    RegistryReadGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (guard.locked()) {
      IndexedTimer* const found = m_pIndex->find(timerId);
      // Gone already: cancelled while its handler ran.
      if (found == nullptr || found->entry->second.intervalUs != 0) return false;
      found->entry->second.dueUs.store(TimerEntry::kFiredDueUs, std::memory_order_relaxed);
      m_pPrivate->m_firedPending.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  eraseExpiredOneShot(timerId);
  return false;
}

namespace {

// Starts loading the nodes next to @p entry in its tree, which its erase
// rebalances first (its parent and children); a no-op where the library's
// tree is not known.
template <typename Iterator>
void prefetchNeighbours(const Iterator& entry) {
#if defined(__GLIBCXX__)
  const std::_Rb_tree_node_base* const node = entry._M_node;
  __builtin_prefetch(node->_M_parent, 1);
  __builtin_prefetch(node->_M_left, 1);
  __builtin_prefetch(node->_M_right, 1);
#else
  (void)entry;
#endif
}

}  // namespace

void QXFMScheduler::eraseFired(const long* timerIds, int count) {
  if (count == 0) return;
  {
    RegistryWriteGuard guard(m_pPrivate->m_writerGate, m_timerLock);
    if (!guard.locked()) return;
    // What the erases will touch first, for all of them, then the erases:
    // their misses overlap instead of coming one after the other. Each
    // erase finds its entries again: an erase moves slots of the index.
    for (int i = 0; i < count; ++i) {
      const IndexedTimer* const found = m_pIndex->find(timerIds[i]);
      if (found == nullptr) continue;
      prefetchNeighbours(found->handler);
      prefetchNeighbours(found->entry);
      prefetchNeighbours(found->reactorId);
      m_pReactorSlots->prefetch(found->reactorId->second);
    }
    for (int i = 0; i < count; ++i) eraseLocked(timerIds[i]);
  }
  releaseRetiredClosures();
}

bool QXFMScheduler::drainerStalled(int owner, unsigned long long* sequence) const {
  const QXFMWorkerSlot* const found = m_pPrivate->slotOf(owner);
  if (found == nullptr) return false;
  const QXFMWorkerSlot& slot = *found;
  if (sequence != nullptr) *sequence = slot.sequence.load(std::memory_order_acquire);
  const long long startUs = slot.startUs.load(std::memory_order_acquire);
  return startUs != 0 && queueClockUs() - startUs >= kTakeOverUs;
}

bool QXFMScheduler::claimDrain() {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  int owner = self.m_drainer.load(std::memory_order_acquire);
  // This worker kept the drain through its turn of the event loop.
  if (owner == t_workerNumber) return true;
  // Another worker drains: its handler running long is a reason to take
  // over at once, so that due timers do not wait for it.
  if (owner != -1 && !drainerStalled(owner, nullptr)) return false;
  return self.m_drainer.compare_exchange_strong(owner, t_workerNumber, std::memory_order_acq_rel);
}

int QXFMScheduler::waitForDrainer() {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  std::unique_lock<std::mutex> guard(self.m_parkLock);
  self.m_parked.fetch_add(1, std::memory_order_seq_cst);
  int owner = self.m_drainer.load(std::memory_order_seq_cst);
  unsigned long long sequence = 0;
  (void)drainerStalled(owner, &sequence);
  long long progressUs = queueClockUs();  // when the drainer last began a dispatch, as seen here
  int result = kNoDrain;
  // Woken when the drain ends, and at the end of the loop. One waiter at a
  // time watches the drainer: it looks again every kTakeOverUs for a
  // drainer that has begun no dispatch meanwhile (its handler runs long, or
  // its thread does not run); the others sleep until the drain ends, so
  // that the waiting workers do not wake several thousand times a second
  // each, beside a drainer that is making progress. None goes back to the
  // event loop while the drain goes on: each would take one expiry through
  // the reactor there, beside the drainer, and wait again.
  bool watching = false;
  for (;;) {
    if (self.m_loopEnded.load()) break;
    const int current = self.m_drainer.load(std::memory_order_seq_cst);
    const long long nowUs = queueClockUs();
    if (current == -1) {
      result = -1;
      break;
    }
    unsigned long long seen = 0;
    const bool stalled = drainerStalled(current, &seen);
    if (current != owner || seen != sequence) {
      owner = current;
      sequence = seen;
      progressUs = nowUs;
    }
    if (stalled || nowUs - progressUs >= kTakeOverUs) {
      result = current;
      break;
    }
    if (!self.m_drainWatched) {
      self.m_drainWatched = true;
      watching = true;
    }
    const long long waitUs = watching ? kTakeOverUs : kParkLookUs;
    self.m_drainEnded.wait_for(guard, std::chrono::microseconds(waitUs));
  }
  self.m_parked.fetch_sub(1, std::memory_order_relaxed);
  if (watching) {
    // The watch passes to a waiter that stays, if any.
    self.m_drainWatched = false;
    if (self.m_parked.load(std::memory_order_relaxed) > 0) self.m_drainEnded.notify_one();
  }
  return result;
}

void QXFMScheduler::drain(QXFMTimerHelper& proxy) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  const int me = t_workerNumber;
  // First what the drainer before this one left in its handful, due before
  // anything still queued.
  takeLeftovers(proxy);
  const long long deadlineUs = queueClockUs() + kBatchTimeUs;
  bool drained = false;  // the queue held nothing more that was due
  QXFMWorkerSlot* const slot = self.slotOf(me);
  int dispatched = 1;  // the expiry the reactor handed over
  while (slot != nullptr) {
    QXFMHandful& handful = slot->handful;
    if (self.m_loopEnded.load()) {
      handful.drop();
      break;
    }
    const void* token = nullptr;
    long long poppedUs = 0;
    if (handful.take(token, poppedUs)) {
      dispatchTaken(proxy, token, poppedUs);
      ++dispatched;
      t_handfulSize =
          t_lastCallUs >= kLongCallUs ? 1 : std::min(2 * t_handfulSize, QXFMHandful::kSize);
      continue;
    }
    // The handful is empty: the batch's bounds, then the next handful.
    if (dispatched >= kBatchLimit || self.m_drainer.load(std::memory_order_relaxed) != me) break;
    const void* tokens[QXFMHandful::kSize];
    const int popped =
        popDue(deadlineUs, std::min(t_handfulSize, kBatchLimit - dispatched), tokens, handful);
    if (popped == 0) {
      drained = queueClockUs() < deadlineUs;
      break;
    }
    warmUp(tokens, popped);
  }
  // Still as the drainer: the next one would otherwise dispatch, and wait
  // for the registry lock, while this erase holds it.
  Batch* const batch = t_batch;
  eraseFired(batch->fired, batch->firedCount);
  batch->firedCount = 0;
  // A batch that ended at one of its bounds, with timers still due, keeps
  // the drain for this worker through its turn of the event loop, which
  // hands it the next expiry: the drain then stays on one core, with the
  // queue's hot lines in its cache, rather than passing to a waiting
  // worker at every batch. The waiting workers take it over if that turn
  // takes long (no dispatch begun for kTakeOverUs).
  if (!drained && !self.m_loopEnded.load() && self.m_drainer.load() == me) return;
  self.giveBackDrain(me);
}

void QXFMScheduler::dispatchTaken(QXFMTimerHelper& proxy, const void* idToken, long long poppedUs) {
  proxy.dispatch(usToTime(poppedUs), idToken);
}

void QXFMScheduler::takeLeftovers(QXFMTimerHelper& proxy) {
  QXFMSchedulerPrivate& self = *m_pPrivate;
  const void* token = nullptr;
  long long poppedUs = 0;
  while (!self.m_loopEnded.load() &&
         self.m_leftovers.take(kFarUs, t_workerNumber, token, poppedUs)) {
    dispatchTaken(proxy, token, poppedUs);
  }
}

void QXFMScheduler::warmUp(const void* const* idTokens, int count) {
  // One look-up right away has nothing to wait for side by side.
  if (count < 2) return;
  RegistryReadGuard guard(m_pPrivate->m_writerGate, m_timerLock);
  if (!guard.locked()) return;
  // The index's slots first, all of them, then the entries they point to:
  // two rounds of misses that overlap, instead of three misses in a row
  // for each dispatch.
  for (int i = 0; i < count; ++i) m_pIndex->prefetchFind(tokenToId(idTokens[i]));
  for (int i = 0; i < count; ++i) {
    const IndexedTimer* const found = m_pIndex->find(tokenToId(idTokens[i]));
    if (found == nullptr) continue;
    __builtin_prefetch(&found->handler->second);
    __builtin_prefetch(&found->entry->second);
    __builtin_prefetch(&found->reactorId->second);
  }
}

bool QXFMLeftovers::oldest(long long& poppedUs) const {
  const QXFMSchedulerPrivate& self = m_owner;
  if (self.m_pSlots.load(std::memory_order_acquire) == nullptr) return false;
  const int count = self.m_slotCount + self.m_spares.used();
  bool left = false;
  for (int worker = 0; worker < count; ++worker) {
    const QXFMWorkerSlot* const slot = self.slotOf(worker);
    long long popped = 0;
    if (slot == nullptr || !slot->handful.left(popped)) continue;
    if (!left || popped < poppedUs) poppedUs = popped;
    left = true;
  }
  return left;
}

bool QXFMLeftovers::take(long long poppedByUs, int except, const void*& token,
                         long long& poppedUs) {
  const QXFMSchedulerPrivate& self = m_owner;
  if (self.m_pSlots.load(std::memory_order_acquire) == nullptr) return false;
  const int count = self.m_slotCount + self.m_spares.used();
  for (int worker = 0; worker < count; ++worker) {
    if (worker == except) continue;
    QXFMWorkerSlot* const slot = self.slotOf(worker);
    long long popped = 0;
    if (slot == nullptr || !slot->handful.left(popped) || popped > poppedByUs) continue;
    if (slot->handful.take(token, poppedUs)) return true;
  }
  return false;
}

void QXFMSchedulerPrivate::wakeParked() {
  std::lock_guard<std::mutex> guard(m_parkLock);
  m_drainEnded.notify_all();
}

void QXFMSchedulerPrivate::giveBackDrain(int me) {
  int owner = me;  // unless another worker has taken over meanwhile
  if (m_drainer.compare_exchange_strong(owner, -1, std::memory_order_seq_cst) &&
      m_parked.load(std::memory_order_seq_cst) > 0) {
    // One successor: the others would only wake to lose the race for it.
    std::lock_guard<std::mutex> guard(m_parkLock);
    m_drainEnded.notify_one();
  }
}

void QXFMScheduler::dispatchBatch(QXFMTimerHelper& proxy, const ACE_Time_Value& currentTime,
                                  const void* idToken) {
  QXFMWorkerSlot* const slot = onWorkerThread(this) ? m_pPrivate->slotOf(t_workerNumber) : nullptr;
  if (slot != nullptr) {
    slot->handedOver.store(slot->handedOver.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  }
  // A batch runs on a worker that the reactor handed an expiry, never
  // inside another batch or a handler.
  if (t_batch != nullptr || t_inHandler || !onWorkerThread(this)) {
    proxy.dispatch(currentTime, idToken);
    return;
  }
  Batch batch;
  t_batch = &batch;
  proxy.dispatch(currentTime, idToken);
  if (claimDrain()) {
    drain(proxy);
  } else if (!m_pPrivate->m_loopEnded.load()) {
    // Another worker drains: wait for it to end (or to stall in a handler)
    // and drain next, instead of taking one expiry at a time through the
    // reactor beside it.
    for (;;) {
      int owner = waitForDrainer();
      if (owner == kNoDrain || m_pPrivate->m_loopEnded.load()) break;
      if (m_pPrivate->m_drainer.compare_exchange_strong(owner, t_workerNumber,
                                                        std::memory_order_acq_rel)) {
        drain(proxy);
        break;
      }
      // Another waiting worker took it first: wait on, rather than go back
      // through the reactor beside it.
    }
  }
  t_batch = nullptr;
  eraseFired(batch.fired, batch.firedCount);
}

int QXFMScheduler::handle_timeout(const ACE_Time_Value& currentTime, const void* idToken) {
  const long timerId = tokenToId(idToken);
  QXFMSchedulerPrivate& self = *m_pPrivate;
  ACE_Event_Handler* handler = nullptr;
  const void* act = nullptr;  // the caller's token
  bool oneShot = false;
  long long dueUs = kUnknownDue;
  QXFMClosure* closure = nullptr;
  {
    RegistryReadGuard guard(self.m_writerGate, m_timerLock);
    if (!guard.locked()) return -1;
    // The index holds every registered ID (a failed insert into it is
    // rolled back with the timer), so an ID it lacks is not registered.
    const IndexedTimer* const found = m_pIndex->find(timerId);
    if (found == nullptr) {
      FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::handle_timeout-->handler not found by id %ld.",
                        timerId);
      QXFMCounters::add(self.m_counters.staleExpiries);
      return -1;
    }
    if (found->handler->second == nullptr) {
      FM_SCHEDULE_TRACE(kFault, "QXFMScheduler::handle_timeout-->handler is NULL. id %ld.",
                        timerId);
      return -1;
    }
    handler = found->handler->second;
    // Held until the call has returned (QXFMClosures.cpp).
    if (handler == &self.m_closureHandler) closure = holdClosure(found->entry->second.act);
    {
      TimerEntry& entry = found->entry->second;
      act = entry.act;
      entry.dispatches.fetch_add(1, std::memory_order_relaxed);
      dueUs = takeDue(entry.dueUs, entry.intervalUs, toUs(currentTime));
      // The entry's period is zero exactly for a one-shot timer (the reactor
      // treats only a positive interval as periodic), so neither the reactor
      // ID nor the index of its numbers has to be looked up here.
      oneShot = entry.intervalUs == 0;
    }
    self.m_dispatches.begin(timerId, handler);
  }
  QXFMCounters::add(self.m_counters.dispatched);
  DispatchScope scope(*this, timerId, oneShot, handler, dueUs, closure);
  int result = 0;
  // Counted here, recorded by the proxy, as before; what the proxy's record
  // of the failing timer names is kept for it in t_lastFailure.
  const auto failed = [&](bool standard, const char* what) {
    QXFMHandlerFailure& failure = t_lastFailure;
    failure.timerId = timerId;
    failure.handler = handler;
    failure.standard = standard;
    std::snprintf(failure.what, sizeof failure.what, "%s", what != nullptr ? what : "");
  };
  try {
    if (closure != nullptr) {
      closure->invoke(timerId);
    } else {
      result = handler->handle_timeout(currentTime, act);
    }
  } catch (const std::exception& error) {
    QXFMCounters::add(self.m_counters.handlerThrew);
    failed(true, error.what());
    throw;
  } catch (...) {
    QXFMCounters::add(self.m_counters.handlerThrew);
    failed(false, nullptr);
    throw;
  }
  if (result == -1) {
    QXFMCounters::add(self.m_counters.handlerFailed);
    failed(false, nullptr);
  }
  return result;
}

}  // namespace Veskfm
