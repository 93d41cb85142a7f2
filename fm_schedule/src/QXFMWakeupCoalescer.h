// QXFMWakeupCoalescer.h: wakes the worker that waits in the reactor when a
// timer is queued ahead of every other, with at most one notice pending.
//
// scheduleTimer puts its timer straight into the reactor's timer queue
// under the queue's own mutex, without the reactor's token. The worker that
// holds the token and waits in select() computed its timeout from the
// earliest timer it saw; a timer queued ahead of that one must end the wait,
// or it fires only when the worker wakes for the older one. The wake-up is a
// notice on the reactor's notify channel, addressed to the proxy handler,
// whose handle_exception() reports it back here as consumed().
//
// Coalescing: while a notice is pending, a new request only marks it; the
// worker that consumes a marked notice sends one more. So at most one of our
// notices is ever in the reactor's notification queue, however fast hosts
// insert, and a reactor whose workers are saturated (they dispatch due
// timers before they read notices) does not pile up notices.
//
// Why no wake-up is lost. A notice is "pending" from the request that sends
// it until consumed() runs for it on the worker that read it. Take an insert
// I of a new earliest timer, and a worker W that computed its timeout before
// I (any worker that computes it after I sees the timer under the queue's
// mutex and needs nothing).
//   - No notice pending at I: I sends one. It stays in the notify channel
//     until a worker reads it, and while it is there select() returns at
//     once; W wakes.
//   - A notice pending at I and still unread: I marks it. W's select()
//     returns at once for it, as above.
//   - A notice pending at I that a worker R has read but for which
//     consumed() has not run yet (the window between the read and the
//     dispatch, in which the next worker may already be waiting in select()
//     with a timeout computed before I): I marks it; consumed() then finds the
//     mark and sends a new notice, which W reads.
//   - consumed() has run for the last notice before I: nothing is pending,
//     the first case.
// The state changes and the send happen under one mutex, so a request and a
// consumption are never interleaved halfway.
// Its protocol is modelled in tests/models/wakeup_coalescer.pml (scripts/check-models.sh).
#ifndef FM_SCHEDULE_SRC_QXFMWAKEUPCOALESCER_H
#define FM_SCHEDULE_SRC_QXFMWAKEUPCOALESCER_H

#include <atomic>

#include "ThreadAnnotations.h"
#include "fm_schedule/QXFMScheduler.h"

class ACE_Event_Handler;
class ACE_Reactor;

namespace Veskfm {

class QXFMWakeupCoalescer {
 public:
  // Posts one notice to the reactor; 0 on success, -1 on failure.
  using SendFunction = int (*)(void* context);

  // Sends through the reactor given to attach(), to the proxy given there.
  QXFMWakeupCoalescer() noexcept;
  // Sends through `send(context)` instead: for tests of the protocol.
  QXFMWakeupCoalescer(SendFunction send, void* context) noexcept;
  QXFMWakeupCoalescer(const QXFMWakeupCoalescer&) = delete;
  QXFMWakeupCoalescer& operator=(const QXFMWakeupCoalescer&) = delete;

  // Where the notices go: once, before any worker thread starts and before
  // the first wake(). `reactor` and `proxy` must outlive every wake() and
  // consumed().
  void attach(ACE_Reactor* reactor, ACE_Event_Handler* proxy) noexcept;

  // A timer has been queued ahead of every other: wake the waiting worker.
  // Any thread; takes m_lock, and sends under it.
  void wake() noexcept;

  // A worker has taken our notice out of the reactor. Worker threads only,
  // from the proxy's handle_exception(); takes m_lock.
  void consumed() noexcept;

  // For the tests: a function that consumed() calls first, with no lock
  // held, on the worker that has taken the notice out of the reactor (the
  // window in which a request only marks the notice); null for none.
  using ConsumeHook = void (*)(void* context);
  void setConsumeHook(ConsumeHook hook, void* context) noexcept {
    m_hookContext.store(context, std::memory_order_relaxed);
    m_hook.store(hook, std::memory_order_release);
  }

  // How many notices have been sent in all (for the tests).
  unsigned long long sent() const noexcept;
  // Whether a notice is on its way (for the tests; inline, as the library
  // exports none of this class).
  bool pending() const noexcept {
    Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
    return m_pending;
  }

 private:
  static int notifyReactor(void* self);

  const SendFunction m_send;
  void* const m_context;
  ACE_Reactor* m_pReactor;      // set by attach() before any worker runs
  ACE_Event_Handler* m_pProxy;  // set by attach() before any worker runs

  // A leaf lock: nothing else is taken under it but the reactor's own notify
  // queue lock, inside m_send. Taken after m_timerLock (a schedule asks for
  // a notice under it), never before.
  mutable Veskcommon::AnnotatedMutex m_lock FM_ACQUIRED_AFTER(QXFMScheduler::m_timerLock);
  bool m_pending FM_GUARDED_BY(m_lock);  // one notice sent, not yet consumed
  bool m_marked FM_GUARDED_BY(m_lock);   // a wake() came while pending
  unsigned long long m_sent FM_GUARDED_BY(m_lock);
  std::atomic<ConsumeHook> m_hook{nullptr};  // atomics of their own
  std::atomic<void*> m_hookContext{nullptr};
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMWAKEUPCOALESCER_H
