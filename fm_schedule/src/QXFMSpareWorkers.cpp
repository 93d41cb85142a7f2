// Its protocol is modelled in tests/models/spare_workers.pml (scripts/check-models.sh).

#include "QXFMSpareWorkers.h"

#include <algorithm>
#include <new>

#include "QXFMTime.h"
#include "Trace.h"

namespace Veskfm {

namespace {

// The watchdog's pace while spares are off: the record of an episode needs
// no quicker look than the slow-dispatch check's longest period.
constexpr long long kOffPeriodUs = 250000;

// Whether @p slot's worker is inside one handler call for longer than
// @p limitUs at @p nowUs; sets @p ranUs to how long, if so.
bool stuck(const QXFMWorkerSlot& slot, long long limitUs, long long nowUs, long long& ranUs) {
  QXFMWorkerSlot::Running running{};
  ranUs = slot.ranFor(nowUs, running);
  return ranUs > limitUs;
}

long ms(long long us) { return static_cast<long>(us / 1000); }

}  // namespace

long long QXFMSpareWorkers::lookPeriodUs() const {
  if (ceiling() == 0) return kOffPeriodUs;
  return std::clamp(limitUs() / 2, 1000LL, kOffPeriodUs);
}

bool QXFMSpareWorkers::poolStuck(const QXFMWorkerSlot* pool, int poolCount, long long nowUs) const {
  const long long limit = limitUs();
  long long ranUs = 0;
  for (int i = 0; i < poolCount; ++i) {
    if (stuck(pool[i], limit, nowUs, ranUs)) return true;
  }
  return false;
}

void QXFMSpareWorkers::look(Host& host, const QXFMWorkerSlot* pool, int poolCount,
                            long long nowUs) {
  reap(host);
  if (host.loopEnded()) return;
  const long long limit = limitUs();
  // Every thread that serves the loop, and how many of them are stuck; a
  // spare that is starting serves it in a moment.
  int threads = 0;
  int stuckCount = 0;
  int spares = 0;
  long long shortestUs = kFarUs;
  const auto judge = [&](const QXFMWorkerSlot* slot) {
    ++threads;
    long long ranUs = 0;
    if (slot == nullptr || !stuck(*slot, limit, nowUs, ranUs)) return;
    ++stuckCount;
    shortestUs = std::min(shortestUs, ranUs);
  };
  for (int i = 0; i < poolCount; ++i) judge(&pool[i]);
  const int used = m_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    const int state = m_spares[i].state.load(std::memory_order_acquire);
    if (state != kStarting && state != kRunning) continue;
    ++spares;
    judge(state == kRunning ? m_spares[i].slot.load(std::memory_order_acquire) : nullptr);
  }
  const bool allStuck = threads > 0 && stuckCount == threads;
  // Nothing to read from the queue unless it may matter: the queue's mutex
  // is taken only while every thread is stuck or an episode lasts.
  if (!allStuck && !m_inEpisode) return;
  long long dueUs = 0;
  const long long lateUs = host.earliestDueUs(dueUs) ? nowUs - dueUs : -1;
  if (lateUs <= limit) {
    m_inEpisode = false;
    return;
  }
  if (!allStuck) return;  // a spare or a worker serves the backlog
  if (!m_inEpisode) {
    m_inEpisode = true;
    m_episodeRecorded = false;
    m_episodes.fetch_add(1, std::memory_order_relaxed);
  }
  const int max = ceiling();
  if (spares < max) {
    if (nowUs >= m_retryAtUs) start(host, stuckCount, shortestUs, lateUs, nowUs);
    return;
  }
  if (m_episodeRecorded) return;
  m_episodeRecorded = true;
  if (max == 0) {
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::watchdog() starvation: all %d workers inside handlers for "
                      "%ld ms or more, oldest due timer %ld ms late, spare workers off "
                      "(setSpareWorkers() turns them on)",
                      stuckCount, ms(shortestUs), ms(lateUs));
  } else {
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::watchdog() starvation: all %d workers and spare workers "
                      "inside handlers for %ld ms or more, oldest due timer %ld ms late, spare "
                      "worker ceiling %d reached",
                      stuckCount, ms(shortestUs), ms(lateUs), max);
  }
}

void QXFMSpareWorkers::start(Host& host, int busy, long long shortestUs, long long lateUs,
                             long long nowUs) {
  int index = -1;
  bool started = false;
  bool noRoom = false;
  {
    Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
    if (m_closed) return;
    for (int i = 0; i < kMaxSpares && index < 0; ++i) {
      if (m_spares[i].state.load(std::memory_order_acquire) == kFree) index = i;
    }
    if (index < 0) return;  // every number in use: the ceiling is at its highest
    Spare& spare = m_spares[index];
    if (!spare.storage) {
      spare.storage.reset(new (std::nothrow) QXFMWorkerSlot());
      spare.slot.store(spare.storage.get(), std::memory_order_release);
    }
    if (!spare.storage) {
      noRoom = true;
    } else {
      if (index >= m_used.load(std::memory_order_relaxed)) {
        m_used.store(index + 1, std::memory_order_release);
      }
      spare.state.store(kStarting, std::memory_order_release);
      m_running.fetch_add(1, std::memory_order_relaxed);
      started = !m_refuseStarts.load(std::memory_order_relaxed) && host.startThread();
      if (!started) {
        spare.state.store(kFree, std::memory_order_release);
        m_running.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  const long long limit = limitUs();
  if (!started) {
    // Tried again after another limit, not at every look.
    m_retryAtUs = nowUs + limit;
    FM_SCHEDULE_TRACE(kFault,
                      "QXFMSchduler::watchdog() spare worker fm-spare-%d not started (%s), "
                      "tried again in %ld ms",
                      index, noRoom ? "no memory for its slot" : "the platform refused a thread",
                      ms(limit));
    return;
  }
  m_retryAtUs = 0;
  m_started.fetch_add(1, std::memory_order_relaxed);
  const int now = m_running.load(std::memory_order_relaxed);
  if (now > m_highest.load(std::memory_order_relaxed)) {
    m_highest.store(now, std::memory_order_relaxed);
  }
  FM_SCHEDULE_TRACE(kFault,
                    "QXFMSchduler::watchdog() spare worker fm-spare-%d started: %d workers "
                    "inside handlers for %ld ms or more, oldest due timer %ld ms late",
                    index, busy, ms(shortestUs), ms(lateUs));
}

int QXFMSpareWorkers::claim() {
  const int used = m_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    int expected = kStarting;
    if (m_spares[i].state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
      return i;
    }
  }
  return -1;
}

void QXFMSpareWorkers::leave(int index) {
  Spare& spare = m_spares[index];
  spare.thread = ACE_OS::thr_self();
  m_running.fetch_sub(1, std::memory_order_relaxed);
  spare.state.store(kLeft, std::memory_order_release);
}

void QXFMSpareWorkers::reap(Host& host) {
  const int used = m_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    if (m_spares[i].state.load(std::memory_order_acquire) != kLeft) continue;
    Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
    // Once closed, the thread manager's wait joins it instead.
    if (m_closed) return;
    host.joinThread(m_spares[i].thread);
    m_spares[i].state.store(kFree, std::memory_order_release);
  }
}

void QXFMSpareWorkers::close() {
  Veskcommon::ScopedLock<Veskcommon::AnnotatedMutex> guard(m_lock);
  m_closed = true;
}

}  // namespace Veskfm
