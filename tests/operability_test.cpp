// Operability: the counters and percentiles of statistics(), the live-timer
// listings and their dump, the threads' names, and the slow-dispatch
// watchdog.
#include <ace/High_Res_Timer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "QXFMWorkerSlots.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerStats;
using Veskfm::QXFMSchedulerTestAccess;
using Veskfm::QXFMTimerInfo;
using namespace fmtest;

long toMs(const ACE_Time_Value& time) { return static_cast<long>(time.msec()); }

class OperabilityTest : public TraceFixture {};

// ------------------------------------------------------------------ counters

// Every counter on one scripted run, each event counted once and only where
// it belongs: cancels that fail, a refusal of each kind, and the handler
// outcomes (0, -1, a throw) that the proxy also records.
TEST_F(OperabilityTest, CountersAreExactOnAScriptedRun) {
  QXFMScheduler* s = start(2);
  const QXFMSchedulerStats empty = s->statistics();
  EXPECT_EQ(empty.liveTimers, 0u);
  EXPECT_EQ(empty.scheduled + empty.cancelled + empty.refused + empty.dispatched, 0u);
  EXPECT_EQ(empty.runTimeMax, ACE_Time_Value::zero);
  EXPECT_EQ(empty.latenessP50, ACE_Time_Value::zero);

  CountingHandler handler;
  std::vector<long> far;
  for (int i = 0; i < 5; ++i) far.push_back(s->scheduleTimer(kFar, ms(1000), &handler, token(i)));
  ASSERT_EQ(s->cancelTimer(far[0]), 0);
  ASSERT_EQ(s->cancelTimer(far[1]), 0);
  ASSERT_EQ(s->cancelTimer(far[2]), 0);
  EXPECT_EQ(s->cancelTimer(far[2]), Veskfm::FM_SCHEDULE_CANCEL_FAILED);  // gone: not counted
  EXPECT_EQ(s->cancelTimer(9), Veskfm::FM_SCHEDULE_CANCEL_FAILED);       // never handed out
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, nullptr, nullptr), -1);        // refused: no handler

  CountingHandler outcomes;
  outcomes.setAction([](const void* act) -> int {
    if (act == token(1)) return -1;
    if (act == token(2)) throw std::runtime_error("handler failed");
    return 0;
  });
  for (int i = 0; i < 4; ++i) s->scheduleTimer(ms(1), kOnce, &outcomes, token(i % 3));
  // The one-shot timers leave the registry only after their dispatch has
  // been counted whole.
  ASSERT_TRUE(waitFor([&] { return s->statistics().liveTimers == 2; }));

  // An expiry whose ID is no longer registered.
  EXPECT_EQ(s->handle_timeout(ACE_Time_Value::zero, token(far[0])), -1);

  QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.liveTimers, 2u);
  EXPECT_EQ(stats.scheduled, 9u);
  EXPECT_EQ(stats.cancelled, 3u);
  EXPECT_EQ(stats.refused, 1u);
  EXPECT_EQ(stats.dispatched, 4u);
  EXPECT_EQ(stats.handlerFailed, 1u);
  EXPECT_EQ(stats.handlerThrew, 1u);
  EXPECT_EQ(stats.staleExpiries, 1u);
  EXPECT_EQ(stats.slowDispatches, 0u);
  // The proxy still records both, once each (after the dispatch has ended).
  EXPECT_TRUE(waitFor([&] {
    return sink.count("QXFMTimerHelper::handle_timeout(), handle_timeout got -1") == 1 &&
           sink.count("QXFMTimerHelper::handle_timeout(), other exception occurred") == 1;
  }));

  // Refusals of the other kinds: IDs exhausted, then the loop ended.
  QXFMSchedulerTestAccess::setNextTimerId(*s, LONG_MAX);
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), -1);
  s->finalize();
  EXPECT_EQ(s->scheduleTimer(kFar, kOnce, &handler, nullptr), -1);
  stats = s->statistics();
  EXPECT_EQ(stats.refused, 3u);
  EXPECT_EQ(stats.scheduled, 9u);
  EXPECT_EQ(stats.liveTimers, 2u);  // finalize() leaves the registry
}

// The fired one-shots of a batch stay in the registry until the batch ends,
// counted by pendingErases and by nothing else (liveTimers and the listings
// skip them): once a burst has run and the workers are idle, none is left.
// An erase that never comes would otherwise leak entries unseen.
TEST_F(OperabilityTest, FiredOneShotsOfABurstAreAllErasedOnceItHasRun) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_NE(s->scheduleTimer(ms(5), kOnce, &handler, token(i)), -1);
  }
  ASSERT_TRUE(waitFor([&] {
    const QXFMSchedulerStats stats = s->statistics();
    return handler.total() == kBurst && stats.dispatched == kBurst && stats.liveTimers == 0;
  }));
  EXPECT_TRUE(waitFor([&] { return s->statistics().pendingErases == 0; }))
      << s->statistics().pendingErases << " fired one-shots still in the registry";
  EXPECT_TRUE(s->timers().empty());
}

// --------------------------------------------------------------- percentiles

// The histogram behind the percentiles, against the exact percentiles of
// known samples (the smallest value that covers the percentage): every
// reported value lies within 1/32 of the exact one (half a bucket), the
// small values and the maximum are exact.
struct Sample {
  const char* name;
  std::vector<unsigned long long> values;
};

std::vector<unsigned long long> repeated(
    std::initializer_list<std::pair<unsigned long long, int>> runs) {
  std::vector<unsigned long long> values;
  for (const auto& run : runs)
    values.insert(values.end(), static_cast<std::size_t>(run.second), run.first);
  return values;
}

std::vector<unsigned long long> range(unsigned long long from, unsigned long long to) {
  std::vector<unsigned long long> values;
  for (unsigned long long v = from; v <= to; ++v) values.push_back(v);
  return values;
}

void PrintTo(const Sample& sample, std::ostream* out) { *out << sample.name; }

class HistogramTest : public ::testing::TestWithParam<Sample> {};

TEST_P(HistogramTest, PercentilesWithinHalfABucket) {
  auto histogram = std::make_unique<Veskfm::QXFMHistogram>();
  std::vector<unsigned long long> sorted = GetParam().values;
  for (unsigned long long v : sorted) histogram->record(v);
  std::sort(sorted.begin(), sorted.end());
  Veskfm::QXFMHistogram::Counts counts{};
  const unsigned long long max = histogram->addTo(counts);
  EXPECT_EQ(max, sorted.back());
  for (unsigned percent : {1u, 50u, 90u, 99u, 100u}) {
    const std::size_t rank = (sorted.size() * percent + 99) / 100;
    const unsigned long long exact = sorted[rank - 1];
    const unsigned long long reported = Veskfm::QXFMHistogram::percentile(counts, percent, max);
    const unsigned long long error = reported > exact ? reported - exact : exact - reported;
    EXPECT_LE(error, exact / 32) << "p" << percent << ": " << reported << " for " << exact;
    EXPECT_LE(reported, max);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, HistogramTest,
    ::testing::Values(Sample{"SmallValuesExact", range(0, 15)}, Sample{"Uniform", range(1, 100000)},
                      Sample{"OneValue", repeated({{20000, 50}})},
                      Sample{"BucketEdges",
                             repeated({{16, 1}, {31, 1}, {32, 1}, {33, 1}, {1023, 1}, {1024, 1}})},
                      Sample{"RareOutlier", repeated({{10, 99}, {1000000, 1}})},
                      Sample{"TwoOutliers", repeated({{10, 98}, {1000000, 2}})},
                      Sample{"Huge", repeated({{1ULL << 62, 3}, {ULLONG_MAX, 1}})}),
    [](const auto& param) { return std::string(param.param.name); });

// Handlers that sleep known times: ten of 20 ms and one of 400 ms put the
// median at 20 ms and the 99th percentile and the maximum at 400 ms. The
// bounds leave a loaded machine hundreds of milliseconds of oversleep, and
// break only when a percentile is taken from the wrong place (a median at
// the outlier's 400 ms) or the unit is wrong.
TEST_F(OperabilityTest, RunTimePercentilesFollowTheHandlers) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  handler.setAction([](const void* act) {
    std::this_thread::sleep_for(act == token(1) ? 400ms : 20ms);
    return 0;
  });
  for (int i = 0; i < 10; ++i) s->scheduleTimer(ms(1), kOnce, &handler, token(0));
  s->scheduleTimer(ms(1), kOnce, &handler, token(1));
  ASSERT_TRUE(waitFor([&] { return s->statistics().liveTimers == 0; }));

  const QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.dispatched, 11u);
  EXPECT_GE(toMs(stats.runTimeP50), 19);
  EXPECT_LT(toMs(stats.runTimeP50), 350);
  EXPECT_GE(toMs(stats.runTimeP99), 385);  // within half a bucket (1/32) of 400
  EXPECT_LE(toMs(stats.runTimeP99), 4000);
  EXPECT_GE(toMs(stats.runTimeMax), 400);
  EXPECT_LE(stats.runTimeP99, stats.runTimeMax);
  EXPECT_LE(toMs(stats.runTimeMax), 4000);
}

// A one-shot timer held up behind another timer's long dispatch on the only
// worker is late by about that dispatch.
TEST_F(OperabilityTest, LatenessOfAOneShotTimerHeldUpByAnother) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  handler.setAction([](const void* act) {
    if (act == token(1)) std::this_thread::sleep_for(80ms);
    return 0;
  });
  s->scheduleTimer(kOnce, kOnce, &handler, token(1));
  s->scheduleTimer(ms(1), kOnce, &handler, token(2));
  ASSERT_TRUE(waitFor([&] { return s->statistics().liveTimers == 0; }));

  const QXFMSchedulerStats stats = s->statistics();
  EXPECT_GE(toMs(stats.latenessMax), 75);
  EXPECT_LE(toMs(stats.latenessMax), 2000);
  EXPECT_LE(stats.latenessP50, stats.latenessP99);
  EXPECT_LE(stats.latenessP99, stats.latenessMax);
}

// A timer is not late for the time before it was scheduled: a negative
// delay (which fires at once) adds nothing to the lateness, for a one-shot
// timer nor for the expiries of a periodic one.
TEST_F(OperabilityTest, NegativeDelayIsNotLateness) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  const ACE_Time_Value past(-3600);
  s->scheduleTimer(past, kOnce, &handler, token(1));
  const long id = s->scheduleTimer(past, ms(10), &handler, token(2));
  ASSERT_TRUE(
      waitFor([&] { return handler.calls(token(1)) == 1 && handler.calls(token(2)) >= 3; }));
  ASSERT_EQ(s->cancelTimer(id), 0);
  const QXFMSchedulerStats stats = s->statistics();
  EXPECT_GE(stats.dispatched, 4u);
  EXPECT_LT(toMs(stats.latenessMax), 1000);
}

// A periodic timer whose dispatch (30 ms) outlasts its period (10 ms), on
// the only worker: the queue skips the missed periods, so every expiry is
// late by about the dispatch minus one period (20 ms), not by more and
// more. Were the due times advanced one period at a time, the k-th expiry
// would be late by k times 20 ms: a median of forty expiries at about
// 400 ms. The bound leaves a loaded machine 280 ms of oversleep a dispatch.
TEST_F(OperabilityTest, PeriodicLatenessFollowsTheSkippedPeriods) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  handler.setAction([](const void*) {
    std::this_thread::sleep_for(30ms);
    return 0;
  });
  const long id = s->scheduleTimer(ms(10), ms(10), &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return handler.total() >= 40; }));
  ASSERT_EQ(s->cancelTimer(id), 0);

  const QXFMSchedulerStats stats = s->statistics();
  EXPECT_GE(toMs(stats.latenessP50), 10);
  EXPECT_LT(toMs(stats.latenessP50), 300);  // broken: about 400 ms
  EXPECT_GE(toMs(stats.runTimeP50), 29);
}

// A light periodic timer is on time: its lateness does not add up over the
// periods. Were its due time never advanced, the k-th expiry would be late
// by k periods: a median of 120 expiries at 60 periods, 300 ms.
TEST_F(OperabilityTest, PeriodicLatenessDoesNotAddUp) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  const long id = s->scheduleTimer(ms(5), ms(5), &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return handler.total() >= 120; }));
  ASSERT_EQ(s->cancelTimer(id), 0);
  EXPECT_LT(toMs(s->statistics().latenessP50), 200);  // broken: about 300 ms
}

// ------------------------------------------------------------------- listing

struct ModelTimer {
  ACE_Event_Handler* handler;
  const void* act;
  ACE_Time_Value interval;
  ACE_Time_Value earliest;  // the due time lies between these two
  ACE_Time_Value latest;
};

// Four threads schedule and cancel far timers for five handlers at once;
// afterwards the listings agree with what each thread kept of its own.
TEST_F(OperabilityTest, ListingsAgreeWithAModelAfterChurn) {
  QXFMScheduler* s = start(2);
  CountingHandler handlers[5];
  std::vector<std::map<long, ModelTimer>> models(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 1));
      std::map<long, ModelTimer>& model = models[static_cast<std::size_t>(t)];
      for (int i = 0; i < 300; ++i) {
        if (!model.empty() && random() % 3 == 0) {
          auto victim = model.begin();
          std::advance(victim, static_cast<long>(random() % model.size()));
          ASSERT_EQ(s->cancelTimer(victim->first), 0);
          model.erase(victim);
          continue;
        }
        ACE_Event_Handler* handler = &handlers[random() % 5];
        const void* act = token(t * 1000 + i);
        const ACE_Time_Value interval = random() % 2 == 0 ? kOnce : ms(100 + t * 10 + i % 7);
        const ACE_Time_Value delay = kFar + ms(i);
        const ACE_Time_Value before = ACE_High_Res_Timer::gettimeofday_hr();
        const long id = s->scheduleTimer(delay, interval, handler, act);
        const ACE_Time_Value after = ACE_High_Res_Timer::gettimeofday_hr();
        ASSERT_GT(id, 0);
        model[id] = ModelTimer{handler, act, interval, before + delay, after + delay};
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<long, ModelTimer> all;
  for (const auto& model : models) all.insert(model.begin(), model.end());
  const std::vector<QXFMTimerInfo> live = s->timers();
  ASSERT_EQ(live.size(), all.size());
  auto expected = all.begin();
  for (const QXFMTimerInfo& info : live) {
    SCOPED_TRACE(info.timerId);
    EXPECT_EQ(info.timerId, expected->first);  // and so in ascending order
    EXPECT_EQ(info.handler, expected->second.handler);
    EXPECT_EQ(info.act, expected->second.act);
    EXPECT_EQ(info.interval, expected->second.interval);
    EXPECT_GE(info.nextDue, expected->second.earliest);
    EXPECT_LE(info.nextDue, expected->second.latest);
    EXPECT_EQ(info.dispatches, 0u);
    EXPECT_EQ(info.running, 0);
    ++expected;
  }

  std::map<ACE_Event_Handler*, std::size_t> perHandler;
  for (const auto& timer : all) ++perHandler[timer.second.handler];
  std::vector<std::pair<ACE_Event_Handler*, std::size_t>> model(perHandler.begin(),
                                                                perHandler.end());
  std::stable_sort(model.begin(), model.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  EXPECT_EQ(s->timersPerHandler(), model);
  EXPECT_EQ(s->statistics().liveTimers, all.size());
}

// Ties between handlers go by address, and a handler without timers is not
// listed.
TEST_F(OperabilityTest, TimersPerHandlerOrdersTiesByAddress) {
  QXFMScheduler* s = start(1);
  CountingHandler handlers[3];
  std::vector<ACE_Event_Handler*> byAddress{&handlers[0], &handlers[1], &handlers[2]};
  std::sort(byAddress.begin(), byAddress.end(), std::less<ACE_Event_Handler*>());
  // Scheduled in descending address order, two timers each for the two
  // higher addresses, three for the lowest.
  for (int i = 0; i < 2; ++i) s->scheduleTimer(kFar, kOnce, byAddress[2], nullptr);
  for (int i = 0; i < 2; ++i) s->scheduleTimer(kFar, kOnce, byAddress[1], nullptr);
  for (int i = 0; i < 3; ++i) s->scheduleTimer(kFar, kOnce, byAddress[0], nullptr);
  const std::vector<std::pair<ACE_Event_Handler*, std::size_t>> expected{
      {byAddress[0], 3}, {byAddress[1], 2}, {byAddress[2], 2}};
  EXPECT_EQ(s->timersPerHandler(), expected);
  EXPECT_EQ(s->cancelTimer(byAddress[1]), 2);
  const std::vector<std::pair<ACE_Event_Handler*, std::size_t>> after{{byAddress[0], 3},
                                                                      {byAddress[2], 2}};
  EXPECT_EQ(s->timersPerHandler(), after);
}

// What the listing says of timers whose dispatches are under way: a one-shot
// timer caught in its dispatch has no next expiry; a periodic one has.
TEST_F(OperabilityTest, ListingShowsDispatchesUnderWay) {
  QXFMScheduler* s = start(2);
  CountingHandler oneShotHandler;
  BlockingAction oneShotBlock;
  oneShotHandler.setAction(oneShotBlock.action());
  CountingHandler periodicHandler;
  BlockingAction periodicBlock;
  std::atomic<int> periodicCalls{0};
  periodicHandler.setAction([&](const void* act) {
    // The fourth call blocks; the earlier ones return at once.
    return ++periodicCalls == 4 ? periodicBlock.action()(act) : 0;
  });

  const long periodic = s->scheduleTimer(ms(2), ms(2), &periodicHandler, token(2));
  const long oneShot = s->scheduleTimer(ms(1), kOnce, &oneShotHandler, token(1));
  ASSERT_TRUE(oneShotBlock.waitUntilEntered());
  ASSERT_TRUE(periodicBlock.waitUntilEntered());

  // Both workers are held: nothing changes while the listing is taken.
  const std::vector<QXFMTimerInfo> live = s->timers();
  const ACE_Time_Value now = ACE_High_Res_Timer::gettimeofday_hr();
  ASSERT_EQ(live.size(), 2u);
  const QXFMTimerInfo& periodicInfo = live[0];
  const QXFMTimerInfo& oneShotInfo = live[1];
  EXPECT_EQ(periodicInfo.timerId, periodic);
  EXPECT_EQ(periodicInfo.interval, ms(2));
  EXPECT_GT(periodicInfo.nextDue, ACE_Time_Value::zero);
  EXPECT_LE(periodicInfo.nextDue, now + ms(2));
  EXPECT_EQ(periodicInfo.dispatches, 4u);
  EXPECT_EQ(periodicInfo.running, 1);
  EXPECT_EQ(oneShotInfo.timerId, oneShot);
  EXPECT_EQ(oneShotInfo.act, token(1));
  EXPECT_EQ(oneShotInfo.interval, ACE_Time_Value::zero);
  EXPECT_EQ(oneShotInfo.nextDue, ACE_Time_Value::zero);
  EXPECT_EQ(oneShotInfo.dispatches, 1u);
  EXPECT_EQ(oneShotInfo.running, 1);

  oneShotBlock.release();
  ASSERT_TRUE(waitFor([&] { return s->timers().size() == 1; }));
  EXPECT_EQ(s->timers()[0].timerId, periodic);
  periodicBlock.release();
  EXPECT_EQ(s->cancelTimer(periodic), 0);
  EXPECT_TRUE(s->timers().empty());
}

// The listings taken again and again while periodic timers dispatch on two
// workers and another thread schedules and cancels: always in ascending ID
// order, no timer running on more workers than there are, and no count of
// dispatches going back.
TEST_F(OperabilityTest, ListingsStayConsistentUnderDispatchAndChurn) {
  QXFMScheduler* s = start(2);
  CountingHandler periodic;
  CountingHandler churned;
  std::vector<long> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(s->scheduleTimer(ms(1), ms(1 + i % 3), &periodic, nullptr));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      const long id = s->scheduleTimer(ms(2), kOnce, &churned, nullptr);
      if (id % 2 == 0) s->cancelTimer(id);
    }
  });

  std::map<long, unsigned long long> seen;
  // At least 300 rounds, and on until the periodic timers have dispatched
  // a few hundred times meanwhile.
  const auto deadline = Clock::now() + kDeadline;
  for (int round = 0; (round < 300 || periodic.total() < 300) && Clock::now() < deadline; ++round) {
    const std::vector<QXFMTimerInfo> live = s->timers();
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(live[i - 1].timerId, live[i].timerId);
      }
      ASSERT_GE(live[i].running, 0);
      ASSERT_LE(live[i].running, 2);
      unsigned long long& last = seen[live[i].timerId];
      ASSERT_GE(live[i].dispatches, last) << live[i].timerId;
      last = live[i].dispatches;
    }
    std::size_t total = 0;
    for (const auto& entry : s->timersPerHandler()) total += entry.second;
    ASSERT_GE(total, ids.size());
    ASSERT_GE(s->statistics().liveTimers, ids.size());
  }
  stop.store(true);
  churn.join();
  for (long id : ids) EXPECT_EQ(s->cancelTimer(id), 0);
  s->cancelTimer(&churned);  // and waits for their dispatches
  EXPECT_GE(periodic.total(), 300);
}

// What this proves: once a host's finalize() has deleted the timer queue,
// the timers still registered are listed with no expiry left (a nextDue of
// zero), their periods kept; they used to keep their planned due times.
TEST_F(OperabilityTest, ListingAfterFinalizeShowsNoExpiryLeft) {
  QXFMScheduler* s = start(2);
  CountingHandler handler;
  const long periodic = s->scheduleTimer(kFar, ms(250), &handler, nullptr);
  const long oneShot = s->scheduleTimer(kFar, kOnce, &handler, nullptr);
  std::vector<QXFMTimerInfo> live = s->timers();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_GT(live[0].nextDue, ACE_Time_Value::zero);
  s->finalize();
  live = s->timers();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].timerId, periodic);
  EXPECT_EQ(live[1].timerId, oneShot);
  for (const QXFMTimerInfo& info : live) EXPECT_EQ(info.nextDue, ACE_Time_Value::zero);
  EXPECT_EQ(live[0].interval, ms(250));
}

// Every operability call from inside a handler, while the handler's own
// dispatch is under way: none of them waits for that dispatch.
TEST_F(OperabilityTest, HandlersMayCallThem) {
  QXFMScheduler* s = start(1);
  CountingHandler handler;
  std::atomic<int> runningSeen{-1};
  handler.setAction([&](const void*) {
    const std::vector<QXFMTimerInfo> live = s->timers();
    runningSeen = live.size() == 1 ? live[0].running : -2;
    s->timersPerHandler();
    s->statistics();
    s->dumpTimers();
    s->setSlowDispatchLimit(ms(500));
    return 0;
  });
  s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return s->statistics().liveTimers == 0; }));
  EXPECT_EQ(runningSeen.load(), 1);
  EXPECT_EQ(sink.count("QXFMSchduler::dumpTimers() 1 live timers, 1 handlers"), 1);
}

TEST_F(OperabilityTest, DumpWritesOneRecordPerTimerThenASummary) {
  QXFMScheduler* s = start(1);
  s->dumpTimers();
  EXPECT_EQ(sink.messages().back(), "QXFMSchduler::dumpTimers() 0 live timers, 0 handlers");

  CountingHandler first;
  CountingHandler second;
  int cookie = 0;
  s->scheduleTimer(kFar, ACE_Time_Value(1, 500000), &first, &cookie);
  s->scheduleTimer(kFar, kOnce, &second, nullptr);
  s->scheduleTimer(kFar + ms(1), ms(250), &first, token(7));
  const std::vector<QXFMTimerInfo> live = s->timers();
  ASSERT_EQ(live.size(), 3u);
  sink.clear();
  s->dumpTimers();

  std::vector<std::string> expected;
  for (const QXFMTimerInfo& info : live) {
    expected.push_back(format(
        "QXFMSchduler::dumpTimers() id:%ld handler:%p act:%p interval:%ld.%06ld next:%ld.%06ld "
        "dispatches:%llu running:%d",
        info.timerId, static_cast<void*>(info.handler), info.act,
        static_cast<long>(info.interval.sec()), static_cast<long>(info.interval.usec()),
        static_cast<long>(info.nextDue.sec()), static_cast<long>(info.nextDue.usec()),
        info.dispatches, info.running));
  }
  expected.push_back("QXFMSchduler::dumpTimers() 3 live timers, 2 handlers");
  EXPECT_EQ(sink.messages(), expected);
  EXPECT_NE(expected[0].find("interval:1.500000 next:"), std::string::npos);
  for (const auto& text : expected) EXPECT_EQ(sink.levelOf(text), 3) << text;
}

// ------------------------------------------------------------------- threads

TEST_F(OperabilityTest, ThreadsAreNamed) {
  start(3);
  ASSERT_TRUE(waitFor([] {
    return countNamed("fm-worker-0") == 1 && countNamed("fm-worker-1") == 1 &&
           countNamed("fm-worker-2") == 1 && countNamed("fm-watchdog") == 1;
  }));
  EXPECT_EQ(countNamed("fm-worker-3"), 0);
}

// ------------------------------------------------------------------ watchdog

// A handler stuck past the limit is reported once while it is stuck, however
// many times the watchdog looks, and once more when it returns.
TEST_F(OperabilityTest, WatchdogReportsAStuckHandlerOnceThenItsReturn) {
  QXFMScheduler* s = start(1);
  s->setSlowDispatchLimit(ms(40));
  CountingHandler handler;
  BlockingAction block;
  handler.setAction(block.action());
  const long id = s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  ASSERT_TRUE(block.waitUntilEntered());

  const std::string stuck =
      format("QXFMSchduler::watchdog() slow dispatch id:%ld handler:%p worker:fm-worker-0 running ",
             id, static_cast<void*>(&handler));
  ASSERT_TRUE(waitFor([&] { return sink.countContaining(stuck) == 1; }));
  const unsigned long long checks = QXFMSchedulerTestAccess::watchdogChecks(*s);
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::watchdogChecks(*s) >= checks + 5; }));
  EXPECT_EQ(sink.countContaining("QXFMSchduler::watchdog() slow dispatch"), 1);
  EXPECT_EQ(sink.countContaining("QXFMSchduler::handle_timeout() slow dispatch"), 0);
  std::string stuckRecord;
  for (const auto& text : sink.messages())
    if (text.rfind(stuck, 0) == 0) stuckRecord = text;
  long runningMs = -1;
  EXPECT_EQ(std::sscanf(stuckRecord.c_str() + stuck.size(), "%ld ms", &runningMs), 1);
  EXPECT_GE(runningMs, 40);
  EXPECT_EQ(sink.levelOf(stuckRecord), 5);

  block.release();
  const std::string returned =
      format("QXFMSchduler::handle_timeout() slow dispatch id:%ld took ", id);
  ASSERT_TRUE(waitFor([&] { return sink.countContaining(returned) == 1; }));
  std::string returnRecord;
  for (const auto& text : sink.messages())
    if (text.rfind(returned, 0) == 0) returnRecord = text;
  long tookMs = -1;
  EXPECT_EQ(std::sscanf(returnRecord.c_str() + returned.size(), "%ld ms", &tookMs), 1);
  EXPECT_GE(tookMs, runningMs);
  EXPECT_EQ(sink.levelOf(returnRecord), 3);
  EXPECT_EQ(s->statistics().slowDispatches, 1u);
  EXPECT_EQ(sink.countContaining("QXFMSchduler::watchdog() slow dispatch"), 1);
}

// Who sets the slow-dispatch limit again and again while a handler is stuck.
enum class Resetter { Host, Handler };

void PrintTo(Resetter who, std::ostream* out) {
  *out << (who == Resetter::Host ? "Host" : "Handler");
}

class WatchdogResetTest : public TraceFixture, public ::testing::WithParamInterface<Resetter> {};

// What this proves: setting the limit again (here every 10 ms, to the same
// 100 ms) does not silence the watchdog: each change used to restart its
// period of 25 ms, so it never looked, and a stuck handler went unreported.
TEST_P(WatchdogResetTest, LimitSetAgainAndAgainStillReportsAStuckHandler) {
  QXFMScheduler* s = start(2);
  s->setSlowDispatchLimit(ms(100));
  CountingHandler stuck;
  BlockingAction block;
  stuck.setAction(block.action());
  CountingHandler resetter;
  resetter.setAction([](const void*) {
    QXFMScheduler::getInstance()->setSlowDispatchLimit(ms(100));
    return 0;
  });
  std::atomic<bool> done{false};
  std::thread host;
  if (GetParam() == Resetter::Host) {
    host = std::thread([&] {
      while (!done.load()) {
        s->setSlowDispatchLimit(ms(100));
        std::this_thread::sleep_for(10ms);  // the pace of the re-sets, not a wait
      }
    });
  } else {
    ASSERT_NE(s->scheduleTimer(ms(10), ms(10), &resetter, nullptr), -1);
  }
  const long id = s->scheduleTimer(ms(1), kOnce, &stuck, nullptr);
  ASSERT_TRUE(block.waitUntilEntered());
  const std::string record = format("QXFMSchduler::watchdog() slow dispatch id:%ld ", id);
  EXPECT_TRUE(waitFor([&] { return sink.countContaining(record) == 1; }, 5000ms));
  done.store(true);
  if (host.joinable()) host.join();
  block.release();
  s->finalize();
}

INSTANTIATE_TEST_SUITE_P(Callers, WatchdogResetTest,
                         ::testing::Values(Resetter::Host, Resetter::Handler),
                         [](const ::testing::TestParamInfo<Resetter>& row) {
                           return row.param == Resetter::Host ? "Host" : "Handler";
                         });

// Each stuck dispatch of a periodic timer on two workers is reported once.
TEST_F(OperabilityTest, WatchdogReportsEachStuckDispatchOnce) {
  QXFMScheduler* s = start(2);
  s->setSlowDispatchLimit(ms(20));
  CountingHandler handler;
  BlockingAction first;
  BlockingAction second;
  std::atomic<int> calls{0};
  handler.setAction([&](const void* act) {
    const int call = ++calls;
    if (call == 1) return first.action()(act);
    if (call == 2) return second.action()(act);
    return 0;
  });
  const long id = s->scheduleTimer(ms(1), ms(5), &handler, nullptr);
  ASSERT_TRUE(first.waitUntilEntered());
  ASSERT_TRUE(second.waitUntilEntered());
  const std::string stuck = format("QXFMSchduler::watchdog() slow dispatch id:%ld ", id);
  ASSERT_TRUE(waitFor([&] { return sink.countContaining(stuck) == 2; }));
  EXPECT_EQ(sink.countContaining("worker:fm-worker-0 running"), 1);
  EXPECT_EQ(sink.countContaining("worker:fm-worker-1 running"), 1);
  const unsigned long long checks = QXFMSchedulerTestAccess::watchdogChecks(*s);
  ASSERT_TRUE(waitFor([&] { return QXFMSchedulerTestAccess::watchdogChecks(*s) >= checks + 5; }));
  EXPECT_EQ(sink.countContaining(stuck), 2);
  first.release();
  second.release();
  EXPECT_EQ(s->cancelTimer(id), 0);
  EXPECT_EQ(s->statistics().slowDispatches, 2u);
}

// Which dispatches count as slow: a handler of 30 ms under each limit.
struct LimitCase {
  const char* name;
  bool set;      // false: the default limit
  long limitMs;  // zero or negative: the check is off
  unsigned long long slow;
};

void PrintTo(const LimitCase& limit, std::ostream* out) { *out << limit.name; }

class SlowLimitTest : public OperabilityTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SlowLimitTest, DecidesWhatCountsAsSlow) {
  QXFMScheduler* s = start(1);
  if (GetParam().set) s->setSlowDispatchLimit(ms(GetParam().limitMs));
  CountingHandler handler;
  handler.setAction([](const void*) {
    std::this_thread::sleep_for(30ms);
    return 0;
  });
  s->scheduleTimer(ms(1), kOnce, &handler, nullptr);
  ASSERT_TRUE(waitFor([&] { return s->statistics().liveTimers == 0; }));
  EXPECT_EQ(s->statistics().slowDispatches, GetParam().slow);
  EXPECT_EQ(sink.countContaining("QXFMSchduler::handle_timeout() slow dispatch"),
            static_cast<int>(GetParam().slow));
}

INSTANTIATE_TEST_SUITE_P(Limits, SlowLimitTest,
                         ::testing::Values(LimitCase{"Default", false, 0, 0},
                                           LimitCase{"Off", true, 0, 0},
                                           LimitCase{"Negative", true, -10, 0},
                                           LimitCase{"Shorter", true, 10, 1},
                                           LimitCase{"Longer", true, 200, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
