// A small host: starts the scheduler with 4 worker threads, runs one periodic
// timer briefly, then finalises and destroys it. Every record goes to stderr.
#include <common_log/TraceClient.h>
#include <fm_schedule/QXFMScheduler.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

class Heartbeat : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int count() const { return m_count.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> m_count{0};
};

}  // namespace

int main() {
  Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_INFO);
  Veskfm::QXFMScheduler::initialize(4);
  Veskfm::QXFMScheduler* scheduler = Veskfm::QXFMScheduler::getInstance();

  Heartbeat heartbeat;
  const long id = scheduler->scheduleTimer(ACE_Time_Value(0, 10000), ACE_Time_Value(0, 10000),
                                           &heartbeat, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  scheduler->cancelTimer(id);

  scheduler->finalize();
  Veskfm::QXFMScheduler::destroy();
  std::fprintf(stderr, "heartbeat fired %d times\n", heartbeat.count());
  return id >= 10 && heartbeat.count() > 0 ? 0 : 1;
}
