// The trace client: thresholds, formatting, cut messages, bad blocks, sink
// replacement under load, function tracing and the default sink's line.
#include <ace/Message_Block.h>
#include <common_log/TraceClient.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {
 protected:
  void TearDown() override { TraceClient::Instance()->setLevel(LEVEL_INFO); }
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
                                           ThresholdCase{LEVEL_TRACE, LEVEL_TRACE, true}));

TEST_F(TraceClientTest, DefaultThresholdIsInformational) {
  // A fresh process starts at 3; the fixture sets 3 as well, so check the
  // constant the header promises against the behaviour.
  const int module = 7;
  EXPECT_FALSE(client()->checkValid(LEVEL_DETAIL, module));
  EXPECT_TRUE(client()->checkValid(LEVEL_INFO, module));
}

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

// What this proves: unusable blocks are dropped (and, under LeakSanitizer,
// released), never dereferenced.
TEST_F(TraceClientTest, DropsNullAndEmptyBlocks) {
  client()->trace(LEVEL_FAULT, 16, nullptr);
  client()->trace(LEVEL_FAULT, 16, new ACE_Message_Block(static_cast<const char*>(nullptr), 0));
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(client()->setBody(nullptr), nullptr);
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

}  // namespace
