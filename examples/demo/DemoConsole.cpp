/*
 * Merges trace records and a redrawn progress line into one output stream. ConsoleSink::write()
 * drops records that shown() rejects, caps those handlerFailure() recognises, and passes the rest
 * through line() to Console::record(). Console remembers the last progress text and whether it is
 * on screen, so a record can redraw it. After endProgress(), records still go out, as plain lines.
 */
#include "DemoConsole.h"

#include "WriteAll.h"

#include <fm_schedule/QXFMScheduler.h>

#include <unistd.h>

#include <ctime>
#include <utility>

namespace fmdemo {
namespace {

constexpr const char* kClearLine = "\r\033[K";

void toStderr(const std::string& text) { writeAll(STDERR_FILENO, text); }

}  // namespace

bool writeAll(int fd, const std::string& text) {
  return Veskcommon::writeAll(fd, text.data(), text.size());
}

// The writer runs with m_lock held, so it must not call back into this Console: the mutex is not
// recursive.
Console::Console(bool terminal, Writer writer)
    : m_terminal(terminal), m_write(writer ? std::move(writer) : Writer(toStderr)) {}

void Console::progress(const std::string& line) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_terminal || m_ended) return;
  m_line = line;
  m_shown = true;
  // Erasing after the text removes the tail of a longer previous line: "ab" drawn over "abcd"
  // clears "cd".
  m_write("\r" + m_line + "\033[K");
}

void Console::record(const std::string& line) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_shown) {
    m_write(line + "\n");
    return;
  }
  // One write: the cleared progress line, the record, the progress line again.
  m_write(kClearLine + line + "\n" + m_line + "\033[K");
}

void Console::endProgress() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_shown) m_write("\n");
  m_shown = false;
  m_ended = true;
}

bool ConsoleSink::shown(const Veskcommon::TraceRecord& record, int traceLevel) {
  if (record.kind != Veskcommon::TraceKind::Message) return true;
  if (static_cast<int>(record.level) >= traceLevel) return true;
  return record.module == Veskfm::FM_SCHEDULE_MODULE && record.level == Veskcommon::LEVEL_INFO &&
         record.text.find("slow dispatch") != std::string::npos;
}

std::string ConsoleSink::line(const Veskcommon::TraceRecord& record) {
  const char* kind = record.kind == Veskcommon::TraceKind::Enter   ? "Enter "
                     : record.kind == Veskcommon::TraceKind::Leave ? "Leave "
                                                                   : "";
  return "trace L" + std::to_string(static_cast<int>(record.level)) + " M" +
         std::to_string(record.module) + " " + kind + record.text;
}

bool ConsoleSink::handlerFailure(const Veskcommon::TraceRecord& record) {
  static const char kProxy[] = "QXFMTimerHelper::handle_timeout()";
  if (record.kind != Veskcommon::TraceKind::Message ||
      record.module != Veskfm::FM_SCHEDULE_MODULE || record.level != Veskcommon::LEVEL_FAULT ||
      record.text.rfind(kProxy, 0) != 0)
    return false;
  // The search starts just past the prefix; sizeof also counts the terminating NUL, hence the
  // minus 1.
  for (const char* what : {"handle_timeout got -1", "handler returned -1",
                           "other exception occurred", "handler threw"})
    if (record.text.find(what, sizeof kProxy - 1) != std::string::npos) return true;
  return false;
}

void ConsoleSink::write(const Veskcommon::TraceRecord& record) {
  if (!shown(record, m_level)) return;
  if (handlerFailure(record)) {
    // With a limit of 4, failures 1 to 4 are written, the fifth finds the hidden count at 0 and
    // prints the notice instead, and the sixth onwards only adds to the count.
    if (m_failuresShown.load() >= m_failureLimit) {
      if (m_failuresHidden.fetch_add(1) == 0)
        m_console.record(
            "fm_schedule_demo: further records of failing handlers are counted, not shown "
            "(see the summary)");
      return;
    }
    ++m_failuresShown;
  }
  m_console.record(line(record));
}

}  // namespace fmdemo
