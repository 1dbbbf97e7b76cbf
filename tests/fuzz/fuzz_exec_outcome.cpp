// The parent's reading of the exec-outcome report, fed through a real pipe:
// the input is what a child wrote before it ended. End-of-file alone is a
// started program; two whole words are a report (detail, result code); a cut
// report is a failure. Both pipe ends are closed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fuzz_input.h"
#include "launch_steps.h"

namespace {

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // More than a pipe holds would block the writer; a child writes 8 bytes.
  if (size > 4096) return 0;
  int fds[2];
  ZP_FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
  ZP_FUZZ_CHECK(write(fds[1], data, size) == static_cast<ssize_t>(size));

  int32_t detail = -12345;
  const ResultCode result = zp::WaitForExecOutcome(fds, &detail);
  ZP_FUZZ_CHECK(IsClosed(fds[0]) && IsClosed(fds[1]));

  int32_t words[2] = {0, 0};
  std::memcpy(words, data, size < 8 ? size : 8);
  if (size == 0) {
    ZP_FUZZ_CHECK(result == RESULT_OK);
    return 0;
  }
  ZP_FUZZ_CHECK(result != RESULT_OK);
  if (size >= 8) {
    ZP_FUZZ_CHECK(detail == words[0]);
    ZP_FUZZ_CHECK(result == (words[1] != RESULT_OK ? words[1] : RESULT_OP_FAILED));
  } else {
    ZP_FUZZ_CHECK(result == RESULT_OP_FAILED);
    ZP_FUZZ_CHECK(detail == (size >= 4 ? words[0] : EIO));
  }
  return 0;
}
