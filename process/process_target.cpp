// SPDX-License-Identifier: Apache-2.0
// Signals and status queries addressed to one process (process_target.h).
// Calls the kernel only; keeps no state.
#include "process_target.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zp {

int SignalTarget(const ProcessTarget &t, int sig) {
#ifdef SYS_pidfd_send_signal
  if (t.pidfd > 0) {
    if (syscall(SYS_pidfd_send_signal, t.pidfd, sig, nullptr, 0) == 0) return 0;
    if (errno != ENOSYS) return -1;
  }
#endif
  return kill(t.pid, sig);
}

int QueryStatus(const ProcessTarget &t, siginfo_t *info, int options) {
  std::memset(info, 0, sizeof *info);
  if (t.pidfd > 0) {
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(t.pidfd), info, options) == 0) {
      return 0;
    }
    if (errno != EINVAL) return -1;
    std::memset(info, 0, sizeof *info);
  }
  return waitid(P_PID, static_cast<id_t>(t.pid), info, options);
}

}  // namespace zp
