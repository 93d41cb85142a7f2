// Shared test helpers: the delays and record texts that tests share, a sink
// that captures records, a deadline wait, a counting handler and a fixture
// that runs one scheduler per test.
#ifndef FM_SCHEDULE_TESTS_SUPPORT_TESTSUPPORT_H
#define FM_SCHEDULE_TESTS_SUPPORT_TESTSUPPORT_H

#include <common_log/TraceClient.h>
#include <dirent.h>
#include <fm_schedule/QXFMScheduler.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestAccess.h"

namespace fmtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the deadline only bounds a failing test; a passing one returns
// as soon as its condition holds.
constexpr auto kDeadline = 20s;

// A delay that never comes during a test, and the interval of a one-shot
// timer.
inline const ACE_Time_Value kFar(3600);
inline const ACE_Time_Value kOnce = ACE_Time_Value::zero;

// The design's two records of a worker whose event loop has ended.
constexpr const char* kExitCode0 = "QXFMScheduler::svc()-->event loop exit code: 0.";
constexpr const char* kExitNormally =
    "QXFMScheduler::svc()-->event loop exit normally. Thread exit.";

// Polls `condition` until it holds or `timeout` passes; returns the last value.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = kDeadline) {
  const auto end = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= end) return condition();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The names of this process's threads, from /proc, sorted.
inline std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  std::sort(names.begin(), names.end());
  return names;
}

// How many of this process's threads are named `name`, or, with
// `prefix`, have a name that starts with it.
inline int countNamed(const std::string& name, bool prefix = false) {
  int n = 0;
  for (const std::string& thread : threadNames())
    n += (prefix ? thread.compare(0, name.size(), name) == 0 : thread == name) ? 1 : 0;
  return n;
}

// Captures every record delivered to it.
class CapturingSink : public Veskcommon::TraceSink {
 public:
  void write(const Veskcommon::TraceRecord& record) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.push_back(record);
  }
  std::vector<Veskcommon::TraceRecord> records() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
  }
  // Message texts of module `module` (every module when -1), in order.
  std::vector<std::string> messages(int module = Veskfm::FM_SCHEDULE_MODULE) const {
    std::vector<std::string> texts;
    for (const auto& record : records()) {
      if (record.kind == Veskcommon::TraceKind::Message && (module < 0 || record.module == module))
        texts.push_back(record.text);
    }
    return texts;
  }
  // How many Message records have exactly `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& message : messages()) n += message == text ? 1 : 0;
    return n;
  }
  // How many Message records contain `part`.
  int countContaining(const std::string& part) const {
    int n = 0;
    for (const auto& message : messages()) n += message.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The level of the first Message record with exactly `text`, or -1.
  int levelOf(const std::string& text) const {
    for (const auto& record : records()) {
      if (record.kind == Veskcommon::TraceKind::Message && record.text == text) return record.level;
    }
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Veskcommon::TraceRecord> m_records;
};

// Formats like the scheduler's records, for expected texts.
__attribute__((format(printf, 1, 2))) inline std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// The ways a handler fails, one table for every test that makes handlers
// fail, and what each failing expiry is followed by: the level-5 record
// the proxy writes, the level-5 record after it that names the timer and the
// handler ("QXFMTimerHelper::handle_timeout() handler <outcome> id:<ID>
// handler:<address><tail>"), and the counter of statistics() it adds one to.
struct OwnFailure {};

struct HandlerFailure {
  const char* name;
  int (*fail)();  // what the handler does: returns -1 or throws
  const char* record;
  const char* outcome;
  const char* tail;
  unsigned long long Veskfm::QXFMSchedulerStats::*counter;
};

constexpr const char* kGotMinusOne = "QXFMTimerHelper::handle_timeout(), handle_timeout got -1";
constexpr const char* kOtherException =
    "QXFMTimerHelper::handle_timeout(), other exception occurred";

inline const std::vector<HandlerFailure>& handlerFailures() {
  using Stats = Veskfm::QXFMSchedulerStats;
  static const std::vector<HandlerFailure> rows{
      {"ReturnsMinusOne", [] { return -1; }, kGotMinusOne, "returned -1.", "",
       &Stats::handlerFailed},
      {"ThrowsStdException", []() -> int { throw std::runtime_error("boom"); }, kOtherException,
       "threw.", " what:boom", &Stats::handlerThrew},
      {"ThrowsInt", []() -> int { throw 42; }, kOtherException, "threw.", " (not a std::exception)",
       &Stats::handlerThrew},
      {"ThrowsOwnType", []() -> int { throw OwnFailure{}; }, kOtherException, "threw.",
       " (not a std::exception)", &Stats::handlerThrew},
  };
  return rows;
}

inline void PrintTo(const HandlerFailure& failure, std::ostream* out) { *out << failure.name; }

// Counts expiries per token, and can run an action inside handle_timeout.
// Its destructor waits for calls still under way (a test may see the count
// it waits for while the call that made it is still returning), so that a
// handler on the test's stack never goes while a worker is inside it. A test
// whose handlers may still be called when it ends finalises the scheduler
// itself.
class CountingHandler : public ACE_Event_Handler {
 public:
  CountingHandler() = default;
  ~CountingHandler() override {
    waitFor([this] { return m_inFlight.load() == 0; });
  }
  CountingHandler(const CountingHandler&) = delete;
  CountingHandler& operator=(const CountingHandler&) = delete;

  int handle_timeout(const ACE_Time_Value& now, const void* act) override {
    m_inFlight.fetch_add(1);
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{m_inFlight};
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_calls[act];
      m_lastTime = now;
      m_total.fetch_add(1);  // with the per-token count, so that both agree
    }
    std::function<int(const void*)> action;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      action = m_action;
    }
    return action ? action(act) : 0;
  }
  int total() const { return m_total.load(); }
  int calls(const void* act) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_calls.find(act);
    return it == m_calls.end() ? 0 : it->second;
  }
  ACE_Time_Value lastTime() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastTime;
  }
  void setAction(std::function<int(const void*)> action) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_action = std::move(action);
  }

 private:
  mutable std::mutex m_lock;
  std::map<const void*, int> m_calls;
  ACE_Time_Value m_lastTime;
  std::function<int(const void*)> m_action;
  std::atomic<int> m_total{0};
  std::atomic<int> m_inFlight{0};
};

// An action for CountingHandler that blocks inside the handler: the test
// waits until a worker has entered, does what it needs with the handler
// still running, then lets it go. Release before it goes out of scope.
class BlockingAction {
 public:
  std::function<int(const void*)> action() {
    return [this](const void*) {
      m_entered.set_value();
      m_released.wait();
      return 0;
    };
  }
  // Whether a worker entered within `timeout`.
  [[nodiscard]] bool waitUntilEntered(std::chrono::milliseconds timeout = kDeadline) {
    return m_enteredFuture.wait_for(timeout) == std::future_status::ready;
  }
  void release() { m_release.set_value(); }

 private:
  std::promise<void> m_entered;
  std::future<void> m_enteredFuture = m_entered.get_future();
  std::promise<void> m_release;
  std::shared_future<void> m_released = m_release.get_future().share();
};

inline const void* token(std::intptr_t value) { return reinterpret_cast<const void*>(value); }

inline ACE_Time_Value ms(long milliseconds) {
  return ACE_Time_Value(milliseconds / 1000, (milliseconds % 1000) * 1000);
}

// Installs a capturing sink at level 3 for the test and restores the default
// sink afterwards. Tests that need a scheduler call start(); TearDown always
// finalises and destroys whatever instance exists.
class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_INFO);
    Veskcommon::TraceClient::Instance()->setFunctionTrace(false);
    Veskcommon::TraceClient::Instance()->setSink(&sink);
  }
  void TearDown() override {
    if (Veskfm::QXFMScheduler* s = Veskfm::QXFMScheduler::getInstance()) s->finalize();
    Veskfm::QXFMScheduler::destroy();
    Veskcommon::TraceClient::Instance()->setSink(nullptr);
    Veskcommon::TraceClient::Instance()->setFunctionTrace(false);
    Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_INFO);
  }
  Veskfm::QXFMScheduler* start(int threads) {
    Veskfm::QXFMScheduler::initialize(threads);
    return Veskfm::QXFMScheduler::getInstance();
  }

  CapturingSink sink;
};

// Holds the worker that consumes a wake-up notice, once, until released: a
// hook for QXFMSchedulerTestAccess::setConsumeHook(); arm it first.
struct HeldConsumer {
  std::atomic<bool> armed{false};
  std::atomic<pid_t> tid{0};  // the held worker's thread
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  static void hook(void* self) {
    auto* held = static_cast<HeldConsumer*>(self);
    if (!held->armed.exchange(false)) return;
    held->tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    held->entered.set_value();
    held->released.wait();
  }
};

}  // namespace fmtest

#endif  // FM_SCHEDULE_TESTS_SUPPORT_TESTSUPPORT_H
