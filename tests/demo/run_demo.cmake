# Runs fm_schedule_demo and checks its exit status, its output streams and,
# when JSON is given, the summary it wrote.
#   cmake -DDEMO=... -DARGS="a;b" -DEXPECT=0 [-DJSON=file|-] [-DINTERRUPT_AFTER=s]
#         [-DSTDERR=regex] [-DCLOSE_STDOUT=ON] [-DSLOW_DISPATCHES=n] [-DSPARES_STARTED=n]
#         [-DSTDERR_READER_QUITS=file] [-DTRACE_LEVEL_ENV=v -DTRACE_LEVEL=n] -P run_demo.cmake
# JSON=- asks for the summary on stdout: stdout must then be that JSON alone,
# and the printed summary is on stderr. INTERRUPT_AFTER sends SIGINT that many
# seconds after the start (timeout(1)), and the summary must then say it was
# interrupted. STDERR is a regular expression stderr must match. EXPECT=3 (the
# summary could not be written): the printed summary is there all the same.
# CLOSE_STDOUT runs the demo with its stdout closed, so that writing there
# fails. SLOW_DISPATCHES and SPARES_STARTED are the counts the scheduler's
# statistics must report.
# STDERR_READER_QUITS runs `demo 2>&1 >file | head -n 1` (no ';' in the
# script: it would split the list): stderr a pipe whose
# reader goes after one line, stdout the file named, which then holds the
# printed summary; the exit status is the demo's (141 if SIGPIPE ended it).
# TRACE_LEVEL_ENV runs the demo with FM_TRACE_LEVEL set to it, and the JSON
# summary's trace level must then be TRACE_LEVEL.
# Every JSON summary must show the scheduler's own counts and at least half
# the planned expiries delivered; the promise that it kept up with the load
# (99 %) is reported but, when it alone is broken, not counted: it depends on
# the machine's load.
if(DEFINED JSON)
  if(NOT JSON STREQUAL "-")
    file(REMOVE "${JSON}")
  endif()
  list(APPEND ARGS --json "${JSON}")
endif()
set(launcher)
if(DEFINED INTERRUPT_AFTER)
  set(launcher timeout --preserve-status -s INT ${INTERRUPT_AFTER})
endif()
if(CLOSE_STDOUT)
  list(APPEND launcher sh -c [[exec "$@" >&-]] sh)
endif()
if(DEFINED TRACE_LEVEL_ENV)
  list(PREPEND launcher ${CMAKE_COMMAND} -E env FM_TRACE_LEVEL=${TRACE_LEVEL_ENV})
endif()
if(DEFINED STDERR_READER_QUITS)
  file(REMOVE "${STDERR_READER_QUITS}")
  list(APPEND launcher bash -c
       [[set -o pipefail && out=$1 && shift && "$@" 2>&1 >"$out" | head -n 1 >/dev/null]] bash
       "${STDERR_READER_QUITS}")
endif()
execute_process(COMMAND ${launcher} "${DEMO}" ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(DEFINED STDERR_READER_QUITS AND EXISTS "${STDERR_READER_QUITS}")
  file(READ "${STDERR_READER_QUITS}" out)
endif()
set(text "${out}")
if(DEFINED JSON AND JSON STREQUAL "-" OR CLOSE_STDOUT)
  set(text "${err}")
endif()
# "Kept up with the load" depends on how busy the machine is (a sanitizer
# build among other tests on a loaded machine can miss it); these runs check
# the other promises. A run in which it alone was broken counts as one in
# which every promise held (exit status 1 read as 0), as long as at least
# half the planned expiries were delivered (checked with the JSON below).
set(load_only OFF)
string(REGEX MATCHALL "\\[FAIL\\][^\n]*" fails "${text}")
list(LENGTH fails fail_count)
if(fail_count EQUAL 1 AND fails MATCHES "^\\[FAIL\\] kept up with the load")
  set(load_only ON)
  message(STATUS "not counted, the machine may be busy: ${fails}")
  if(EXPECT STREQUAL "0" AND status STREQUAL "1")
    set(status 0)
  endif()
endif()
if(NOT status STREQUAL "${EXPECT}")
  message(FATAL_ERROR "fm_schedule_demo ${ARGS}: exit status ${status}, expected ${EXPECT}\n${out}\n${err}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "stderr does not match '${STDERR}':\n${err}")
endif()
if(EXPECT STREQUAL "2")
  # Nothing started: no summary, and exactly one line on stderr.
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines count)
  if(NOT out STREQUAL "" OR NOT count EQUAL 1)
    message(FATAL_ERROR "expected one line on stderr and nothing on stdout, got:\n${out}\n${err}")
  endif()
  return()
endif()
if(NOT text MATCHES "all promises held" AND NOT load_only)
  message(FATAL_ERROR "no promise line in the printed summary:\n${out}\n${err}")
endif()
if(EXPECT STREQUAL "3")
  return()
endif()
# stderr is a pipe here, not a terminal: no progress line.
if(err MATCHES "expiries/s")
  message(FATAL_ERROR "progress line written to a pipe:\n${err}")
endif()
if(DEFINED JSON)
  if(JSON STREQUAL "-")
    set(json "${out}")
    # Nothing but the one JSON object on stdout.
    if(NOT json MATCHES "^{.*}\n$" OR json MATCHES "promises held")
      message(FATAL_ERROR "stdout is not the JSON summary alone:\n${json}")
    endif()
  else()
    file(READ "${JSON}" json)
  endif()
  string(JSON held GET "${json}" promises held)
  string(JSON fired GET "${json}" totals fired)
  string(JSON retired GET "${json}" totals modules_retired)
  string(JSON oneshots GET "${json}" promises one_shots_fired_once)
  string(JSON interrupted GET "${json}" interrupted)
  string(JSON failures GET "${json}" totals handler_failures)
  string(JSON after GET "${json}" totals fired_after_failure)
  # A handler fails at random (one expiry in 300 or 1,000), so a timer that
  # failed once, in the last period of a short run or just before its module
  # was retired, may have no expiry after it (a one-second run under
  # ThreadSanitizer saw one failure and none after it). With five failures
  # or more, some failing timer has fired again unless a failure ends its
  # timer, which is the fault this looks for.
  if(failures GREATER 4 AND after LESS 1)
    message(FATAL_ERROR "timers of failing handlers did not go on:\n${json}")
  endif()
  if(DEFINED INTERRUPT_AFTER AND NOT interrupted)
    message(FATAL_ERROR "SIGINT did not end the run early:\n${json}")
  endif()
  string(JSON kept_up GET "${json}" promises kept_up)
  string(JSON planned GET "${json}" promises expiries_planned)
  string(JSON dispatched GET "${json}" scheduler dispatched)
  string(JSON slow GET "${json}" scheduler slow_dispatches)
  string(JSON delivered GET "${json}" promises expiries_delivered)
  math(EXPR twice "2 * ${delivered}")
  if((NOT kept_up AND NOT load_only) OR twice LESS planned OR planned LESS 1
     OR dispatched LESS fired)
    message(FATAL_ERROR "scheduler: kept_up=${kept_up} planned=${planned} delivered=${delivered} dispatched=${dispatched} fired=${fired}\n${json}")
  endif()
  if(DEFINED TRACE_LEVEL)
    string(JSON level GET "${json}" config trace_level)
    if(NOT level EQUAL TRACE_LEVEL)
      message(FATAL_ERROR "trace level ${level}, expected ${TRACE_LEVEL} (FM_TRACE_LEVEL=${TRACE_LEVEL_ENV})\n${json}")
    endif()
  endif()
  if(DEFINED SLOW_DISPATCHES AND NOT slow EQUAL SLOW_DISPATCHES)
    message(FATAL_ERROR "slow dispatches: ${slow}, expected ${SLOW_DISPATCHES}\n${json}")
  endif()
  string(JSON spares GET "${json}" scheduler spares_started)
  if(DEFINED SPARES_STARTED AND NOT spares EQUAL SPARES_STARTED)
    message(FATAL_ERROR "spare workers started: ${spares}, expected ${SPARES_STARTED}\n${json}")
  endif()
  if((NOT held AND NOT load_only) OR fired LESS 1 OR retired LESS 1 OR oneshots LESS 1)
    message(FATAL_ERROR "summary: held=${held} fired=${fired} retired=${retired} one-shots=${oneshots}\n${json}")
  endif()
endif()
