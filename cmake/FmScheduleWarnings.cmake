# Warnings for our own targets only; ACE comes in through /usr/include, which
# the compiler already treats as a system directory.
function(fm_schedule_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor
                                           -Wformat=2)
endfunction()
