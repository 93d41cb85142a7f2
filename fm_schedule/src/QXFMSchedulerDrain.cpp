// QXFMScheduler, the batch and the drain of its timer queue
// (QXFMSchedulerImpl): a worker that the reactor hands an expiry dispatches
// it, then one worker at a time pops the due timers in handfuls and
// dispatches them (each through QXFMSchedulerDispatch.cpp's dispatch); the
// other workers wait for it, and take the drain over when its handler runs
// long. docs/design.md ("Dispatch in batches",
// "Handfuls") says why each contract of the dispatch still holds. Its
// protocol is modelled in tests/models/drain.pml (scripts/check-models.sh).

#include <ace/Guard_T.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "QXFMSchedulerImpl.h"
#include "QXFMSchedulerInternal.h"
#include "QXFMTimerHelper.h"

namespace Veskfm {

namespace {

// How long a batch goes on taking due timers from the queue before it
// returns to the event loop (notices, the end of the loop) and the reactor
// picks the next worker; QXFMBatch::kLimit bounds its expiries.
constexpr long long kBatchTimeUs = 1000;
// How long the drainer's handler may run before another worker, handed an
// expiry by the reactor, takes the drain over from it. The reactor's queue
// lets an item wait in a handful as long (QXFMReactorQueue.h).
constexpr long long kTakeOverUs = QXFMReactorQueue::kHandfulStallUs;
// How often a waiting worker that does not watch the drainer looks by
// itself: a bound only, for it is woken when the drain ends and at the end
// of the loop (finalize()).
constexpr long long kParkLookUs = 2000000;
// What waitForDrainer() answers when this worker is not to drain.
constexpr int kNoDrain = -2;
// A handler call this long ends the drainer's handfuls of several timers:
// it pops one at a time, as the reactor would, until calls are short again,
// so that timers behind long handlers wait in the queue (where any free
// worker takes them) rather than in its handful.
constexpr long long kLongCallUs = 50;

// How many timers this worker pops at once, as its drainer: 1 after a long
// handler call, twice as many after each short one, up to a full handful.
thread_local int t_handfulSize = 1;

// Gives the drain back if this worker still holds it when drain() leaves
// by an exception (the proxy catches it), so that the others do not wait
// for a drainer that is gone.
class DrainHold {
 public:
  DrainHold(QXFMSchedulerPrivate& self, int me) : m_self(self), m_me(me) {}
  ~DrainHold() {
    if (!m_kept) m_self.giveBackDrain(m_me);
  }
  DrainHold(const DrainHold&) = delete;
  DrainHold& operator=(const DrainHold&) = delete;
  // Leaves the drain to this worker (through its turn of the event loop).
  void keep() { m_kept = true; }

 private:
  QXFMSchedulerPrivate& m_self;
  const int m_me;
  bool m_kept = false;
};

}  // namespace

bool QXFMSchedulerImpl::drainerStalled(const QXFMScheduler& s, int owner,
                                       unsigned long long* sequence) {
  const QXFMWorkerSlot* const found = s.m_pPrivate->slotOf(owner);
  if (found == nullptr) return false;
  const QXFMWorkerSlot& slot = *found;
  if (sequence != nullptr) *sequence = slot.sequence.load(std::memory_order_acquire);
  const long long startUs = slot.startUs.load(std::memory_order_acquire);
  return startUs != 0 && queueClockUs() - startUs >= kTakeOverUs;
}

void QXFMSchedulerImpl::dispatchBatch(QXFMScheduler& s, QXFMTimerHelper& proxy,
                                      const ACE_Time_Value& currentTime, const void* idToken) {
  const bool worker = onWorkerThread(&s);
  QXFMWorkerSlot* const slot = worker ? s.m_pPrivate->slotOf(t_workerNumber) : nullptr;
  if (slot != nullptr) {
    slot->handedOver.store(slot->handedOver.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  }
  // A batch runs on a worker that the reactor handed an expiry, never
  // inside another batch or a handler.
  if (t_batch != nullptr || t_inHandler || !worker) {
    proxy.dispatch(currentTime, idToken);
    return;
  }
  // The batch ends with this call, however it leaves: its fired one-shots
  // are erased, and this thread is no longer in a batch.
  struct BatchScope {
    explicit BatchScope(QXFMScheduler& scheduler) : s(scheduler) { t_batch = &batch; }
    ~BatchScope() {
      t_batch = nullptr;
      eraseFired(s, batch.fired, batch.firedCount);
    }
    QXFMScheduler& s;
    QXFMBatch batch;
  } scope(s);
  proxy.dispatch(currentTime, idToken);
  if (claimDrain(s)) {
    drain(s, proxy);
  } else if (!s.m_pPrivate->m_loopEnded.load()) {
    waitThenDrain(s, proxy);
  }
}

bool QXFMSchedulerImpl::claimDrain(QXFMScheduler& s) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  int owner = self.m_drainer.load(std::memory_order_acquire);
  // This worker kept the drain through its turn of the event loop.
  if (owner == t_workerNumber) return true;
  // Another worker drains: its handler running long is a reason to take
  // over at once, so that due timers do not wait for it.
  if (owner != -1 && !drainerStalled(s, owner, nullptr)) return false;
  return takeDrain(s, owner);
}

bool QXFMSchedulerImpl::takeDrain(QXFMScheduler& s, int owner) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  if (owner == -1) {
    // A free drain: nobody pops (a drainer pops only before it gives the
    // drain back).
    return self.m_drainer.compare_exchange_strong(owner, t_workerNumber, std::memory_order_acq_rel);
  }
  // From another drainer: under the queue's mutex, under which a drainer
  // pops only while the drain is its own (popDue()), so that the old one
  // cannot pop a handful more beside this one. A takeover is rare.
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*self.m_pQueueLock);
  return self.m_drainer.compare_exchange_strong(owner, t_workerNumber, std::memory_order_acq_rel);
}

void QXFMSchedulerImpl::waitThenDrain(QXFMScheduler& s, QXFMTimerHelper& proxy) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  // Another worker drains: wait for it to end (or to stall in a handler)
  // and drain next, instead of taking one expiry at a time through the
  // reactor beside it.
  for (;;) {
    int owner = waitForDrainer(s);
    if (owner == kNoDrain || self.m_loopEnded.load()) return;
    if (takeDrain(s, owner)) {
      drain(s, proxy);
      return;
    }
    // Another waiting worker took it first: wait on, rather than go back
    // through the reactor beside it.
  }
}

int QXFMSchedulerImpl::waitForDrainer(QXFMScheduler& s) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  std::unique_lock<std::mutex> guard(self.m_parkLock);
  self.m_parked.fetch_add(1, std::memory_order_seq_cst);
  int owner = self.m_drainer.load(std::memory_order_seq_cst);
  unsigned long long sequence = 0;
  (void)drainerStalled(s, owner, &sequence);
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
    const bool stalled = drainerStalled(s, current, &seen);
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

void QXFMSchedulerImpl::drain(QXFMScheduler& s, QXFMTimerHelper& proxy) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  const int me = t_workerNumber;
  // First what the drainer before this one left in its handful, due before
  // anything still queued.
  takeLeftovers(s, proxy);
  DrainHold hold(self, me);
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
    if (dispatched >= QXFMBatch::kLimit || self.m_drainer.load(std::memory_order_relaxed) != me)
      break;
    const void* tokens[QXFMHandful::kSize];
    const int popped = popDue(
        s, deadlineUs, std::min(t_handfulSize, QXFMBatch::kLimit - dispatched), tokens, handful);
    if (popped == 0) {
      drained = queueClockUs() < deadlineUs;
      break;
    }
    warmUp(s, tokens, popped);
  }
  // Still as the drainer: the next one would otherwise dispatch, and wait
  // for the registry lock, while this erase holds it.
  QXFMBatch* const batch = t_batch;
  eraseFired(s, batch->fired, batch->firedCount);
  batch->firedCount = 0;
  // A batch that ended at one of its bounds, with timers still due, keeps
  // the drain for this worker through its turn of the event loop, which
  // hands it the next expiry: the drain then stays on one core, with the
  // queue's hot lines in its cache, rather than passing to a waiting
  // worker at every batch. The waiting workers take it over if that turn
  // takes long (no dispatch begun for kTakeOverUs).
  if (!drained && !self.m_loopEnded.load() && self.m_drainer.load() == me) hold.keep();
}

void QXFMSchedulerImpl::dispatchTaken(QXFMTimerHelper& proxy, const void* idToken,
                                      long long poppedUs) {
  proxy.dispatch(usToTime(poppedUs), idToken);
}

void QXFMSchedulerImpl::takeLeftovers(QXFMScheduler& s, QXFMTimerHelper& proxy) {
  QXFMSchedulerPrivate& self = *s.m_pPrivate;
  const void* token = nullptr;
  long long poppedUs = 0;
  while (!self.m_loopEnded.load() &&
         self.m_leftovers.take(kFarUs, t_workerNumber, token, poppedUs)) {
    dispatchTaken(proxy, token, poppedUs);
  }
}

void QXFMSchedulerImpl::warmUp(QXFMScheduler& s, const void* const* idTokens, int count) {
  // One look-up right away has nothing to wait for side by side.
  if (count < 2) return;
  RegistryReadGuard guard(s.m_pPrivate->m_writerGate, s.m_timerLock);
  if (!guard.locked()) return;
  // The index's slots first, all of them, then the entries they point to:
  // two rounds of misses that overlap, instead of three misses in a row
  // for each dispatch.
  for (int i = 0; i < count; ++i) s.m_pIndex->prefetchFind(tokenToId(idTokens[i]));
  for (int i = 0; i < count; ++i) {
    const QXFMScheduler::IndexedTimer* const found = s.m_pIndex->find(tokenToId(idTokens[i]));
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

}  // namespace Veskfm
