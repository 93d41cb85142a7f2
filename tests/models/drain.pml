/*
 * The drain: one drainer at a time pops a handful of due timers under one
 * hold of the queue's mutex and dispatches them in order, claiming each by
 * a compare-and-swap of its handful's cursor; the other workers wait for it
 * (parked on a condition variable, one of them watching), take the drain
 * over when its handler runs long or it makes no progress, and take the
 * items it left; the reactor's pop hands out left items too; finalize()
 * ends the loop during a batch.
 *
 * Code: fm_schedule/src/QXFMSchedulerDispatch.cpp (handle_timeout),
 * fm_schedule/src/QXFMSchedulerDrain.cpp (dispatchBatch, claimDrain, drainerStalled, waitThenDrain,
 * waitForDrainer, drain, takeLeftovers, giveBackDrain, wakeParked,
 * QXFMLeftovers::take), fm_schedule/src/QXFMWorkerSlots.h
 * (QXFMHandful fill, take, drop; QXFMWorkerSlot begin, end),
 * fm_schedule/src/QXFMSchedulerQueuePath.cpp (popDue), fm_schedule/src/
 * QXFMReactorQueue.h (dispatch_info: a left item first; the wait bounded by
 * the oldest left item), fm_schedule/src/QXFMScheduler.cpp (finalize).
 *
 * Abstractions. TIMERS one-shot timers, all due, are queued at the start;
 * tokens are their numbers 1..TIMERS, popped in that order. Time is the
 * process `clock`: one tick is kTakeOverUs (= kHandfulStallUs) for every
 * clock that runs at that moment: a handler running becomes stalled, a
 * waiting worker that has seen no progress since its last look may take
 * over, a timed wait on the condition variable ends, a left item becomes
 * old enough for the reactor's pop. The batch's time bound may pass at any
 * pop (a pop that returns nothing). A handful holds HANDFUL items; the
 * drainer pops 1 to HANDFUL of them (its size after short or long calls).
 *
 * Properties:
 *  - every popped item is dispatched at most once (assertion at each
 *    dispatch) and, unless the loop ended, exactly once: when nothing can
 *    move any more, nothing is queued or left in a handful (assertion);
 *  - at most one drainer pops: a worker pops only while it holds the drain
 *    (assertion in popDue). A takeover from another drainer happens under
 *    the queue's mutex (takeDrain()), and popDue() pops nothing once the
 *    drain is no longer its worker's, so a drainer taken over between its
 *    check of m_drainer and its pop pops nothing more;
 *  - no item waits behind a stalled handler: with one handler blocked for
 *    good (BLOCKED), every other item is dispatched (LTL `othersDispatched`,
 *    weak fairness);
 *  - finalize() ends, with no worker left parked (FINALIZE; assertion, and
 *    LTL `finalizeEnds`); no invalid end state.
 *
 * Planted fault: FAULT_NO_TAKEOVER (kTakeOverUs, and with it
 * kHandfulStallUs, never reached: no takeover, no left item handed out by
 * the reactor before a timer of the queue is due).
 */

#ifndef WORKERS
#define WORKERS 2
#endif
#ifndef TIMERS
#define TIMERS 3
#endif
#ifndef HANDFUL
#define HANDFUL 2
#endif
#ifndef BATCH_LIMIT
#define BATCH_LIMIT 3 /* QXFMBatch::kLimit, the handed expiry included */
#endif
#ifndef FINALIZE
#define FINALIZE 0
#endif
#ifndef BLOCKED
#define BLOCKED 0 /* the token whose handler never returns, 0 for none */
#endif

#define NONE 255     /* m_drainer == -1 */
#define NO_DRAIN 254 /* kNoDrain */

/* The timer queue, under its mutex (qlock: 0 free, else _pid + 1). */
byte qlock;
byte nextToken = 1; /* the earliest due timer's token; TIMERS + 1: none due */
#define queuedDue (nextToken <= TIMERS)

/* QXFMHandful of each worker: `state` is hGen/hCount/hNext together. */
byte hTok[WORKERS * HANDFUL];
byte hGen[WORKERS];
byte hCount[WORKERS];
byte hNext[WORKERS];
bool hAged[WORKERS]; /* its oldest item has waited kHandfulStallUs */
#define itemsLeft(v) (hNext[v] < hCount[v])

/* QXFMWorkerSlot of each worker. */
bool inHandler[WORKERS]; /* startUs != 0 */
bool stalled[WORKERS];   /* ... for kTakeOverUs or more */
byte sequence[WORKERS];  /* one step per dispatch begun */

/* QXFMSchedulerPrivate. */
byte m_drainer = NONE;
bool m_loopEnded;
byte m_parked;
byte parkLock;       /* m_parkLock: 0 free, else _pid + 1 */
bool m_drainWatched; /* guarded by parkLock */
/* m_drainEnded, a condition variable, and the timed waits on it. */
bool onCv[WORKERS];
bool cvSignal[WORKERS];
bool cvTimeout[WORKERS];
/* waitForDrainer(): kTakeOverUs has passed since its waiter saw progress. */
bool inWait[WORKERS];
bool waitTicked[WORKERS];

/* The reactor's token: one worker at a time waits in select() and pops. */
byte rtoken;

/* What the properties watch. */
bool takenForNoProgress[WORKERS]; /* the drain was taken from it while no handler ran long */
byte dispatches[TIMERS + 1];
byte dispatchedTotal;
byte workersDone;
bool finalizeDone;

inline parkAcquire() { atomic { parkLock == 0 -> parkLock = _pid + 1 } }
inline parkRelease() { parkLock = 0 }

/* m_drainEnded.notify_one(), under parkLock. */
inline notifyOne() {
  atomic {
    if
    :: onCv[0] && !cvSignal[0] -> cvSignal[0] = true
    :: onCv[1] && !cvSignal[1] -> cvSignal[1] = true
#if WORKERS > 2
    :: onCv[2] && !cvSignal[2] -> cvSignal[2] = true
#endif
    :: else -> skip
    fi
  }
}

/* m_drainEnded.wait_for(guard, ...): releases parkLock, wakes when notified
 * or when its time has passed, takes parkLock again. */
inline cvWaitFor() {
  atomic { onCv[me] = true; cvSignal[me] = false; cvTimeout[me] = false; parkRelease() };
  atomic {
    (cvSignal[me] || cvTimeout[me]) && parkLock == 0 ->
    onCv[me] = false; cvSignal[me] = false; cvTimeout[me] = false;
    parkLock = _pid + 1
  }
}

/* The handler call of `tok` on this worker: handle_timeout, with the slot's
 * begin() and end() (QXFMSchedulerDispatch.cpp DispatchScope). */
inline dispatch(tok) {
  atomic {
    assert(tok >= 1 && tok <= TIMERS && dispatches[tok] == 0);
    dispatches[tok]++;
    dispatchedTotal++;
    inHandler[me] = true;
    stalled[me] = false;
    sequence[me]++
  }
#if BLOCKED
  if
  :: tok == BLOCKED ->
end_blocked:
     false
  :: else -> skip
  fi;
#endif
  atomic { inHandler[me] = false; stalled[me] = false }
}

/* QXFMHandful::take() on the handful of worker `v`: the next item read,
 * then claimed by a compare-and-swap of the state it was read with. */
inline handfulTake(v, tok, ok) {
  ok = false;
  do
  :: atomic {
       seenGen = hGen[v]; seenCount = hCount[v]; seenNext = hNext[v];
       if
       :: seenNext < seenCount -> tok = hTok[v * HANDFUL + seenNext]
       :: else -> skip
       fi
     }
     if
     :: seenNext >= seenCount -> break
     :: else ->
        atomic {
          if
          :: hGen[v] == seenGen && hCount[v] == seenCount && hNext[v] == seenNext ->
             hNext[v]++; ok = true
          :: else -> skip
          fi
        }
        if
        :: ok -> break
        :: else -> skip
        fi
     fi
  od
}

/* QXFMSchedulerDrain.cpp drainerStalled(owner): the owner's handler has run
 * kTakeOverUs. */
#ifdef FAULT_NO_TAKEOVER
#define drainerStalled(o) false
#else
#define drainerStalled(o) (inHandler[o] && stalled[o])
#endif

/* QXFMSchedulerDrain.cpp claimDrain(). */
inline claimDrain(claimed) {
  atomic {
    owner = m_drainer;
    if
    :: owner == me -> claimed = true
    :: owner != NONE && !drainerStalled(owner) -> claimed = false
    :: else -> skip
    fi
  }
  if
  :: owner == me || (owner != NONE && !claimed) -> skip
  :: else ->
     /* takeDrain(): from another drainer under the queue's mutex. */
     if
     :: owner != NONE -> atomic { qlock == 0 -> qlock = _pid + 1 }
     :: else -> skip
     fi;
     atomic {
       if
       :: m_drainer == owner -> m_drainer = me; claimed = true; takenForNoProgress[me] = false
       :: else -> claimed = false
       fi
     }
     if
     :: owner != NONE -> qlock = 0
     :: else -> skip
     fi
  fi
}

/* QXFMSchedulerDrain.cpp waitForDrainer(); its answer in `result`. */
inline waitForDrainer(result) {
  parkAcquire();
  m_parked++;
  atomic {
    owner = m_drainer;
    if
    :: owner != NONE -> seq = sequence[owner]
    :: else -> seq = 0
    fi;
    inWait[me] = true;
    waitTicked[me] = false
  }
  result = NO_DRAIN;
  watching = false;
  do
  :: m_loopEnded -> break
  :: else ->
     atomic {
       current = m_drainer;
       if
       :: current != NONE ->
          isStalled = drainerStalled(current);
          seen = sequence[current]
       :: else -> skip
       fi
     }
     if
     :: current == NONE -> result = NONE; break
     :: else -> skip
     fi;
     if
     :: current != owner || seen != seq ->
        owner = current; seq = seen; waitTicked[me] = false /* progressUs = nowUs */
     :: else -> skip
     fi;
#ifdef FAULT_NO_TAKEOVER
     if
     :: false -> skip
#else
     if
     :: isStalled || waitTicked[me] -> result = current; break
#endif
     :: else -> skip
     fi;
     if
     :: !m_drainWatched -> m_drainWatched = true; watching = true
     :: else -> skip
     fi;
     cvWaitFor()
  od;
  m_parked--;
  inWait[me] = false;
  if
  :: watching ->
     m_drainWatched = false;
     if
     :: m_parked > 0 -> notifyOne()
     :: else -> skip
     fi
  :: else -> skip
  fi;
  parkRelease()
}

/* QXFMSchedulerDrain.cpp QXFMSchedulerPrivate::giveBackDrain(). */
inline giveBackDrain() {
  atomic {
    gave = m_drainer == me;
    if
    :: gave -> m_drainer = NONE
    :: else -> skip
    fi
  }
  if
  :: gave && m_parked > 0 -> parkAcquire(); notifyOne(); parkRelease()
  :: else -> skip
  fi
}

/* QXFMSchedulerQueuePath.cpp popDue() with QXFMHandful::fill(): up to `most` due
 * timers under one hold of the queue's mutex; none once the batch's time
 * is up. */
inline popDue(most, popped) {
  popped = 0;
  atomic { qlock == 0 -> qlock = _pid + 1 }
  if
  :: m_drainer != me -> skip /* taken over since its check: it pops nothing */
  :: else ->
     if
     :: skip /* the batch's deadline has passed */
     :: queuedDue ->
        /* At most one drainer pops: this worker holds the drain, and no
         * takeover can happen while it holds the queue's mutex. */
        assert(m_drainer == me);
        do
        :: popped < most && queuedDue ->
           hTok[me * HANDFUL + popped] = nextToken; nextToken++; popped++
        :: popped < most && queuedDue -> break /* its size after a long call */
        :: else -> break
        od
     fi
  fi;
  if
  :: popped > 0 ->
     atomic { hGen[me]++; hCount[me] = popped; hNext[me] = 0; hAged[me] = false }
  :: else -> skip
  fi;
  qlock = 0
}

/* QXFMSchedulerDrain.cpp drain(). */
inline drain() {
  /* takeLeftovers() (QXFMLeftovers::take, except this worker): what
   * another drainer left, before anything queued. */
  do
  :: m_loopEnded -> break
  :: else ->
     atomic {
       v = 0;
       do
       :: v < WORKERS && (v == me || !itemsLeft(v)) -> v++
       :: else -> break
       od
     }
     if
     :: v == WORKERS -> break
     :: else ->
        handfulTake(v, tok, ok);
        if
        :: ok -> dispatch(tok)
        :: else -> skip
        fi
     fi
  od;
  drained = false;
  dispatched = 1;
  do
  :: m_loopEnded -> atomic { hCount[me] = 0; hNext[me] = 0 }; break /* handful.drop() */
  :: else ->
     handfulTake(me, tok, ok);
     if
     :: ok -> dispatch(tok); dispatched++
     :: else ->
        if
        :: dispatched >= BATCH_LIMIT || m_drainer != me -> break
        :: else -> skip
        fi;
        most = BATCH_LIMIT - dispatched;
        if
        :: most > HANDFUL -> most = HANDFUL
        :: else -> skip
        fi;
        popDue(most, popped);
        if
        :: popped == 0 ->
           if
           :: drained = !queuedDue /* nothing more due, or the time is up */
           :: drained = false
           fi;
           break
        :: else -> skip
        fi
     fi
  od;
  /* A batch that ended at a bound keeps the drain through this worker's
   * turn of the event loop (DrainHold::keep); otherwise ~DrainHold gives
   * it back. */
  if
  :: !drained && !m_loopEnded && m_drainer == me -> skip
  :: else -> giveBackDrain()
  fi
}

/* QXFMSchedulerDrain.cpp dispatchBatch(), for the expiry `handed`, with
 * QXFMSchedulerDrain.cpp waitThenDrain(). */
inline dispatchBatch(handed) {
  dispatch(handed);
  claimDrain(claimed);
  if
  :: claimed -> drain()
  :: !claimed && !m_loopEnded ->
     do
     :: waitForDrainer(result);
        if
        :: result == NO_DRAIN || m_loopEnded -> break
        :: else -> skip
        fi;
        /* takeDrain(): from another drainer under the queue's mutex. */
        if
        :: result != NONE -> atomic { qlock == 0 -> qlock = _pid + 1 }
        :: else -> skip
        fi;
        atomic {
          if
          :: m_drainer == result ->
             m_drainer = me;
             claimed = true;
             takenForNoProgress[me] = false;
             if
             :: result != NONE && !drainerStalled(result) -> takenForNoProgress[result] = true
             :: else -> skip
             fi
          :: else -> claimed = false
          fi
        }
        if
        :: result != NONE -> qlock = 0
        :: else -> skip
        fi;
        if
        :: claimed -> drain(); break
        :: else -> skip
        fi
     od
  :: else -> skip
  fi
}

/* A worker: the reactor's event loop (QXFMScheduler.cpp svc). */
proctype worker(byte me) {
  byte owner, seq, current, seen, result, tok, handed, v, dispatched, most, popped;
  byte seenGen, seenCount, seenNext;
  bool claimed, isStalled, watching, gave, ok, drained;
end_loop:
  do
  :: m_loopEnded -> break
  :: else ->
     /* select() with the token: it ends when a timer is due, when a left
      * item has waited kHandfulStallUs (QXFMReactorQueue.h
      * leftoversBound), or at the end of the loop. */
end_select:
     atomic {
       rtoken == 0 && (m_loopEnded || queuedDue
#ifndef FAULT_NO_TAKEOVER
                       || (itemsLeft(0) && hAged[0]) || (itemsLeft(1) && hAged[1])
#if WORKERS > 2
                       || (itemsLeft(2) && hAged[2])
#endif
#endif
                      ) ->
       rtoken = me + 1
     }
     if
     :: m_loopEnded -> rtoken = 0; break
     :: else -> skip
     fi;
     /* QXFMReactorQueue.h dispatch_info(), under the queue's mutex: a left
      * item first (any, if a queued timer is due too), else the queue's
      * earliest. */
     atomic { qlock == 0 -> qlock = _pid + 1 }
     handed = 0;
     v = 0;
     do
     :: v < WORKERS ->
        if
        :: itemsLeft(v) && (queuedDue
#ifndef FAULT_NO_TAKEOVER
                            || hAged[v]
#endif
                           ) ->
           handfulTake(v, handed, ok);
           if
           :: ok -> break
           :: else -> handed = 0
           fi
        :: else -> skip
        fi;
        v++
     :: else -> break
     od;
     if
     :: handed == 0 && queuedDue -> handed = nextToken; nextToken++
     :: else -> skip
     fi;
     qlock = 0;
     rtoken = 0;
     if
     :: handed != 0 -> dispatchBatch(handed)
     :: else -> skip
     fi
  od;
  workersDone++
}

/* Time: one tick of kTakeOverUs, for every clock running now. Enabled only
 * while it changes something, so that a system at rest can be seen. */
#define tickChanges(w) ((inHandler[w] && !stalled[w]) || (inWait[w] && !waitTicked[w]) \
                        || (onCv[w] && !cvTimeout[w]) || (itemsLeft(w) && !hAged[w]))
active proctype clock() {
  byte w;
end_ticking:
  do
  :: atomic {
       (tickChanges(0) || tickChanges(1)
#if WORKERS > 2
        || tickChanges(2)
#endif
       ) ->
       for (w : 0 .. WORKERS - 1) {
         stalled[w] = inHandler[w];
         waitTicked[w] = inWait[w];
         cvTimeout[w] = onCv[w];
         hAged[w] = itemsLeft(w)
       }
     }
  od
}

#if FINALIZE
/* QXFMScheduler::finalize() on a host thread: the loop's end, the parked
 * workers woken (wakeParked, notify_all under the park lock), the workers
 * joined. */
active proctype finalize() {
  byte w;
  m_loopEnded = true;
  parkAcquire();
  for (w : 0 .. WORKERS - 1) {
    if
    :: onCv[w] -> cvSignal[w] = true
    :: else -> skip
    fi
  }
  parkRelease();
  workersDone == WORKERS;
  assert(m_parked == 0);
  finalizeDone = true
}
#endif

/* When nothing can move any more, every timer has been dispatched (unless
 * the loop ended). */
active proctype quiescent() {
  byte t;
  timeout ->
  if
  :: !m_loopEnded && BLOCKED == 0 ->
     assert(!queuedDue && !itemsLeft(0) && !itemsLeft(1)
#if WORKERS > 2
            && !itemsLeft(2)
#endif
           );
     for (t : 1 .. TIMERS) { assert(dispatches[t] == 1) }
  :: else -> skip
  fi
}

init {
  byte i;
  atomic {
    for (i : 0 .. WORKERS - 1) { run worker(i) }
  }
}

#if FINALIZE
ltl finalizeEnds { <> finalizeDone }
#elif BLOCKED
/* Behind a handler that never returns, every other timer is dispatched. */
ltl othersDispatched { <> (dispatchedTotal == TIMERS) }
#else
ltl allDispatched { <> (dispatchedTotal == TIMERS) }
#endif
