// Spin.h: a busy wait on the steady clock, for a handler or a lock holder
// that must keep its core for a while (a sleep would hand it to another
// thread and change what the test measures).
#ifndef FM_SCHEDULE_TESTS_SUPPORT_SPIN_H
#define FM_SCHEDULE_TESTS_SUPPORT_SPIN_H

#include <chrono>

namespace fmtest {

inline void spinFor(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace fmtest

#endif  // FM_SCHEDULE_TESTS_SUPPORT_SPIN_H
