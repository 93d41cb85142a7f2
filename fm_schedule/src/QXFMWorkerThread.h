// QXFMWorkerThread.h: what a thread knows of its part in the scheduler, as
// thread-locals (defined in QXFMSchedulerDispatch.cpp): whose worker it is, whether it
// is inside a handler, and the batch it is running.
#ifndef FM_SCHEDULE_SRC_QXFMWORKERTHREAD_H
#define FM_SCHEDULE_SRC_QXFMWORKERTHREAD_H

class ACE_Event_Handler;

namespace Veskfm {

class QXFMScheduler;

// The scheduler whose worker threads this thread runs svc() for, if any.
extern thread_local const QXFMScheduler* t_workerOf;
// True while this thread is inside a caller's handle_timeout.
extern thread_local bool t_inHandler;
// The number svc() gave this worker thread (its slot, and its name), or -1.
extern thread_local int t_workerNumber;

// Whether this thread is one of `scheduler`'s workers.
inline bool onWorkerThread(const QXFMScheduler* scheduler) { return t_workerOf == scheduler; }

// What the last handler that failed on this thread did, for the proxy's
// record after the design's own: set by the scheduler's handle_timeout when
// a handler returns -1 or throws, read by the proxy right after.
struct QXFMHandlerFailure {
  long timerId = 0;
  const ACE_Event_Handler* handler = nullptr;
  bool standard = false;  // it threw a std::exception, whose what() is kept
  char what[160] = {};    // cut to fit, always terminated
};
extern thread_local QXFMHandlerFailure t_lastFailure;

// True while this thread rolls a failed schedule back: a closure whose
// entry goes then stays the caller's (QXFMSchedulerClosures.cpp).
extern thread_local bool t_rollingBack;

// The batch a worker is running (QXFMSchedulerDispatch.cpp, QXFMSchedulerDrain.cpp): the
// one-shot timers it has dispatched, whose entries go in one exclusive hold
// of the registry lock at its end. At most kLimit expiries a batch.
struct QXFMBatch {
  static constexpr int kLimit = 64;
  long fired[kLimit];
  int firedCount = 0;
};
// The batch this worker thread is running, or null.
extern thread_local QXFMBatch* t_batch;
// How long this worker's last timed handler call ran, in microseconds.
extern thread_local long long t_lastCallUs;

}  // namespace Veskfm

#endif  // FM_SCHEDULE_SRC_QXFMWORKERTHREAD_H
