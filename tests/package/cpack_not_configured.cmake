# Runs `cpack` in a build tree that makes no packages, as a user would: it
# must fail, with the reason and the command that makes the packages, not
# CPack's complaint about a project it was told nothing of.
#   cmake -DCPACK=<cpack> -DBUILD_DIR=<build tree> -P cpack_not_configured.cmake
execute_process(COMMAND "${CPACK}" WORKING_DIRECTORY "${BUILD_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
# CMake wraps the message; one line of it, with single blanks.
string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "cpack succeeded in a tree that makes no packages:\n${out}${err}")
endif()
if(NOT text MATCHES "fm_schedule: this build tree makes no Debian packages: [^.]+\\. Make them with `cmake --workflow --preset deb`")
  message(FATAL_ERROR "cpack does not say what to run instead:\n${out}${err}")
endif()
