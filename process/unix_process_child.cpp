// The child side of a launch: from clone() to exec.
//
// Contract of everything in this file: it runs in a child that shares the
// parent's memory and the launching thread's thread-local storage, on a stack
// of its own, while the parent's other threads keep running. It therefore
// reads the plan and its own stack only, writes nothing the parent can see
// (the one exception is the shell argument slot of the plan, which the parent
// does not read), and makes raw system calls only: no allocation, no lock, no
// errno, no libc function, no sanitizer instrumentation. It never returns: it
// ends in exec or in exit_group(255) after writing the exec-outcome report.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "launch_plan.h"
#include "raw_syscall.h"
#include "unix_process.h"

#ifndef __NR_close_range
#define __NR_close_range 436
#endif

namespace zp {

namespace {

#define ZP_CHILD_STEP ZP_CHILD_SAFE __attribute__((noinline))

// Caught signals get their default action back before any can be delivered:
// a handler of the parent, run here, would act on the parent's memory. The
// mask the parent blocked around clone() is then emptied, so the program
// starts with nothing blocked whatever the launching thread blocks.
ZP_CHILD_STEP void ResetSignals() {
  raw::KernelSigaction deflt;
  deflt.handler = reinterpret_cast<unsigned long>(SIG_DFL);
  deflt.flags = 0;
  deflt.restorer = 0;
  deflt.mask = 0;
  for (long sig = 1; sig < _NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    raw::KernelSigaction old;
    if (raw::Syscall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), raw::kSigsetSize) !=
        0) {
      continue;
    }
    if (old.handler != reinterpret_cast<unsigned long>(SIG_DFL) &&
        old.handler != reinterpret_cast<unsigned long>(SIG_IGN)) {
      raw::Syscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&deflt), 0, raw::kSigsetSize);
    }
  }

  // Ignored dispositions survive exec: the program is not stopped when it
  // touches a terminal from the background.
  raw::KernelSigaction ignore;
  ignore.handler = reinterpret_cast<unsigned long>(SIG_IGN);
  ignore.flags = 0;
  ignore.restorer = 0;
  ignore.mask = 0;
  raw::Syscall(SYS_rt_sigaction, SIGTTOU, reinterpret_cast<long>(&ignore), 0, raw::kSigsetSize);
  raw::Syscall(SYS_rt_sigaction, SIGTTIN, reinterpret_cast<long>(&ignore), 0, raw::kSigsetSize);

  unsigned long empty = 0;
  raw::Syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0,
               raw::kSigsetSize);
}

ZP_CHILD_SAFE __attribute__((always_inline)) inline int32_t ErrorOf(long ret) {
  return static_cast<int32_t>(-ret);
}

ZP_CHILD_SAFE __attribute__((always_inline)) inline long Dup2(long from, long to) {
#if defined(SYS_dup2)
  return raw::Syscall(SYS_dup2, from, to);
#else
  return raw::Syscall(SYS_dup3, from, to, 0);
#endif
}

// Opens each planned file and puts it on its descriptor, 0 to 2 in order. A
// failure leaves the descriptors redirected so far as they are.
ZP_CHILD_STEP ResultCode SetupChildStdHandles(const StdHandlePlan *handles, int32_t *detail) {
  for (long d = 0; d < 3; d++) {
    const StdHandlePlan &handle = handles[d];
    if (handle.action == HandleAction::kInherit) continue;
    if (handle.action == HandleAction::kTooLong) {
      *detail = ENAMETOOLONG;
      return RESULT_STD_HANDLE_FAILED;
    }
    long fd = handle.fd;  // kDup: the parent keeps it at 3 or above, so it is never d
    if (handle.action == HandleAction::kOpen) {
      // Opened close-on-exec: when it lands below 3 on a descriptor that is not
      // its target (the parent had that one closed), it must not reach the program.
      fd = raw::Syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(handle.path), handle.flags,
                        0666);
      if (fd < 0) {
        *detail = ErrorOf(fd);
        return RESULT_OP_FAILED;
      }
    }
    if (fd == d) {
      long r = raw::Syscall(SYS_fcntl, d, F_SETFD, 0);
      if (r < 0) {
        *detail = ErrorOf(r);
        return RESULT_STD_HANDLE_FAILED;
      }
      continue;
    }
    long r;
    do {
      r = Dup2(fd, d);
    } while (r == -EINTR);
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_STD_HANDLE_FAILED;
    }
    if (r != d) {
      *detail = EBADF;
      return RESULT_STD_HANDLE_FAILED;
    }
    // The file's first descriptor is closed with the rest before the exec.
  }
  *detail = 0;
  return RESULT_OK;
}

// Sets the user's own primary and supplementary groups, then the user id.
ZP_CHILD_STEP ResultCode SetUser(const LaunchPlan &plan, int32_t *detail) {
  if (!plan.userFound) {
    *detail = 0;
    return RESULT_INVALID_USERNAME;
  }
  long r;
  if (plan.setUserGroups) {
    r = raw::Syscall(SYS_setgroups, static_cast<long>(plan.userGroupCount),
                     reinterpret_cast<long>(plan.userGroups));
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_INVALID_USERNAME;
    }
    r = raw::Syscall(SYS_setgid, plan.userPrimaryGroup);
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_INVALID_USERNAME;
    }
  }
  r = raw::Syscall(SYS_setuid, plan.userId);
  if (r < 0) {
    *detail = ErrorOf(r);
    return RESULT_INVALID_USERNAME;
  }
  return RESULT_OK;
}

// Drops the supplementary groups, then sets the group id. Dropping comes
// first, so an unprivileged child fails here with EPERM for any name.
ZP_CHILD_STEP ResultCode SetGroup(const LaunchPlan &plan, int32_t *detail) {
  long r = raw::Syscall(SYS_setgroups, 0, 0);
  if (r < 0) {
    *detail = ErrorOf(r);
    return RESULT_INVALID_GROUP;
  }
  if (!plan.groupFound) {
    *detail = 0;
    return RESULT_INVALID_GROUP;
  }
  r = raw::Syscall(SYS_setgid, plan.groupId);
  if (r < 0) {
    *detail = ErrorOf(r);
    return RESULT_INVALID_GROUP;
  }
  return RESULT_OK;
}

// The niceness becomes priority - 20 within the system's range. A refusal
// (lowering it without privilege) is not an error.
ZP_CHILD_STEP ResultCode SetPriority(const LaunchPlan &plan, int32_t *detail) {
  // The kernel answers 20 - niceness, always positive; negative is an error.
  long current = raw::Syscall(SYS_getpriority, PRIO_PROCESS, 0);
  if (current < 0) {
    *detail = ErrorOf(current);
    return RESULT_INVALID_PRIORITY;
  }
  int64_t target = static_cast<int64_t>(plan.priority) - 20;
  if (target < -20) target = -20;
  if (target > 19) target = 19;
  raw::Syscall(SYS_setpriority, PRIO_PROCESS, 0, static_cast<long>(target));
  return RESULT_OK;
}

// Each limit in turn; a failure names its resource in the result code. They
// are set before the identity changes, while raising a hard limit may still
// be allowed.
ZP_CHILD_STEP ResultCode SetResourceLimits(const LaunchPlan &plan, int32_t *detail) {
  for (size_t i = 0; i < plan.limitCount; i++) {
    const LaunchLimit &limit = plan.limits[i];
    uint64_t values[2] = {limit.soft, limit.hard};
    long r = raw::Syscall(SYS_prlimit64, 0, limit.resource, reinterpret_cast<long>(values), 0);
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_RESOURCE_LIMIT_FAILED + limit.resource;
    }
  }
  return RESULT_OK;
}

ZP_CHILD_STEP ResultCode SetProcessGroup(const LaunchPlan &plan, int32_t *detail) {
  if (plan.groupMode == LAUNCH_GROUP_SESSION) {
    long r = raw::Syscall(SYS_setsid);
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_NEW_SESSION_FAILED;
    }
  } else if (plan.groupMode == LAUNCH_GROUP_SET) {
    long r = raw::Syscall(SYS_setpgid, 0, plan.processGroup);
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_INVALID_PROCESS_GROUP;
    }
  }
  return RESULT_OK;
}

// Niceness, file-creation mask, resource limits, group, user, directory,
// process group and standard descriptors, in this order; the first failure
// ends it. The identity is changed before the directory and the files, so
// both are reached with the new identity's rights.
ZP_CHILD_STEP ResultCode SetupChildContext(const LaunchPlan &plan, int32_t *detail) {
  ResultCode rc;
  if (plan.setPriority && (rc = SetPriority(plan, detail)) != RESULT_OK) return rc;
  if (plan.setFileMask) raw::Syscall(SYS_umask, plan.fileMask & 0777);
  if ((rc = SetResourceLimits(plan, detail)) != RESULT_OK) return rc;
  if (plan.hasGroup && (rc = SetGroup(plan, detail)) != RESULT_OK) return rc;
  if (plan.hasUser && (rc = SetUser(plan, detail)) != RESULT_OK) return rc;

  if (plan.workingDirectory != nullptr) {
    long r = raw::Syscall(SYS_chdir, reinterpret_cast<long>(plan.workingDirectory));
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_INVALID_DIRECTORY;
    }
  }

  if ((rc = SetProcessGroup(plan, detail)) != RESULT_OK) return rc;
  return SetupChildStdHandles(plan.stdHandles, detail);
}

// Everything from 3 upward goes, except the report's write end (which closes
// itself at exec). The loop is for kernels without close_range only.
ZP_CHILD_STEP void CloseInheritedDescriptors(const LaunchPlan &plan) {
  const long keep = plan.reportFd;
  long below = keep > 3 ? raw::Syscall(__NR_close_range, 3, keep - 1, 0) : 0;
  long above = below == -ENOSYS
                   ? -ENOSYS
                   : raw::Syscall(__NR_close_range, keep + 1, static_cast<long>(~0U), 0);
  if (above != -ENOSYS) return;
  for (long fd = 3; fd < plan.fdLimit; fd++) {
    if (fd != keep) raw::Syscall(SYS_close, fd);
  }
}

// The search of execvp over the candidates the parent computed. Returns the
// errno to report when nothing could be executed.
ZP_CHILD_STEP int32_t ExecProgram(const LaunchPlan &plan) {
  if (plan.candidateCount == 0) return ENOENT;
  bool deniedSomewhere = false;
  int32_t error = ENOENT;
  for (size_t i = 0; i < plan.candidateCount; i++) {
    char *path = plan.candidates[i];
    long r = raw::Syscall(SYS_execve, reinterpret_cast<long>(path),
                          reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
    if (r == -ENOEXEC) {
      // A file the kernel cannot run is taken for a shell script.
      plan.shellArgv[1] = path;
      r = raw::Syscall(SYS_execve, reinterpret_cast<long>(plan.shellArgv[0]),
                       reinterpret_cast<long>(plan.shellArgv), reinterpret_cast<long>(plan.envp));
    }
    error = ErrorOf(r);
    switch (error) {
      case EACCES:
        deniedSomewhere = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return error;
    }
  }
  return deniedSomewhere ? EACCES : error;
}

ZP_CHILD_SAFE __attribute__((always_inline)) inline void WriteWord(long fd, int32_t word) {
  raw::Syscall(SYS_write, fd, reinterpret_cast<long>(&word), sizeof word);
}

}  // namespace

ZP_CHILD_SAFE int RunChild(void *arg) {
  const LaunchPlan &plan = *static_cast<const LaunchPlan *>(arg);
  ResetSignals();
  int32_t detail = 0;
  ResultCode result = SetupChildContext(plan, &detail);
  if (result == RESULT_OK) {
    CloseInheritedDescriptors(plan);
    detail = ExecProgram(plan);
    result = RESULT_OP_FAILED;
  }
  // The report: detail, then result, one write each.
  WriteWord(plan.reportFd, detail);
  WriteWord(plan.reportFd, result);
  for (;;) raw::Syscall(SYS_exit_group, 255);
}

}  // namespace zp
