// The scheduler's timer queue against an ordered model: every earliest time,
// every pop (with the periodic timers put back by the queue's own rule),
// every cancel by number and by handler, and the numbers it hands out again;
// and the close that tells each handler its timers are gone.
#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Queue_T.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/High_Res_Timer.h>

#include "QXFMTime.h"
#include "QXFMTimerHeap.h"

namespace {

using Veskfm::QXFMTimerHeap;

class ClosingHandler : public ACE_Event_Handler {
 public:
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override {
    ++closes;
    return 0;
  }
  int closes = 0;
};

// A time given as the queue's interface may carry it: a negative time may
// come with its microseconds negative as well.
ACE_Time_Value usToTime(long long us) {
  ACE_Time_Value t;
  t.set(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
  return t;
}
long long timeToUs(const ACE_Time_Value& t) {
  return static_cast<long long>(t.sec()) * 1000000 + t.usec();
}

struct Timer {
  long long dueUs;
  long long intervalUs;
  ACE_Event_Handler* handler;
};

// A handler whose references are counted, as a host may ask of ACE.
class CountedHandler : public ACE_Event_Handler {
 public:
  CountedHandler() {
    reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
  }
  long references() {
    add_reference();
    return remove_reference() + 1;
  }
};

// The queue and a model of it: number -> timer, and (due, number) in order.
class TimerHeapTest : public ::testing::Test {
 protected:
  long schedule(long long dueUs, long long intervalUs, ACE_Event_Handler* handler) {
    const long id = heap.schedule(handler, nullptr, usToTime(dueUs), usToTime(intervalUs));
    EXPECT_GE(id, 0);
    EXPECT_EQ(model.count(id), 0U) << "number " << id << " handed out twice";
    model[id] = Timer{dueUs, intervalUs, handler};
    order.insert({dueUs, id});
    return id;
  }
  void forget(long id) {
    order.erase({model[id].dueUs, id});
    model.erase(id);
  }
  // Whatever the queue holds is what the model holds, and its earliest
  // timer is due first.
  void expectSameAsModel() {
    ASSERT_EQ(heap.size(), model.size());
    ASSERT_EQ(heap.is_empty(), model.empty());
    if (!model.empty()) {
      EXPECT_EQ(timeToUs(heap.earliest_time()), order.begin()->first);
      EXPECT_EQ(timeToUs(heap.get_first()->get_timer_value()), order.begin()->first);
    }
    std::set<long> seen;
    auto& it = heap.iter();
    for (it.first(); !it.isdone(); it.next()) {
      const auto* node = it.item();
      ASSERT_EQ(model.count(node->get_timer_id()), 1U);
      EXPECT_EQ(timeToUs(node->get_timer_value()), model[node->get_timer_id()].dueUs);
      seen.insert(node->get_timer_id());
    }
    EXPECT_EQ(seen.size(), model.size());
  }
  // Pops what is due at `nowUs` by the queue's protocol, as a worker does;
  // returns the numbers in the order popped.
  std::vector<long> popDue(long long nowUs) {
    std::vector<long> popped;
    popInto(nowUs, popped);
    return popped;
  }
  void popInto(long long nowUs, std::vector<long>& popped) {
    ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
    for (;;) {
      // The node a pop takes, if one is due: the queue's earliest.
      const long id = heap.is_empty() ? -1 : heap.get_first()->get_timer_id();
      if (heap.dispatch_info(usToTime(nowUs), info) == 0) break;
      ASSERT_EQ(model.count(id), 1U);
      EXPECT_EQ(model[id].dueUs, order.begin()->first) << "popped before an earlier timer";
      EXPECT_LE(model[id].dueUs, nowUs);
      EXPECT_EQ(info.type_, model[id].handler);
      popped.push_back(id);
      Timer timer = model[id];
      forget(id);
      if (timer.intervalUs > 0) {
        // The queue's rule: the next point of the period's grid after now.
        while (timer.dueUs <= nowUs) timer.dueUs += timer.intervalUs;
        model[id] = timer;
        order.insert({timer.dueUs, id});
      }
    }
  }

  ClosingHandler a, b, c;  // before the queue, whose close at its end calls them
  QXFMTimerHeap heap;
  std::map<long, Timer> model;
  std::set<std::pair<long long, long>> order;
};

// Thousands of random operations, checked against the model after each.
TEST_F(TimerHeapTest, MatchesAnOrderedModelThroughRandomOperations) {
  std::mt19937 random(20261226);
  ACE_Event_Handler* const handlers[] = {&a, &b, &c};
  long long nowUs = -2000000;  // the manual clock's times start near zero
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(random() % 10);
    if (op < 5 || model.empty()) {
      // Due times bunched, so that many are equal.
      const long long dueUs = nowUs + static_cast<long long>(random() % 64) * 250000 - 1000000;
      const long long intervalUs = random() % 4 == 0 ? 1 + random() % 3000000 : 0;
      schedule(dueUs, intervalUs, handlers[random() % 3]);
    } else if (op < 7) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      const long id = it->first;
      const void* act = &a;
      ASSERT_EQ(heap.cancel(id, &act, 1), 1);
      EXPECT_EQ(act, nullptr);
      forget(id);
      EXPECT_EQ(heap.cancel(id, nullptr, 1), 0) << "cancelled twice";
    } else if (op < 9) {
      nowUs += static_cast<long long>(random() % 1000000);
      (void)popDue(nowUs);
    } else {
      // Numbers the queue does not hold.
      EXPECT_EQ(heap.cancel(-1, nullptr, 1), 0);
      EXPECT_EQ(heap.cancel(1L << 40, nullptr, 1), 0);
    }
    expectSameAsModel();
    if (HasFailure()) return;
  }
}

TEST_F(TimerHeapTest, PopsInDueOrderIncludingTimesBeforeZero) {
  const long long dues[] = {5, -1500000, 0, -1, 3000000, -999999, 2};
  for (const long long due : dues) schedule(due, 0, &a);
  std::vector<long long> popped;
  ACE_Timer_Node_Dispatch_Info_T<ACE_Event_Handler*> info;
  while (!heap.is_empty()) {
    popped.push_back(timeToUs(heap.earliest_time()));
    ASSERT_EQ(heap.dispatch_info(heap.earliest_time(), info), 1);
  }
  std::vector<long long> sorted(std::begin(dues), std::end(dues));
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(popped, sorted);
}

TEST_F(TimerHeapTest, CancelByHandlerTakesAllOfItsTimersAndOnlyThose) {
  for (int i = 0; i < 300; ++i) schedule((i * 7919) % 1000, i % 5 == 0 ? 10 : 0, i % 3 ? &a : &b);
  const auto ofB = std::count_if(model.begin(), model.end(),
                                 [&](const auto& entry) { return entry.second.handler == &b; });
  EXPECT_EQ(heap.cancel(&b, 1), ofB);
  for (auto it = model.begin(); it != model.end();) {
    const auto next = std::next(it);
    if (it->second.handler == &b) forget(it->first);
    it = next;
  }
  expectSameAsModel();
  EXPECT_EQ(heap.cancel(&b, 1), 0);
  EXPECT_EQ(b.closes, 0);  // told not to call handle_close
}

// A popped one-shot timer's number is free at once and handed out again; a
// popped periodic timer keeps its number.
TEST_F(TimerHeapTest, NumbersOfPoppedOneShotsAreHandedOutAgain) {
  const long once = schedule(10, 0, &a);
  const long periodic = schedule(20, 100, &b);
  EXPECT_EQ(popDue(20), (std::vector<long>{once, periodic}));
  EXPECT_EQ(heap.cancel(once, nullptr, 1), 0);
  const long next = schedule(1000, 0, &c);
  EXPECT_EQ(next, once);
  expectSameAsModel();
  EXPECT_EQ(heap.cancel(periodic, nullptr, 1), 1);
  forget(periodic);
  // Taken out by remove_first(), a node keeps its number, which cancel()
  // does not find, until it is given back.
  const long other = schedule(2000, 0, &a);
  auto* const taken = heap.remove_first();
  ASSERT_EQ(taken->get_timer_id(), next);
  EXPECT_EQ(heap.cancel(next, nullptr, 1), 0);
  EXPECT_EQ(heap.size(), 1U);
  heap.return_node(taken);
  forget(next);
  EXPECT_EQ(schedule(3000, 0, &b), next);
  EXPECT_EQ(heap.cancel(other, nullptr, 1), 1);
  forget(other);
  expectSameAsModel();
}

TEST_F(TimerHeapTest, CloseTellsEachHandlerOfEachOfItsTimers) {
  for (int i = 0; i < 2500; ++i) schedule(i, 0, i % 2 ? &a : &b);
  EXPECT_EQ(heap.close(), 0);
  EXPECT_TRUE(heap.is_empty());
  EXPECT_EQ(a.closes, 1250);
  EXPECT_EQ(b.closes, 1250);
  // Still usable: a closed queue is an empty one.
  model.clear();
  order.clear();
  schedule(5, 0, &c);
  expectSameAsModel();
}

// The upcalls left out for a handler named uncounted() are the ones that
// would do nothing for it: one whose references are counted keeps them,
// and a cancel that is to call handle_close() still calls it.
TEST_F(TimerHeapTest, UncountedHandlersLoseOnlyUpcallsThatDoNothing) {
  CountedHandler counted;
  heap.uncounted(&a);
  heap.uncounted(&counted);  // ignored: its references are counted
  const long before = counted.references();
  long countedId = -1;
  long closingId = -1;
  {
    ACE_GUARD(ACE_SYNCH_RECURSIVE_MUTEX, guard, heap.mutex());
    countedId = heap.scheduleLocked(&counted, nullptr, usToTime(10), ACE_Time_Value::zero);
    closingId = heap.scheduleLocked(&a, nullptr, usToTime(20), ACE_Time_Value::zero);
  }
  EXPECT_EQ(counted.references(), before + 1) << "registration() left out";
  EXPECT_EQ(heap.cancel(countedId, nullptr, 1), 1);
  EXPECT_EQ(counted.references(), before);
  EXPECT_EQ(heap.cancel(closingId, nullptr, 0), 1);
  EXPECT_EQ(a.closes, 1) << "handle_close() left out";
}

// addTimes() gives what ACE's operator+ gives, whatever the signs.
TEST(QueueTimeTest, AddTimesMatchesAcesSum) {
  const struct {
    long long aUs;
    long long bUs;
  } cases[] = {
      {0, 0},
      {1500000, 250000},
      {1999999, 1},        // a carry to exactly a second
      {999999, 999999},    // the largest carry
      {-1500000, 250000},  // a time before zero
      {2000000, -2500000},
      {-1, -999999},
      {static_cast<long long>(Veskfm::kFarUs / 1000000) * 1000000, 999999},
  };
  for (const auto& c : cases) {
    const ACE_Time_Value a = usToTime(c.aUs);
    const ACE_Time_Value b = usToTime(c.bUs);
    const ACE_Time_Value sum = Veskfm::addTimes(a, b);
    const ACE_Time_Value expected = a + b;
    EXPECT_EQ(sum.sec(), expected.sec()) << c.aUs << " + " << c.bUs;
    EXPECT_EQ(sum.usec(), expected.usec()) << c.aUs << " + " << c.bUs;
  }
}

// usToTime() gives a time in ACE's normal form, as ACE's own constructor
// makes it, and zero for a count below zero.
TEST(QueueTimeTest, UsToTimeMatchesAcesConstructor) {
  const long long cases[] = {1, 999999, 1000000, 1999999, 86400LL * 1000000 + 7, Veskfm::kFarUs};
  for (const long long us : cases) {
    const ACE_Time_Value made = Veskfm::usToTime(us);
    const ACE_Time_Value expected(static_cast<time_t>(us / 1000000),
                                  static_cast<suseconds_t>(us % 1000000));
    EXPECT_EQ(made.sec(), expected.sec()) << us;
    EXPECT_EQ(made.usec(), expected.usec()) << us;
  }
  EXPECT_EQ(Veskfm::usToTime(0), ACE_Time_Value::zero);
  EXPECT_EQ(Veskfm::usToTime(-1500000), ACE_Time_Value::zero);
}

// The queue's clock is the one ACE's high-resolution timer tells: a read
// of it lies between two reads of that.
TEST(QueueTimeTest, QueueClockIsTheHighResolutionTimersClock) {
  const ACE_Time_Value before = ACE_High_Res_Timer::gettimeofday_hr();
  const ACE_Time_Value now = Veskfm::queueClock();
  const long long nowUs = Veskfm::queueClockUs();
  const ACE_Time_Value after = ACE_High_Res_Timer::gettimeofday_hr();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_LE(Veskfm::toUs(now), nowUs);
  EXPECT_LE(nowUs, Veskfm::toUs(after));
  EXPECT_GE(now.usec(), 0);
  EXPECT_LT(now.usec(), ACE_ONE_SECOND_IN_USECS);
}

}  // namespace
