/*
 * Cancellation against the dispatch: a host's cancelTimer(id), a handler's
 * cancelTimer(id) of another timer, and the dispatch's look-up.
 *
 * Code: fm_schedule/src/QXFMSchedulerTimers.cpp (cancelTimer(long)),
 * fm_schedule/src/QXFMDispatchTracker.{h,cpp} (begin, end, waitForTimer),
 * fm_schedule/src/QXFMSchedulerDispatch.cpp (handle_timeout: the look-up under the
 * registry lock held shared, the mark set before it is released;
 * ~DispatchScope: the one-shot's erase before the mark goes).
 *
 * Timers: timer 0 a one-shot, timer 1 a periodic one (TIMERS 2), or a
 * third, one-shot (TIMERS 3). Each worker pops one expiry from the queue
 * (the reactor's pop, under the queue's mutex: a one-shot leaves the queue,
 * a periodic one is rescheduled in it) and dispatches it. The handler of
 * timer 1 cancels timer 0 from inside (a handler's cancel, which must not
 * wait). Each host cancels its timers (host h: timer h, and timer 2 for
 * host 0 if there is one).
 *
 * Properties:
 *  - no handler call after a host's cancel returned: at the start and at
 *    the return of each call (assertions);
 *  - the cancel that erases a one-shot (a host's or a handler's) answers 0
 *    exactly when its handler is never called: one popped and not yet
 *    looked up answers 0 and is never called (assertion once everything
 *    has ended);
 *  - no deadlock: a handler's cancel does not wait (invalid end states).
 *
 * Planted faults: FAULT_CANCEL_NO_WAIT (a host's cancel does not wait for
 * the running dispatch), FAULT_POPPED_101 (a popped one-shot that its
 * dispatch has not looked up yet answers 101), FAULT_HANDLER_CANCEL_WAITS
 * (a handler's cancel waits too: the handlers of two timers that cancel
 * each other wait for each other).
 */

#ifndef WORKERS
#define WORKERS 2
#endif
#ifndef HOSTS
#define HOSTS 1
#endif
#ifndef TIMERS
#define TIMERS 2
#endif

#define NOT_ANSWERED 255
#define CANCELLED 0      /* FM_SCHEDULE_CANCEL_OK */
#define NOT_CANCELLED 101 /* FM_SCHEDULE_CANCEL_FAILED */

/* The registry (m_timerLock, a read-write lock): the entry of each timer and
 * its dispatches counted under the lock held shared. */
byte readers;
bool writer;
bool registered[TIMERS];
bool oneShot[TIMERS];
byte entryDispatches[TIMERS]; /* TimerEntry::dispatches */

/* The reactor's queue (its own mutex; each step below is one hold). */
bool inQueue[TIMERS];

/* QXFMDispatchTracker: guarded by m_lock, m_running read without it. */
bool trackerLock;
byte marks[TIMERS];  /* Mark::running of each ID */
byte m_running;
byte m_waiters;
bool doneSignal[HOSTS + WORKERS]; /* m_done.notify_all() reached this waiter */

/* What the tests watch. */
byte answer[TIMERS] = NOT_ANSWERED;   /* a host's cancel's result */
byte erasingAnswer[TIMERS] = NOT_ANSWERED; /* the result of the cancel that erased it */
bool hostCancelReturned[TIMERS];
byte calls[TIMERS];                   /* handler calls begun */
byte hostsDone;
byte workersDone;

inline readLock() { atomic { !writer -> readers++ } }
inline readUnlock() { readers-- }
inline writeLock() { atomic { !writer && readers == 0 -> writer = true } }
inline writeUnlock() { writer = false }

inline trackerAcquire() { atomic { !trackerLock -> trackerLock = true } }

/* QXFMDispatchTracker::waitForTimer(): the fast path without m_lock, then
 * the wait on m_done while the ID's mark is set. `me` indexes doneSignal. */
inline waitForTimer(t, me) {
  if
  :: m_running == 0 -> skip
  :: else ->
     trackerAcquire();
     if
     :: marks[t] == 0 -> trackerLock = false
     :: else ->
        m_waiters++;
        do
        :: marks[t] == 0 -> break
        :: else ->
           /* m_done.wait(): releases m_lock, and takes it again once
            * notified. */
           atomic { doneSignal[me] = false; trackerLock = false };
           atomic { doneSignal[me] && !trackerLock -> trackerLock = true }
        od;
        m_waiters--;
        trackerLock = false
     fi
  fi
}

/* QXFMDispatchTracker::end(). */
inline trackerEnd(t) {
  trackerAcquire();
  m_running--;
  marks[t]--;
  if
  :: marks[t] == 0 && m_waiters > 0 ->
     for (k : 0 .. HOSTS + WORKERS - 1) { doneSignal[k] = true }
  :: else -> skip
  fi;
  trackerLock = false
}

/* QXFMSchedulerTimers.cpp cancelTimer(long): erase under the exclusive lock, then
 * (not inside a handler) wait for the marks of the ID. */
inline cancelTimer(t, inHandler, me, result) {
  writeLock();
  result = NOT_CANCELLED;
  if
  :: registered[t] ->
     if
     :: inQueue[t] -> inQueue[t] = false; result = CANCELLED /* queue cancel: 1 */
     :: else ->
#ifndef FAULT_POPPED_101
        /* A one-shot popped whose dispatch has not counted itself yet. */
        if
        :: oneShot[t] && entryDispatches[t] == 0 -> result = CANCELLED
        :: else -> skip
        fi
#else
        skip
#endif
     fi;
     registered[t] = false; /* eraseLocked */
     erasingAnswer[t] = result
  :: else -> skip
  fi;
  writeUnlock();
#ifdef FAULT_HANDLER_CANCEL_WAITS
  waitForTimer(t, me)
#else
  if
  :: !inHandler ->
#ifndef FAULT_CANCEL_NO_WAIT
     waitForTimer(t, me)
#else
     skip
#endif
  :: else -> skip
  fi
#endif
}

/* A worker: one expiry popped by the reactor, then handle_timeout. */
proctype worker(byte w) {
  byte t, k, result;
  bool found;
  /* The reactor's pop, under the queue's mutex. */
  atomic {
    if
    :: inQueue[0] -> t = 0
    :: inQueue[1] -> t = 1
#if TIMERS > 2
    :: inQueue[2] -> t = 2
#endif
    :: else -> t = 255
    fi;
    if
    :: t != 255 && oneShot[t] -> inQueue[t] = false
    :: else -> skip
    fi
  }
  if
  :: t == 255 -> goto finished
  :: else -> skip
  fi;
  /* QXFMSchedulerDispatch.cpp handle_timeout: the look-up and the mark under the
   * registry lock held shared. */
  readLock();
  found = registered[t];
  if
  :: found ->
     entryDispatches[t]++;
     trackerAcquire(); marks[t]++; m_running++; trackerLock = false /* m_dispatches.begin */
  :: else -> skip /* a stale expiry: the handler is not called */
  fi;
  readUnlock();
  if
  :: !found -> goto finished
  :: else -> skip
  fi;
  /* The handler call. */
  assert(!hostCancelReturned[t]);
  calls[t]++;
  if
  :: t == 1 -> cancelTimer(0, true, HOSTS + w, result) /* a handler's cancel */
#ifdef FAULT_HANDLER_CANCEL_WAITS
  :: t == 0 -> cancelTimer(1, true, HOSTS + w, result)
#endif
  :: else -> skip
  fi;
  assert(!hostCancelReturned[t]);
  /* ~DispatchScope: a one-shot leaves the registry, then the mark goes. */
  if
  :: oneShot[t] -> writeLock(); registered[t] = false; writeUnlock()
  :: else -> skip
  fi;
  trackerEnd(t);
finished:
  workersDone++
}

proctype host(byte h) {
  byte k, result;
  cancelTimer(h, false, h, result);
  atomic { answer[h] = result; hostCancelReturned[h] = true };
#if TIMERS > 2
  if
  :: h == 0 ->
     cancelTimer(2, false, h, result);
     atomic { answer[2] = result; hostCancelReturned[2] = true }
  :: else -> skip
  fi;
#endif
  hostsDone++
}

init {
  byte i;
  atomic {
    for (i : 0 .. TIMERS - 1) {
      registered[i] = true;
      inQueue[i] = true;
      oneShot[i] = i != 1
    }
    for (i : 0 .. WORKERS - 1) { run worker(i) }
    for (i : 0 .. HOSTS - 1) { run host(i) }
  }
  (hostsDone == HOSTS && workersDone == WORKERS);
  /* The answer of the cancel that erased a one-shot: 0 exactly when its
   * handler was never called. */
  for (i : 0 .. TIMERS - 1) {
    if
    :: oneShot[i] && erasingAnswer[i] != NOT_ANSWERED ->
       assert((erasingAnswer[i] == CANCELLED) == (calls[i] == 0))
    :: else -> skip
    fi
  }
}
