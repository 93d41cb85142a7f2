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
