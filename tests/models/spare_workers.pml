/*
 * The spare workers: started by the watchdog on starvation, leaving once the
 * pool's workers have been free for a while, joined by the watchdog or, once
 * the pool is closed, by finalize().
 *
 * Code: fm_schedule/src/QXFMSpareWorkers.{h,cpp} (look, start, claim,
 * leave, reap, close), fm_schedule/src/QXFMWatchdog.cpp (run, stop),
 * fm_schedule/src/QXFMScheduler.cpp (spareSvc, finalize, joinAndRelease).
 *
 * Abstractions. One episode of starvation: the pool's workers are stuck in
 * handlers (and a timer is late) from the start until the process
 * `starvation` ends it, for good. While it lasts a spare's turn may get
 * stuck in a handler too, until it ends. Time is the process `clock`: one
 * tick is kIdleUs for a spare that has not seen the pool stuck since its
 * last tick. A thread start may fail (the platform refuses it). The
 * watchdog's looks come one after the other, as fast as the model lets
 * them; finalize() may come at any point (FINALIZE).
 *
 * Properties:
 *  - every spare leaves once the starvation ends and is joined by the
 *    watchdog (LTL `sparesLeave`, weak fairness, FINALIZE=0);
 *  - finalize() always ends (LTL `finalizeEnds`, weak fairness);
 *  - no spare runs once finalize() has returned (assertion);
 *  - finalize() ends with no spare left running and the watchdog stopped;
 *    no invalid end state (no thread left waiting).
 *
 * Planted fault: FAULT_SPARE_NEVER_LEAVES (the spare's idle check never
 * passes).
 */

#ifndef SPARES
#define SPARES 2 /* the ceiling, setSpareWorkers() */
#endif
#ifndef FINALIZE
#define FINALIZE 1
#endif

#define FREE 0
#define STARTING 1
#define RUNNING 2
#define LEFT 3

/* QXFMSpareWorkers::Spare::state of each number, an atomic. */
byte state[SPARES];
bool startSignal[SPARES]; /* the thread that startThread() created for a number */
byte m_running;           /* starting or running */

/* m_lock (0 free, else holder's _pid + 1) and what it guards. */
byte m_lock;
bool m_closed;

/* The watchdog's own. */
bool m_inEpisode;
bool watchdogStop;    /* QXFMWatchdog::stop() */
bool watchdogStopped;

/* The world the spares look at. */
bool starving = true;     /* the pool's workers are stuck in handlers */
bool spareStuck[SPARES];  /* spare i is inside a handler that runs long */
bool idleTick[SPARES];    /* kIdleUs has passed since spare i last saw the pool stuck */
bool loopEnded;           /* m_loopEnded, end_reactor_event_loop() */
bool finalized;

inline lock() { atomic { m_lock == 0 -> m_lock = _pid + 1 } }
inline unlock() { m_lock = 0 }

/* QXFMSpareWorkers::start(): under m_lock, the first free number; the
 * thread start may fail. */
inline start() {
  lock();
  if
  :: m_closed -> skip
  :: else ->
     i = 0;
     do
     :: i < SPARES && state[i] != FREE -> i++
     :: else -> break
     od;
     if
     :: i < SPARES ->
        state[i] = STARTING;
        m_running++;
        if
        :: startSignal[i] = true /* the platform starts the thread */
        :: state[i] = FREE; m_running-- /* refused */
        fi
     :: else -> skip
     fi
  fi;
  unlock()
}

/* QXFMSpareWorkers::reap(): joins the spares that have left, under m_lock,
 * unless the pool is closed (the thread manager's wait joins them then). */
inline reap() {
  i = 0;
  do
  :: i < SPARES ->
     if
     :: state[i] == LEFT ->
        lock();
        if
        :: m_closed -> unlock(); break
        :: else -> state[i] = FREE; unlock() /* host.joinThread() */
        fi
     :: else -> skip
     fi;
     i++
  :: else -> break
  od
}

/* QXFMWatchdog::run() with QXFMSpareWorkers::look(). */
active proctype watchdog() {
  byte i, spares;
  bool allStuck;
end_looking:
  do
  :: watchdogStop -> break
  :: else ->
     reap();
     if
     :: loopEnded -> skip
     :: else ->
        /* Every thread that serves the loop stuck: the pool's workers, and
         * each spare running (one starting is about to serve it). */
        atomic {
          spares = 0;
          allStuck = starving;
          for (i : 0 .. SPARES - 1) {
            if
            :: state[i] == STARTING -> spares++; allStuck = false
            :: state[i] == RUNNING -> spares++; allStuck = allStuck && spareStuck[i]
            :: else -> skip
            fi
          }
        }
        if
        :: !allStuck && !m_inEpisode -> skip
        /* A timer late by more than the limit exactly while all are stuck. */
        :: !allStuck && m_inEpisode -> m_inEpisode = false
        :: else ->
           m_inEpisode = true;
           if
           :: spares < SPARES -> start()
           :: else -> skip /* the ceiling's record */
           fi
        fi
     fi
  od;
  watchdogStopped = true
}

/* QXFMScheduler.cpp spareSvc(): claim, turns of the event loop until the
 * pool has been free for kIdleUs (or the loop ends), then leave. The same
 * process stands for every thread started for number `me`. */
proctype spare(byte me) {
end_unstarted:
  do
  :: startSignal[me] ->
     startSignal[me] = false;
     /* claim(): kStarting -> kRunning */
     atomic {
       assert(state[me] == STARTING && !finalized);
       state[me] = RUNNING;
       idleTick[me] = false
     }
     do
     :: loopEnded -> break
     :: else ->
        /* handle_events(turn): a turn that may run a long handler while
         * the starvation lasts. */
        if
        :: atomic { starving -> spareStuck[me] = true };
           atomic { !starving || loopEnded -> spareStuck[me] = false }
        :: skip
        fi;
        if
        :: loopEnded -> break
        :: else -> skip
        fi;
        if
        :: starving -> idleTick[me] = false /* poolStuck: neededUs = nowUs */
#ifndef FAULT_SPARE_NEVER_LEAVES
        :: !starving && idleTick[me] -> break /* the workers are free */
#endif
        :: else -> skip
        fi
     od;
     /* leave(): its last step on the scheduler's state. */
     atomic { m_running--; state[me] = LEFT }
  od
}

active proctype starvation() {
  starving = false
}

/* Time for the spares' idle check. */
active proctype clock() {
  byte i;
end_ticking:
  do
  :: atomic {
       !starving && !finalized ->
       for (i : 0 .. SPARES - 1) {
         if
         :: state[i] == RUNNING && !idleTick[i] -> idleTick[i] = true
         :: else -> skip
         fi
       }
     }
  od
}

#if FINALIZE
/* QXFMScheduler::finalize() on a host thread, then joinAndRelease(). */
active proctype finalize() {
  byte i;
  loopEnded = true;
  /* m_spares.close(): no spare starts or is joined by the watchdog now. */
  lock(); m_closed = true; unlock();
  /* thr_mgr()->wait(): every thread started has left its loop; it joins
   * the ones that left. */
  for (i : 0 .. SPARES - 1) {
    (state[i] == FREE || state[i] == LEFT) && !startSignal[i];
    state[i] = FREE
  }
  assert(m_running == 0);
  watchdogStop = true;
  watchdogStopped;
  finalized = true
}
#endif

init {
  byte i;
  atomic {
    for (i : 0 .. SPARES - 1) { run spare(i) }
  }
}

/* Up to 3 spares. */
#define noSpareLeft (state[0] == FREE && state[SPARES / 2] == FREE && state[SPARES - 1] == FREE)
#if FINALIZE
ltl finalizeEnds { <> finalized }
#else
/* Without finalize(), the spares leave by themselves and are joined. */
ltl sparesLeave { <> [] (noSpareLeft) }
#endif
