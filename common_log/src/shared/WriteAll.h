// WriteAll.h: a write(2) of a whole buffer that never raises SIGPIPE, for
// the trace client's stderr sink and the demo's console. Private to this
// build, never installed.
#ifndef COMMON_LOG_SRC_SHARED_WRITEALL_H
#define COMMON_LOG_SRC_SHARED_WRITEALL_H

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

namespace Veskcommon {

// Writes all of [data, data + size) to `fd`, retrying after a signal and
// after a partial write. Never raises SIGPIPE and leaves the process's signal
// dispositions alone: SIGPIPE is blocked on this thread only for the writes,
// and the one a write to a pipe without a reader makes pending for the
// thread is consumed before the old mask comes back, unless a SIGPIPE was
// already pending, which then stays for its owner. Gives up on any other
// error, EAGAIN included: a full non-blocking stream drops the rest rather
// than making the writing thread wait. True when everything was written.
inline bool writeAll(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t oldMask;
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &oldMask) == 0;
  bool pendingBefore = true;  // when unsure, consume nothing
  if (masked) {
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore = ::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1;
  }

  int error = 0;
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      error = written < 0 ? errno : EIO;
      break;
    }
  }

  if (masked) {
    if (error == EPIPE && !pendingBefore) {
      const timespec noWait{0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  return error == 0;
}

}  // namespace Veskcommon

#endif  // COMMON_LOG_SRC_SHARED_WRITEALL_H
