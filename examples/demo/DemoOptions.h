// DemoOptions.h: the command line of fm_schedule_demo.
#ifndef FM_SCHEDULE_EXAMPLES_DEMO_DEMOOPTIONS_H
#define FM_SCHEDULE_EXAMPLES_DEMO_DEMOOPTIONS_H

#include <string>

namespace fmdemo {

struct Options {
  int threads = 4;          // worker threads of the scheduler
  int modules = 8;          // modules alive at any time
  int timersPerModule = 4;  // periodic timers of each module
  int periodMs = 10;        // period of every periodic timer
  int durationS = 5;        // how long the demo runs
  int traceLevel = 5;       // threshold of the trace client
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
