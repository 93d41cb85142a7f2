// DemoOptions.h: the command line of fm_schedule_demo.
#ifndef FM_SCHEDULE_EXAMPLES_DEMO_DEMOOPTIONS_H
#define FM_SCHEDULE_EXAMPLES_DEMO_DEMOOPTIONS_H

#include <string>

namespace fmdemo {

struct Options {
  // Worker threads of the scheduler: 2, since a handler may stall
  // (--stall-ms) and one stalled worker then does not hold up the others
  // (docs/benchmarks.md, "Which thread count to pick").
  int threads = 2;
  int modules = 8;            // modules alive at any time
  int timersPerModule = 4;    // periodic timers of each module
  int periodMs = 10;          // period of every periodic timer
  int durationS = 5;          // how long the demo runs
  int traceLevel = 5;         // threshold of the trace client; 5 or FM_TRACE_LEVEL's
  int stallMs = 0;            // one module's handler stalls once this long; 0: never
  int slowDispatchMs = 1000;  // the scheduler's slow-dispatch limit; 0: no watchdog
  int spareWorkers = -1;      // the scheduler's spare-worker ceiling; -1: as many as threads
  bool functionTrace = false;
  std::string jsonPath;  // empty: no JSON summary
};

// What the command line asks for. On Error, `message` is the one line to
// print on stderr and nothing may start; on Help, `message` is the usage text;
// on Version, the version line (the headers' release and the loaded
// libfm_schedule's).
struct ParseResult {
  enum class Outcome { Run, Help, Version, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string message;
  int exitStatus = 0;  // 0 for Run, Help and Version, 2 for Error
};

// The trace level that @p value names, read as the trace client reads
// FM_TRACE_LEVEL: a whole number from 0 to 5, or a level's name in any case
// ("info", "FAULT"). -1 for anything else, nullptr and "" included. Both
// FM_TRACE_LEVEL and --trace-level are read with it.
int traceLevelNamed(const char* value);

// Parses argv with CLI11. @p traceLevelVariable is the value of
// FM_TRACE_LEVEL (nullptr when it is not set): the level it names is the
// default of --trace-level, so that the demo shows what the trace client
// would let through; without it, or with a value the trace client ignores,
// the default is 5. Never throws for a bad command line and never prints;
// the caller reports `message`.
ParseResult parseOptions(int argc, const char* const* argv,
                         const char* traceLevelVariable = nullptr);

}  // namespace fmdemo

#endif  // FM_SCHEDULE_EXAMPLES_DEMO_DEMOOPTIONS_H
