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
int QXFMWakeupCoalescer::notifyReactor(void* self) {
  auto* coalescer = static_cast<QXFMWakeupCoalescer*>(self);
  if (coalescer->m_pReactor == nullptr) return -1;
  return coalescer->m_pReactor->notify(coalescer->m_pProxy, ACE_Event_Handler::EXCEPT_MASK) == -1
             ? -1
             : 0;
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
  // A failed send leaves nothing pending, so that the next request tries
  // again; it fails only when the reactor's notify channel is gone.
}

void QXFMWakeupCoalescer::consumed() noexcept {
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
