// The demo's command line: what it accepts, and the one-line errors with
// exit status 2 for what it does not.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fm_schedule/version.h>

#include "demo/DemoOptions.h"

namespace {

using fmdemo::ParseResult;

// Parses `args` as if FM_TRACE_LEVEL were `traceLevelVariable` (nullptr: not
// set).
ParseResult parse(std::vector<std::string> args, const char* traceLevelVariable = nullptr) {
  // The parser gets a full argv, program name included, so the name goes in front here and the
  // tests list only the arguments themselves.
  args.insert(args.begin(), "fm_schedule_demo");
  // These pointers reach into the strings of `args`, so they are taken only after the insert
  // above, which moves the strings. `args` is this function's own copy and outlives the call to
  // parseOptions.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return fmdemo::parseOptions(static_cast<int>(argv.size()), argv.data(), traceLevelVariable);
}

// Pins the defaults a plain run gets. The defaults of --modules and --timers-per-module are not
// checked here, so changing them leaves this test green.
TEST(DemoOptions, DefaultsWithoutArguments) {
  const ParseResult r = parse({});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Run) << r.message;
  EXPECT_EQ(r.exitStatus, 0);
  // Two workers: a handler of the demo may stall (docs/benchmarks.md).
  EXPECT_EQ(r.options.threads, 2);
  EXPECT_EQ(r.options.periodMs, 10);
  EXPECT_EQ(r.options.durationS, 5);
  EXPECT_EQ(r.options.traceLevel, 5);
  EXPECT_EQ(r.options.stallMs, 0);
  EXPECT_EQ(r.options.slowDispatchMs, 1000);
  EXPECT_EQ(r.options.spareWorkers, 2);  // as many as the workers
  EXPECT_FALSE(r.options.functionTrace);
  EXPECT_TRUE(r.options.jsonPath.empty());
}

TEST(DemoOptions, EveryOptionIsTaken) {
  // Mixes the two ways to give a value, "--threads 1" and "--modules=3", and uses the ends of
  // several ranges: 60000 for the period and the stall, 0 for the trace level, the slow-dispatch
  // limit and the spares. With one thread, a --spare-workers of 0 also shows that a given 0 is
  // kept and not replaced by the thread count.
  const ParseResult r =
      parse({"--threads", "1", "--modules=3", "--timers-per-module", "7", "--period-ms", "60000",
             "--duration-s", "2", "--trace-level", "0", "--function-trace", "--json", "out.json",
             "--stall-ms", "60000", "--slow-dispatch-ms=0", "--spare-workers", "0"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Run) << r.message;
  EXPECT_EQ(r.options.threads, 1);
  EXPECT_EQ(r.options.modules, 3);
  EXPECT_EQ(r.options.timersPerModule, 7);
  EXPECT_EQ(r.options.periodMs, 60000);
  EXPECT_EQ(r.options.durationS, 2);
  EXPECT_EQ(r.options.traceLevel, 0);
  EXPECT_TRUE(r.options.functionTrace);
  EXPECT_EQ(r.options.jsonPath, "out.json");
  EXPECT_EQ(r.options.stallMs, 60000);
  EXPECT_EQ(r.options.slowDispatchMs, 0);  // the watchdog off
  EXPECT_EQ(r.options.spareWorkers, 0);    // spares off
}

// The default for the spares depends on another option, so it can be settled only once the whole
// command line is read. In the second line --spare-workers comes before --threads, and its 3 must
// survive the later 5.
TEST(DemoOptions, SpareWorkersFollowTheThreadsUnlessGiven) {
  EXPECT_EQ(parse({"--threads", "5"}).options.spareWorkers, 5);
  EXPECT_EQ(parse({"--spare-workers", "3", "--threads", "5"}).options.spareWorkers, 3);
}

TEST(DemoOptions, HelpDescribesEveryOption) {
  const ParseResult r = parse({"--help"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Help);
  EXPECT_EQ(r.exitStatus, 0);
  // The names are listed by hand: an option added to the parser is checked in the help only once
  // it is added here too.
  for (const char* name : {"--threads", "--modules", "--timers-per-module", "--period-ms",
                           "--duration-s", "--trace-level", "--function-trace", "--json",
                           "--version", "--stall-ms", "--slow-dispatch-ms", "--spare-workers"})
    EXPECT_NE(r.message.find(name), std::string::npos) << name;
  // Every exit status is listed, and every line fits 80 columns.
  const std::string statuses = r.message.substr(r.message.find("Exit status:"));
  // Searched only from "Exit status:" on, so that a digit elsewhere in the help cannot satisfy a
  // status. Were that heading gone, find() would give npos and substr() would throw, which fails
  // the test as well.
  for (const char* status : {"0 every promise held", "1 a promise", "2 a bad command", "3 the"})
    EXPECT_NE(statuses.find(status), std::string::npos) << status << "\n" << r.message;
  // It says that the slow-dispatch records show whatever the trace level,
  // and that 0 turns the watchdog off.
  std::string flat;
  // The help is wrapped to the terminal's width, so a phrase may be split over two lines. Joining
  // the words with single spaces lets the searches below match wherever the breaks fall.
  std::istringstream words(r.message);
  for (std::string word; words >> word;) flat += word + " ";
  EXPECT_NE(flat.find("slow-dispatch records are written whatever it is"), std::string::npos)
      << r.message;
  EXPECT_NE(flat.find("0 turns the watchdog off"), std::string::npos) << r.message;
  // getline() drops the newline, so the limit counts visible characters only; a line of exactly 80
  // passes.
  std::istringstream lines(r.message);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// One row of the table below: what the environment says, what the command line says, and the level
// that must come out of the two.
struct TraceLevelCase {
  const char* variable;  // FM_TRACE_LEVEL; nullptr: not set
  std::vector<std::string> args;
  int level;  // --trace-level as parsed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const TraceLevelCase& c, std::ostream* os) {
  *os << "FM_TRACE_LEVEL=" << (c.variable != nullptr ? c.variable : "(unset)");
  for (const std::string& arg : c.args) *os << ' ' << arg;
}

// Holds no state of its own; it only ties the table's row type to the test below.
class DemoTraceLevel : public testing::TestWithParam<TraceLevelCase> {};

// Without --trace-level the demo takes the level FM_TRACE_LEVEL names, as
// the trace client does (a number or a level's name; anything else leaves
// 5); --trace-level, when given, wins, and takes the same numbers and names.
TEST_P(DemoTraceLevel, FollowsTheEnvironmentUnlessGiven) {
  // The variable's value is handed over as an argument and the process environment is not touched,
  // so the rows cannot affect one another and a level set in the developer's shell does not change
  // the result.
  const ParseResult r = parse(GetParam().args, GetParam().variable);
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Run) << r.message;
  EXPECT_EQ(r.options.traceLevel, GetParam().level);
}

// The row with "3" and an explicit 5 matters most: 5 is also the built-in default, so the parser
// must know that the option was given, not merely that its value differs from the default. The row
// with "bogus" shows that a variable which cannot be read is no error. "03" is ignored in the
// environment, whereas a leading zero on the command line is refused, as the table of bad options
// shows.
INSTANTIATE_TEST_SUITE_P(Table, DemoTraceLevel,
                         testing::Values(TraceLevelCase{nullptr, {}, 5}, TraceLevelCase{"3", {}, 3},
                                         TraceLevelCase{"0", {}, 0}, TraceLevelCase{"info", {}, 3},
                                         TraceLevelCase{"WARNING", {}, 4},
                                         TraceLevelCase{"Trace", {}, 0},
                                         // Values the trace client ignores leave the default.
                                         TraceLevelCase{"", {}, 5}, TraceLevelCase{"6", {}, 5},
                                         TraceLevelCase{"03", {}, 5},
                                         TraceLevelCase{"verbose", {}, 5},
                                         TraceLevelCase{"3", {"--trace-level", "5"}, 5},
                                         TraceLevelCase{"info", {"--trace-level=1"}, 1},
                                         TraceLevelCase{"bogus", {"--trace-level", "2"}, 2},
                                         TraceLevelCase{nullptr, {"--trace-level", "info"}, 3},
                                         TraceLevelCase{"0", {"--trace-level=FAULT"}, 5},
                                         TraceLevelCase{"3", {"--trace-level", "Trace"}, 0}));

// --help shows the level the environment set as the default.
TEST(DemoOptions, HelpShowsTheDefaultFromTheEnvironment) {
  // Given as the number 2 or as the name "detail", the level appears in the help as a number. The
  // third line checks the built-in 5 when the variable is not set.
  EXPECT_NE(parse({"--help"}, "2").message.find("--trace-level LEVEL=2"), std::string::npos);
  EXPECT_NE(parse({"--help"}, "detail").message.find("--trace-level LEVEL=2"), std::string::npos);
  EXPECT_NE(parse({"--help"}).message.find("--trace-level LEVEL=5"), std::string::npos);
}

// A lone dash must be taken as the value of --json, not as the start of another option. The parser
// passes it on unchanged, so the code that writes the JSON has to tell "-" from a file name.
TEST(DemoOptions, JsonDashMeansStdout) {
  const ParseResult r = parse({"--json", "-"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Run) << r.message;
  EXPECT_EQ(r.options.jsonPath, "-");
}

// --version names both releases and starts nothing, whatever else is given.
TEST(DemoOptions, VersionNamesTheHeadersAndTheLoadedLibrary) {
  // The other option is a valid one, so this shows that --version takes precedence over a run, not
  // what happens beside a bad option.
  const ParseResult r = parse({"--threads", "2", "--version"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Version) << r.message;
  EXPECT_EQ(r.exitStatus, 0);
  // The first version is a macro, fixed when this test is compiled; the second comes from a
  // function call at run time. The two can differ when another build of the library is loaded,
  // which is why both are printed. The macro must expand to a string literal for the joining of
  // the pieces to compile.
  EXPECT_EQ(r.message,
            std::string("fm_schedule_demo " FM_SCHEDULE_VERSION_STRING " (libfm_schedule ") +
                Veskfm::fmScheduleVersion() + ")\n");
}

// One refused command line and a piece of the message it must produce. The piece is searched for
// as a substring, so a row may hold just the part that matters to it.
struct BadCommandLine {
  std::vector<std::string> args;
  std::string mustSay;  // the option, and the accepted range where there is one
};

// Shows the arguments of a failing row in GoogleTest's output; an empty argument shows only as an
// extra space.
void PrintTo(const BadCommandLine& c, std::ostream* os) {
  for (const std::string& arg : c.args) *os << arg << ' ';
}

// The fixture carries only the row; each one is parsed afresh in the test.
class DemoBadOption : public testing::TestWithParam<BadCommandLine> {};

// Each bad command line is refused with exit status 2 and one line that
// names the option and what it accepts.
TEST_P(DemoBadOption, IsRefusedWithOneLineNamingIt) {
  // No trace level variable is passed, so the errors come from the arguments alone.
  const ParseResult r = parse(GetParam().args);
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Error);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.message.find(GetParam().mustSay), std::string::npos) << r.message;
  // The message carries no newline, not even at its end, unlike the version text, which ends with
  // one.
  EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
  // rfind() with position 0 can match only at the very start, so this tests the prefix without
  // searching the rest.
  EXPECT_EQ(r.message.rfind("fm_schedule_demo: ", 0), 0u) << r.message;
}

// The ranges are probed just outside their ends, such as 0 and 257 for 1 to 256. The twenty nines
// do not fit in 64 bits and must be refused rather than wrapped into range. A missing value and an
// empty one differ: "--json" alone "needs a value", while "--json" with "" "expects a file name".
// A negative number after an option is read as its value, so the message names the range and not
// an unknown option. The repeated options have valid values, so only the repetition can be what is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, DemoBadOption,
    testing::Values(
        BadCommandLine{{"--threads", "0"}, "--threads: expects a whole number from 1 to 256"},
        BadCommandLine{{"--threads", "-2"}, "--threads: expects a whole number from 1 to 256"},
        BadCommandLine{{"--threads=257"}, "--threads: expects a whole number from 1 to 256"},
        BadCommandLine{{"--threads", "four"}, "--threads: expects a whole number from 1 to 256"},
        BadCommandLine{{"--threads", "4x"}, "--threads: expects a whole number from 1 to 256"},
        BadCommandLine{{"--threads", "99999999999999999999"}, "from 1 to 256"},
        BadCommandLine{{"--threads"}, "--threads: needs a value, a whole number from 1 to 256"},
        BadCommandLine{{"--modules", "0"}, "--modules: expects a whole number from 1 to 1000"},
        BadCommandLine{{"--timers-per-module", "101"},
                       "--timers-per-module: expects a whole number from 1 to 100"},
        BadCommandLine{{"--period-ms", "2.5"},
                       "--period-ms: expects a whole number from 1 to 60000"},
        BadCommandLine{{"--period-ms", "1e3"},
                       "--period-ms: expects a whole number from 1 to 60000"},
        BadCommandLine{{"--duration-s", ""},
                       "--duration-s: expects a whole number from 1 to 86400"},
        BadCommandLine{{"--trace-level", "6"}, "--trace-level: expects a whole number from 0 to 5"},
        // The level's names, as FM_TRACE_LEVEL takes them, are said too.
        BadCommandLine{{"--trace-level", "verbose"},
                       "--trace-level: expects a whole number from 0 to 5, or a level's name "
                       "(trace, debug, detail, info, warning, fault), not 'verbose'"},
        BadCommandLine{{"--trace-level", "inf"}, "a level's name"},
        BadCommandLine{{"--trace-level"},
                       "--trace-level: needs a value, a whole number from 0 to 5, or a level's "
                       "name (trace, debug, detail, info, warning, fault)"},
        BadCommandLine{{"--stall-ms", "60001"},
                       "--stall-ms: expects a whole number from 0 to 60000"},
        BadCommandLine{{"--stall-ms", "-1"}, "--stall-ms: expects a whole number from 0 to 60000"},
        BadCommandLine{{"--stall-ms"}, "--stall-ms: needs a value, a whole number from 0 to 60000"},
        BadCommandLine{{"--slow-dispatch-ms", "-1"},
                       "--slow-dispatch-ms: expects a whole number from 0 to 60000"},
        BadCommandLine{{"--spare-workers", "257"},
                       "--spare-workers: expects a whole number from 0 to 256"},
        BadCommandLine{{"--slow-dispatch-ms", "0.5"},
                       "--slow-dispatch-ms: expects a whole number from 0 to 60000"},
        BadCommandLine{{"--slow-dispatch-ms=100", "--slow-dispatch-ms", "200"},
                       "--slow-dispatch-ms: given more than once"},
        BadCommandLine{{"--json"}, "--json: needs a value, a file name"},
        BadCommandLine{{"--json", ""}, "--json: expects a file name"},
        BadCommandLine{{"--bogus"}, "--bogus"}, BadCommandLine{{"stray"}, "stray"},
        // CLI11 alone would read these as octal, hex or 5.
        BadCommandLine{{"--threads", "010"},
                       "--threads: expects a whole number from 1 to 256 without leading zeros, "
                       "not '010'"},
        BadCommandLine{{"--trace-level=00"},
                       "--trace-level: expects a whole number from 0 to 5 "
                       "without leading zeros, or a level's name (trace, debug, detail, info, "
                       "warning, fault), not '00'"},
        BadCommandLine{{"--period-ms", "08"}, "without leading zeros, not '08'"},
        BadCommandLine{{"--threads", "-04"}, "without leading zeros, not '-04'"},
        BadCommandLine{{"--threads", "+5"}, "--threads: expects a whole number from 1 to 256"},
        BadCommandLine{{"--threads", " 5"}, "--threads: expects a whole number from 1 to 256"},
        // Each option once, whatever its form.
        BadCommandLine{{"--threads", "2", "--threads", "3"},
                       "--threads: given more than once; give it once"},
        BadCommandLine{{"--threads=2", "--modules", "3", "--threads", "2"},
                       "--threads: given more than once"},
        BadCommandLine{{"--function-trace", "--function-trace"},
                       "--function-trace: given more than once"},
        BadCommandLine{{"--json", "a.json", "--json=b.json"}, "--json: given more than once"}));

}  // namespace
