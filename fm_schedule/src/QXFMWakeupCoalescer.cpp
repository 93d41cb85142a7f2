// Its protocol is modelled in tests/models/wakeup_coalescer.pml (scripts/check-models.sh).

#include "QXFMWakeupCoalescer.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

namespace Veskfm {

QXFMWakeupCoalescer::QXFMWakeupCoalescer() noexcept : QXFMWakeupCoalescer(&notifyReactor, this) {}

QXFMWakeupCoalescer::QXFMWakeupCoalescer(SendFunction send, void* context) noexcept
    : m_send(send),
      m_context(context),
      m_pReactor(nullptr),
      m_pProxy(nullptr),
      m_pending(false),
      m_marked(false),
      m_sent(0) {}

void QXFMWakeupCoalescer::attach(ACE_Reactor* reactor, ACE_Event_Handler* proxy) noexcept {
  m_pReactor = reactor;
  m_pProxy = proxy;
}

// One notice on the reactor's notify channel, which the reactor hands to the
// proxy's handle_exception(). It does not block: the channel holds at most
// this one notice of ours.
//
// The reactor keeps a queue of notices beside its pipe: notify() queues the
// notice, and writes a byte to the pipe only when the queue was empty. When
// that write fails (EAGAIN, ENOBUFS, ENOMEM) it returns -1 with the notice
// still queued, and with no byte in the pipe for it; every later notify()
// then finds the queue non-empty, writes nothing and returns 0, so no worker
// would ever read a notice again. A failed notice of ours is therefore taken
// out of the queue at once, and sent once more: a failure leaves nothing of
// ours queued, whatever the write did, and the next request starts afresh.
int QXFMWakeupCoalescer::notifyReactor(void* self) {
  auto* coalescer = static_cast<QXFMWakeupCoalescer*>(self);
  ACE_Reactor* const reactor = coalescer->m_pReactor;
  if (reactor == nullptr) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (reactor->notify(coalescer->m_pProxy, ACE_Event_Handler::EXCEPT_MASK) != -1) return 0;
    reactor->purge_pending_notifications(coalescer->m_pProxy, ACE_Event_Handler::EXCEPT_MASK);
  }
  return -1;
}

void QXFMWakeupCoalescer::wake() noexcept {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  if (m_pending) {
    m_marked = true;
    return;
  }
  if (m_send(m_context) == 0) {
    m_pending = true;
    ++m_sent;
  }
  // A failed send leaves nothing pending, here or in the reactor (see
  // notifyReactor), so that the next request tries again.
}

void QXFMWakeupCoalescer::consumed() noexcept {
  if (const ConsumeHook hook = m_hook.load(std::memory_order_acquire)) {
    hook(m_hookContext.load(std::memory_order_relaxed));
  }
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  if (!m_pending) return;  // not ours: nothing was sent through this coalescer
  if (!m_marked) {
    m_pending = false;
    return;
  }
  // A request came while the notice was on its way: the worker now waiting
  // may have computed its timeout before that request's timer was queued.
  m_marked = false;
  if (m_send(m_context) == 0) {
    ++m_sent;
  } else {
    m_pending = false;
  }
}

unsigned long long QXFMWakeupCoalescer::sent() const noexcept {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  return m_sent;
}

}  // namespace Veskfm
