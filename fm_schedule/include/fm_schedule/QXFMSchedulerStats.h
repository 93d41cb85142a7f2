/// @file QXFMSchedulerStats.h
/// @brief What the scheduler's operability calls report: one live timer
/// (QXFMScheduler::timers()) and the counters and percentiles since
/// initialize() (QXFMScheduler::statistics()). Included by QXFMScheduler.h.
#ifndef FM_SCHEDULE_QXFMSCHEDULERSTATS_H
#define FM_SCHEDULE_QXFMSCHEDULERSTATS_H

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <cstddef>

namespace Veskfm {

/// @brief One live timer, as QXFMScheduler::timers() reports it.
struct QXFMTimerInfo {
  long timerId;                   ///< the scheduler's timer ID
  ACE_Event_Handler* handler;     ///< the caller's handler
  const void* act;                ///< the caller's token
  ACE_Time_Value interval;        ///< the period; zero for a one-shot timer
  ACE_Time_Value nextDue;         ///< absolute, on the timer queue's (monotonic) clock;
                                  ///< zero when the reactor holds no expiry of it (a
                                  ///< one-shot timer whose dispatch has begun, or any
                                  ///< timer once a host's finalize() has run)
  unsigned long long dispatches;  ///< dispatches begun so far (handler called)
  int running;                    ///< dispatches under way now
};

/// @brief What the scheduler has done since initialize(), as
/// QXFMScheduler::statistics() reports it.
///
/// The percentiles come from fixed histograms (16 linear steps in each power
/// of two of microseconds): a reported value is within about 3 % of the
/// true one; the maxima are exact. They cover the dispatches on the worker
/// threads; all are zero before the first dispatch.
struct QXFMSchedulerStats {
  std::size_t liveTimers;             ///< timers in the registry now
  unsigned long long scheduled;       ///< scheduleTimer calls that returned an ID
  unsigned long long cancelled;       ///< cancelTimer(long) calls that returned 0
  unsigned long long refused;         ///< scheduleTimer calls that returned -1
  unsigned long long dispatched;      ///< dispatches begun (handler called)
  unsigned long long handlerFailed;   ///< handler calls that returned -1
  unsigned long long handlerThrew;    ///< handler calls that threw
  unsigned long long staleExpiries;   ///< expiries whose ID was no longer registered
  unsigned long long slowDispatches;  ///< dispatches that ran longer than the slow-dispatch limit
  ACE_Time_Value latenessP50;         ///< handler start minus due time: median
  ACE_Time_Value latenessP99;         ///< ... 99th percentile
  ACE_Time_Value latenessMax;         ///< ... largest
  ACE_Time_Value runTimeP50;          ///< time inside the handler: median
  ACE_Time_Value runTimeP99;          ///< ... 99th percentile
  ACE_Time_Value runTimeMax;          ///< ... largest
  unsigned long long sparesStarted;   ///< spare workers started (QXFMScheduler::setSpareWorkers())
  int sparesRunning;                  ///< spare workers in the event loop now (or starting)
  int sparesHighest;                  ///< the most spare workers running at once
  unsigned long long starvationEpisodes;  ///< episodes of starvation: every worker stuck in a
                                          ///< handler while a timer was due past the limit
  std::size_t pendingErases;  ///< fired one-shot timers whose entries are still in the registry,
                              ///< to be erased at the end of their batch; counted neither in
                              ///< liveTimers nor in the listings. Back to 0 once the workers
                              ///< are idle: the registry holds liveTimers + pendingErases
};

}  // namespace Veskfm

#endif  // FM_SCHEDULE_QXFMSCHEDULERSTATS_H
