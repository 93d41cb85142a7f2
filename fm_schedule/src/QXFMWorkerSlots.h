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

#include <atomic>

#include "QXFMHistogram.h"
#include "QXFMTime.h"

class ACE_Event_Handler;

namespace Veskfm {

// The due timers that a drainer has taken from the queue under one hold of
// its mutex and not dispatched yet (QXFMSchedulerDrain.cpp). Only its worker fills
// it, and only once every item of the last fill has been taken; any worker
// takes the next item by a compare-and-swap of `state`: the owner one after
// the other, another worker when the owner's handler runs long, so that no
// item waits behind it. Each item is taken once, in the order it was
// popped.
struct alignas(64) QXFMHandful {
  static constexpr int kSize = 16;

  // The owner, when take() has found it empty: `count` (1 to kSize) tokens,
  // popped at `poppedUs` on the queue's clock.
  void fill(const void* const* items, int count, long long popped) noexcept {
    for (int i = 0; i < count; ++i) tokens[i].store(items[i], std::memory_order_relaxed);
    poppedUs.store(popped, std::memory_order_relaxed);
    const unsigned long long generation = (state.load(std::memory_order_relaxed) >> 16) + 1;
    state.store(generation << 16 | static_cast<unsigned long long>(count) << 8,
                std::memory_order_release);
  }
  // Takes the next item: its token and when it was popped; false when every
  // item has been taken.
  bool take(const void*& token, long long& popped) noexcept {
    unsigned long long seen = state.load(std::memory_order_acquire);
    for (;;) {
      const unsigned long long next = seen & 0xff;
      if (next >= ((seen >> 8) & 0xff)) return false;
      // Read before the exchange, and kept only if it succeeds: the owner
      // refills (and so rewrites these) only after every item, this one
      // included, has been taken, which changes `state`.
      token = tokens[next].load(std::memory_order_relaxed);
      popped = poppedUs.load(std::memory_order_relaxed);
      if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return true;
      }
    }
  }
  // Whether an item is left, and since when (the pop's time).
  bool left(long long& popped) const noexcept {
    const unsigned long long seen = state.load(std::memory_order_acquire);
    if ((seen & 0xff) >= ((seen >> 8) & 0xff)) return false;
    popped = poppedUs.load(std::memory_order_relaxed);
    return true;
  }
  // The owner, once the event loop has ended: what is left is dropped, as
  // the timers still queued are.
  void drop() noexcept {
    unsigned long long seen = state.load(std::memory_order_relaxed);
    while (!state.compare_exchange_weak(seen, seen & ~0xffffULL, std::memory_order_acq_rel)) {
    }
  }

  // generation << 16 | count << 8 | next: the fill, its size, the next item
  std::atomic<unsigned long long> state{0};
  std::atomic<long long> poppedUs{0};
  std::atomic<const void*> tokens[kSize] = {};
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
  // Expiries the reactor has handed this worker (the others it dispatched
  // came from the queue in its batches); written by the worker only.
  std::atomic<unsigned long long> handedOver{0};

  // The worker's handful of popped timers: a line of its own, which other
  // workers read when they look for items left behind.
  QXFMHandful handful;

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
  // How long the dispatch under way has run at @p nowUs (and what it is, in
  // @p out), or -1 when the worker is idle or its slot is being changed.
  long long ranFor(long long nowUs, Running& out) const noexcept {
    return running(out) ? nowUs - out.startUs : -1;
  }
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
