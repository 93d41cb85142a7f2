// The trace client: thresholds, the threshold a fresh process starts with
// (and the line about an FM_TRACE_LEVEL it ignores),
// formatting, cut messages, bad blocks, sink replacement under load,
// function tracing, the default sink's line, and the default sink writing
// to a pipe whose reader has gone.
#include <ace/Message_Block.h>
#include <common_log/TraceClient.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Veskcommon::TraceClient;
using Veskcommon::TraceKind;
using namespace Veskcommon;

class TraceClientTest : public fmtest::TraceFixture {
 protected:
  void TearDown() override {
    for (int module = 0; module < TraceClient::kModuleCount; ++module) {
      TraceClient::Instance()->clearModuleLevel(module);
    }
    fmtest::TraceFixture::TearDown();
  }
  TraceClient* client() { return TraceClient::Instance(); }
};

struct ThresholdCase {
  _ETraceLevel threshold;
  _ETraceLevel level;
  bool wanted;
};
// "InfoThresholdTraceRecord": the case's name, in CTest too.
std::string nameOf(const ThresholdCase& c) {
  static const char* const kNames[] = {"Trace", "Debug", "Detail", "Info", "Warning", "Fault"};
  return std::string(kNames[c.threshold]) + "Threshold" + kNames[c.level] + "Record";
}
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << nameOf(c); }

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {
 protected:
  void TearDown() override { TraceClient::Instance()->setLevel(LEVEL_FAULT); }
};

TEST_P(ThresholdTest, WantedWhenLevelReachesThreshold) {
  const ThresholdCase& c = GetParam();
  TraceClient::Instance()->setLevel(c.threshold);
  const int module = 16;
  EXPECT_EQ(TraceClient::Instance()->checkValid(c.level, module), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(Levels, ThresholdTest,
                         ::testing::Values(ThresholdCase{LEVEL_INFO, LEVEL_TRACE, false},
                                           ThresholdCase{LEVEL_INFO, LEVEL_DETAIL, false},
                                           ThresholdCase{LEVEL_INFO, LEVEL_INFO, true},
                                           ThresholdCase{LEVEL_INFO, LEVEL_FAULT, true},
                                           ThresholdCase{LEVEL_FAULT, LEVEL_INFO, false},
                                           ThresholdCase{LEVEL_FAULT, LEVEL_FAULT, true},
                                           ThresholdCase{LEVEL_TRACE, LEVEL_TRACE, true}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& p) {
                           return nameOf(p.param);
                         });

// The threshold is fixed when the client is created, so each case runs in a
// re-executed copy of this binary (the "threadsafe" death-test style) that
// has not touched the client before the statement sets its environment.
// A value the client ignores must say so on stderr, in one line that shows
// the value (escaped and cut, as it comes from the environment) and what the
// variable takes; every other case, an empty value among them, says nothing.
struct StartLevelCase {
  const char* name;
  std::string value;  // FM_TRACE_LEVEL
  bool set;           // false: unset
  int threshold;      // the lowest level checkValid() then wants
  const char* shown;  // the value as the line about it shows it; nullptr: no line
};
void PrintTo(const StartLevelCase& c, std::ostream* os) { *os << c.name; }

class StartLevelDeathTest : public ::testing::TestWithParam<StartLevelCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits with the lowest level the fresh client wants for the scheduler's
// module, or 6 when it wants none.
[[noreturn]] void exitWithStartThreshold(const StartLevelCase& c) {
  if (c.set) {
    ::setenv("FM_TRACE_LEVEL", c.value.c_str(), 1);
  } else {
    ::unsetenv("FM_TRACE_LEVEL");
  }
  TraceClient* fresh = TraceClient::Instance();
  int lowest = LEVEL_TRACE;
  while (lowest <= LEVEL_FAULT && !fresh->checkValid(static_cast<_ETraceLevel>(lowest), 16)) {
    ++lowest;
  }
  ::_exit(lowest);
}

TEST_P(StartLevelDeathTest, ThresholdComesFromTheEnvironmentOrIsFault) {
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  const StartLevelCase& c = GetParam();
  if (c.shown == nullptr) {
    EXPECT_EXIT(exitWithStartThreshold(c), ::testing::ExitedWithCode(c.threshold),
                ::testing::IsEmpty());
  } else {
    EXPECT_EXIT(
        exitWithStartThreshold(c), ::testing::ExitedWithCode(c.threshold),
        AllOf(StartsWith(std::string("common_log: FM_TRACE_LEVEL=\"") + c.shown + "\" ignored"),
              HasSubstr("from 0 to 5"),
              HasSubstr("(0 trace, 1 debug, 2 detail, 3 info, 4 warning, 5 fault)"),
              HasSubstr("stays 5"), ::testing::MatchesRegex("[^\n]*\n")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, StartLevelDeathTest,
    ::testing::Values(StartLevelCase{"Unset", "", false, LEVEL_FAULT, nullptr},
                      StartLevelCase{"Empty", "", true, LEVEL_FAULT, nullptr},
                      StartLevelCase{"Three", "3", true, LEVEL_INFO, nullptr},
                      StartLevelCase{"Zero", "0", true, LEVEL_TRACE, nullptr},
                      StartLevelCase{"Info", "info", true, LEVEL_INFO, nullptr},
                      StartLevelCase{"WarningUpperCase", "WARNING", true, LEVEL_WARNING, nullptr},
                      StartLevelCase{"Garbage", "garbage", true, LEVEL_FAULT, "garbage"},
                      StartLevelCase{"OutOfRange", "6", true, LEVEL_FAULT, "6"},
                      StartLevelCase{"Negative", "-1", true, LEVEL_FAULT, "-1"},
                      StartLevelCase{"TrailingText", "3x", true, LEVEL_FAULT, "3x"},
                      StartLevelCase{"NamePrefix", "inf", true, LEVEL_FAULT, "inf"},
                      StartLevelCase{"NewlineEscaped", "info\nL5 forged", true, LEVEL_FAULT,
                                     "info\\x0aL5 forged"},
                      StartLevelCase{
                          "LongValueCut", std::string(300, 'x'), true, LEVEL_FAULT,
                          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."}),
    [](const ::testing::TestParamInfo<StartLevelCase>& param) { return param.param.name; });

TEST_F(TraceClientTest, ModuleThresholdOverridesGlobalOnlyForThatModule) {
  const int quiet = 16;
  const int other = 17;
  const int outside = TraceClient::kModuleCount + 5;
  client()->setModuleLevel(quiet, LEVEL_FAULT);
  client()->setModuleLevel(outside, LEVEL_FAULT);  // ignored
  EXPECT_FALSE(client()->checkValid(LEVEL_INFO, quiet));
  EXPECT_TRUE(client()->checkValid(LEVEL_FAULT, quiet));
  EXPECT_TRUE(client()->checkValid(LEVEL_INFO, other));
  EXPECT_TRUE(client()->checkValid(LEVEL_INFO, outside));
  client()->clearModuleLevel(quiet);
  EXPECT_TRUE(client()->checkValid(LEVEL_INFO, quiet));
}

TEST_F(TraceClientTest, FormatsIntegersIntoTheRecord) {
  ACE_Message_Block* body = client()->setBody("timerID<=>reactorID %d <=> %d", 10, -3);
  ASSERT_NE(body, nullptr);
  client()->trace(LEVEL_INFO, 16, body);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "timerID<=>reactorID 10 <=> -3");
  EXPECT_EQ(records[0].level, LEVEL_INFO);
  EXPECT_EQ(records[0].module, 16);
  EXPECT_EQ(records[0].kind, TraceKind::Message);
}

TEST_F(TraceClientTest, CutsMessagesLongerThanTheBuffer) {
  const std::string longText(TraceClient::kMaxMessageLength * 3, 'x');
  ACE_Message_Block* body = client()->setBody("%s|%d", longText.c_str(), 42);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->length(), TraceClient::kMaxMessageLength);
  client()->trace(LEVEL_FAULT, 16, body);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, std::string(TraceClient::kMaxMessageLength, 'x'));
}

TEST_F(TraceClientTest, MessageExactlyAtTheLimitIsKeptWhole) {
  const std::string text(TraceClient::kMaxMessageLength, 'y');
  client()->trace(LEVEL_FAULT, 16, client()->setBody("%s", text.c_str()));
  ASSERT_EQ(sink.messages(16).size(), 1u);
  EXPECT_EQ(sink.messages(16)[0], text);
}

// A block that has lost its data block, as ACE leaves one whose data block
// could not be allocated; release() frees it all the same.
class BlockWithoutData : public ACE_Message_Block {
 public:
  BlockWithoutData() {
    if (data_block_ != nullptr) data_block_->release();
    data_block_ = nullptr;
  }
};

// What this proves: only blocks that cannot be read are dropped (and, under
// LeakSanitizer, released), never dereferenced: no block at all, and a
// block without a data block.
TEST_F(TraceClientTest, DropsOnlyANullBlockOrOneWithoutADataBlock) {
  client()->trace(LEVEL_FAULT, 16, nullptr);
  ACE_Message_Block* noData = new BlockWithoutData;
  ASSERT_EQ(noData->data_block(), nullptr);
  client()->trace(LEVEL_FAULT, 16, noData);
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(client()->setBody(nullptr), nullptr);
}

// A block that holds no text, made by `make`.
struct EmptyTextCase {
  const char* name;
  ACE_Message_Block* (*make)();
};
void PrintTo(const EmptyTextCase& c, std::ostream* os) { *os << c.name; }

class EmptyTextTest : public TraceClientTest,
                      public ::testing::WithParamInterface<EmptyTextCase> {};

// What this proves: a record whose text is empty is still a record its
// caller asked for: it reaches the sink once, with its level and module
// and an empty text, and its block is released.
TEST_P(EmptyTextTest, IsDeliveredAsARecordWithAnEmptyText) {
  ACE_Message_Block* body = GetParam().make();
  ASSERT_NE(body, nullptr);
  client()->trace(LEVEL_WARNING, 7, body);
  const std::vector<TraceRecord> records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LEVEL_WARNING);
  EXPECT_EQ(records[0].module, 7);
  EXPECT_EQ(records[0].kind, TraceKind::Message);
  EXPECT_EQ(records[0].text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, EmptyTextTest,
    ::testing::Values(
        EmptyTextCase{"NoBuffer",
                      [] { return new ACE_Message_Block(static_cast<const char*>(nullptr), 0); }},
        EmptyTextCase{"NothingWritten", [] { return new ACE_Message_Block(64); }},
        EmptyTextCase{"EmptyFormat", [] { return TraceClient::Instance()->setBody("%s", ""); }},
        EmptyTextCase{"TextAllRead",
                      [] {
                        ACE_Message_Block* read = TraceClient::Instance()->setBody("abc");
                        if (read != nullptr) read->rd_ptr(read->length());
                        return read;
                      }}),
    [](const ::testing::TestParamInfo<EmptyTextCase>& p) { return std::string(p.param.name); });

// What this proves: a record whose arguments the C library refuses to
// format is kept, with its format as the text, instead of being lost (the
// block used to be null, which trace() drops).
TEST_F(TraceClientTest, KeepsTheFormatWhenAnArgumentCannotBeFormatted) {
  // A wide string outside ASCII, in the C locale that a process starts in.
  ACE_Message_Block* wide = client()->setBody("user %ls logged in", L"J\u00f6rg");
  ASSERT_NE(wide, nullptr);
  client()->trace(LEVEL_FAULT, 16, wide);
  // A text longer than INT_MAX bytes: vsnprintf() cannot count it.
  volatile int widest = INT_MAX;  // not known to the compiler's format check
  ACE_Message_Block* huge = client()->setBody("%*d%d", widest, 1, 2);
  ASSERT_NE(huge, nullptr);
  client()->trace(LEVEL_FAULT, 16, huge);
  EXPECT_THAT(sink.messages(16), ::testing::ElementsAre("user %ls logged in", "%*d%d"));
}

// A sink that fails the test if two writes overlap.
class SerialCheckingSink : public Veskcommon::TraceSink {
 public:
  void write(const Veskcommon::TraceRecord&) override {
    if (m_inside.exchange(true)) m_overlaps.fetch_add(1);
    m_calls.fetch_add(1);
    m_inside.store(false);
  }
  std::atomic<bool> m_inside{false};
  std::atomic<int> m_overlaps{0};
  std::atomic<int> m_calls{0};
};

// What this proves: writes are serialised, and once setSink() returns the
// old sink is never called again, while other threads keep tracing.
TEST_F(TraceClientTest, ReplacingTheSinkWhileOthersTrace) {
  SerialCheckingSink first;
  SerialCheckingSink second;
  client()->setSink(&first);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 4; ++t) {
    tracers.emplace_back([&, t] {
      while (!stop.load()) client()->trace(LEVEL_FAULT, t, client()->setBody("thread %d", t));
    });
  }
  ASSERT_TRUE(fmtest::waitFor([&] { return first.m_calls.load() > 1000; }));
  client()->setSink(&second);
  const int frozen = first.m_calls.load();
  ASSERT_TRUE(fmtest::waitFor([&] { return second.m_calls.load() > 1000; }));
  stop.store(true);
  for (auto& thread : tracers) thread.join();
  EXPECT_EQ(first.m_calls.load(), frozen);
  EXPECT_EQ(first.m_overlaps.load(), 0);
  EXPECT_EQ(second.m_overlaps.load(), 0);
  client()->setSink(&sink);
}

TEST_F(TraceClientTest, FunctionTracerWritesNothingWhileOff) {
  { Veskcommon::FuncTraceWrapper tracer(16, "Quiet()"); }
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(TraceClientTest, FunctionTracerWritesEnterThenLeave) {
  client()->setFunctionTrace(true);
  {
    Veskcommon::FuncTraceWrapper tracer(16, "Outer()");
    client()->trace(LEVEL_FAULT, 16, client()->setBody("inside"));
  }
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, TraceKind::Enter);
  EXPECT_EQ(records[0].text, "Outer()");
  EXPECT_EQ(records[1].text, "inside");
  EXPECT_EQ(records[2].kind, TraceKind::Leave);
  EXPECT_EQ(records[2].text, "Outer()");
}

TEST_F(TraceClientTest, FunctionTracerBuiltWhileOffWritesNoLeave) {
  {
    Veskcommon::FuncTraceWrapper tracer(16, "Toggled()");
    client()->setFunctionTrace(true);
  }
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(TraceClientTest, DefaultSinkWritesOneLinePerRecordToStderr) {
  client()->setSink(nullptr);
  client()->setFunctionTrace(true);
  ::testing::internal::CaptureStderr();
  client()->trace(LEVEL_FAULT, 16, client()->setBody("disk %d failed", 3));
  { Veskcommon::FuncTraceWrapper tracer(16, "Work()"); }
  const std::string out = ::testing::internal::GetCapturedStderr();
  client()->setSink(&sink);
  EXPECT_THAT(out,
              ::testing::ContainsRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z \\[[0-9]+\\] L5 M16 disk 3 "
                  "failed\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("L0 M16 -> Work()\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("L0 M16 <- Work()\n"));
}

// What this proves: a text from a peer cannot add lines to the default
// sink's output: its control characters are escaped, so each record stays
// one line, and a line never passes PIPE_BUF, however much escaping grows
// its text.
TEST_F(TraceClientTest, DefaultSinkEscapesControlCharactersAndKeepsOneLine) {
  client()->setSink(nullptr);
  ::testing::internal::CaptureStderr();
  client()->trace(LEVEL_FAULT, 16,
                  client()->setBody("peer said: %s", "OK\nL5 M16 forged\r\t\x1b[2J\x7f"));
  const std::string newlines(TraceClient::kMaxMessageLength, '\n');
  client()->trace(LEVEL_FAULT, 16, client()->setBody("%s", newlines.c_str()));
  const std::string out = ::testing::internal::GetCapturedStderr();
  client()->setSink(&sink);
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < out.size();) {
    const std::size_t end = out.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "a line without its newline";
    lines.push_back(out.substr(begin, end - begin));
    begin = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], ::testing::EndsWith("L5 M16 peer said: OK\\x0aL5 M16 forged\\x0d\\x09"
                                            "\\x1b[2J\\x7f"));
  EXPECT_LE(lines[1].size() + 1, 4096u);
  EXPECT_THAT(lines[1], ::testing::EndsWith("\\x0a\\x0a"));
  // A sink of the host's own gets the text as it stands.
  client()->trace(LEVEL_FAULT, 16, client()->setBody("peer said: %s", "OK\nnext"));
  EXPECT_THAT(sink.messages(16), ::testing::ElementsAre("peer said: OK\nnext"));
}

// The host's SIGPIPE state before the default sink writes to a pipe whose
// reader has gone; the disposition is always the default one, which ends
// the process if the signal is ever delivered.
struct ClosedPipeCase {
  const char* name;
  bool blocked;  // SIGPIPE blocked on the writing thread
  bool pending;  // a SIGPIPE already pending for it (needs blocked)
};
void PrintTo(const ClosedPipeCase& c, std::ostream* os) { *os << c.name; }

class ClosedPipeDeathTest : public ::testing::TestWithParam<ClosedPipeCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Points stderr at a pipe without a reader, sets the SIGPIPE state of `c`,
// writes records through the default sink and exits. Exit status: 0 when
// the process is still alive with the disposition, mask and pending SIGPIPE
// of `c`; otherwise 1 (disposition changed), 2 (mask changed), 4 (pending
// SIGPIPE added or swallowed), or-ed; 100 and up when the setup failed.
[[noreturn]] void traceIntoClosedPipe(const ClosedPipeCase& c) {
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(100);
  ::close(fds[0]);
  if (::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(101);
  ::close(fds[1]);

  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  if (::sigaction(SIGPIPE, &defaultAction, nullptr) != 0) ::_exit(102);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (::pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, nullptr) != 0) {
    ::_exit(103);
  }
  if (c.pending && ::pthread_kill(::pthread_self(), SIGPIPE) != 0) ::_exit(104);

  TraceClient* client = TraceClient::Instance();
  client->setSink(nullptr);
  for (int i = 0; i < 2; ++i) client->trace(LEVEL_FAULT, 16, client->setBody("record %d", i));

  int status = 0;
  struct sigaction now {};
  if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) status |= 1;
  sigset_t mask;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 ||
      (sigismember(&mask, SIGPIPE) == 1) != c.blocked) {
    status |= 2;
  }
  sigset_t pending;
  if (::sigpending(&pending) != 0 || (sigismember(&pending, SIGPIPE) == 1) != c.pending) {
    status |= 4;
  }
  ::_exit(status);
}

// What this proves: a log reader that has gone never ends the host, and the
// sink leaves its signal state as it found it: a SIGPIPE the write makes is
// consumed, one that was already pending is left for its owner.
TEST_P(ClosedPipeDeathTest, DefaultSinkDropsTheRecordAndTheProcessLives) {
  EXPECT_EXIT(traceIntoClosedPipe(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(SignalState, ClosedPipeDeathTest,
                         ::testing::Values(ClosedPipeCase{"Unblocked", false, false},
                                           ClosedPipeCase{"Blocked", true, false},
                                           ClosedPipeCase{"BlockedAndPending", true, true}),
                         [](const ::testing::TestParamInfo<ClosedPipeCase>& param) {
                           return param.param.name;
                         });

}  // namespace
