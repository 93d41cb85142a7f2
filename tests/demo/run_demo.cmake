# Runs fm_schedule_demo and checks its exit status, its output streams and,
# when JSON is given, the summary it wrote.
#   cmake -DDEMO=... -DARGS="a;b" -DEXPECT=0 [-DJSON=file] [-DINTERRUPT_AFTER=s]
#         -P run_demo.cmake
# INTERRUPT_AFTER sends SIGINT that many seconds after the start (timeout(1)),
# and the summary must then say it was interrupted.
if(DEFINED JSON)
  file(REMOVE "${JSON}")
  list(APPEND ARGS --json "${JSON}")
endif()
set(launcher)
if(DEFINED INTERRUPT_AFTER)
  set(launcher timeout --preserve-status -s INT ${INTERRUPT_AFTER})
endif()
execute_process(COMMAND ${launcher} "${DEMO}" ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT status STREQUAL "${EXPECT}")
  message(FATAL_ERROR "fm_schedule_demo ${ARGS}: exit status ${status}, expected ${EXPECT}\n${out}\n${err}")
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
if(NOT out MATCHES "all promises held")
  message(FATAL_ERROR "no promise line in the summary:\n${out}")
endif()
# stderr is a pipe here, not a terminal: no progress line.
if(err MATCHES "expiries/s")
  message(FATAL_ERROR "progress line written to a pipe:\n${err}")
endif()
if(DEFINED JSON)
  file(READ "${JSON}" json)
  string(JSON held GET "${json}" promises held)
  string(JSON fired GET "${json}" totals fired)
  string(JSON retired GET "${json}" totals modules_retired)
  string(JSON oneshots GET "${json}" promises one_shots_fired_once)
  string(JSON interrupted GET "${json}" interrupted)
  if(DEFINED INTERRUPT_AFTER AND NOT interrupted)
    message(FATAL_ERROR "SIGINT did not end the run early:\n${json}")
  endif()
  if(NOT held OR fired LESS 1 OR retired LESS 1 OR oneshots LESS 1)
    message(FATAL_ERROR "summary: held=${held} fired=${fired} retired=${retired} one-shots=${oneshots}\n${json}")
  endif()
endif()
