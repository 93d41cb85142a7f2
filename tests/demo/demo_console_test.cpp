// The demo's console: trace records land on lines of their own above the
// progress line, which is drawn again after each, from any thread; and the
// sink's choice of records.
#include <gtest/gtest.h>

#include <fm_schedule/QXFMScheduler.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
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

// The scheduler's records of failing handlers: the first four are shown,
// then one line says the rest are counted; every other record still shows.
TEST(DemoConsoleSink, ShowsTheFirstFailureRecordsThenCountsTheRest) {
  const int kScheduler = Veskfm::FM_SCHEDULE_MODULE;
  const TraceRecord failures[] = {
      record(Veskcommon::LEVEL_FAULT, kScheduler,
             "QXFMTimerHelper::handle_timeout(), handle_timeout got -1"),
      record(Veskcommon::LEVEL_FAULT, kScheduler,
             "QXFMTimerHelper::handle_timeout() handler returned -1. id:12 handler:0x10"),
      record(Veskcommon::LEVEL_FAULT, kScheduler,
             "QXFMTimerHelper::handle_timeout(), other exception occurred"),
      record(Veskcommon::LEVEL_FAULT, kScheduler,
             "QXFMTimerHelper::handle_timeout() handler threw. id:13 handler:0x20 what:boom"),
  };
  for (const TraceRecord& failure : failures) EXPECT_TRUE(ConsoleSink::handlerFailure(failure));
  // Not failing handlers: another fault of the proxy, the same text from
  // another module or at another level.
  const TraceRecord others[] = {
      record(Veskcommon::LEVEL_FAULT, kScheduler,
             "QXFMTimerHelper::handle_timeout(), m_scheduler is NULL"),
      record(Veskcommon::LEVEL_FAULT, 3,
             "QXFMTimerHelper::handle_timeout(), handle_timeout got -1"),
      record(Veskcommon::LEVEL_INFO, kScheduler,
             "QXFMTimerHelper::handle_timeout() handler threw. id:13 handler:0x20"),
      record(Veskcommon::LEVEL_FAULT, kScheduler, "QXFMSchduler::watchdog() slow dispatch id:9"),
  };
  for (const TraceRecord& other : others) EXPECT_FALSE(ConsoleSink::handlerFailure(other));

  Captured out;
  Console console(false, out.writer());
  ConsoleSink sink(console, 3);
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    for (const TraceRecord& failure : failures) {
      sink.write(failure);
      if (round == 0) expected.push_back(ConsoleSink::line(failure));
      if (round == 1 && &failure == &failures[0])
        expected.push_back(
            "fm_schedule_demo: further records of failing handlers are counted, not shown (see "
            "the summary)");
    }
    for (const TraceRecord& other : others) {
      sink.write(other);
      expected.push_back(ConsoleSink::line(other));
    }
  }
  std::string joined;
  for (const std::string& line : expected) joined += line + "\n";
  EXPECT_EQ(out.output, joined);
  EXPECT_EQ(sink.failureRecordsShown(), 4u);
  EXPECT_EQ(sink.failureRecordsHidden(), 8u);
}

// Failure records below the trace level are neither shown nor counted.
TEST(DemoConsoleSink, FailureRecordsBelowTheLevelAreNotCounted) {
  Captured out;
  Console console(false, out.writer());
  ConsoleSink sink(console, 5, 1);
  sink.write(record(Veskcommon::LEVEL_INFO, Veskfm::FM_SCHEDULE_MODULE,
                    "QXFMSchduler::scheduleTimer(), timerID<=>reactorID 10 <=> 1"));
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(sink.failureRecordsShown() + sink.failureRecordsHidden(), 0u);
}

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A pipe whose reader has gone: the write fails, the process goes on (the
// default disposition of SIGPIPE would end it), no SIGPIPE is left pending
// and the thread's mask is as it was.
TEST(DemoWriteAll, APipeWithoutReaderFailsTheWriteNotTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  EXPECT_FALSE(fmdemo::writeAll(fds[1], "a record\n"));
  EXPECT_FALSE(fmdemo::writeAll(fds[1], "and another\n"));
  EXPECT_FALSE(sigpipePending());
  EXPECT_FALSE(sigpipeBlocked());
  close(fds[1]);
}

// A SIGPIPE that was pending before the write is someone else's: it stays.
TEST(DemoWriteAll, LeavesASigpipePendingBeforeItAlone) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(sigpipePending());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_FALSE(fmdemo::writeAll(fds[1], "x"));
  EXPECT_TRUE(sigpipePending());
  EXPECT_TRUE(sigpipeBlocked());
  const timespec noWait{0, 0};
  EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &noWait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fds[1]);
}

// More than a pipe holds at once arrives whole, in order, through partial
// writes.
TEST(DemoWriteAll, WritesEverythingThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + "\n";
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_TRUE(fmdemo::writeAll(fds[1], text));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, text);
}

}  // namespace
