#!/usr/bin/env bash
# Plants each fault that a test is named for, one at a time, in a scratch
# copy of the tree, builds that test and runs it: the test must fail. Prints
# one line per fault (caught / NOT CAUGHT) and exits 1 if any was not caught.
# A fault of the lock rules is caught by the compiler instead: its entry
# names `clang-build` as its test binary, and the copy's libraries and tests
# built with Clang and the thread-safety analysis (as the clang preset) must
# then fail to build.
#
#   scripts/plant-faults.sh [fault-name...]    (default: every fault)
#   scripts/plant-faults.sh --list
#
# The copy and its builds live under build/faults (each fault's output in
# build/faults/<fault>.log); the tree itself is never changed. Needs what
# scripts/test.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/faults

# name | file | sed expression that plants the fault | test binary | gtest filter
# (fields split at '|', so no expression may hold one; test binary
# `clang-build`: the Clang build must fail, and the filter is left empty)
# (test binary `model`: the file is a model of tests/models, planted in a
# copy of the models, and the filter names the check of
# scripts/check-models.sh that must then find an error)
faults=(
  "no-spare-started|fm_schedule/src/QXFMSpareWorkers.cpp|s/^    if (nowUs >= m_retryAtUs) start(host, stuckCount, shortestUs, lateUs, nowUs);/    (void)0;/|spare_workers_test|*StarvationTest*Ceiling*"
  "saturation-counts-as-starvation|fm_schedule/src/QXFMSpareWorkers.cpp|s/^  return ranUs > limitUs;/  return ranUs >= 0 * limitUs;/|spare_workers_test|*SaturationByShortHandlersStartsNoSpare*"
  "spare-never-leaves|fm_schedule/src/QXFMScheduler.cpp|s/} else if (nowUs - neededUs >= QXFMSpareWorkers::kIdleUs) {/} else if (false \&\& nowUs - neededUs >= QXFMSpareWorkers::kIdleUs) {/|spare_workers_test|*CeilingBoundsTheHandlersAtOnceAndSparesLeaveAfterwards*"
  "ceiling-record-at-every-look|fm_schedule/src/QXFMSpareWorkers.cpp|s/^  if (m_episodeRecorded) return;/  (void)0;/|spare_workers_test|*CeilingBoundsTheHandlersAtOnceAndSparesLeaveAfterwards*"
  "refused-start-retried-at-every-look|fm_schedule/src/QXFMSpareWorkers.cpp|s/^    m_retryAtUs = nowUs + limit;/    m_retryAtUs = nowUs * 0;/|spare_workers_test|*RefusedStartIsRecordedAndTriedAgainLater*"
  "left-spare-never-joined|fm_schedule/src/QXFMSpareWorkers.cpp|s/^    host.joinThread(m_spares\[i\].thread);/    (void)host;\n    continue;/|spare_workers_test|*CeilingBoundsTheHandlersAtOnceAndSparesLeaveAfterwards*"
  "manual-finalize-from-handler-joins|fm_schedule/src/QXFMScheduler.cpp|s/^  if (onWorkerThread(this) .. t_inHandler) return;/  if (onWorkerThread(this)) return;/|manual_clock_test|*FinalizeOrDestroyFromAHandlerStopsTheRun*"
  "manual-instant-bounded-in-rounds-only|fm_schedule/src/QXFMManualClock.cpp|s/constexpr std::size_t kAddedDispatchesPerInstant = 100000;/constexpr std::size_t kAddedDispatchesPerInstant = 1000000;/|manual_clock_test|*FanOutAtOneInstantIsBoundedInDispatches*"
  "manual-timer-past-the-end-still-due|fm_schedule/src/QXFMManualClock.cpp|s/^    if (queue->earliest_time() > usToTime(kFarUs)) return kManualIdle;/    (void)0;/|manual_clock_test|*VirtualTimeEndsWhereTheLongestDelayDoes*"
  "erased-closure-kept|fm_schedule/src/QXFMSchedulerTimers.cpp|s/^      QXFMScheduler::retireClosure(entry->second.act);/      (void)0;/|closure_timer_test|*ClosureEndingTest*HandleCancels*"
  "closure-not-held-by-its-call|fm_schedule/src/QXFMSchedulerClosures.cpp|s/^  closure->m_refs.fetch_add(1, std::memory_order_relaxed);/  (void)0;/|closure_timer_test|*HandleDestroyedWhileItsClosureRunsWaitsForTheCall*"
  "recent-window-drops-the-older-id|fm_schedule/src/QXFMIdIndex.h|s/^      place(m_new, recent.id, recent.value);/      (void)0;/|batch_dispatch_test|*IdIndexTest*"
  "listing-after-finalize-keeps-due-times|fm_schedule/src/QXFMSchedulerOperability.cpp|s/^          const bool queued = m_pPrivate->m_pTimerQueue != nullptr;/          const bool queued = true;/|operability_test|*ListingAfterFinalizeShowsNoExpiryLeft*"
  "manual-round-keyed-by-instant|fm_schedule/src/QXFMManualClock.cpp|s/^    due.emplace_back(dueUs, tokenToId(info.act_));/    due.emplace_back(dueUs * 0 + toUs(at), tokenToId(info.act_));/|manual_clock_test|*OverdueTimersRunInDueTimeOrderNotIdOrder*"
  "handle-cancels-in-the-next-scheduler|fm_schedule/src/QXFMSchedulerClosures.cpp|s/^  if (current == nullptr .. current != owner .. current->m_pPrivate->m_generation != m_generation) {/  if (current == nullptr and owner != nullptr) {/|closure_timer_test|*HandleOfADestroyedSchedulerCancelsNothingOfTheNext*"
  "no-dispatch-mark|fm_schedule/src/QXFMSchedulerDispatch.cpp|s/^    self.m_dispatches.begin(timerId, handler);/    (void)0;/; s/^    QXFMSchedulerImpl::privateOf(m_scheduler).m_dispatches.end(m_timerId);/    (void)0;/|batch_dispatch_test|*CancelWhileAnotherWorkerDrainsIsFinal*"
  "batch-ignores-loop-end|fm_schedule/src/QXFMSchedulerDrain.cpp|s/^    if (self.m_loopEnded.load()) {$/    if (false) {/|batch_dispatch_test|*FinalizeFromInsideABatchEndsIt*"
  "drainer-never-taken-over|fm_schedule/src/QXFMSchedulerDrain.cpp|s/^constexpr long long kTakeOverUs = QXFMReactorQueue::kHandfulStallUs;/constexpr long long kTakeOverUs = 200000000;/|batch_dispatch_test|*BlockedHandlerHoldsBackNoOtherTimer*"
  "one-expiry-per-token|fm_schedule/src/QXFMSchedulerDrain.cpp|s/^  if (t_batch != nullptr .*) {$/  if (true) {/|batch_speed_test|*FourWorkersDrainABurstInBatchesNotExpiryByExpiry*"
  "finalize-leaves-parked-workers-asleep|fm_schedule/src/QXFMScheduler.cpp|s/^  m_pPrivate->wakeParked();/  (void)0;/|batch_dispatch_test|*FinalizeWakesTheWorkersThatWaitForTheDrainer*"
  "handful-leftovers-never-taken|fm_schedule/src/QXFMSchedulerDrain.cpp|s/^    if (slot == nullptr .. !slot->handful.left(popped)/    if (slot == nullptr or true or !slot->handful.left(popped)/|batch_dispatch_test|*BlockedHandlerHoldsBackNoOtherTimer*:*SpareTakesWhatABlockedDrainerPoppedAhead*"
  "pending-view-ignores-handfuls|fm_schedule/src/QXFMReactorQueue.h|s/^    const bool left = m_pLeftovers != nullptr \&\& m_pLeftovers->oldest(poppedUs);/    const bool left = false;/|batch_dispatch_test|*LeftoverQueueTest*"
  "reactor-pop-ignores-handfuls|fm_schedule/src/QXFMReactorQueue.h|s/^    if (m_pLeftovers != nullptr) {$/    if (false) {/|batch_dispatch_test|*LeftoverQueueTest*"
  "handful-take-without-exchange|fm_schedule/src/QXFMWorkerSlots.h|s/^      if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,/      state.store(seen + 1);\n      if (true or state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,/|batch_dispatch_test|*HandfulTest*"
  "failed-notice-left-queued|fm_schedule/src/QXFMWakeupCoalescer.cpp|s/^    reactor->purge_pending_notifications(/    if (false) reactor->purge_pending_notifications(/|wakeup_failure_test|*"
  "listing-in-one-hold|fm_schedule/src/QXFMSchedulerImpl.h|s/static constexpr std::size_t kWalkChunk = 2048;/static constexpr std::size_t kWalkChunk = 100000000;/|listing_holds_test|*"
  "watchdog-restarts-on-every-change|fm_schedule/src/QXFMWatchdog.cpp|s/^    const steady_clock::time_point deadline = m_lastCheck + /    m_lastCheck = steady_clock::now();\n    const steady_clock::time_point deadline = m_lastCheck + /|operability_test|*WatchdogResetTest*"
  "watchdog-bad-alloc-escapes|fm_schedule/src/QXFMWatchdog.cpp|s/  } catch (const std::bad_alloc\&) {/  } catch (const std::length_error\&) {/|alloc_failure_test|*"
  "marked-notice-never-resent|fm_schedule/src/QXFMWakeupCoalescer.cpp|s/^  if (!m_marked) {$/  if (true) {/|wakeup_test|*TimerQueuedWhileANoticeIsBeingConsumedStillWakesTheWaitingWorker*"
  "worker-wait-unbounded|fm_schedule/src/QXFMReactorQueue.h|s/static constexpr long long kLongestWaitUs = 1000000;/static constexpr long long kLongestWaitUs = 1000000000000;/|wakeup_test|*WaitBoundTest.*"
  "empty-queue-wait-unbounded|fm_schedule/src/QXFMReactorQueue.h|s/(timeout != nullptr \&\& toUs(\*timeout) <= kLongestWaitUs)/(timeout == nullptr ? true : toUs(*timeout) <= kLongestWaitUs)/|wakeup_test|*WaitBoundTest.*/Nothing"
  "readers-ignore-waiting-writer|fm_schedule/src/QXFMRegistryGuards.h|s/^            kSpins, kSpins, \[\&\] { return m_lock.tryacquire_read() == 0; },/            1 << 30, 0, [\&] { return m_lock.tryacquire_read() == 0; },/; s/^            \[\&\] { return !gate.writerWaits(); })) {/            [] { return true; })) {/|load_test|*OverlappingReadersNeverStarveAWriter*"
  "free-lock-kept-by-fast-writer|fm_schedule/src/QXFMRegistryGuards.h|0,/^    if (m_locked) m_lock.release();$/s//    if (m_locked \&\& m_gated) m_lock.release();/|load_test|*HostsSchedulingWithoutPauseNeverStarveDispatch*"
  "no-turnstile|fm_schedule/src/QXFMRegistryGuards.h|s/return pthread_mutex_lock(\&m_mutex) == 0 ? 0 : -1;/return 0;/; s/return pthread_mutex_unlock(\&m_mutex) == 0 ? 0 : -1;/return 0;/|load_test|*OverlappingReadersNeverStarveAWriter*"
  "schedule-rollback-leaves-queued-timer|fm_schedule/src/QXFMSchedulerTimers.cpp|s/^\( *\)self.m_pTimerQueue->cancel(reactorId, nullptr, 1);/\1(void)0;/|alloc_failure_test|*ScheduleTimerThatRunsOutOfMemoryLeavesNothingBehind*"
  "unformattable-record-lost|common_log/src/TraceClient.cpp|s/^    wanted = std::snprintf(text, sizeof text, \"%s\", format);/    wanted = -1;/|trace_client_test|*KeepsTheFormatWhenAnArgumentCannotBeFormatted*"
  "empty-text-record-dropped|common_log/src/TraceClient.cpp|s/^  if (body->data_block() == nullptr) {/  if (body->data_block() == nullptr or body->length() == 0) {/|trace_client_test|*EmptyTextTest.IsDeliveredAsARecordWithAnEmptyText*"
  "default-sink-writes-control-characters|common_log/src/TraceClient.cpp|s/if (byte >= 0x20 \&\& byte != 0x7f) {/if (true) {/|trace_client_test|*DefaultSinkEscapesControlCharactersAndKeepsOneLine*"
  "leave-after-lost-enter|common_log/src/TraceClient.cpp|s/^void FuncTraceWrapper::enter(const char\* functionName) {/void FuncTraceWrapper::enter(const char* functionName) {\n  m_pName = functionName;/|alloc_failure_test|*LostEnterRecordWritesNoLeaveRecord*"
  "trace-body-reads-missing-data-block|common_log/src/TraceClient.cpp|s/body->data_block() == nullptr [^ ]* //|alloc_failure_test|*ScheduleTimerThatRunsOutOfMemoryLeavesNothingBehind*"
  "walk-resumes-past-a-timer|fm_schedule/src/QXFMSchedulerInternal.h|s/^    from = timer->first;/    from = timer->first + 1;/|cancellation_test|*ByHandlerFindsEveryTimerAcrossChunksUnderChurn*"
  "popped-one-shot-cancel-answers-101|fm_schedule/src/QXFMSchedulerTimers.cpp|s/^      if (cancelled == 0 \&\& entry.intervalUs == 0 \&\&$/      if (false \&\& entry.intervalUs == 0 \&\&/|cancellation_test|*CancelAtTheDueInstantTest*"
  "cancel-does-not-wait|fm_schedule/src/QXFMSchedulerTimers.cpp|s/^  if (!t_inHandler) self.m_dispatches.waitForTimer(timerId);/  (void)0;/|reentrancy_test|*HostCancelOfAGoneIdWaitsForItsRunningDispatch*"
  "notice-for-every-earliest-timer|fm_schedule/src/QXFMSchedulerQueuePath.cpp|s/^      first = toUs(due) < self.m_reactorQueue->wakesByUs();/      (void)0;/|wakeup_test|*ScheduleAndCancelOfTheEarliestTimerSendsFewNotices*:*TimerDueAfterTheWaitEndsFiresWithoutANotice*"
  "manual-round-in-heap-order|fm_schedule/src/QXFMManualClock.cpp|s/^    std::sort(due.begin(), due.end());/    (void)0;/|manual_clock_test|*EqualDueTimesRunInIdOrderAndTimeNeverGoesBack*"
  "manual-popped-timer-not-cancellable|fm_schedule/src/QXFMSchedulerTimers.cpp|s/^      if (cancelled == 0 \&\& entry.intervalUs == 0 \&\&$/      if (false \&\& entry.intervalUs == 0 \&\&/|manual_clock_test|*ACancelFromAHandlerStopsALaterTimerOfTheSameInstant*"
  "destroy-from-manual-handler-deletes|fm_schedule/src/QXFMScheduler.cpp|s/^  if (current != nullptr \&\& t_inHandler) {/  if (false) {/|manual_clock_test|*FinalizeOrDestroyFromAHandlerStopsTheRun*"
  "manual-instant-in-one-chunk|fm_schedule/src/QXFMManualClock.cpp|s/^    while (popped == kManualMore \&\& due.size() < cap) {/    while (false \&\& popped == kManualMore) {/|manual_clock_test|*AnInstantOfManyTimersRunsInIdOrderAcrossChunks*"
  "manual-instant-unbounded|fm_schedule/src/QXFMManualClock.cpp|s/constexpr int kRoundsPerInstant = 1000;/constexpr int kRoundsPerInstant = 5000;/|manual_clock_test|*ZeroDelayReArmIsBoundedPerInstant*"
  "large-block-cut-at-small-size|fm_schedule/src/QXFMNodePool.h|s/void\* takeLarge() { return take(m_pFreeLarge, kLargeBlockSize); }/void* takeLarge() { return take(m_pFreeLarge, kBlockSize); }/|registry_memory_test|*LargeBlocksAreCutInOrder*"
  "large-block-crosses-its-chunk-end|fm_schedule/src/QXFMNodePool.h|s/    if (m_left < size) grow();/    if (m_left < kBlockSize) grow();/|registry_memory_test|*LargeBlocksAreCutInOrder*"
  "one-free-list-for-both-sizes|fm_schedule/src/QXFMNodePool.h|s/give(m_pFreeLarge, address, kLargeBlockSize)/give(m_pFree, address, kLargeBlockSize)/|registry_memory_test|*LargeBlocksAreCutInOrder*"
  "large-class-one-byte-short|fm_schedule/src/QXFMNodePool.h|s/      if (bytes <= kLargeBlockSize) return takeLarge();/      if (bytes < kLargeBlockSize) return takeLarge();/|registry_memory_test|*NodePoolSizeTest*"
  "host-finalize-does-not-join|fm_schedule/src/QXFMScheduler.cpp|s/^  if (onWorkerThread(this) .. t_inHandler) return;$/  return;/|lifecycle_misuse_test|*HostFinalizeTest*"
  "destroy-does-not-stop-the-workers|fm_schedule/src/QXFMScheduler.cpp|s/^  instance->finalize();$/  (void)0;/|lifecycle_misuse_test|*DestroyWithoutFinalize*"
  "ended-loop-still-schedules|fm_schedule/src/QXFMSchedulerTimers.cpp|s/ self.m_loopEnded.load()) {$/ false) {/|lifecycle_misuse_test|*HandlerEndsTheLoopTest*"
  "initialize-without-second-look|fm_schedule/src/QXFMScheduler.cpp|/guard.locked() == 0/,/return exists();/{s/^  if (loadInstance(m_pQXFMScheduler) != nullptr) return exists();$/  (void)0;/}|lifecycle_misuse_test|*InitializeRaceTest*"
  "throw-counted-as-failure|fm_schedule/src/QXFMSchedulerDispatch.cpp|s/^    QXFMCounters::add(self.m_counters.handlerThrew);$/    QXFMCounters::add(self.m_counters.handlerFailed);/|dispatch_test|*HandlerFailureTest*"
  "throw-counted-as-failure-on-the-manual-clock|fm_schedule/src/QXFMSchedulerDispatch.cpp|s/^    QXFMCounters::add(self.m_counters.handlerThrew);$/    QXFMCounters::add(self.m_counters.handlerFailed);/|manual_clock_test|*FailingHandlersKeepTheirRecordsAndTheRunGoesOn*"
  "percentile-takes-the-top|fm_schedule/src/QXFMHistogram.h|s/^    const unsigned long long rank = .*;$/    const unsigned long long rank = total + 0 * percent;/|operability_test|*RunTimePercentilesFollowTheHandlers*"
  "due-advanced-one-period|fm_schedule/src/QXFMDueTime.h|s/^  const long long following = nowUs + .*;$/  const long long following = due + intervalUs;/|operability_test|*PeriodicLatenessFollowsTheSkippedPeriods*"
  "due-never-advanced|fm_schedule/src/QXFMDueTime.h|s/^  next.compare_exchange_strong(expected, following, std::memory_order_relaxed);$/  (void)following, (void)expected;/|operability_test|*PeriodicLatenessDoesNotAddUp*"
  "earliest-insert-sends-no-notice|fm_schedule/src/QXFMSchedulerQueuePath.cpp|s/^  if (first \&\& reactorId != -1) self.m_wakeup.wake();$/  (void)first;/|wakeup_test|*RacingEarlierInsertsNeverWaitForALaterTimer*"
  "every-request-sends-a-notice|fm_schedule/src/QXFMWakeupCoalescer.cpp|s/^  if (m_pending) {$/  if (false) {/|wakeup_test|*UnderSaturationSendsFewNotices*"
  "heap-compares-three-children|fm_schedule/src/QXFMTimerHeap.cpp|s/const std::size_t high = earlier(children\[3\], children\[2\]) ? 3 : 2;/const std::size_t high = 2;/|timer_heap_test|*MatchesAnOrderedModelThroughRandomOperations*"
  "heap-hole-only-sifted-down|fm_schedule/src/QXFMTimerHeap.cpp|s/^  if (k != m_size) place(k, at(m_size), ahead);/  if (k != m_size) siftDown(k, at(m_size), ahead);/|timer_heap_test|*MatchesAnOrderedModelThroughRandomOperations*"
  "heap-negative-microseconds-unsorted|fm_schedule/src/QXFMTimerHeap.cpp|s/^  if (usec < 0) {/  if (false) {/|manual_clock_test|*EqualDueTimesRunInIdOrderAndTimeNeverGoesBack*"
  "heap-skips-handle-close-of-uncounted|fm_schedule/src/QXFMTimerHeap.cpp|s/if (removed.type != m_uncounted .. dont_call_handle_close == 0) {/if (removed.type != m_uncounted) {/|timer_heap_test|*UncountedHandlersLoseOnlyUpcallsThatDoNothing*"
  "heap-uncounts-counted-handlers|fm_schedule/src/QXFMTimerHeap.h|s/^        ACE_Event_Handler::Reference_Counting_Policy::DISABLED) {/        ACE_Event_Handler::Reference_Counting_Policy::DISABLED or true) {/|timer_heap_test|*UncountedHandlersLoseOnlyUpcallsThatDoNothing*"
  "queue-clock-is-wall-time|fm_schedule/src/QXFMTime.h|s/CLOCK_MONOTONIC, &now/CLOCK_REALTIME, \&now/|timer_heap_test|*QueueClockIsTheHighResolutionTimersClock*"
  "heap-popped-node-still-cancellable|fm_schedule/src/QXFMTimerHeap.cpp|s/^  placeOf(id) = kPopped;$/  (void)0;/|timer_heap_test|*NumbersOfPoppedOneShotsAreHandedOutAgain*"
  "writer-takes-the-registry-lock-before-the-turnstile|fm_schedule/src/QXFMRegistryGuards.h|s/FM_ACQUIRE(gate, lock) FM_NO_THREAD_SAFETY_ANALYSIS/FM_ACQUIRE(lock, gate) FM_NO_THREAD_SAFETY_ANALYSIS/|clang-build|"
  "consumed-notice-stays-pending|fm_schedule/src/QXFMWakeupCoalescer.cpp|0,/^    m_pending = false;$/s//    (void)0;/|wakeup_test|*UnderSaturationSendsFewNotices*"
  "failed-resend-stays-pending|fm_schedule/src/QXFMWakeupCoalescer.cpp|/^  } else {$/,/^  }$/s/^    m_pending = false;$/    (void)0;/|wakeup_failure_test|*FailedResendOfAMarkedNoticeLeavesNothingPending*"
  "fired-one-shot-never-erased|fm_schedule/src/QXFMSchedulerDispatch.cpp|s/^      if (indexed\[i\]) eraseLocked(s, timerIds\[i\], \&found\[i\]);/      (void)0;/|operability_test|*FiredOneShotsOfABurstAreAllErasedOnceItHasRun*"
  "model-failed-notice-left-queued|tests/models/wakeup_coalescer.pml|1i #define FAULT_NO_PURGE|model|coalescer.safety"
  "model-marked-notice-never-resent|tests/models/wakeup_coalescer.pml|1i #define FAULT_NO_RESEND|model|coalescer.safety"
  "model-worker-wait-unbounded|tests/models/wakeup_coalescer.pml|1i #define FAULT_UNBOUNDED_WAIT|model|coalescer.safety"
  "model-drainer-never-taken-over|tests/models/drain.pml|1i #define FAULT_NO_TAKEOVER|model|drain.blocked"
  "model-drainer-pops-after-takeover|tests/models/drain.pml|s/^  :: m_drainer != me -> skip \/\* taken over since its check: it pops nothing \*\//  :: false -> skip/|model|drain.safety"
  "model-cancel-does-not-wait|tests/models/cancellation.pml|1i #define FAULT_CANCEL_NO_WAIT|model|cancellation.safety"
  "model-popped-one-shot-cancel-answers-101|tests/models/cancellation.pml|1i #define FAULT_POPPED_101|model|cancellation.safety"
  "model-handler-cancel-waits|tests/models/cancellation.pml|1i #define FAULT_HANDLER_CANCEL_WAITS|model|cancellation.safety"
  "model-spare-never-leaves|tests/models/spare_workers.pml|1i #define FAULT_SPARE_NEVER_LEAVES|model|spares.leave"
)

if [[ "${1:-}" == "--list" ]]; then
  for entry in "${faults[@]}"; do echo "${entry%%|*}"; done
  exit 0
fi
wanted=("$@")

scripts/install-deps.sh test
rm -rf "$work/src"
mkdir -p "$work"
mkdir -p "$work/src"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work/src"
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFM_SCHEDULE_SANITIZER= \
      -DFM_SCHEDULE_BUILD_BENCH=OFF -DFM_SCHEDULE_BUILD_EXAMPLES=OFF -DFM_SCHEDULE_BUILD_DOCS=OFF \
      -DFM_SCHEDULE_INSTALL=OFF >/dev/null

# The Clang build, configured (and built as the tree is) at its first fault.
clang_ready=0
clang_build() {
  if [[ $clang_ready -eq 0 ]]; then
    cmake -S "$work/src" -B "$work/build-clang" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
          -DFM_SCHEDULE_SANITIZER= -DFM_SCHEDULE_BUILD_BENCH=OFF -DFM_SCHEDULE_BUILD_EXAMPLES=OFF \
          -DFM_SCHEDULE_BUILD_DOCS=OFF -DFM_SCHEDULE_INSTALL=OFF >/dev/null
    clang_ready=1
  fi
  cmake --build "$work/build-clang" -j "$(nproc)"
}

missed=0
for entry in "${faults[@]}"; do
  IFS='|' read -r name file expression binary filter <<<"$entry"
  if [[ ${#wanted[@]} -gt 0 && ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  if [[ $binary == model ]]; then
    # Planted in a copy of the tree's models; the check must find an error
    # (status 1), not merely fail to run.
    rm -rf "$work/models"
    mkdir -p "$work/models"
    cp "$root"/tests/models/*.pml "$work/models/"
    model=$work/models/${file##*/}
    sed -i "$expression" "$model"
    log=$work/$name.log
    status=0
    if cmp -s "$model" "$root/$file"; then
      echo "$name: the planting expression no longer matches $file" >&2
      missed=1
    elif scripts/check-models.sh --models "$work/models" --out "$work/models/out" "$filter" \
        >"$log" 2>&1; then
      echo "$name: NOT CAUGHT by model check $filter (see $log)"
      missed=1
    else
      status=$?
      if [[ $status -eq 1 ]]; then
        echo "$name: caught by model check $filter"
      else
        echo "$name: model check $filter did not run (see $log)"
        missed=1
      fi
    fi
    continue
  fi
  cp "$work/src/$file" "$work/original"
  sed -i "$expression" "$work/src/$file"
  if cmp -s "$work/src/$file" "$work/original"; then
    echo "$name: the planting expression no longer matches $file" >&2
    missed=1
    continue
  fi
  log=$work/$name.log
  if [[ $binary == clang-build ]]; then
    # Built as the tree is first, so that only the planted fault can fail it.
    cp "$work/src/$file" "$work/planted"
    cp "$work/original" "$work/src/$file"
    if ! clang_build >"$log" 2>&1; then
      echo "$name: the tree itself does not build with Clang (see $log)"
      missed=1
    else
      cp "$work/planted" "$work/src/$file"
      if clang_build >"$log" 2>&1 || ! grep -q 'Werror,-Wthread-safety' "$log"; then
        echo "$name: NOT CAUGHT by the Clang build's lock rules (see $log)"
        missed=1
      else
        echo "$name: caught by the Clang build"
      fi
    fi
  elif ! cmake --build "$work/build" -j "$(nproc)" --target "$binary" >"$log" 2>&1; then
    echo "$name: does not build (see $log)"
    missed=1
  elif timeout 300 "$work/build/tests/$binary" --gtest_filter="$filter" >>"$log" 2>&1; then
    echo "$name: NOT CAUGHT by $binary $filter (see $log)"
    missed=1
  else
    echo "$name: caught by $binary $filter"
  fi
  cp "$work/original" "$work/src/$file"
done
# Leave the copy's build as the tree is.
cmake --build "$work/build" -j "$(nproc)" >/dev/null 2>&1 || true
exit "$missed"
