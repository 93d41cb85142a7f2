// A module's retry with backoff, tested with GoogleTest on the manual clock:
// a minute of retries in well under a millisecond, in the same order on
// every run. The fixture installs the clock before it creates the
// scheduler, and takes both down after each test, so that every test starts
// at virtual time zero with no timer left from the one before.
#include <fm_schedule/QXFMManualClock.h>
#include <fm_schedule/QXFMScheduler.h>
#include <gtest/gtest.h>

#include <vector>

using namespace Veskfm;

// The module under test: sends a request and, until it is answered, sends it
// again after 1 s, then 2 s, 4 s, 8 s and 16 s; after the fifth retry it
// gives up.
class Retrier : public ACE_Event_Handler {
 public:
  explicit Retrier(QXFMScheduler& scheduler) : m_scheduler(scheduler) {}
  // No call may reach a deleted handler: its timers go with it.
  ~Retrier() override { m_scheduler.cancelTimer(this); }

  void start() { send(); }
  void answered() {
    if (m_retry != -1) m_scheduler.cancelTimer(m_retry);
    m_retry = -1;
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_retry = -1;
    send();
    return 0;
  }

  std::vector<long> sentAtSeconds;  // on the manual clock
  bool gaveUp = false;

 private:
  static constexpr int kRetries = 5;

  void send() {
    sentAtSeconds.push_back(QXFMManualClock::now().sec());
    if (static_cast<int>(sentAtSeconds.size()) > kRetries) {
      gaveUp = true;
      return;
    }
    const ACE_Time_Value backoff(1L << (sentAtSeconds.size() - 1));
    m_retry = m_scheduler.scheduleTimer(backoff, ACE_Time_Value::zero, this, nullptr);
  }

  QXFMScheduler& m_scheduler;
  long m_retry = -1;  // the pending retry's timer ID
};

class RetrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QXFMManualClock::install(), 0);  // before initialize()
    QXFMScheduler::initialize(1);
    scheduler = QXFMScheduler::getInstance();
    ASSERT_NE(scheduler, nullptr);
  }
  void TearDown() override {
    if (scheduler != nullptr) scheduler->finalize();
    QXFMScheduler::destroy();
    QXFMManualClock::uninstall();  // after destroy()
  }

  QXFMScheduler* scheduler = nullptr;
};

TEST_F(RetrierTest, BacksOffByDoublingThenGivesUp) {
  Retrier retrier(*scheduler);
  retrier.start();
  // advance() returns once every retry due within the minute has run, on
  // this thread: no waiting, no sleeping.
  ASSERT_EQ(QXFMManualClock::advance(ACE_Time_Value(60)), 0);
  EXPECT_EQ(retrier.sentAtSeconds, (std::vector<long>{0, 1, 3, 7, 15, 31}));
  EXPECT_TRUE(retrier.gaveUp);
}

TEST_F(RetrierTest, AnswerStopsTheRetries) {
  Retrier retrier(*scheduler);
  retrier.start();
  ASSERT_EQ(QXFMManualClock::advance(ACE_Time_Value(2)), 0);  // the next retry is due at 3 s
  retrier.answered();
  ASSERT_EQ(QXFMManualClock::advance(ACE_Time_Value(60)), 0);
  EXPECT_EQ(retrier.sentAtSeconds, (std::vector<long>{0, 1}));
  EXPECT_FALSE(retrier.gaveUp);
}
