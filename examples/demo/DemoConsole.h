// DemoConsole.h: how fm_schedule_demo shares stderr between its progress
// line and the trace records.
//
// On a terminal the main loop redraws one progress line each second, with no
// newline after it. A trace record may arrive on any thread meanwhile; the
// console then clears the progress line, writes the record on its own line
// and draws the progress line again below it, all under one lock that the
// progress printer takes too, so that neither ever cuts into the other.
#ifndef FM_SCHEDULE_EXAMPLES_DEMO_DEMOCONSOLE_H
#define FM_SCHEDULE_EXAMPLES_DEMO_DEMOCONSOLE_H

#include <common_log/TraceClient.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace fmdemo {

// Writes all of @p text to @p fd, retrying after a signal and after a partial
// write; false when some of it could not be written. Never raises SIGPIPE:
// a write to a pipe whose reader has gone fails with EPIPE instead of ending
// the process, as the trace client's own stderr sink does. SIGPIPE is blocked
// on the calling thread for the write only, and the one the write made
// pending is taken before the old mask comes back (one that was pending
// before is left alone). Any thread.
bool writeAll(int fd, const std::string& text);

class Console {
 public:
  // Receives each piece of output whole; the default writes it to stderr
  // with writeAll(), so a closed stderr pipe loses the output, not the
  // process.
  using Writer = std::function<void(const std::string&)>;

  // @p terminal: whether stderr is a terminal; without one there is no
  // progress line and records are plain lines.
  explicit Console(bool terminal, Writer writer = {});

  // Draws @p line as the progress line in place of the previous one. Does
  // nothing without a terminal or after endProgress().
  void progress(const std::string& line);
  // Writes @p line (no newline of its own) above the progress line.
  void record(const std::string& line);
  // Ends the progress line with a newline; no progress line is drawn again.
  void endProgress();

 private:
  std::mutex m_lock;
  const bool m_terminal;
  const Writer m_write;
  std::string m_line;    // guarded by m_lock; the progress line as drawn
  bool m_shown = false;  // guarded by m_lock; whether it is on the screen
  bool m_ended = false;  // guarded by m_lock
};

// The demo's trace sink: one line per record through the console. It lets
// through the records at or above the demo's trace level, the Enter and Leave
// records (they are there only when function tracing was asked for), and the
// scheduler's level-3 slow-dispatch records whatever the level, so that a
// stall shows both its watchdog record and the time it took. Of the
// scheduler's records of failing handlers (the demo's flawed modules make
// them all through the run) it shows the first few and then one line saying
// that the rest are only counted; the summary gives the counts. It never
// calls the trace client or the scheduler.
class ConsoleSink : public Veskcommon::TraceSink {
 public:
  static constexpr std::uint64_t kFailureRecordsShown = 4;

  ConsoleSink(Console& console, int traceLevel,
              std::uint64_t failureRecordsShown = kFailureRecordsShown)
      : m_console(console), m_level(traceLevel), m_failureLimit(failureRecordsShown) {}
  void write(const Veskcommon::TraceRecord& record) override;

  // Whether a record is shown at @p traceLevel, failing handlers' records
  // not counted.
  static bool shown(const Veskcommon::TraceRecord& record, int traceLevel);
  // Whether it is one of the scheduler's records of a handler that returned
  // -1 or threw.
  static bool handlerFailure(const Veskcommon::TraceRecord& record);
  // The record's line: "trace L<level> M<module> [Enter |Leave ]<text>".
  static std::string line(const Veskcommon::TraceRecord& record);

  // Records of failing handlers, among those shown() lets through, that
  // were written and that were only counted. Any thread.
  std::uint64_t failureRecordsShown() const { return m_failuresShown.load(); }
  std::uint64_t failureRecordsHidden() const { return m_failuresHidden.load(); }

 private:
  Console& m_console;
  const int m_level;
  const std::uint64_t m_failureLimit;
  // Written by write() only, which the trace client calls one at a time.
  std::atomic<std::uint64_t> m_failuresShown{0};
  std::atomic<std::uint64_t> m_failuresHidden{0};
};

}  // namespace fmdemo

#endif  // FM_SCHEDULE_EXAMPLES_DEMO_DEMOCONSOLE_H
