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
  int traceLevel = 5;         // threshold of the trace client
  int stallMs = 0;            // one module's handler stalls once this long; 0: never
  int slowDispatchMs = 1000;  // the scheduler's slow-dispatch limit; 0: no watchdog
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

// Parses argv with CLI11. Never throws for a bad command line and never
// prints; the caller reports `message`.
ParseResult parseOptions(int argc, const char* const* argv);

}  // namespace fmdemo

#endif  // FM_SCHEDULE_EXAMPLES_DEMO_DEMOOPTIONS_H
