// The smallest host, both ways: a periodic timer of an ACE_Event_Handler,
// cancelled by its ID, and a one-shot closure that its handle owns, on two
// workers.
#include <fm_schedule/QXFMScheduler.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

// Main polls the handlers' counters until the periodic timer has fired three times and the
// one-shot once, then cancels, finalises and destroys while both handlers are still alive.
class Counter : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    ++fired;
    return 0;
  }
  // Atomic because workers increment it while main polls, and one timer's dispatches may overlap.
  std::atomic<int> fired{0};
};

int main() {
  using namespace std::chrono_literals;
  Veskfm::QXFMScheduler::initialize(2);
  Veskfm::QXFMScheduler* scheduler = Veskfm::QXFMScheduler::getInstance();
  scheduler->setSpareWorkers(2);  // timers keep firing while both workers are stuck

  // A handler: the host keeps it alive and cancels its timer by ID.
  Counter periodic;
  const ACE_Time_Value tenMs(0, 10 * 1000);
  const long tick = scheduler->scheduleTimer(tenMs, tenMs, &periodic, nullptr);
  // A closure: the handle owns the timer, and cancels it if it goes first.
  std::atomic<int> oneShot{0};
  Veskfm::QXFMTimerHandle once = scheduler->scheduleOnce(10ms, [&oneShot] { ++oneShot; });
  while (periodic.fired < 3 || oneShot < 1) std::this_thread::sleep_for(1ms);
  const int cancelled = scheduler->cancelTimer(tick);  // 0: no call after this returns

  scheduler->finalize();
  Veskfm::QXFMScheduler::destroy();
  std::printf("periodic fired %d times, one-shot %d time\n", periodic.fired.load(), oneShot.load());
  return cancelled == 0 && oneShot == 1 ? 0 : 1;
}
