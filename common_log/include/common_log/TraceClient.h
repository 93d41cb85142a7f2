/// @file TraceClient.h
/// @brief The trace client that the fault-management server's modules write
/// their records through.
///
/// A module asks checkValid() whether a record of a level is wanted, formats
/// it with setBody() into a message block, and hands the block to trace(),
/// which delivers one TraceRecord to the current sink and releases the block.
/// A FuncTraceWrapper on the stack writes an Enter record when it is built
/// and a Leave record when it goes out of scope, when function tracing is
/// enabled.
///
/// Cost when a record is not wanted: Instance() and checkValid() are inline,
/// an acquire load and two relaxed loads, and a FuncTraceWrapper built while
/// function tracing is off is inline too, two loads; none of them calls into
/// the library, formats, allocates or locks. These calls sit
/// on every timer operation of the scheduler, so they must stay that cheap.
///
/// @par Level
/// Out of the box the global threshold is 5 (LEVEL_FAULT): only faults
/// reach the sink, so a host that sets nothing gets a quiet stderr. A host
/// lowers it with setLevel(), or an operator with the environment variable
/// FM_TRACE_LEVEL, read once, when the client is created at first use: a
/// level number from 0 to 5 (FM_TRACE_LEVEL=3) or a level's name in any case
/// (trace, debug, detail, info, warning, fault; FM_TRACE_LEVEL=info). An
/// empty value counts as unset. Any other value is ignored and leaves 5,
/// and the client says so in one line on stderr as it is created (whatever
/// sink the host sets later), with the value and the ones the variable
/// takes. setLevel() overrides it at any time.
///
/// @par Threads
/// Every operation may be called from any thread at any time, including
/// during static destruction at process exit. The client itself is never
/// destroyed.
///
/// @par Errors
/// No operation throws. A record that cannot be built (out of memory) or
/// whose sink throws is lost; the module that traced never sees it.

// Its static constexpr members are inline variables only from C++17 on: an
// older standard would leave a host with undefined references to them.
#if __cplusplus < 201703L
#error "fm_schedule's common_log needs C++17 (-std=c++17 or later)"
#endif

#ifndef COMMON_LOG_TRACECLIENT_H
#define COMMON_LOG_TRACECLIENT_H

#include <atomic>
#include <mutex>
#include <string>

/// Marks what libcommon_log exports; everything else in it is hidden.
#define COMMON_LOG_API __attribute__((visibility("default")))

/// @cond
// The lock rule of the private members below, for Clang's thread-safety
// analysis of the library's own build; empty for every other compiler.
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define COMMON_LOG_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef COMMON_LOG_THREAD_ANNOTATION
#define COMMON_LOG_THREAD_ANNOTATION(x)
#endif
/// @endcond

class ACE_Message_Block;

/// The fault-management server's common services.
namespace Veskcommon {

/// Record levels, lowest first. The default threshold is LEVEL_FAULT; the
/// Level section at the top of this file says how FM_TRACE_LEVEL changes it.
enum _ETraceLevel {
  LEVEL_TRACE = 0,    ///< function entry and exit
  LEVEL_DEBUG = 1,    ///< detail for a developer
  LEVEL_DETAIL = 2,   ///< step-by-step progress
  LEVEL_INFO = 3,     ///< an informational event
  LEVEL_WARNING = 4,  ///< something unexpected that was handled
  LEVEL_FAULT = 5,    ///< a fault
};

/// What a record reports.
enum class TraceKind {
  Message,  ///< a formatted message
  Enter,    ///< a function was entered
  Leave     ///< a function was left
};

/// One record as a sink receives it.
struct TraceRecord {
  _ETraceLevel level;  ///< the record's level
  int module;          ///< the module that wrote it (16: the scheduler)
  TraceKind kind;      ///< message, or function entry or exit
  /// For Message records the formatted message; for Enter and Leave
  /// records the function's name.
  std::string text;
};

/// @brief Where records go; a host derives its own and passes it to
/// TraceClient::setSink().
///
/// The client calls write() synchronously on the thread that traces, one
/// call at a time (calls are serialised by the client), so a sink needs no
/// locking of its own.
class COMMON_LOG_API TraceSink {
 public:
  /// Destroys the sink; it must no longer be set (see TraceClient::setSink).
  virtual ~TraceSink();
  /// @brief Receives one record.
  /// @param record the record; valid only during the call.
  /// @par Threads
  ///   The thread that traced, under the client's sink lock, so any thread,
  ///   including the scheduler's workers inside a timer operation.
  /// @par Must not
  ///   Call back into the TraceClient (that deadlocks) or into the
  ///   scheduler. An exception it throws is swallowed and the record lost.
  virtual void write(const TraceRecord& record) = 0;
};

/// @brief The process-wide trace client.
///
/// Every operation may be called from any thread, including from inside a
/// timer handler; only setSink() and the delivering calls take a lock.
class COMMON_LOG_API TraceClient {
 public:
  /// Longest message text setBody() keeps, in bytes; longer texts are cut.
  static constexpr std::size_t kMaxMessageLength = 1023;
  /// Modules 0 to kModuleCount - 1 may be given a threshold of their own.
  static constexpr int kModuleCount = 256;

  /// @brief The one client of the process.
  ///
  /// Created on first use and never destroyed, so it stays usable while
  /// static objects are destroyed at exit.
  /// @return The client; never null.
  /// @par Cost
  ///   Inline: one acquire load once the client exists.
  static TraceClient* Instance() {
    TraceClient* const client = s_pInstance.load(std::memory_order_acquire);
    return client != nullptr ? client : create();
  }

  /// @brief Whether a record of @p level for @p module is wanted.
  /// @param level the record's level.
  /// @param module the writing module.
  /// @return True when @p level is at least the module's threshold
  ///   (setModuleLevel), or else the global one (setLevel).
  /// @par Locks
  ///   None; lock-free, allocates nothing. Inline: two relaxed loads.
  bool checkValid(const _ETraceLevel& level, const int& module) const {
    int threshold = kUseGlobal;
    if (module >= 0 && module < kModuleCount) {
      threshold = m_moduleLevel[module].load(std::memory_order_relaxed);
    }
    if (threshold == kUseGlobal) threshold = m_level.load(std::memory_order_relaxed);
    return static_cast<int>(level) >= threshold;
  }

  /// @brief Formats a printf-style message into a new message block for
  /// trace().
  ///
  /// A text longer than kMaxMessageLength is cut, never overflows. When an
  /// argument cannot be formatted (a wide string the locale cannot convert,
  /// a text longer than INT_MAX bytes), the block holds the format itself,
  /// cut likewise.
  /// @param format a printf format, checked by the compiler.
  /// @return The block, owned by the caller until it passes it to trace();
  ///   null only when the block cannot be allocated.
  /// @par Locks
  ///   None.
  ACE_Message_Block* setBody(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// @brief Delivers one Message record to the sink and releases @p body,
  /// whatever happens.
  ///
  /// A block without text (no buffer, or nothing between the read and write
  /// pointers) is still a record: it is delivered with an empty text. Only a
  /// null block, or one without a data block, is dropped (and that block
  /// released). Does not test the level again: callers test it with
  /// checkValid() first.
  /// @param level the record's level.
  /// @param module the writing module.
  /// @param body a block from setBody(); owned by the client from the call.
  /// @par Locks
  ///   The sink lock, for the sink's write().
  void trace(_ETraceLevel level, int module, ACE_Message_Block* body);

  /// @brief Sets the sink that receives every record.
  ///
  /// Once setSink() has returned, the previous sink gets no further call
  /// and may be deleted.
  /// @param sink the new sink, not owned; nullptr restores the default sink,
  ///   which writes one line per record to stderr and drops a record it
  ///   cannot write (a pipe whose reader has gone) without raising SIGPIPE.
  ///   A line is at most 4,096 bytes (PIPE_BUF), its text cut to fit; the
  ///   text's control characters (newline, carriage return, tab, escape and
  ///   the others below 0x20, and 0x7f) are written as \\xHH, so that a
  ///   text from a peer can neither end its line nor forge another. A sink
  ///   of the host's own gets the text as it stands.
  /// @par Locks
  ///   The sink lock, so it waits for a write() under way; a sink's write()
  ///   must therefore not call it.
  void setSink(TraceSink* sink);

  /// @brief Sets the global threshold of checkValid(); default LEVEL_FAULT,
  /// or the level FM_TRACE_LEVEL names when the client is created.
  /// @param minimum the lowest level that is wanted.
  void setLevel(_ETraceLevel minimum);
  /// @brief Sets a threshold for one module that overrides the global one.
  /// @param module the module; ignored outside 0 to kModuleCount - 1.
  /// @param minimum the lowest level that is wanted from it.
  void setModuleLevel(int module, _ETraceLevel minimum);
  /// @brief Makes @p module follow the global threshold again.
  /// @param module the module; ignored outside 0 to kModuleCount - 1.
  void clearModuleLevel(int module);

  /// @brief Turns the delivery of Enter and Leave records on or off;
  /// default off. They do not depend on the level thresholds.
  /// @param enabled whether FuncTraceWrapper writes its records.
  void setFunctionTrace(bool enabled);
  /// @return Whether Enter and Leave records are delivered.
  bool functionTraceEnabled() const { return m_functionTrace.load(std::memory_order_relaxed); }

  /// @brief Delivers a record as it stands, for FuncTraceWrapper and for
  /// hosts that build records themselves.
  /// @param record the record; copied by the sink if it keeps it.
  /// @par Locks
  ///   The sink lock.
  void deliver(const TraceRecord& record);

  /// Not copyable: there is one client.
  TraceClient(const TraceClient&) = delete;
  TraceClient& operator=(const TraceClient&) = delete;

 private:
  TraceClient();
  ~TraceClient();

  static constexpr int kUseGlobal = -1;

  // Creates the client at first use (once, whichever thread comes first)
  // and publishes it in s_pInstance.
  static TraceClient* create();
  // The client once created; constant-initialized, so usable before and
  // after every static constructor and destructor.
  static std::atomic<TraceClient*> s_pInstance;

  std::atomic<int> m_level{LEVEL_FAULT};         // or FM_TRACE_LEVEL, set by the constructor
  std::atomic<int> m_moduleLevel[kModuleCount];  // kUseGlobal, or the module's threshold
  std::atomic<bool> m_functionTrace{false};

  // A std::mutex, named a lock for the analysis.
  typedef std::mutex COMMON_LOG_THREAD_ANNOTATION(capability("mutex")) SinkLock;

  SinkLock m_sinkLock;
  TraceSink* m_pSink COMMON_LOG_THREAD_ANNOTATION(guarded_by(m_sinkLock));  // never null
  TraceSink* m_pDefaultSink;  // owned; never destroyed, like the client
};

/// @brief Scoped function tracer: an Enter record now and a Leave record
/// when it goes out of scope, both with level LEVEL_TRACE, when function
/// tracing is on at construction.
///
/// Built while it is off, it writes neither.
class COMMON_LOG_API FuncTraceWrapper {
 public:
  /// @param module the module number of both records.
  /// @param functionName the records' text; must outlive the tracer (a
  ///   string literal, in practice).
  /// @par Cost
  ///   Inline while function tracing is off: two loads, no call.
  FuncTraceWrapper(int module, const char* functionName) : m_module(module), m_pName(nullptr) {
    if (functionName != nullptr && TraceClient::Instance()->functionTraceEnabled()) {
      enter(functionName);
    }
  }
  /// Writes the Leave record if the constructor wrote the Enter record
  /// (not when that record was lost for want of memory).
  ~FuncTraceWrapper() {
    if (m_pName != nullptr) leave();
  }

  FuncTraceWrapper(const FuncTraceWrapper&) = delete;
  FuncTraceWrapper& operator=(const FuncTraceWrapper&) = delete;

 private:
  void enter(const char* functionName);  // writes the Enter record
  void leave();                          // writes the Leave record

  int m_module;
  const char* m_pName;  // null when this tracer writes nothing
};

}  // namespace Veskcommon

#endif  // COMMON_LOG_TRACECLIENT_H
