/* SPDX-License-Identifier: Apache-2.0 */
// Starting a launch's child inside its control group from the first
// instruction: clone3 with CLONE_INTO_CGROUP (Linux 5.7).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zp {

// Starts fn(arg) in a child that shares this process's memory (CLONE_VM),
// runs on the stack [stackLow, stackLow + stackSize), is reported with SIGCHLD
// and belongs to the group whose directory cgroupFd names; extraFlags are
// further clone flags (CLONE_FILES, CLONE_CHILD_CLEARTID, whose word is
// *childTid). *pidfd receives the child's pidfd. Returns the child's id, or -errno: -ENOSYS where
// clone3 or this architecture's entry is missing; E2BIG and EINVAL are what older kernels answer to
// the flag or the size of the arguments. fn must not return.
pid_t CloneIntoCgroup(int (*fn)(void *), void *arg, void *stackLow, size_t stackSize, int cgroupFd,
                      int extraFlags, int32_t *childTid, int *pidfd);

// Whether a failure of CloneIntoCgroup means the kernel cannot start a child
// inside a group, so that the child has to move itself in.
inline bool CloneIntoCgroupMissing(int error) {
  return error == ENOSYS || error == E2BIG || error == EINVAL;
}

}  // namespace zp
