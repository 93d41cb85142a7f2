/*
 * The wake-up coalescer and the reactor's notify channel, with the waiting
 * worker's bounded select().
 *
 * Code: fm_schedule/src/QXFMWakeupCoalescer.{h,cpp} (wake, consumed,
 * notifyReactor), fm_schedule/src/QXFMReactorQueue.h (calculate_timeout,
 * bounded: the wait ends at the earliest timer or within kLongestWaitUs),
 * fm_schedule/src/QXFMSchedulerQueuePath.cpp (the insert of a new earliest timer that
 * asks for a notice).
 *
 * Abstractions. Every timer is due as soon as it is queued, so a worker that
 * finds one queued does not wait, and one that waits computed its wait with
 * the queue empty: its wait is the bound. An insert into an empty queue is a
 * new earliest timer, due before the waiting worker wakes by itself, and asks
 * for a notice. The reactor's notification queue holds our notices only; a
 * write to its pipe may fail (EAGAIN) at most FAILURES times in a run.
 *
 * Properties:
 *  - no lost wake-up: a worker whose wait was computed before the insert of
 *    a timer due meanwhile is woken by a notice, not by the end of its wait,
 *    unless a send failed after that insert (then the bound is what wakes
 *    it; assertion at the end of the wait);
 *  - a failed write never leaves later wake-ups disabled: whenever m_lock is
 *    free, a pending notice is in the pipe or in the hands of a worker that
 *    has read it (assertion at each release of m_lock);
 *  - every queued timer is dispatched (LTL `dispatched`, weak fairness), and
 *    none is left queued when nothing can move any more (assertion);
 *  - with FINALIZE, finalize() during all of it ends: every worker leaves
 *    its loop (LTL `finalizeEnds`, weak fairness); no invalid end state.
 *
 * Planted faults (spin -D...): FAULT_NO_PURGE (a failed notice is left
 * queued in the reactor), FAULT_NO_RESEND (consumed() drops the mark
 * instead of sending one more notice), FAULT_UNBOUNDED_WAIT (a worker that
 * finds the queue empty waits without a bound).
 */

#ifndef WORKERS
#define WORKERS 2
#endif
#ifndef HOSTS
#define HOSTS 2
#endif
#ifndef TIMERS_PER_HOST
#define TIMERS_PER_HOST 1
#endif
#ifndef FAILURES
#define FAILURES 2
#endif
#ifndef FINALIZE
#define FINALIZE 0
#endif
#define TIMERS (HOSTS * TIMERS_PER_HOST)

/* QXFMWakeupCoalescer, all guarded by m_lock (0: free, else holder's _pid + 1). */
byte m_lock;
bool m_pending; /* one notice sent, not yet consumed */
bool m_marked;  /* a wake() came while pending */

/* The reactor's notify channel (ACE_Select_Reactor_Notify with its queue). */
byte notifyQueue; /* our notices in the reactor's notification queue */
bool pipeByte;    /* a byte in the notification pipe */
byte failuresLeft = FAILURES;
byte reading;     /* workers that have read a notice and not yet run consumed() */

/* The reactor's token: one worker at a time computes its wait and selects. */
byte token;          /* 0: free, else worker number + 1 */
byte waiter;         /* the worker in select(), number + 1, or 0 */
bool waiterLate;     /* a timer was queued, due, after waiter computed its wait */

/* The timer queue (QXFMReactorQueue): timers due and not popped yet. */
byte queued;
byte dispatched;
byte hostsDone;
byte asking;      /* hosts between the insert of a new earliest timer and its wake() */
bool m_loopEnded;
byte workersDone;
bool finalized;

/* The notice's state as the coalescer sees it, whenever m_lock is free. */
#define noticeOnItsWay (!m_pending || (notifyQueue > 0 && pipeByte) || reading > 0)

inline lock() { atomic { m_lock == 0 -> m_lock = _pid + 1 } }
inline unlock() { assert(noticeOnItsWay); m_lock = 0 }

/* A send that failed: the waiting worker is woken by its bound instead. */
inline excuse() { waiterLate = false }

/* ACE_Reactor::notify(): queues the notice and writes a byte to the pipe
 * only when the queue was empty; a failed write returns -1 with the notice
 * still queued and no byte for it. */
inline reactorNotify(ok) {
  atomic {
    if
    :: notifyQueue > 0 -> notifyQueue++; ok = true
    :: else ->
       notifyQueue++;
       if
       :: failuresLeft > 0 -> failuresLeft--; ok = false
       :: true -> pipeByte = true; ok = true
       fi
    fi
  }
}

/* QXFMWakeupCoalescer.cpp notifyReactor(): two attempts, the failed notice
 * purged after each. */
inline notifyReactor(result) {
  attempt = 0;
  result = false;
  do
  :: attempt < 2 ->
     reactorNotify(ok);
     if
     :: ok -> result = true; break
     :: else ->
#ifndef FAULT_NO_PURGE
        notifyQueue = 0; /* purge_pending_notifications(proxy, EXCEPT_MASK) */
#endif
        attempt++
     fi
  :: else -> break
  od
}

/* QXFMWakeupCoalescer.cpp wake(). */
inline wake() {
  lock();
  if
  :: m_pending -> m_marked = true
  :: else ->
     notifyReactor(sent);
     if
     :: sent -> m_pending = true
     :: else -> excuse() /* nothing pending: the next request tries again */
     fi
  fi;
  unlock()
}

/* QXFMWakeupCoalescer.cpp consumed(), on the worker that read the notice. */
inline consumed() {
  atomic { m_lock == 0 -> m_lock = _pid + 1; reading-- }
  if
  :: !m_pending -> skip
  :: m_pending && !m_marked -> m_pending = false
  :: m_pending && m_marked ->
#ifdef FAULT_NO_RESEND
     m_pending = false
#else
     m_marked = false;
     notifyReactor(sent);
     if
     :: !sent -> m_pending = false; excuse()
     :: else -> skip
     fi
#endif
  fi;
  unlock()
}

/* A worker of the thread-pool reactor (QXFMScheduler.cpp svc, the
 * reactor's handle_events). */
proctype worker(byte me) {
  bool sent, ok;
  byte attempt;
end_idle:
  do
  :: m_loopEnded -> break /* reactor_event_loop_done() */
  :: atomic {
       !m_loopEnded && token == 0 -> token = me + 1;
       /* QXFMReactorQueue.h calculate_timeout(), under the queue's mutex:
        * a due timer ends the wait at once; the reactor pops it,
        * releases the token and dispatches it. */
       if
       :: queued > 0 -> queued--; dispatched++; token = 0
       :: else -> waiter = me + 1; waiterLate = false
       fi
     }
     if
     :: waiter == me + 1 ->
end_select:
        /* select() on the notify pipe, until the wait's end. */
        if
        :: atomic {
             pipeByte ->
             /* read_notify_pipe(): one byte, one notice; a byte more if
              * more notices are queued. */
             pipeByte = false;
             notifyQueue--;
             if
             :: notifyQueue > 0 -> pipeByte = true
             :: else -> skip
             fi;
             reading++;
             waiter = 0;
             token = 0
           }
           /* The notice's handle_exception(), after the token is released. */
           consumed()
#ifndef FAULT_UNBOUNDED_WAIT
        :: atomic {
             /* The wait's own end (QXFMReactorQueue.h bounded()), a second
              * at most, far longer than any send or consumed() in flight:
              * it comes when none is. select() returns at once for a byte
              * in the pipe instead. */
             !pipeByte && m_lock == 0 && reading == 0 && asking == 0 ->
             assert(!waiterLate);
             waiter = 0;
             token = 0
           }
#endif
#if FINALIZE
        :: atomic {
             /* end_reactor_event_loop() wakes it (or its bound does). */
             m_loopEnded -> waiter = 0; token = 0
           }
#endif
        fi
     :: else -> skip
     fi
  od;
  workersDone++
}

/* A host thread's scheduleTimer (QXFMSchedulerQueuePath.cpp insert): a timer due at
 * once, queued under the queue's mutex; a new earliest one asks for a
 * notice after the insert. */
proctype host() {
  bool sent, ok, first;
  byte attempt, i;
  for (i : 1 .. TIMERS_PER_HOST) {
    /* scheduleTimer refuses once the loop has ended. */
    if
    :: m_loopEnded -> break
    :: else -> skip
    fi;
    atomic {
      first = queued == 0;
      asking = asking + first;
      queued++;
      if
      :: waiter != 0 && first -> waiterLate = true
      :: else -> skip
      fi
    }
    if
    :: first -> wake(); asking--
    :: else -> skip
    fi
  }
  hostsDone++
}

/* When nothing can move any more (every worker waits without a bound),
 * nothing may be left queued. */
active proctype quiescent() {
  timeout -> assert(queued == 0 || m_loopEnded)
}

#if FINALIZE
/* QXFMScheduler::finalize() on a host thread: the loop's end, then the
 * workers joined. */
active proctype finalize() {
  m_loopEnded = true;
  workersDone == WORKERS;
  finalized = true
}
#endif

init {
  byte i;
  atomic {
    for (i : 0 .. WORKERS - 1) { run worker(i) }
    for (i : 1 .. HOSTS) { run host() }
  }
}

#if FINALIZE
ltl finalizeEnds { <> finalized }
#else
/* Every timer queued is dispatched, whatever the notices did. */
ltl dispatched { <> [] (hostsDone == HOSTS && dispatched == TIMERS) }
#endif
