// TraceClient.h: the trace client that the fault-management server's modules
// write their records through.
//
// A module asks checkValid() whether a record of a level is wanted, formats it
// with setBody() into a message block, and hands the block to trace(), which
// delivers one TraceRecord to the current sink and releases the block. A
// FuncTraceWrapper on the stack writes an Enter record when it is built and a
// Leave record when it goes out of scope, when function tracing is enabled.
//
// Cost when a record is not wanted: checkValid() is two relaxed atomic loads,
// and a FuncTraceWrapper built while function tracing is off is one relaxed
// atomic load; neither formats, allocates or locks. These calls sit on every
// timer operation of the scheduler, so they must stay that cheap.
//
// Threads: every operation may be called from any thread at any time,
// including during static destruction at process exit. The client itself is
// never destroyed.
//
// Errors: no operation throws. A record that cannot be built (out of memory)
// or whose sink throws is lost; the module that traced never sees it.
#ifndef COMMON_LOG_TRACECLIENT_H
#define COMMON_LOG_TRACECLIENT_H

#include <atomic>
#include <mutex>
#include <string>

#define COMMON_LOG_API __attribute__((visibility("default")))

class ACE_Message_Block;

namespace Veskcommon {

// Record levels, lowest first. The default threshold is LEVEL_INFO.
enum _ETraceLevel {
  LEVEL_TRACE = 0,    // function entry and exit
  LEVEL_DEBUG = 1,    // detail for a developer
  LEVEL_DETAIL = 2,   // step-by-step progress
  LEVEL_INFO = 3,     // an informational event
  LEVEL_WARNING = 4,  // something unexpected that was handled
  LEVEL_FAULT = 5,    // a fault
};

enum class TraceKind { Message, Enter, Leave };

// One record as a sink receives it. For Message records `text` is the
// formatted message; for Enter and Leave records it is the function's name.
struct TraceRecord {
  _ETraceLevel level;
  int module;
  TraceKind kind;
  std::string text;
};

// Where records go. The client calls write() synchronously on the thread that
// traces, one call at a time (calls are serialised by the client), so a sink
// needs no locking of its own. A sink must not call back into the
// TraceClient from write(): that deadlocks.
class COMMON_LOG_API TraceSink {
 public:
  virtual ~TraceSink();
  virtual void write(const TraceRecord& record) = 0;
};

// The process-wide trace client.
class COMMON_LOG_API TraceClient {
 public:
  // Longest message text setBody() keeps, in bytes; longer texts are cut.
  static constexpr std::size_t kMaxMessageLength = 1023;
  // Modules 0 to kModuleCount - 1 may be given a threshold of their own.
  static constexpr int kModuleCount = 256;

  // The one client of the process. Created on first use and never destroyed,
  // so it stays usable while static objects are destroyed at exit.
  static TraceClient* Instance();

  // Whether a record of `level` for `module` is wanted: level >= the
  // module's threshold (setModuleLevel), or else the global one (setLevel).
  // Lock-free; allocates nothing.
  bool checkValid(const _ETraceLevel& level, const int& module);

  // Formats a printf-style message into a new message block that the caller
  // passes to trace(). A text longer than kMaxMessageLength is cut, never
  // overflows. Returns null only when the block cannot be allocated.
  ACE_Message_Block* setBody(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Delivers one Message record to the sink and releases `body`, whatever
  // happens. A null block, or one without readable text, is dropped. Does
  // not test the level again: callers test it with checkValid() first.
  // Locks: the sink lock, for the sink's write().
  void trace(_ETraceLevel level, int module, ACE_Message_Block* body);

  // Sets the sink that receives every record; nullptr restores the default
  // sink, which writes one line per record to stderr. Not owned. Once
  // setSink() has returned, the previous sink gets no further call and may
  // be deleted. Locks: the sink lock, so it waits for a write() under way.
  void setSink(TraceSink* sink);

  // The global threshold of checkValid(); default LEVEL_INFO.
  void setLevel(_ETraceLevel minimum);
  // A threshold for one module that overrides the global one; ignored for a
  // module outside 0 to kModuleCount - 1.
  void setModuleLevel(int module, _ETraceLevel minimum);
  // Makes `module` follow the global threshold again.
  void clearModuleLevel(int module);

  // Enter and Leave records are delivered only while this is on; default off.
  // They do not depend on the level thresholds.
  void setFunctionTrace(bool enabled);
  bool functionTraceEnabled() const;

  // Delivers a record as it stands, for FuncTraceWrapper and for hosts that
  // build records themselves. Locks: the sink lock.
  void deliver(const TraceRecord& record);

  TraceClient(const TraceClient&) = delete;
  TraceClient& operator=(const TraceClient&) = delete;

 private:
  TraceClient();
  ~TraceClient();

  static constexpr int kUseGlobal = -1;

  std::atomic<int> m_level{LEVEL_INFO};
  std::atomic<int> m_moduleLevel[kModuleCount];  // kUseGlobal, or the module's threshold
  std::atomic<bool> m_functionTrace{false};

  std::mutex m_sinkLock;
  TraceSink* m_pSink;         // guarded by m_sinkLock; never null
  TraceSink* m_pDefaultSink;  // owned; never destroyed, like the client
};

// Scoped function tracer: an Enter record now and a Leave record when it goes
// out of scope, both with level LEVEL_TRACE, when function tracing is on at
// construction. Built while it is off, it writes neither. `functionName` must
// outlive the tracer (a string literal, in practice).
class COMMON_LOG_API FuncTraceWrapper {
 public:
  FuncTraceWrapper(int module, const char* functionName);
  ~FuncTraceWrapper();

  FuncTraceWrapper(const FuncTraceWrapper&) = delete;
  FuncTraceWrapper& operator=(const FuncTraceWrapper&) = delete;

 private:
  int m_module;
  const char* m_pName;  // null when this tracer writes nothing
};

}  // namespace Veskcommon

#endif  // COMMON_LOG_TRACECLIENT_H
