// A module's 30 s heartbeat alarm, tested on the manual clock: two minutes
// of the module's life in about a millisecond. Exits 0 when the alarm
// behaves.
#include <fm_schedule/QXFMManualClock.h>
#include <fm_schedule/QXFMScheduler.h>

#include <cstdio>

using namespace Veskfm;

// The module under test: raises an alarm when no heartbeat came for 30 s.
struct HeartbeatMonitor : ACE_Event_Handler {
  long watchdog = -1;
  bool alarmRaised = false;
  void heartbeat() {  // re-arms the 30 s watchdog
    QXFMScheduler* s = QXFMScheduler::getInstance();
    if (watchdog != -1) s->cancelTimer(watchdog);
    watchdog = s->scheduleTimer(ACE_Time_Value(30), ACE_Time_Value::zero, this, nullptr);
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    alarmRaised = true;
    return 0;
  }
};

int main() {
  QXFMManualClock::install();  // before initialize()
  QXFMScheduler::initialize(4);
  HeartbeatMonitor monitor;
  monitor.heartbeat();
  QXFMManualClock::advance(ACE_Time_Value(20));
  monitor.heartbeat();  // at 20 s: due again at 50 s
  QXFMManualClock::advance(ACE_Time_Value(29));
  const bool quietAt49 = !monitor.alarmRaised;
  QXFMManualClock::advance(ACE_Time_Value(1));
  const bool raisedAt50 = monitor.alarmRaised;  // on this thread, before advance() returned
  QXFMScheduler::destroy();
  QXFMManualClock::uninstall();  // after destroy()
  std::printf("quiet at 49 s: %s, raised at 50 s: %s\n", quietAt49 ? "yes" : "no",
              raisedAt50 ? "yes" : "no");
  return quietAt49 && raisedAt50 ? 0 : 1;
}
