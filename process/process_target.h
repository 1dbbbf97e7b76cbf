/* SPDX-License-Identifier: Apache-2.0 */
// One process as the library addresses it: through its pidfd where it has
// one, else by its id. The one way to signal a process and to query or
// collect its status, for the observation of a record and for the launch's
// own children alike. Calls the kernel only; keeps no state.
#pragma once

#include <signal.h>

namespace zp {

struct ProcessTarget {
  int pid;
  // The process's pidfd, or the caller's mark for none: a record marks it
  // with 0, a launch with -1. Every pidfd the library holds is 3 or above.
  int pidfd;
};

// kill, through the pidfd where there is one; by id only where there is none
// or the kernel has no pidfd_send_signal, so that a signal never reaches a
// process that took the id later. 0, or -1 with errno.
int SignalTarget(const ProcessTarget &t, int sig);

// waitid on the process, through the pidfd where there is one. Kernels with
// pidfds but before P_PIDFD (5.3) refuse it with EINVAL and go by id. *info
// is cleared first. 0, or -1 with errno.
int QueryStatus(const ProcessTarget &t, siginfo_t *info, int options);

}  // namespace zp
