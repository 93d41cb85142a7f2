// Spare workers: while every worker is stuck inside a handler, the watchdog
// starts spares that keep the other timers firing, up to the ceiling; they
// leave once the workers are free; finalize() joins them; saturation by short
// handlers starts none; a refused thread start keeps the service as it was.
#include <fm_schedule/QXFMManualClock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using namespace fmtest;

const char* const kSpareStarted = "QXFMSchduler::watchdog() spare worker fm-spare-";
const char* const kSparesOff = "spare workers off (setSpareWorkers() turns them on)";
const char* const kCeilingReached = "spare worker ceiling ";
const char* const kSpareLeaves = "QXFMSchduler::svc() spare worker fm-spare-";
const char* const kNotStarted = "not started (the platform refused a thread)";

// Handlers that block until the test opens the gate (or the deadline
// passes, so that a failing test ends), counting how many are inside at
// once.
class Blockers : public ACE_Event_Handler {
 public:
  ~Blockers() override {
    open();
    waitFor([this] { return m_inside.load() == 0; });
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    const int inside = m_inside.fetch_add(1) + 1;
    int seen = m_mostInside.load();
    while (inside > seen && !m_mostInside.compare_exchange_weak(seen, inside)) {
    }
    m_entered.fetch_add(1);
    (void)m_gate.wait_for(kDeadline);
    m_inside.fetch_sub(1);
    m_returned.fetch_add(1);
    return 0;
  }
  void open() {
    std::call_once(m_opened, [this] { m_release.set_value(); });
  }
  int entered() const { return m_entered.load(); }
  int returned() const { return m_returned.load(); }
  int mostInside() const { return m_mostInside.load(); }

 private:
  std::promise<void> m_release;
  std::shared_future<void> m_gate = m_release.get_future().share();
  std::once_flag m_opened;
  std::atomic<int> m_inside{0};
  std::atomic<int> m_mostInside{0};
  std::atomic<int> m_entered{0};
  std::atomic<int> m_returned{0};
};

// A periodic timer's calls, with the longest gap between two of them.
class Heartbeat : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_beats.push_back(Clock::now());
    return 0;
  }
  int beats() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_beats.size());
  }
  // The longest gap between two beats from beat `from` on, in ms.
  long longestGapMs(int from) const {
    std::lock_guard<std::mutex> guard(m_lock);
    long longest = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max(from, 1)); i < m_beats.size(); ++i) {
      const auto gap = m_beats[i] - m_beats[i - 1];
      longest = std::max(
          longest,
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    }
    return longest;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Clock::time_point> m_beats;
};

class SpareWorkersTest : public TraceFixture {
 protected:
  // The level of the first record that contains `part`, or -1.
  int levelOfContaining(const std::string& part) const {
    for (const std::string& text : sink.messages())
      if (text.find(part) != std::string::npos) return sink.levelOf(text);
    return -1;
  }
  // Every worker (and as many more) into a blocking handler at once.
  void blockAll(QXFMScheduler* s, int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_GT(s->scheduleTimer(ms(1), kOnce, &blockers, nullptr), 0);
  }
  // Waits for `n` more looks of the watchdog.
  bool looks(QXFMScheduler* s, unsigned long long n) {
    const unsigned long long from = QXFMSchedulerTestAccess::watchdogChecks(*s);
    return waitFor([&] { return QXFMSchedulerTestAccess::watchdogChecks(*s) >= from + n; });
  }
  // Every spare has left, and has been joined.
  bool sparesGone(QXFMScheduler* s) {
    return waitFor([&] {
      return s->statistics().sparesRunning == 0 && countNamed("fm-spare-", true) == 0 &&
             QXFMSchedulerTestAccess::unjoinedSpares(*s) == 0;
    });
  }

  Blockers blockers;
  Heartbeat heartbeat;
};

TEST_F(SpareWorkersTest, SettingsHaveDefaultsAndRefuseBadValues) {
  QXFMScheduler* s = start(1);
  EXPECT_EQ(s->spareWorkers(), 0);
  EXPECT_EQ(s->starvationLimit(), ms(20));

  EXPECT_EQ(s->setSpareWorkers(4), 0);
  EXPECT_EQ(s->setStarvationLimit(ms(35)), 0);
  for (int bad : {-1, 257}) {
    EXPECT_EQ(s->setSpareWorkers(bad), -1) << bad;
    EXPECT_EQ(sink.count(format("QXFMSchduler::setSpareWorkers() ceiling %d refused: it takes 0 "
                                "to 256",
                                bad)),
              1);
  }
  for (const ACE_Time_Value& bad : {ACE_Time_Value::zero, ACE_Time_Value(-1, 0)}) {
    EXPECT_EQ(s->setStarvationLimit(bad), -1);
  }
  EXPECT_EQ(sink.countContaining("QXFMSchduler::setStarvationLimit() limit"), 2);
  EXPECT_EQ(s->spareWorkers(), 4);
  EXPECT_EQ(s->starvationLimit(), ms(35));
  EXPECT_EQ(s->setSpareWorkers(256), 0);
}

// The heartbeat while every worker is stuck: with spares it keeps beating,
// without them it stops, and one record says what to set.
struct StarvationCase {
  const char* name;
  int threads;
  int ceiling;
};

void PrintTo(const StarvationCase& c, std::ostream* out) { *out << c.name; }

class StarvationTest : public SpareWorkersTest,
                       public ::testing::WithParamInterface<StarvationCase> {};

TEST_P(StarvationTest, HeartbeatKeepsBeatingWhileEveryWorkerIsStuck) {
  const StarvationCase& c = GetParam();
  QXFMScheduler* s = start(c.threads);
  ASSERT_EQ(s->setSpareWorkers(c.ceiling), 0);
  ASSERT_GT(s->scheduleTimer(ms(10), ms(10), &heartbeat, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return heartbeat.beats() >= 5; }));

  blockAll(s, c.threads);
  ASSERT_TRUE(waitFor([&] { return blockers.entered() == c.threads; }));
  const int atBlock = heartbeat.beats();
  if (c.ceiling > 0) {
    // 50 beats while every worker stays stuck: half a second of them.
    ASSERT_TRUE(waitFor([&] { return heartbeat.beats() >= atBlock + 50; }));
    EXPECT_EQ(blockers.returned(), 0);
    EXPECT_LT(heartbeat.longestGapMs(atBlock), 250);
    EXPECT_EQ(sink.countContaining(kSpareStarted), 1);
    const Veskfm::QXFMSchedulerStats stats = s->statistics();
    EXPECT_EQ(stats.sparesStarted, 1u);
    EXPECT_EQ(stats.sparesRunning, 1);
    EXPECT_EQ(stats.starvationEpisodes, 1u);
    EXPECT_EQ(countNamed("fm-spare-0"), 1);
    EXPECT_EQ(sink.countContaining(kSparesOff), 0);
  } else {
    ASSERT_TRUE(waitFor([&] { return sink.countContaining(kSparesOff) == 1; }));
    // Blind for as long as the block lasts: many more looks, not one beat.
    const int atRecord = heartbeat.beats();
    ASSERT_TRUE(looks(s, 4));
    EXPECT_EQ(heartbeat.beats(), atRecord);
    EXPECT_EQ(sink.countContaining(kSparesOff), 1);
    EXPECT_EQ(levelOfContaining(kSparesOff), Veskcommon::LEVEL_FAULT);
    EXPECT_EQ(sink.countContaining(kSpareStarted), 0);
    EXPECT_EQ(s->statistics().starvationEpisodes, 1u);
    EXPECT_EQ(countNamed("fm-spare-", true), 0);
  }
  blockers.open();
  ASSERT_TRUE(waitFor([&] { return heartbeat.beats() >= atBlock + 60; }));
  EXPECT_EQ(s->statistics().starvationEpisodes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Pools, StarvationTest,
                         ::testing::Values(StarvationCase{"FourWorkersCeilingFour", 4, 4},
                                           StarvationCase{"OneWorkerCeilingOne", 1, 1},
                                           StarvationCase{"FourWorkersSparesOff", 4, 0},
                                           StarvationCase{"OneWorkerSparesOff", 1, 0}),
                         [](const ::testing::TestParamInfo<StarvationCase>& row) {
                           return std::string(row.param.name);
                         });

// More blocking handlers than workers and spares together: no more than
// that many run at once, the ceiling's record comes once, and the rest run
// once released; then the spares leave and the process has its workers and
// the watchdog again.
TEST_F(SpareWorkersTest, CeilingBoundsTheHandlersAtOnceAndSparesLeaveAfterwards) {
  QXFMScheduler* s = start(2);
  ASSERT_EQ(s->setSpareWorkers(2), 0);
  blockAll(s, 6);
  ASSERT_TRUE(waitFor([&] { return blockers.entered() == 4; }));
  ASSERT_TRUE(waitFor([&] { return sink.countContaining(kCeilingReached) == 1; }));
  ASSERT_TRUE(looks(s, 6));
  EXPECT_EQ(blockers.entered(), 4);
  EXPECT_EQ(sink.countContaining(kCeilingReached), 1);
  EXPECT_EQ(sink.countContaining(kSpareStarted), 2);
  EXPECT_EQ(countNamed("fm-spare-", true), 2);

  blockers.open();
  ASSERT_TRUE(waitFor([&] { return blockers.returned() == 6; }));
  EXPECT_EQ(blockers.mostInside(), 4);
  ASSERT_TRUE(sparesGone(s));
  EXPECT_EQ(sink.countContaining(kSpareLeaves), 2);
  EXPECT_EQ(levelOfContaining(kSpareLeaves), Veskcommon::LEVEL_INFO);
  EXPECT_EQ(levelOfContaining(kSpareStarted), Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(levelOfContaining(kCeilingReached), Veskcommon::LEVEL_FAULT);
  const std::vector<std::string> expected{"fm-watchdog", "fm-worker-0", "fm-worker-1"};
  std::vector<std::string> ours;
  for (const std::string& name : threadNames())
    if (name.rfind("fm-", 0) == 0) ours.push_back(name);
  EXPECT_EQ(ours, expected);
  const Veskfm::QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.sparesStarted, 2u);
  EXPECT_EQ(stats.sparesHighest, 2);
  EXPECT_EQ(stats.sparesRunning, 0);
  EXPECT_EQ(stats.starvationEpisodes, 1u);
  EXPECT_EQ(stats.dispatched, 6u);

  // A new episode starts a spare again, under the same number.
  Blockers again;
  ASSERT_GT(s->scheduleTimer(ms(1), kOnce, &again, nullptr), 0);
  ASSERT_GT(s->scheduleTimer(ms(1), kOnce, &again, nullptr), 0);
  ASSERT_GT(s->scheduleTimer(ms(1), kOnce, &again, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return again.entered() == 3; }));
  EXPECT_EQ(s->statistics().starvationEpisodes, 2u);
  again.open();
  ASSERT_TRUE(waitFor([&] { return again.returned() == 3; }));
}

// finalize() from a host waits for the handlers that the spares run, as
// for the workers', and leaves no thread behind.
TEST_F(SpareWorkersTest, FinalizeJoinsSparesThatRunBlockedHandlers) {
  QXFMScheduler* s = start(1);
  ASSERT_EQ(s->setSpareWorkers(1), 0);
  blockAll(s, 2);
  ASSERT_TRUE(waitFor([&] { return blockers.entered() == 2; }));
  ASSERT_EQ(countNamed("fm-spare-0"), 1);

  auto finalized = std::async(std::launch::async, [s] { s->finalize(); });
  ASSERT_TRUE(looks(s, 4));
  EXPECT_EQ(finalized.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  blockers.open();
  ASSERT_EQ(finalized.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blockers.returned(), 2);
  EXPECT_EQ(countNamed("fm-", true), 0);
  EXPECT_EQ(sink.countContaining("spare worker fm-spare-0 leaves (the event loop ended)"), 1);
  QXFMScheduler::destroy();
}

// Workers kept busy by short handlers are not stuck: neither a burst of
// empty handlers, nor a thousand periodic timers, nor a burst of 1 ms
// handlers that keeps all four workers inside handlers at once, with timers
// late by far more than the limit, starts a spare. (The limit is 100 ms
// here, a hundred times the busy handlers' run, so that a loaded machine's
// preemption does not make one of them stuck.)
TEST_F(SpareWorkersTest, SaturationByShortHandlersStartsNoSpare) {
  QXFMScheduler* s = start(4);
  ASSERT_EQ(s->setSpareWorkers(4), 0);
  ASSERT_EQ(s->setStarvationLimit(ms(100)), 0);
  CountingHandler handler;
  const long burst = scaled(200000, 2000);
  for (long i = 0; i < burst; ++i) ASSERT_GT(s->scheduleTimer(kOnce, kOnce, &handler, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return handler.total() == burst; }, 120s));

  CountingHandler periodic;
  std::vector<long> ids;
  for (int i = 0; i < 1000; ++i)
    ids.push_back(s->scheduleTimer(ms(10), ms(10), &periodic, nullptr));
  ASSERT_TRUE(waitFor([&] { return periodic.total() >= 20000; }, 120s));
  for (long id : ids) s->cancelTimer(id);

  CountingHandler busy;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  busy.setAction([&](const void*) {
    const int now = inside.fetch_add(1) + 1;
    int seen = mostInside.load();
    while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
    }
    spinFor(std::chrono::microseconds(1000));
    inside.fetch_sub(1);
    return 0;
  });
  const int busyBurst = 4000;  // about a second of work for the four workers
  for (int i = 0; i < busyBurst; ++i) ASSERT_GT(s->scheduleTimer(kOnce, kOnce, &busy, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return busy.total() == busyBurst; }, 120s));
  EXPECT_EQ(mostInside.load(), 4);  // every worker busy at once
  EXPECT_GT(s->statistics().latenessMax, ms(100));

  const Veskfm::QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.sparesStarted, 0u);
  EXPECT_EQ(stats.starvationEpisodes, 0u);
  EXPECT_EQ(sink.countContaining(kSpareStarted), 0);
}

// What the header promises of a spare beside the starvation itself: it
// never leaves while it runs a handler (here, one that blocks past the idle
// time while the pool's worker is free again), and a lower ceiling lets a
// running spare stay until it leaves by itself.
TEST_F(SpareWorkersTest, SpareStaysInsideItsHandlerAndAfterALowerCeiling) {
  QXFMScheduler* s = start(1);
  ASSERT_EQ(s->setSpareWorkers(1), 0);
  Blockers first;
  ASSERT_GT(s->scheduleTimer(ms(1), kOnce, &first, nullptr), 0);
  ASSERT_TRUE(waitFor([&] { return first.entered() == 1; }));
  blockAll(s, 1);  // the spare takes this one
  ASSERT_TRUE(waitFor([&] { return blockers.entered() == 1; }));
  ASSERT_EQ(countNamed("fm-spare-0"), 1);
  ASSERT_EQ(s->setSpareWorkers(0), 0);
  first.open();  // the pool's worker is free again
  ASSERT_TRUE(waitFor([&] { return first.returned() == 1; }));
  // Past the idle time (2 s), at a look every 250 ms with the ceiling at 0.
  ASSERT_TRUE(looks(s, 12));
  EXPECT_EQ(countNamed("fm-spare-0"), 1);
  EXPECT_EQ(s->statistics().sparesRunning, 1);
  EXPECT_EQ(blockers.returned(), 0);
  blockers.open();
  ASSERT_TRUE(waitFor([&] { return blockers.returned() == 1; }));
  ASSERT_TRUE(sparesGone(s));
}

// Under the manual clock the handlers run on the advancing thread: one that
// stays there past the starvation limit starts no spare.
TEST_F(SpareWorkersTest, ManualClockStartsNoSpare) {
  ASSERT_EQ(Veskfm::QXFMManualClock::install(), 0);
  QXFMScheduler* s = start(1);
  ASSERT_EQ(s->setSpareWorkers(2), 0);
  CountingHandler handler;
  handler.setAction([&](const void*) {
    (void)looks(s, 10);  // 10 looks at every 10 ms: five limits inside it
    return 0;
  });
  s->scheduleTimer(ms(5), ms(5), &handler, nullptr);
  EXPECT_EQ(Veskfm::QXFMManualClock::advance(ms(20)), 0);
  EXPECT_EQ(handler.total(), 4);
  const Veskfm::QXFMSchedulerStats stats = s->statistics();
  EXPECT_EQ(stats.sparesStarted, 0u);
  EXPECT_EQ(stats.starvationEpisodes, 0u);
  EXPECT_EQ(countNamed("fm-spare-", true), 0);
  s->finalize();
  QXFMScheduler::destroy();
  Veskfm::QXFMManualClock::uninstall();
}

// A spare the platform refuses: one record per limit at most, the service
// as it was (the blocked workers' handlers still return and the timers
// fire), and a spare once the platform lets it start.
TEST_F(SpareWorkersTest, RefusedStartIsRecordedAndTriedAgainLater) {
  QXFMScheduler* s = start(1);
  ASSERT_EQ(s->setSpareWorkers(1), 0);
  ASSERT_EQ(s->setStarvationLimit(ms(50)), 0);
  QXFMSchedulerTestAccess::refuseSpareStarts(*s, true);
  ASSERT_GT(s->scheduleTimer(ms(10), ms(10), &heartbeat, nullptr), 0);
  blockAll(s, 1);
  ASSERT_TRUE(waitFor([&] { return blockers.entered() == 1; }));
  ASSERT_TRUE(waitFor([&] { return sink.countContaining(kNotStarted) >= 2; }));
  const auto first = Clock::now();
  ASSERT_TRUE(looks(s, 10));  // a look every 25 ms: 10 looks, at most a few retries
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
  EXPECT_LE(sink.countContaining(kNotStarted), 2 + elapsedMs / 50 + 1);
  EXPECT_EQ(levelOfContaining(kNotStarted), Veskcommon::LEVEL_FAULT);
  EXPECT_EQ(s->statistics().sparesStarted, 0u);

  QXFMSchedulerTestAccess::refuseSpareStarts(*s, false);
  const int beats = heartbeat.beats();
  ASSERT_TRUE(waitFor([&] { return heartbeat.beats() >= beats + 10; }));
  EXPECT_EQ(s->statistics().sparesStarted, 1u);
  blockers.open();
  ASSERT_TRUE(waitFor([&] { return blockers.returned() == 1; }));
}

}  // namespace
