// The demo's console: trace records land on lines of their own above the
// progress line, which is drawn again after each, from any thread; and the
// sink's choice of records.
#include <gtest/gtest.h>

#include <fm_schedule/QXFMScheduler.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demo/DemoConsole.h"

namespace {

using fmdemo::Console;
using fmdemo::ConsoleSink;
using Veskcommon::TraceKind;
using Veskcommon::TraceRecord;

// What a terminal would show: "\r" returns to the line's start, "\033[K"
// erases to its end, "\n" starts a new line. The last line is the one the
// cursor is on.
std::vector<std::string> screen(const std::string& output) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::string& line = lines.back();
    if (output[i] == '\r') {
      column = 0;
    } else if (output[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (output.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (column < line.size())
        line[column] = output[i];
      else
        line += output[i];
      ++column;
    }
  }
  return lines;
}

struct Captured {
  std::string output;
  std::vector<std::string> pieces;
  Console::Writer writer() {
    return [this](const std::string& piece) {
      output += piece;
      pieces.push_back(piece);
    };
  }
};

TEST(DemoConsole, RecordGoesAboveTheProgressLineWhichIsRedrawn) {
  Captured out;
  Console console(true, out.writer());
  console.progress("  1.0 s  a long first progress line");
  console.record("trace L5 M16 first");
  console.progress("  2.0 s  shorter");
  console.record("trace L5 M16 second");
  EXPECT_EQ(
      screen(out.output),
      (std::vector<std::string>{"trace L5 M16 first", "trace L5 M16 second", "  2.0 s  shorter"}));
  console.endProgress();
  console.record("after the run");
  console.progress("never drawn");
  EXPECT_EQ(screen(out.output),
            (std::vector<std::string>{"trace L5 M16 first", "trace L5 M16 second",
                                      "  2.0 s  shorter", "after the run", ""}));
}

// Without a terminal: plain lines, no progress line, no control sequences.
TEST(DemoConsole, WithoutATerminalOnlyPlainLines) {
  Captured out;
  Console console(false, out.writer());
  console.progress("progress");
  console.record("a record");
  console.endProgress();
  EXPECT_EQ(out.output, "a record\n");
}

// Records from several threads while the progress line is redrawn: each
// record arrives in one piece, whole, and the screen ends with every record
// on a line of its own and the progress line last.
TEST(DemoConsole, ConcurrentRecordsNeverCutTheProgressLine) {
  Captured out;
  Console console(true, out.writer());
  console.progress("progress 0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 200; ++i)
        console.record("record " + std::to_string(t) + "." + std::to_string(i));
    });
  for (int i = 1; i <= 200; ++i) console.progress("progress " + std::to_string(i));
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = screen(out.output);
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(lines.back(), "progress 200");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    ASSERT_EQ(lines[i].rfind("record ", 0), 0u) << i << ": " << lines[i];
  for (const std::string& piece : out.pieces) {
    if (piece.find("record") != std::string::npos) {
      EXPECT_EQ(piece.rfind("\r\033[K", 0), 0u) << piece;
    }
  }
}

TraceRecord record(Veskcommon::_ETraceLevel level, int module, std::string text,
                   TraceKind kind = TraceKind::Message) {
  return TraceRecord{level, module, kind, std::move(text)};
}

// At the default level 5 the sink shows faults and the scheduler's
// slow-dispatch records, nothing else below 5; at a lower level it shows
// everything from there up.
TEST(DemoConsoleSink, ShowsFaultsAndTheSlowDispatchRecords) {
  const int kScheduler = Veskfm::FM_SCHEDULE_MODULE;
  const TraceRecord took = record(Veskcommon::LEVEL_INFO, kScheduler,
                                  "QXFMSchduler::handle_timeout() slow dispatch id:12 took 300 ms");
  const TraceRecord scheduled =
      record(Veskcommon::LEVEL_INFO, kScheduler,
             "QXFMSchduler::scheduleTimer(), timerID<=>reactorID 10 <=> 1");
  const TraceRecord fault = record(Veskcommon::LEVEL_FAULT, kScheduler, "watchdog() slow dispatch");
  const TraceRecord otherModule = record(Veskcommon::LEVEL_INFO, 3, "slow dispatch elsewhere");
  const TraceRecord enter =
      record(Veskcommon::LEVEL_TRACE, kScheduler, "scheduleTimer", TraceKind::Enter);

  EXPECT_TRUE(ConsoleSink::shown(took, 5));
  EXPECT_TRUE(ConsoleSink::shown(fault, 5));
  EXPECT_TRUE(ConsoleSink::shown(enter, 5));
  EXPECT_FALSE(ConsoleSink::shown(scheduled, 5));
  EXPECT_FALSE(ConsoleSink::shown(otherModule, 5));
  EXPECT_TRUE(ConsoleSink::shown(scheduled, 3));
  EXPECT_TRUE(ConsoleSink::shown(otherModule, 3));

  Captured out;
  Console console(false, out.writer());
  ConsoleSink sink(console, 5);
  sink.write(scheduled);
  sink.write(took);
  sink.write(enter);
  EXPECT_EQ(out.output,
            "trace L3 M16 QXFMSchduler::handle_timeout() slow dispatch id:12 took 300 ms\n"
            "trace L0 M16 Enter scheduleTimer\n");
}

}  // namespace
