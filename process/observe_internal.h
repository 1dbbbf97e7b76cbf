/* SPDX-License-Identifier: Apache-2.0 */
// Internals of the polling wait and the adoption, open to the tests so that
// the wait's cadence can be driven by a fake clock instead of real seconds and
// the adoption can be run as on a kernel without pidfds; and the pidfd and the
// plain signal that the bindings use as the observation does.
#pragma once

#include <cstdint>

#include "unix_process.h"

namespace zp {

// What the polling wait does between its liveness checks. The library passes
// SystemWaitHooks(); tests pass fakes.
struct WaitHooks {
  // The liveness check run at every step of the wait.
  ResultCode (*check)(ProcessRecord *record);
  // A descriptor that becomes readable when process `pid` ends, or -errno.
  int (*openPidfd)(int pid);
  void (*closeFd)(int fd);
  // Waits up to `ms` milliseconds, or until `fd` becomes readable when fd is
  // not -1. True only when fd became readable; a signal ends the wait early
  // and counts as the time-out.
  bool (*pause)(int fd, int64_t ms);
  // A monotonic clock in milliseconds.
  int64_t (*nowMs)();
};

const WaitHooks &SystemWaitHooks();

// The polling wait of unix_WaitForProcessTerminationWithTimeout.
ResultCode PollingWait(ProcessRecord *record, int32_t timeoutSeconds, const WaitHooks &hooks);

// After a process's pidfd has woken the wait, the liveness check is repeated
// after these delays (milliseconds, about 100 in all) before a process that is
// still found is taken for an unreaped zombie.
inline constexpr int64_t kRecheckDelaysMs[] = {0, 1, 3, 6, 10, 20, 30, 30};

// A close-on-exec pidfd for process pid, at 3 or above, or -errno (EINVAL for
// the id of a thread that does not lead its process).
int OpenProcessPidfd(int pid);

// Sends sig to the record's process, through its pidfd where it has one, and
// writes no state field of the record. Nothing is sent while the record has
// no process id or its end is known. 0, or -1 with errno.
int SignalProcess(ProcessRecord *record, int sig);

// The adoption of unix_AdoptProcess, with the way it opens a pidfd given
// (the library passes a pidfd_open that returns -errno on failure; tests pass
// one that fails as a kernel without pidfds would).
ResultCode AdoptWith(ProcessRecord *record, int (*openPidfd)(int pid));

}  // namespace zp
