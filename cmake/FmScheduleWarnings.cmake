# Warnings for our own targets only; ACE comes in through /usr/include, which
# the compiler already treats as a system directory.
# With Clang the lock rules written as thread-safety annotations
# (common_log/src/shared/ThreadAnnotations.h) are checked too, as errors.
function(fm_schedule_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor
                                           -Wformat=2)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
endfunction()
