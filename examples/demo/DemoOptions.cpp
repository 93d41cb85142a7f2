#include "DemoOptions.h"

#include <fm_schedule/version.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace fmdemo {
namespace {

// An integer option's value check. CLI11 puts the option's name in front of
// the message, so a bad value reads "--threads: expects a whole number from
// 1 to 256, not '0'".
std::string accepted(int low, int high) {
  return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

CLI::Validator wholeNumber(int low, int high) {
  const std::string range = accepted(low, high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
          return "expects " + range + ", not '" + text + "'";
        return {};
      },
      "", "whole number");
}

}  // namespace

ParseResult parseOptions(int argc, const char* const* argv) {
  ParseResult result;
  Options& o = result.options;

  CLI::App app(
      "Plays a small fault-management server on the fm_schedule timer service: modules with "
      "periodic timers, one-shot retries, a module replaced each second and a few failing "
      "handlers; then prints totals, dispatch lateness and a check of the service's promises. "
      "Exit status: 0 when every promise held, 1 when one did not, 2 for a bad command line.",
      "fm_schedule_demo");
  app.option_defaults()->always_capture_default();
  app.set_version_flag(
      "--version",
      std::string("fm_schedule_demo " FM_SCHEDULE_VERSION_STRING " (libfm_schedule ") +
          Veskfm::fmScheduleVersion() + ")",
      "print the version of the demo and of libfm_schedule, then exit");
  struct Numeric {
    const char* name;
    int* value;
    int low, high;
    const char* help;
  };
  const Numeric numerics[] = {
      {"--threads", &o.threads, 1, 256, "worker threads of the scheduler"},
      {"--modules", &o.modules, 1, 1000, "modules alive at any time"},
      {"--timers-per-module", &o.timersPerModule, 1, 100, "periodic timers of each module"},
      {"--period-ms", &o.periodMs, 1, 60000, "period of the periodic timers, in milliseconds"},
      {"--duration-s", &o.durationS, 1, 86400, "how long to run, in seconds"},
      {"--trace-level", &o.traceLevel, 0, 5,
       "lowest trace level written to stderr (0 function trace ... 5 fault)"},
  };
  for (const Numeric& n : numerics) {
    app.add_option(n.name, *n.value,
                   std::string(n.help) + " (" + std::to_string(n.low) + " to " +
                       std::to_string(n.high) + ")")
        ->type_name("N")
        ->check(wholeNumber(n.low, n.high));
  }
  app.add_flag("--function-trace", o.functionTrace,
               "write the Enter and Leave records of the scheduler's operations");
  app.add_option("--json", o.jsonPath, "also write the summary as JSON to FILE")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& path) -> std::string {
            return path.empty() ? "expects a file name, not an empty one" : std::string();
          },
          "", "file name"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.outcome = ParseResult::Outcome::Help;
    result.message = app.help();
    return result;
  } catch (const CLI::CallForVersion& version) {
    result.outcome = ParseResult::Outcome::Version;
    result.message = std::string(version.what()) + "\n";
    return result;
  } catch (const CLI::ParseError& error) {
    result.outcome = ParseResult::Outcome::Error;
    result.exitStatus = 2;
    std::string what = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
      // CLI11 says "--threads: 1 required N missing"; say what it needs.
      const std::string name = what.substr(0, what.find(':'));
      what = name + ": needs a value";
      for (const Numeric& n : numerics) {
        if (name == n.name) what += ", " + accepted(n.low, n.high);
      }
      if (name == "--json") what += ", a file name";
    }
    result.message = "fm_schedule_demo: " + what + " (see --help)";
    return result;
  }
  return result;
}

}  // namespace fmdemo
