#include "common_log/TraceClient.h"

#include "ThreadAnnotations.h"
#include "WriteAll.h"

#include <ace/Message_Block.h>
#include <pthread.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace Veskcommon {

namespace {

// Appends @p text to the line [line, line + length), its control characters
// written as \xHH, and stops where the next character would pass @p end.
// Returns the new length.
std::size_t appendEscaped(char* line, std::size_t length, std::size_t end, const char* text,
                          std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x7f) {
      if (length + 1 > end) break;
      line[length++] = text[i];
      continue;
    }
    if (length + 4 > end) break;
    line[length++] = '\\';
    line[length++] = 'x';
    line[length++] = kHex[byte >> 4];
    line[length++] = kHex[byte & 0xf];
  }
  return length;
}

// Writes one line per record to stderr, with a single write(2) per line so
// that lines from several processes sharing the stream do not interleave
// (a pipe writes up to PIPE_BUF bytes at once, and a line is no longer). A
// record's text may carry what a peer sent: its control characters (a
// newline among them) are written as \xHH, so that no text can end its
// line early or forge another. A record that cannot be written (the reader
// of a pipe has gone, say) is dropped; it never ends the process.
class StderrSink final : public TraceSink {
 public:
  void write(const TraceRecord& record) override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    const char* mark = record.kind == TraceKind::Enter   ? "-> "
                       : record.kind == TraceKind::Leave ? "<- "
                                                         : "";
    char line[kLineLimit];
    const int prefix = std::snprintf(
        line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ [%ld] L%d M%d %s",
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
        static_cast<long>(now.tv_nsec / 1000), static_cast<long>(::syscall(SYS_gettid)),
        static_cast<int>(record.level), record.module, mark);
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= sizeof line) return;
    // The text after the prefix, escaped, cut where the line would pass its
    // limit; the newline always fits.
    std::size_t length = appendEscaped(line, static_cast<std::size_t>(prefix), sizeof line - 1,
                                       record.text.data(), record.text.size());
    line[length++] = '\n';
    writeAll(STDERR_FILENO, line, length);
  }

  // The longest line, newline included: PIPE_BUF on Linux.
  static constexpr std::size_t kLineLimit = 4096;
};

// The levels' names, by number, as FM_TRACE_LEVEL takes them.
const char* const kLevelNames[] = {"trace", "debug", "detail", "info", "warning", "fault"};

// The level that FM_TRACE_LEVEL names: a whole number from 0 to 5, or the
// name of a level in any case ("info", "FAULT"). Returns -1 for anything
// else, an empty value included.
int parseLevel(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  if (text[0] >= '0' && text[0] <= '9' && text[1] == '\0') {
    const int level = text[0] - '0';
    return level <= LEVEL_FAULT ? level : -1;
  }
  for (int level = LEVEL_TRACE; level <= LEVEL_FAULT; ++level) {
    if (::strcasecmp(text, kLevelNames[level]) == 0) return level;
  }
  return -1;
}

// Says in one line on stderr that FM_TRACE_LEVEL's @p value was ignored, and
// what the variable takes. The value is shown as the default sink shows a
// text (control characters as \xHH), cut after kShown bytes: it is whatever
// the environment held. Builds the line on the stack, since it runs while
// the client is created and must not throw.
void reportIgnoredLevel(const char* value) {
  constexpr std::size_t kShown = 64;
  char line[512];
  const std::size_t end = sizeof line - 1;
  std::size_t length = 0;
  const auto append = [&](const char* text) {
    length = appendEscaped(line, length, end, text, std::strlen(text));
  };
  append("common_log: FM_TRACE_LEVEL=\"");
  const std::size_t size = std::strlen(value);
  length = appendEscaped(line, length, end, value, size < kShown ? size : kShown);
  if (size > kShown) append("...");
  append("\" ignored: it takes a level from 0 to 5 or its name in any case (");
  for (int level = LEVEL_TRACE; level <= LEVEL_FAULT; ++level) {
    const char number[] = {static_cast<char>('0' + level), ' ', '\0'};
    append(number);
    append(kLevelNames[level]);
    append(level < LEVEL_FAULT ? ", " : ")");
  }
  append("; the level stays 5 (fault)");
  line[length++] = '\n';
  writeAll(STDERR_FILENO, line, length);
}

}  // namespace

TraceSink::~TraceSink() = default;

TraceClient::TraceClient() : m_pSink(nullptr), m_pDefaultSink(new StderrSink) {
  for (auto& level : m_moduleLevel) level.store(kUseGlobal, std::memory_order_relaxed);
  // An empty value is taken as unset, without a word: that is how a shell
  // clears a variable for one command.
  const char* const variable = std::getenv("FM_TRACE_LEVEL");
  const int fromEnvironment = parseLevel(variable);
  if (fromEnvironment >= 0) {
    m_level.store(fromEnvironment, std::memory_order_relaxed);
  } else if (variable != nullptr && *variable != '\0') {
    reportIgnoredLevel(variable);
  }
  m_pSink = m_pDefaultSink;
}

TraceClient::~TraceClient() = default;

std::atomic<TraceClient*> TraceClient::s_pInstance{nullptr};

TraceClient* TraceClient::create() {
  // Deliberately never deleted: worker threads may still trace while static
  // objects are destroyed at exit. The local static makes one, whichever
  // threads race to the first use.
  static TraceClient* const instance = new TraceClient;
  s_pInstance.store(instance, std::memory_order_release);
  return instance;
}

ACE_Message_Block* TraceClient::setBody(const char* format, ...) {
  if (format == nullptr) return nullptr;
  char text[kMaxMessageLength + 1];
  va_list args;
  va_start(args, format);
  int wanted = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (wanted < 0) {
    // An argument the C library cannot format (a wide string the locale
    // cannot convert, a text past INT_MAX bytes): the record keeps the
    // format itself rather than being lost.
    wanted = std::snprintf(text, sizeof text, "%s", format);
    if (wanted < 0) return nullptr;
  }
  const std::size_t length = static_cast<std::size_t>(wanted) < sizeof text
                                 ? static_cast<std::size_t>(wanted)
                                 : kMaxMessageLength;
  auto* body = new (std::nothrow) ACE_Message_Block(length + 1);
  if (body == nullptr) return nullptr;
  // The data block, or its buffer, could not be allocated (base() reads
  // through the data block, so that is looked at first).
  if (body->data_block() == nullptr || body->base() == nullptr) {
    body->release();
    return nullptr;
  }
  body->copy(text, length);
  *body->wr_ptr() = '\0';  // a terminator past the counted length
  return body;
}

void TraceClient::trace(_ETraceLevel level, int module, ACE_Message_Block* body) {
  if (body == nullptr) return;
  // rd_ptr() reads through the data block, so a block without one is
  // dropped before anything else is looked at.
  if (body->data_block() == nullptr) {
    body->release();
    return;
  }
  // A block with no buffer, or with nothing between its read and write
  // pointers, is still a record its caller asked for: one with an empty text.
  const char* const text = body->rd_ptr();
  const char* const end = body->wr_ptr();
  const std::size_t length =
      text != nullptr && end > text ? static_cast<std::size_t>(end - text) : 0;
  // The block is released on every way out; a record that cannot be built
  // (out of memory) is lost rather than thrown at the module that traced.
  try {
    TraceRecord record{level, module, TraceKind::Message,
                       length > 0 ? std::string(text, length) : std::string()};
    body->release();
    body = nullptr;
    deliver(record);
  } catch (...) {
    if (body != nullptr) body->release();
  }
}

void TraceClient::deliver(const TraceRecord& record) {
  ScopedLock<SinkLock> guard(m_sinkLock);
  // A sink that throws loses its record; the exception never reaches the
  // module that traced.
  try {
    m_pSink->write(record);
  } catch (...) {
  }
}

void TraceClient::setSink(TraceSink* sink) {
  ScopedLock<SinkLock> guard(m_sinkLock);
  m_pSink = sink != nullptr ? sink : m_pDefaultSink;
}

void TraceClient::setLevel(_ETraceLevel minimum) {
  m_level.store(static_cast<int>(minimum), std::memory_order_relaxed);
}

void TraceClient::setModuleLevel(int module, _ETraceLevel minimum) {
  if (module < 0 || module >= kModuleCount) return;
  m_moduleLevel[module].store(static_cast<int>(minimum), std::memory_order_relaxed);
}

void TraceClient::clearModuleLevel(int module) {
  if (module < 0 || module >= kModuleCount) return;
  m_moduleLevel[module].store(kUseGlobal, std::memory_order_relaxed);
}

void TraceClient::setFunctionTrace(bool enabled) {
  m_functionTrace.store(enabled, std::memory_order_relaxed);
}

void FuncTraceWrapper::enter(const char* functionName) {
  try {
    TraceClient::Instance()->deliver(
        TraceRecord{LEVEL_TRACE, m_module, TraceKind::Enter, functionName});
    m_pName = functionName;
  } catch (...) {  // out of memory: the record is lost, and so is its Leave record
  }
}

void FuncTraceWrapper::leave() {
  // Called by the destructor, which must not throw; a record that cannot be
  // built is lost.
  try {
    TraceClient::Instance()->deliver(TraceRecord{LEVEL_TRACE, m_module, TraceKind::Leave, m_pName});
  } catch (...) {
  }
}

}  // namespace Veskcommon
