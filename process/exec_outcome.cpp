// The exec outcome of a launch: the pipe the child reports a failed step on,
// and the parent's wait for end-of-file or for the report. Parent side only;
// calls the system library's pipe, poll and read. Keeps no state.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "launch_steps.h"
#include "monotonic_clock.h"
#include "unix_process.h"

namespace zp {

namespace {

constexpr int kExecOutcomeSeconds = 120;

}  // namespace

// The exec-outcome pipe, close-on-exec from the start so that programs other
// threads start meanwhile do not inherit it. Both ends are kept at 3 or above:
// with the parent's standard descriptors closed the pipe would get 0 to 2, and
// the child's redirection would then overwrite its own report channel.
ResultCode InitializePipe(int pipeEnds[2], int32_t *detail) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *detail = errno;
    return RESULT_OP_FAILED;
  }
  for (int i = 0; i < 2; i++) {
    if (fds[i] >= 3) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      *detail = errno;
      close(fds[0]);
      close(fds[1]);
      return RESULT_OP_FAILED;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  pipeEnds[0] = fds[0];
  pipeEnds[1] = fds[1];
  return RESULT_OK;
}

// Reads the exec outcome: end-of-file means the program started; a report of
// two words gives the failed step. Waits at most 120 s in all, across
// interruptions by signals.
ResultCode WaitForExecOutcome(int pipeEnds[2], int32_t *detail) {
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  const int fd = pipeEnds[0];
  const int64_t deadline = MonotonicMillis() + int64_t{kExecOutcomeSeconds} * 1000;

  unsigned char report[8];
  size_t got = 0;
  int failure = 0;  // errno of a failed poll or read
  bool timedOut = false;
  while (got < sizeof report) {
    const int64_t remaining = deadline - MonotonicMillis();
    if (remaining <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (ready == 0) continue;  // the deadline check decides
    ssize_t n = read(fd, report + got, sizeof report - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;  // end-of-file
    got += static_cast<size_t>(n);
  }
  close(pipeEnds[0]);

  int32_t words[2] = {0, 0};
  std::memcpy(words, report, got);
  if (timedOut) {
    *detail = ETIMEDOUT;
    return RESULT_OP_FAILED;
  }
  if (failure != 0) {
    *detail = failure;
    return RESULT_OP_FAILED;
  }
  if (got == 0) return RESULT_OK;  // end-of-file: the exec closed the write end
  if (got == sizeof report) {
    *detail = words[0];
    // A report never carries RESULT_OK; a child that claims it has not started.
    return words[1] != RESULT_OK ? words[1] : RESULT_OP_FAILED;
  }
  // The child ended in the middle of its report.
  *detail = got >= 4 ? words[0] : EIO;
  return RESULT_OP_FAILED;
}

}  // namespace zp
