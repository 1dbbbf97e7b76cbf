// SPDX-License-Identifier: Apache-2.0
// The child side of a launch: from clone() to exec.
//
// Contract of everything in this file: it runs in a child that shares the
// parent's memory and the launching thread's thread-local storage, on a stack
// of its own, while the parent's other threads keep running. It therefore
// reads the plan and its own stack only, writes nothing the parent can see
// but a few fields of the plan (the shell argument slot, which the parent does
// not read, the mark that it reached the exec and the report of a failed
// step), and makes raw system calls only: no allocation, no lock, no
// errno, no libc function, no sanitizer instrumentation. It may start on the
// parent's own descriptor table, which it leaves for a private copy before it
// touches any descriptor. It never returns: it ends in exec or in
// exit_group(255) after writing its report into the plan.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "launch_plan.h"
#include "raw_syscall.h"
#include "unix_process.h"

#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif
#ifndef CLONE_FILES
#define CLONE_FILES 0x00000400
#endif

namespace zp {

namespace {

#define ZP_CHILD_STEP ZP_CHILD_SAFE __attribute__((noinline))

// Caught signals get their default action back before any can be delivered:
// a handler of the parent, run here, would act on the parent's memory. The
// mask the parent blocked around clone() is then emptied, so the program
// starts with nothing blocked whatever the launching thread blocks.
ZP_CHILD_STEP void ResetSignals(const LaunchPlan &plan) {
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
  if (plan.ignoreTerminalSignals) {
    raw::KernelSigaction ignore;
    ignore.handler = reinterpret_cast<unsigned long>(SIG_IGN);
    ignore.flags = 0;
    ignore.restorer = 0;
    ignore.mask = 0;
    raw::Syscall(SYS_rt_sigaction, SIGTTOU, reinterpret_cast<long>(&ignore), 0, raw::kSigsetSize);
    raw::Syscall(SYS_rt_sigaction, SIGTTIN, reinterpret_cast<long>(&ignore), 0, raw::kSigsetSize);
  }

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

// The open file behind a descriptor, as far as sharing it goes.
struct FileIdentity {
  bool known;
  dev_t device;
  ino_t inode;
  int32_t access;  // O_ACCMODE of the flags it was opened with
};

ZP_CHILD_SAFE __attribute__((always_inline)) inline long Fstat(long fd, struct stat *st) {
#if defined(SYS_fstat)
  return raw::Syscall(SYS_fstat, fd, reinterpret_cast<long>(st));
#else
  return raw::Syscall(SYS_newfstatat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(st),
                      AT_EMPTY_PATH);
#endif
}

// Field by field throughout: an aggregate initialised or copied whole may
// become a call to the system library's memset or memcpy, which the child
// must not make.
ZP_CHILD_SAFE __attribute__((always_inline)) inline void Identify(long fd, int32_t flags,
                                                                  FileIdentity *id) {
  struct stat st;
  id->known = Fstat(fd, &st) >= 0;
  if (!id->known) return;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->access = flags & O_ACCMODE;
}

// The earlier standard descriptor that holds the same file with the same
// access, or -1. Such a descriptor is shared rather than opened twice, as a
// shell's 2>&1 does, so output and error written to one file do not
// overwrite each other from two offsets. The file is compared by device and
// inode, so any two names of it (a relative and an absolute path, a link)
// count as one. Input and output never share: the input is opened read-only.
ZP_CHILD_SAFE __attribute__((always_inline)) inline long EarlierHolder(const FileIdentity *opened,
                                                                       long d,
                                                                       const FileIdentity &id) {
  if (!id.known) return -1;
  for (long e = 0; e < d; e++) {
    if (opened[e].known && opened[e].device == id.device && opened[e].inode == id.inode &&
        opened[e].access == id.access) {
      return e;
    }
  }
  return -1;
}

// Puts `fd` onto descriptor d. A descriptor the child opened for it is closed
// once it sits on d, since the inherited ones were closed before.
ZP_CHILD_SAFE __attribute__((always_inline)) inline ResultCode MoveOnto(long fd, long d,
                                                                        bool ownsFd,
                                                                        int32_t *detail) {
  if (fd == d) {
    // Landed on its target (the parent had it closed): only the flag goes.
    long r = raw::Syscall(SYS_fcntl, d, F_SETFD, 0);
    if (r < 0) {
      *detail = ErrorOf(r);
      return RESULT_STD_HANDLE_FAILED;
    }
    return RESULT_OK;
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
  if (ownsFd) raw::Syscall(SYS_close, fd);
  return RESULT_OK;
}

// Opens a planned file for descriptor d, or finds an earlier standard
// descriptor that already holds it. Returns the descriptor to move onto d
// (*owned: one the child opened and closes once it sits there) or -errno.
ZP_CHILD_SAFE __attribute__((always_inline)) inline long OpenForDescriptor(
    const StdHandlePlan &handle, long d, FileIdentity *opened, bool *owned) {
  // Opened close-on-exec: when it lands below 3 on a descriptor that is not
  // its target (the parent had that one closed), it must not reach the program.
  long fd =
      raw::Syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(handle.path), handle.flags, 0666);
  if (fd < 0) return fd;
  Identify(fd, handle.flags, &opened[d]);
  const long holder = EarlierHolder(opened, d, opened[d]);
  *owned = holder < 0;
  if (*owned) return fd;
  // A file that landed right on d (the parent had no d) is replaced there by
  // the holder's duplicate; one that landed elsewhere goes now.
  if (fd != d) raw::Syscall(SYS_close, fd);
  return holder;
}

// Puts each planned file or given descriptor on its standard descriptor, 0 to
// 2 in order. A failure leaves the descriptors redirected so far as they are.
// The given descriptors, kept through the closing of the inherited ones, go
// once they sit on their targets.
ZP_CHILD_STEP ResultCode SetupChildStdHandles(const StdHandlePlan *handles, int32_t *detail) {
  FileIdentity opened[3];
  opened[0].known = opened[1].known = opened[2].known = false;
  for (long d = 0; d < 3; d++) {
    const StdHandlePlan &handle = handles[d];
    if (handle.action == HandleAction::kInherit) continue;
    if (handle.action == HandleAction::kTooLong) {
      *detail = ENAMETOOLONG;
      return RESULT_STD_HANDLE_FAILED;
    }
    long fd = handle.fd;  // kDup: the parent keeps it at 3 or above, so it is never d
    bool owned = false;
    if (handle.action == HandleAction::kOpen) {
      fd = OpenForDescriptor(handle, d, opened, &owned);
      if (fd < 0) {
        *detail = ErrorOf(fd);
        return RESULT_OP_FAILED;
      }
    }
    ResultCode rc = MoveOnto(fd, d, owned, detail);
    if (rc != RESULT_OK) return rc;
  }
  for (long d = 0; d < 3; d++) {
    if (handles[d].action == HandleAction::kDup) raw::Syscall(SYS_close, handles[d].fd);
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

ZP_CHILD_SAFE __attribute__((always_inline)) inline bool IsKept(const LaunchPlan &plan, long fd) {
  for (int i = 0; i < plan.keepCount; i++) {
    if (plan.keep[i] == fd) return true;
  }
  return false;
}

// close_range over the gaps between the kept descriptors. False when the
// kernel has no close_range (before 5.9).
ZP_CHILD_SAFE __attribute__((always_inline)) inline bool CloseRangesAround(const LaunchPlan &plan) {
  long from = 3;
  for (int i = 0; i < plan.keepCount; i++) {
    const long kept = plan.keep[i];
    if (kept > from && raw::Syscall(__NR_close_range, from, kept - 1, 0) == -ENOSYS) return false;
    from = kept + 1;
  }
  return raw::Syscall(__NR_close_range, from, static_cast<long>(~0U), 0) != -ENOSYS;
}

// The kernel's directory entry as getdents64 returns it.
struct KernelDirent64 {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

ZP_CHILD_SAFE __attribute__((always_inline)) inline long DescriptorNumber(const char *name) {
  if (*name < '0' || *name > '9') return -1;
  long n = 0;
  for (; *name >= '0' && *name <= '9'; name++) n = n * 10 + (*name - '0');
  return *name == '\0' ? n : -1;
}

// Walks the descriptors actually open, as the process's fd directory lists
// them, so the cost follows what is open rather than the limit, and a
// descriptor above a lowered limit is found too. False when the directory
// cannot be opened (no /proc).
ZP_CHILD_SAFE __attribute__((always_inline)) inline bool CloseListed(const LaunchPlan &plan) {
  const long dir = raw::Syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return false;
  alignas(8) char buffer[2048];
  for (;;) {
    const long n = raw::Syscall(SYS_getdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const KernelDirent64 *>(buffer + at);
      at += entry->length;
      const long fd = DescriptorNumber(entry->name);
      if (fd >= 3 && fd != dir && !IsKept(plan, fd)) raw::Syscall(SYS_close, fd);
    }
  }
  raw::Syscall(SYS_close, dir);
  return true;
}

// A descriptor table of the child's own, where it started on the parent's:
// a copy of the descriptors below tableTop alone, which costs the same
// however many the parent holds. A kernel without close_range (before 5.9)
// gets the whole table copied by unshare, closed then like an inherited one.
// Returns 0 or -errno; on failure the child must not touch a descriptor.
ZP_CHILD_STEP long TakeOwnDescriptorTable(const LaunchPlan &plan) {
  if (!plan.sharesTable) return 0;
  const long r =
      raw::Syscall(__NR_close_range, plan.tableTop, static_cast<long>(~0U), CLOSE_RANGE_UNSHARE);
  if (r == 0) return 0;
  return raw::Syscall(SYS_unshare, CLONE_FILES);
}

// Everything from 3 upward goes, except the descriptors the plan keeps (the
// given standard descriptors, which go once they sit on their targets). This
// comes right after the child has a table of its own, before anything that
// can block: until it has run, the child holds descriptors of the parent
// that may be other launches' given descriptors.
ZP_CHILD_STEP void CloseInheritedDescriptors(const LaunchPlan &plan) {
  if (CloseRangesAround(plan) || CloseListed(plan)) return;
  // The child's limit is the parent's at the clone: the plan's limits are set
  // later. Left unset before the call, since an initialiser may be compiled
  // into a call to memset.
  uint64_t limit[2];
  const long r = raw::Syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(limit));
  // No limit to be had, or none set: the kernel's default ceiling on
  // descriptors (fs.nr_open), rather than no close at all.
  constexpr long kDefaultCeiling = 1 << 20;
  const long top = r == 0 && limit[0] <= static_cast<uint64_t>(LONG_MAX)
                       ? static_cast<long>(limit[0])
                       : kDefaultCeiling;
  for (long fd = 3; fd < top; fd++) {
    if (!IsKept(plan, fd)) raw::Syscall(SYS_close, fd);
  }
}

// Left in the plan for the parent: set while an exec is under way, so that a
// child that dies before it is not taken for one that executed its program.
ZP_CHILD_SAFE __attribute__((always_inline)) inline void MarkExec(LaunchPlan &plan, int32_t on) {
  __atomic_store_n(&plan.execReached, on, __ATOMIC_RELEASE);
}

// The search of execvp over the candidates the parent computed. Returns the
// errno to report when nothing could be executed.
ZP_CHILD_STEP int32_t ExecProgram(LaunchPlan &plan) {
  if (plan.candidateCount == 0) return plan.noCandidateError;
  bool deniedSomewhere = false;
  int32_t error = ENOENT;
  for (size_t i = 0; i < plan.candidateCount; i++) {
    char *path = plan.candidates[i];
    MarkExec(plan, 1);
    long r = raw::Syscall(SYS_execve, reinterpret_cast<long>(path),
                          reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
    if (r == -ENOEXEC) {
      // A file the kernel cannot run is taken for a shell script.
      plan.shellArgv[1] = path;
      r = raw::Syscall(SYS_execve, reinterpret_cast<long>(plan.shellArgv[0]),
                       reinterpret_cast<long>(plan.shellArgv), reinterpret_cast<long>(plan.envp));
    }
    MarkExec(plan, 0);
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

// The report of a failed step, and a wake for the parent that waits on
// childRunning (a shared futex, as the kernel's own wake at the exit is).
ZP_CHILD_SAFE __attribute__((always_inline)) inline void Report(LaunchPlan &plan, int32_t detail,
                                                                ResultCode result) {
  plan.reportDetail = detail;
  plan.reportResult = result;
  __atomic_store_n(&plan.reported, 1, __ATOMIC_RELEASE);
  raw::Syscall(SYS_futex, reinterpret_cast<long>(&plan.childRunning), FUTEX_WAKE, 1);
}

// Leaves the parent evidence that only a successful exec removes: a name no
// program's file can give (see kUnexecutedName).
ZP_CHILD_STEP void NameUnexecuted() {
  raw::Syscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kUnexecutedName));
}

}  // namespace

// Moves the child into its control group, before any other step, where the
// kernel could not start it there.
ZP_CHILD_STEP ResultCode EnterCgroup(const LaunchPlan &plan, int32_t *detail) {
  if (plan.cgroupProcsFd < 0) return RESULT_OK;
  long r;
  do {
    r = raw::Syscall(SYS_write, plan.cgroupProcsFd, reinterpret_cast<long>("0"), 1);
  } while (r == -EINTR);
  raw::Syscall(SYS_close, plan.cgroupProcsFd);
  if (r < 0) {
    *detail = ErrorOf(r);
    return RESULT_CGROUP_FAILED;
  }
  return RESULT_OK;
}

ZP_CHILD_SAFE int RunChild(void *arg) {
  LaunchPlan &plan = *static_cast<LaunchPlan *>(arg);
  NameUnexecuted();
  int32_t detail = 0;
  ResultCode result = RESULT_OP_FAILED;
  const long own = TakeOwnDescriptorTable(plan);
  if (own < 0) {
    detail = ErrorOf(own);
  } else {
    CloseInheritedDescriptors(plan);
    ResetSignals(plan);
    result = EnterCgroup(plan, &detail);
    if (result == RESULT_OK) result = SetupChildContext(plan, &detail);
    if (result == RESULT_OK) {
      detail = ExecProgram(plan);
      result = RESULT_EXEC_FAILED;
    }
  }
  Report(plan, detail, result);
  for (;;) raw::Syscall(SYS_exit_group, 255);
}

}  // namespace zp
