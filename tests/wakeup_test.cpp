// Waking the worker that waits in the reactor: a timer queued ahead of every
// other must end that wait, whether a host or a handler queues it and however
// inserts race with the wake-up; and the wake-up notices are coalesced, so
// that at most one is ever pending.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "QXFMWakeupCoalescer.h"
#include "TestSupport.h"

namespace {

using Veskfm::QXFMScheduler;
using Veskfm::QXFMSchedulerTestAccess;
using Veskfm::QXFMWakeupCoalescer;
using namespace fmtest;

const ACE_Time_Value kHour(3600);

// ------------------------------------------------------- the coalescing protocol

// A notify channel that counts what is in it, like the reactor's.
struct FakeChannel {
  int pending = 0;  // notices sent and not yet read
  int sent = 0;
  bool failing = false;
  static int send(void* self) {
    auto* channel = static_cast<FakeChannel*>(self);
    if (channel->failing) return -1;
    ++channel->pending;
    ++channel->sent;
    return 0;
  }
};

struct ProtocolCase {
  const char* name;
  // w = wake(), c = a worker reads one notice and calls consumed(),
  // x = consumed() for a notice that was not ours, f = the channel starts
  // failing, o = it works again.
  const char* steps;
  int sent;     // notices sent in all
  int pending;  // still unread at the end
};

void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name << " (" << c.steps << ")"; }

class CoalescerProtocolTest : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(CoalescerProtocolTest, SendsWhatNoWaiterCanMissAndNoMore) {
  FakeChannel channel;
  QXFMWakeupCoalescer coalescer(&FakeChannel::send, &channel);
  for (const char* step = GetParam().steps; *step != '\0'; ++step) {
    switch (*step) {
      case 'w':
        coalescer.wake();
        break;
      case 'c':
        ASSERT_GT(channel.pending, 0) << "a worker cannot read a notice that was never sent";
        --channel.pending;
        coalescer.consumed();
        break;
      case 'x':
        coalescer.consumed();
        break;
      case 'f':
        channel.failing = true;
        break;
      case 'o':
        channel.failing = false;
        break;
    }
    EXPECT_LE(channel.pending, 1) << "more than one notice pending after step " << *step;
  }
  EXPECT_EQ(channel.sent, GetParam().sent);
  EXPECT_EQ(channel.pending, GetParam().pending);
  EXPECT_EQ(coalescer.sent(), static_cast<unsigned long long>(GetParam().sent));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CoalescerProtocolTest,
    ::testing::Values(ProtocolCase{"OneRequestSendsOneNotice", "w", 1, 1},
                      ProtocolCase{"RequestsWhilePendingAreCoalesced", "www", 1, 1},
                      ProtocolCase{"ConsumedUnmarkedNoticeIsNotResent", "wc", 1, 0},
                      // The window between a worker's read of the notice and the next
                      // worker's timeout: a request there marks the notice, and the
                      // consumer sends one more.
                      ProtocolCase{"RequestBeforeConsumptionIsResent", "wwc", 2, 1},
                      ProtocolCase{"ResentNoticeIsConsumedToo", "wwcc", 2, 0},
                      // A request after the consumption finds nothing pending and sends.
                      ProtocolCase{"RequestAfterConsumptionSendsAgain", "wcw", 2, 1},
                      ProtocolCase{"ManyRoundsKeepOneNoticeAtATime", "wwwcwwcwcc", 4, 0},
                      ProtocolCase{"StrayConsumptionSendsNothing", "wcx", 1, 0},
                      // A channel that refuses leaves nothing pending: the next request
                      // tries again.
                      ProtocolCase{"FailedSendIsRetriedByTheNextRequest", "fwow", 1, 1},
                      ProtocolCase{"FailedResendLeavesNothingPending", "wwfcow", 2, 1}),
    [](const ::testing::TestParamInfo<ProtocolCase>& param) {
      return std::string(param.param.name);
    });

// ----------------------------------------------------------- the real reactor

// Notes when each expiry came, by token, and can run an action inside it.
class StampingHandler : public ACE_Event_Handler {
 public:
  ~StampingHandler() override {
    waitFor([this] { return m_inFlight.load() == 0; });
  }
  int handle_timeout(const ACE_Time_Value&, const void* act) override {
    m_inFlight.fetch_add(1);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_fired.emplace_back(act, Clock::now());
    }
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      action = m_action;
    }
    if (action) action();
    m_inFlight.fetch_sub(1);
    return 0;
  }
  void setAction(std::function<void()> action) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_action = std::move(action);
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fired.size();
  }
  // When `act` fired first, if it did.
  bool firedAt(const void* act, Clock::time_point* when) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_fired) {
      if (entry.first == act) {
        *when = entry.second;
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::pair<const void*, Clock::time_point>> m_fired;  // guarded by m_lock
  std::function<void()> m_action;                                  // guarded by m_lock
  std::atomic<int> m_inFlight{0};
};

class WakeupTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_FAULT);
  }
  // Every worker of a fresh scheduler waits toward a timer an hour away.
  QXFMScheduler* startAsleep(int threads) {
    QXFMScheduler* s = start(threads);
    EXPECT_NE(s->scheduleTimer(kHour, kOnce, &parked, nullptr), -1);
    return s;
  }
  CountingHandler parked;
};

// A timer that the workers would otherwise reach only after an hour fires
// within this: generous for a loaded machine, and still nothing like an hour.
constexpr auto kWakeBound = 2s;

// What this proves: a 1 ms timer scheduled from a host thread ends the wait
// of a worker that sleeps toward an hour, round after round (each round
// starts with the workers asleep again).
TEST_F(WakeupTest, HostScheduledTimerEndsTheWorkersWait) {
  StampingHandler handler;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(4);
  const int rounds = static_cast<int>(scaled(100, 20));
  for (int round = 0; round < rounds; ++round) {
    const auto scheduled = Clock::now();
    ASSERT_NE(s->scheduleTimer(ms(1), kOnce, &handler, token(round + 1)), -1);
    ASSERT_TRUE(
        waitFor([&] { return handler.count() == static_cast<std::size_t>(round + 1); }, kWakeBound))
        << "round " << round << ": the timer waited for the hour timer";
    Clock::time_point fired;
    ASSERT_TRUE(handler.firedAt(token(round + 1), &fired));
    EXPECT_LT(fired - scheduled, kWakeBound);
  }
}

// What this proves: the same from inside a handler, while the other workers
// wait in the reactor toward the hour timer.
TEST_F(WakeupTest, HandlerScheduledTimerEndsTheWorkersWait) {
  StampingHandler target;
  StampingHandler starter;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(4);
  std::atomic<int> round{0};
  starter.setAction([&] {
    QXFMScheduler::getInstance()->scheduleTimer(ms(1), kOnce, &target, token(round.load() + 1));
  });
  const int rounds = static_cast<int>(scaled(100, 20));
  for (; round.load() < rounds; round.fetch_add(1)) {
    const int r = round.load();
    ASSERT_NE(s->scheduleTimer(ACE_Time_Value::zero, kOnce, &starter, token(r + 1)), -1);
    ASSERT_TRUE(
        waitFor([&] { return target.count() == static_cast<std::size_t>(r + 1); }, kWakeBound))
        << "round " << r << ": the handler's timer waited for the hour timer";
  }
}

// What this proves: racing inserts of ever earlier timers from several
// threads never leave a timer waiting for a later one. Each thread queues
// 1000 ms, 500 ms and then a 1 ms timer, all at once with the others; a lost
// wake-up for the last inserts would leave their timers until the worker
// woke for a 500 ms one. The gaps are wide so that the bound (450 ms late)
// holds on a loaded machine and only a lost wake-up breaks it.
TEST_F(WakeupTest, RacingEarlierInsertsNeverWaitForALaterTimer) {
  constexpr int kThreads = 4;
  const long delays[] = {1000, 500, 1};
  constexpr int kPerThread = 3;
  StampingHandler handler;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(4);
  const int rounds = static_cast<int>(scaled(12, 4));
  for (int round = 0; round < rounds; ++round) {
    std::vector<Clock::time_point> scheduled(kThreads * kPerThread);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    const std::intptr_t base = 1 + round * kThreads * kPerThread;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int k = 0; k < kPerThread; ++k) {
          const int index = t * kPerThread + k;
          scheduled[index] = Clock::now();
          s->scheduleTimer(ms(delays[k]), kOnce, &handler, token(base + index));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const std::size_t expected = static_cast<std::size_t>((round + 1) * kThreads * kPerThread);
    ASSERT_TRUE(waitFor([&] { return handler.count() == expected; }, 10s)) << "round " << round;
    for (int index = 0; index < kThreads * kPerThread; ++index) {
      Clock::time_point fired;
      ASSERT_TRUE(handler.firedAt(token(base + index), &fired));
      const auto due = scheduled[index] + std::chrono::milliseconds(delays[index % kPerThread]);
      // Less than the 499 ms to the next later timer of the same thread.
      EXPECT_LT(fired - due, 450ms)
          << "round " << round << ", timer of " << delays[index % kPerThread] << " ms";
    }
  }
}

// Whether a worker thread of this process is waiting in select() (the
// reactor's wait), other than `except`; read from /proc. False where the
// system call numbers are not known.
bool aWorkerWaitsInSelect(pid_t except) {
#if defined(__x86_64__)
  const long selectCalls[] = {23, 270};  // select, pselect6
#else
  const long selectCalls[] = {-1, -1};
#endif
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
    if (tid <= 0 || tid == except) continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("fm-worker-", 0) != 0) continue;
    std::ifstream syscall(dir + "/syscall");
    long number = -2;
    syscall >> number;
    if (number == selectCalls[0] || number == selectCalls[1]) found = true;
  }
  closedir(tasks);
  return found;
}

// What this proves: a new earliest timer queued while a worker has taken a
// wake-up notice out of the reactor but not yet consumed it (so the request
// only marks that notice), with the next worker already waiting in select()
// toward a later timer, still fires at once: the consumer of the marked
// notice sends one more. The window is held open on purpose, through a hook
// of the real reactor's consumer. The first timer is due within the
// second that bounds any wait, so that it needs a notice, and far enough
// that the 20 ms one, had it waited for it, would be 400 ms late or more.
TEST_F(WakeupTest, TimerQueuedWhileANoticeIsBeingConsumedStillWakesTheWaitingWorker) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the wait in select() is recognised by x86-64 system call numbers";
#endif
  StampingHandler handler;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(2);
  ASSERT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::wakeupPending(*s); }));
  HeldConsumer held;
  QXFMSchedulerTestAccess::setConsumeHook(*s, &HeldConsumer::hook, &held);
  held.armed.store(true);
  // Earlier than the hour timer, and due before the waiting worker's wait
  // ends: one notice, whose consumer is held.
  const auto first = Clock::now();
  ASSERT_NE(s->scheduleTimer(ms(900), kOnce, &handler, token(1)), -1);
  ASSERT_EQ(held.entered.get_future().wait_for(kWakeBound), std::future_status::ready)
      << "the first timer sent no notice";
  // The other worker waits in select() toward the 900 ms timer.
  const bool waiting = waitFor([&] { return aWorkerWaitsInSelect(held.tid.load()); }, 300ms);
  const auto second = Clock::now();
  if (waiting) {
    // Earlier again: the notice is pending, so this only marks it.
    ASSERT_NE(s->scheduleTimer(ms(20), kOnce, &handler, token(2)), -1);
  }
  held.release.set_value();
  ASSERT_TRUE(waiting) << "no worker came to wait in select()";
  ASSERT_TRUE(waitFor([&] { return handler.count() == 2; }, kWakeBound + 900ms));
  Clock::time_point fired;
  ASSERT_TRUE(handler.firedAt(token(2), &fired));
  EXPECT_LT(fired - second, 400ms)
      << "the 20 ms timer waited for the 900 ms one ("
      << std::chrono::duration<double>(second - first).count() << " s after it)";
  QXFMSchedulerTestAccess::setConsumeHook(*s, nullptr, nullptr);
}

// ------------------------------------------------ no notice that is not needed

// What this proves: a host that schedules and cancels a request timeout due
// before every other timer, over and over (an idle server's pattern), does
// not send a notice with every schedule: only a timer due before the
// waiting worker's wait ends needs one, and after the first the worker waits
// toward one of these timeouts. Timers due soon, scheduled among the pairs,
// still fire within the wake bound.
TEST_F(WakeupTest, ScheduleAndCancelOfTheEarliestTimerSendsFewNotices) {
  StampingHandler handler;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(4);
  CountingHandler timeouts;
  ASSERT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::wakeupPending(*s); }));
  const unsigned long long before = QXFMSchedulerTestAccess::noticesSent(*s);
  const auto started = Clock::now();
  int probes = 0;
  auto nextProbe = started;
  while (Clock::now() - started < 300ms) {
    const long id = s->scheduleTimer(ACE_Time_Value(1), kOnce, &timeouts, nullptr);
    ASSERT_NE(id, -1);
    ASSERT_EQ(s->cancelTimer(id), 0);
    if (Clock::now() >= nextProbe) {
      ASSERT_NE(s->scheduleTimer(ms(2), kOnce, &handler, token(++probes)), -1);
      nextProbe += 50ms;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const unsigned long long notices = QXFMSchedulerTestAccess::noticesSent(*s) - before;
  // A probe needs its own; the pairs' timers, a second away, none, since
  // the waiting worker's wait never lasts longer. Sent with every schedule,
  // they were thousands; with a wait that had no bound while the queue was
  // empty, up to a hundred and more.
  EXPECT_LE(static_cast<double>(notices), 2.0 * probes + 10.0)
      << notices << " notices in " << seconds << " s with " << probes << " probes";
  ASSERT_TRUE(
      waitFor([&] { return handler.count() == static_cast<std::size_t>(probes); }, kWakeBound));
  EXPECT_EQ(timeouts.total(), 0);
}

// What this proves: a new earliest timer due after the waiting worker's wait
// ends gets no notice, and still fires on time: the worker finds it when it
// wakes by itself and computes its wait again.
TEST_F(WakeupTest, TimerDueAfterTheWaitEndsFiresWithoutANotice) {
  StampingHandler handler;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(2);
  CountingHandler early;
  // The workers now wait toward a timer 300 ms away, then it goes.
  const long id = s->scheduleTimer(ms(300), kOnce, &early, nullptr);
  ASSERT_NE(id, -1);
  const long long dueUs = Veskfm::queueClockUs() + 300000;
  ASSERT_TRUE(waitFor([&] {
    const long long wakesBy = QXFMSchedulerTestAccess::workerWakesByUs(*s);
    return !QXFMSchedulerTestAccess::wakeupPending(*s) && wakesBy <= dueUs + 1000;
  })) << "no worker came to wait toward the 300 ms timer";
  ASSERT_EQ(s->cancelTimer(id), 0);
  const unsigned long long before = QXFMSchedulerTestAccess::noticesSent(*s);
  const auto scheduled = Clock::now();
  ASSERT_NE(s->scheduleTimer(ms(400), kOnce, &handler, token(1)), -1);
  EXPECT_EQ(QXFMSchedulerTestAccess::noticesSent(*s), before);
  ASSERT_TRUE(waitFor([&] { return handler.count() == 1; }, kWakeBound + 400ms))
      << "the 400 ms timer waited for the hour timer";
  Clock::time_point fired;
  ASSERT_TRUE(handler.firedAt(token(1), &fired));
  EXPECT_GE(fired - scheduled, 400ms);
  EXPECT_LT(fired - scheduled, 400ms + kWakeBound);
  EXPECT_EQ(early.total(), 0);
}

// What this proves: a waiting worker wakes by itself within a second,
// whether the queue is empty (as it is between a host's schedule and its
// cancel) or holds only a timer further away, so that a timer due later
// than that needs no notice; it fires on time.
class WaitBoundTest : public WakeupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitBoundTest, WaitingWorkerWakesWithinASecond) {
  const bool hourTimer = GetParam();
  StampingHandler handler;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = hourTimer ? startAsleep(2) : start(2);
  ASSERT_TRUE(waitFor([&] {
    const long long wakesBy = QXFMSchedulerTestAccess::workerWakesByUs(*s);
    return !QXFMSchedulerTestAccess::wakeupPending(*s) &&
           wakesBy <= Veskfm::queueClockUs() + 1000000;
  })) << "the waiting worker's wait has no bound";
  const unsigned long long before = QXFMSchedulerTestAccess::noticesSent(*s);
  const auto scheduled = Clock::now();
  ASSERT_NE(s->scheduleTimer(ms(1500), kOnce, &handler, token(1)), -1);
  EXPECT_EQ(QXFMSchedulerTestAccess::noticesSent(*s), before);
  ASSERT_TRUE(waitFor([&] { return handler.count() == 1; }, kWakeBound + 1500ms));
  Clock::time_point fired;
  ASSERT_TRUE(handler.firedAt(token(1), &fired));
  EXPECT_GE(fired - scheduled, 1500ms);
  EXPECT_LT(fired - scheduled, 1500ms + kWakeBound);
}

INSTANTIATE_TEST_SUITE_P(Queued, WaitBoundTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& queued) {
                           return queued.param ? std::string("OnlyAnHourTimer")
                                               : std::string("Nothing");
                         });

// Spins for `us` microseconds at each expiry: enough of them keep every
// worker dispatching.
class SpinningHandler : public ACE_Event_Handler {
 public:
  explicit SpinningHandler(long us) : m_us(us) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    spinFor(std::chrono::microseconds(m_us));
    m_calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  long calls() const { return m_calls.load(); }

 private:
  const long m_us;
  std::atomic<long> m_calls{0};
};

// What this proves: while every worker is kept dispatching (200 periodic
// 1 ms timers of 50 us each on 4 workers: ten times what they can serve), a
// host that schedules a timer due before every other, and cancels it, over
// and over, sends next to no notices: the workers do not read the one
// pending while timers are due, so every later request only marks it. Once
// the load goes, the notice is consumed and nothing stays pending, and the
// workers, asleep toward the hour timer again, still wake for a new timer.
// Of the host's timers, those whose cancel failed ran, once each, and no
// other did.
TEST_F(WakeupTest, EarliestTimerScheduledAndCancelledUnderSaturationSendsFewNotices) {
  SpinningHandler busy(50);
  StampingHandler handler;
  CountingHandler earliest;
  FinalizeOnExit finalizeFirst;
  QXFMScheduler* s = startAsleep(4);
  std::vector<long> load;
  for (int i = 0; i < 200; ++i) {
    load.push_back(s->scheduleTimer(ms(1), ms(1), &busy, nullptr));
    ASSERT_NE(load.back(), -1);
  }
  ASSERT_TRUE(waitFor([&] { return busy.calls() >= 2000; }));
  const unsigned long long before = QXFMSchedulerTestAccess::noticesSent(*s);
  const unsigned long long staleBefore = s->statistics().staleExpiries;
  const auto started = Clock::now();
  long pairs = 0;
  long lateCancels = 0;
  while (Clock::now() - started < 300ms) {
    // A second in the past: due before every periodic timer, however late.
    const long id = s->scheduleTimer(ACE_Time_Value(-1), kOnce, &earliest, nullptr);
    ASSERT_NE(id, -1);
    lateCancels += s->cancelTimer(id) == 0 ? 0 : 1;
    ++pairs;
  }
  const unsigned long long notices = QXFMSchedulerTestAccess::noticesSent(*s) - before;
  // One notice sent with every schedule (no coalescing) makes one per pair.
  EXPECT_LE(static_cast<double>(notices), 20.0 + pairs / 1000.0)
      << notices << " notices for " << pairs << " schedules of the earliest timer";
  // A cancel that came too late (101) found the timer's dispatch begun, and
  // waited for it: each of those timers ran, and no other did. One popped
  // but erased before its dispatch looked it up was answered 0, and its
  // expiry, once it reaches the dispatch, is a stale one, never a call.
  EXPECT_EQ(earliest.total(), lateCancels);
  // (Before the load's periodic timers are cancelled, whose expiries on
  // their way would be stale ones too.)
  EXPECT_LE(static_cast<long>(s->statistics().staleExpiries - staleBefore), pairs - lateCancels);

  // Still saturated, a new timer is served.
  ASSERT_NE(s->scheduleTimer(ms(1), kOnce, &handler, token(1)), -1);
  EXPECT_TRUE(waitFor([&] { return handler.count() == 1; }, kWakeBound))
      << "a timer scheduled under saturation waited";

  // The load goes: nothing stays pending, and the workers wait toward the
  // hour timer, from which a new one wakes them.
  for (long id : load) ASSERT_EQ(s->cancelTimer(id), 0);
  EXPECT_TRUE(waitFor([&] { return !QXFMSchedulerTestAccess::wakeupPending(*s); }))
      << "a notice stayed pending after the load";
  const auto scheduled = Clock::now();
  ASSERT_NE(s->scheduleTimer(ms(20), kOnce, &handler, token(2)), -1);
  ASSERT_TRUE(waitFor([&] { return handler.count() == 2; }, kWakeBound))
      << "the 20 ms timer waited for the hour timer";
  Clock::time_point firedAt;
  ASSERT_TRUE(handler.firedAt(token(2), &firedAt));
  EXPECT_LT(firedAt - scheduled, kWakeBound);
  std::printf(
      "saturated: %ld schedules of the earliest timer (%ld cancelled too late), %llu "
      "notices\n",
      pairs, lateCancels, notices);
}

}  // namespace
