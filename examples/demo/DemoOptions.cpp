#include "DemoOptions.h"

#include <fm_schedule/version.h>
#include <strings.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>

namespace fmdemo {
namespace {

// The levels' names, by number, as the trace client takes them in
// FM_TRACE_LEVEL.
const char* const kLevelNames[] = {"trace", "debug", "detail", "info", "warning", "fault"};

// What an integer option takes, "a whole number from 1 to 256", with
// @p zeros " without leading zeros" after the number; with @p levelNames
// (--trace-level) also a level's name.
std::string accepted(int low, int high, bool levelNames, const char* zeros = "") {
  std::string text =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high) + zeros;
  if (levelNames) {
    text += ", or a level's name (";
    for (int level = 0; level <= 5; ++level)
      text += std::string(level > 0 ? ", " : "") + kLevelNames[level];
    text += ")";
  }
  return text;
}

// An integer option's value check. CLI11 puts the option's name in front of
// the message, so a bad value reads "--threads: expects a whole number from
// 1 to 256, not '0'". With @p levelNames a level's name is taken too, in any
// case, and handed on as its number.
CLI::Validator wholeNumber(int low, int high, bool levelNames) {
  return CLI::Validator(
      [low, high, levelNames](std::string& text) -> std::string {
        // Digits only (a sign for negative numbers): CLI11 itself would
        // read "010" as octal, "0x10" as hex and " 5" or "+5" as 5.
        const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
        const bool digits =
            text.size() > start && text.find_first_not_of("0123456789", start) == std::string::npos;
        if (!digits && levelNames) {
          const int named = traceLevelNamed(text.c_str());
          if (named >= 0) {
            text = std::to_string(named);
            return {};
          }
        }
        if (digits && text.size() > start + 1 && text[start] == '0')
          return "expects " + accepted(low, high, levelNames, " without leading zeros") +
                 ", not '" + text + "'";
        errno = 0;
        const long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
        if (!digits || errno == ERANGE || value < low || value > high)
          return "expects " + accepted(low, high, levelNames) + ", not '" + text + "'";
        return {};
      },
      "", "whole number");
}

// Greedy word wrap of `text` into lines of at most `width` columns (a longer
// word gets a line of its own), joined with '\n'.
std::string wrap(const std::string& text, std::size_t width) {
  std::string out, line, word;
  std::istringstream words(text);
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + '\n';
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// The option before '=' in "--name=value", or the whole argument.
std::string optionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

}  // namespace

int traceLevelNamed(const char* value) {
  if (value == nullptr || *value == '\0') return -1;
  if (value[0] >= '0' && value[0] <= '5' && value[1] == '\0') return value[0] - '0';
  for (int level = 0; level <= 5; ++level) {
    if (::strcasecmp(value, kLevelNames[level]) == 0) return level;
  }
  return -1;
}

ParseResult parseOptions(int argc, const char* const* argv, const char* traceLevelVariable) {
  ParseResult result;
  Options& o = result.options;
  // Set before the options are declared, so that --help shows it as the
  // default.
  const int fromEnvironment = traceLevelNamed(traceLevelVariable);
  if (fromEnvironment >= 0) o.traceLevel = fromEnvironment;

  // Help lines stay within 80 columns: CLI11 puts option help after a
  // 30-column name column and indents the lines after a '\n' to it.
  constexpr std::size_t kWidth = 80, kNameColumn = 30;
  CLI::App app(
      wrap("Plays a small fault-management server on the fm_schedule timer service: modules "
           "with periodic timers, one-shot retries, a module replaced each second and a few "
           "failing handlers; then prints totals, dispatch lateness and a check of the "
           "service's promises.",
           kWidth) +
          "\n",
      "fm_schedule_demo");
  app.get_formatter()->column_width(kNameColumn);
  app.footer(
      wrap("Exit status: 0 every promise held; 1 a promise was broken; 2 a bad command "
           "line (nothing was started); 3 the --json summary could not be written "
           "(whatever the promises: the printed summary tells them).",
           kWidth));
  const auto help = [&](const std::string& text) { return wrap(text, kWidth - kNameColumn); };
  app.option_defaults()->always_capture_default();
  app.set_version_flag(
      "--version",
      std::string("fm_schedule_demo " FM_SCHEDULE_VERSION_STRING " (libfm_schedule ") +
          Veskfm::fmScheduleVersion() + ")",
      help("print the version of the demo and of libfm_schedule, then exit"));
  struct Numeric {
    const char* name;
    int* value;
    int low, high;
    const char* help;
    bool levelNames = false;  // --trace-level: a level's name as well
  };
  const Numeric numerics[] = {
      {"--threads", &o.threads, 1, 256,
       "worker threads of the scheduler: 1 suits many short handlers, 2 to 4 handlers "
       "that block or run long; 2 by default, as one handler here may stall"},
      {"--modules", &o.modules, 1, 1000, "modules alive at any time"},
      {"--timers-per-module", &o.timersPerModule, 1, 100, "periodic timers of each module"},
      {"--period-ms", &o.periodMs, 1, 60000, "period of the periodic timers, in milliseconds"},
      {"--duration-s", &o.durationS, 1, 86400, "how long to run, in seconds"},
      {"--trace-level", &o.traceLevel, 0, 5,
       "lowest trace level written to stderr, a number or a level's name in any case, "
       "as FM_TRACE_LEVEL takes it (0 trace, 1 debug, 2 detail, 3 info, 4 warning, 5 "
       "fault); by default the level FM_TRACE_LEVEL names, else 5; the scheduler's "
       "slow-dispatch records are written whatever it is: the watchdog's (level 5) while "
       "a dispatch runs past the limit, the one that says how long it took (level 3) "
       "when it returns",
       true},
      {"--stall-ms", &o.stallMs, 0, 60000,
       "one module's handler stalls once for this long, halfway through the run (at "
       "most 2 s in), to show the watchdog's records; 0 never"},
      {"--slow-dispatch-ms", &o.slowDispatchMs, 0, 60000,
       "the scheduler's slow-dispatch limit (setSlowDispatchLimit): a dispatch that runs "
       "longer is reported; 0 turns the watchdog off"},
      {"--spare-workers", &o.spareWorkers, 0, 256,
       "the most spare worker threads that may join while every worker is stuck in a "
       "handler (setSpareWorkers); as many as --threads by default, 0 for none"},
  };
  for (const Numeric& n : numerics) {
    const std::string range =
        n.levelNames ? "" : " (" + std::to_string(n.low) + " to " + std::to_string(n.high) + ")";
    CLI::Option* option = app.add_option(n.name, *n.value, help(n.help + range))
                              ->type_name(n.levelNames ? "LEVEL" : "N");
    // A level's name becomes its number before CLI11 converts the value,
    // which takes a transform: a check sees a copy.
    if (n.levelNames) {
      option->transform(wholeNumber(n.low, n.high, true));
    } else {
      option->check(wholeNumber(n.low, n.high, false));
    }
  }
  app.add_flag("--function-trace", o.functionTrace,
               help("write the Enter and Leave records of the scheduler's operations"));
  app.add_option("--json", o.jsonPath,
                 help("also write the summary as JSON to FILE; '-' writes it to stdout, and "
                      "the printed summary then goes to stderr"))
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& path) -> std::string {
            return path.empty() ? "expects a file name, not an empty one" : std::string();
          },
          "", "file name"));

  // An option given twice is refused by name before CLI11 sees it (CLI11
  // would say that it needs a value). Arguments after "--" are not options.
  std::map<std::string, int> seen;
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string name = optionName(argv[i]);
    if (name.rfind("--", 0) != 0 || app.get_option_no_throw(name) == nullptr) continue;
    if (++seen[name] == 2) {
      result.outcome = ParseResult::Outcome::Error;
      result.exitStatus = 2;
      result.message =
          "fm_schedule_demo: " + name + ": given more than once; give it once (see --help)";
      return result;
    }
  }

  try {
    app.parse(argc, argv);
    if (o.spareWorkers < 0) o.spareWorkers = o.threads;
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
        if (name == n.name) what += ", " + accepted(n.low, n.high, n.levelNames);
      }
      if (name == "--json") what += ", a file name";
    }
    result.message = "fm_schedule_demo: " + what + " (see --help)";
    return result;
  }
  return result;
}

}  // namespace fmdemo
