// The smallest host: one periodic and one one-shot timer on two workers.
#include <fm_schedule/QXFMScheduler.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

class Counter : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    ++fired;
    return 0;
  }
  std::atomic<int> fired{0};
};

int main() {
  Veskfm::QXFMScheduler::initialize(2);
  Veskfm::QXFMScheduler* scheduler = Veskfm::QXFMScheduler::getInstance();
  scheduler->setSpareWorkers(2);  // timers keep firing while both workers are stuck

  Counter periodic, oneShot;
  const ACE_Time_Value tenMs(0, 10 * 1000);
  const long tick = scheduler->scheduleTimer(tenMs, tenMs, &periodic, nullptr);
  scheduler->scheduleTimer(tenMs, ACE_Time_Value::zero, &oneShot, nullptr);
  while (periodic.fired < 3 || oneShot.fired < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int cancelled = scheduler->cancelTimer(tick);  // 0: no call after this returns

  scheduler->finalize();
  Veskfm::QXFMScheduler::destroy();
  std::printf("periodic fired %d times, one-shot %d time\n", periodic.fired.load(),
              oneShot.fired.load());
  return cancelled == 0 && oneShot.fired == 1 ? 0 : 1;
}
