/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The extended launch: the launch of unix_CreateProcess with settings it does
 * not offer (standard descriptors from given descriptors, resource limits, a
 * new session, the inherited niceness, mask and process group, an environment
 * that replaces the inherited one), returning the child's id and a pidfd.
 *
 * Exported by libZpProcessSupervision.so; libZpProcessManagement.so runs the
 * same launch but does not export this entry. This header compiles as plain C.
 */
#ifndef ZP_UNIX_LAUNCH_H
#define ZP_UNIX_LAUNCH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "unix_process.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes of the steps only the extended launch has. A program that
 * could not be executed (not found, not executable) reports
 * RESULT_EXEC_FAILED, so that it reads apart from the launch's own system
 * calls (pipe, clone), which keep RESULT_OP_FAILED; unix_CreateProcess reports
 * both as RESULT_OP_FAILED. A failed resource limit reports
 * RESULT_RESOURCE_LIMIT_FAILED plus the resource's number (RLIMIT_NOFILE
 * gives 32 + 7), so that the report names the limit.
 */
enum {
  RESULT_NEW_SESSION_FAILED = 11,
  RESULT_EXEC_FAILED = 12,
  RESULT_CGROUP_FAILED = 13,
  RESULT_RESOURCE_LIMIT_FAILED = 32,
  RESULT_RESOURCE_LIMIT_LAST = 32 + 63
};

/* What the child does about its process group. */
enum {
  LAUNCH_GROUP_INHERIT = 0, /* stays in the caller's group and session */
  LAUNCH_GROUP_SET = 1,     /* setpgid(0, processGroup): 0 leads a new group */
  LAUNCH_GROUP_SESSION = 2  /* setsid: leads a new session and group */
};

/* No descriptor given for a standard descriptor. */
#define LAUNCH_NO_FD (-1)

/* One resource limit, set with setrlimit semantics (RLIM_INFINITY is ~0). */
typedef struct LaunchLimit {
  int32_t resource; /* RLIMIT_* */
  uint64_t soft;
  uint64_t hard;
} LaunchLimit;

/* The limits a control group can hold (the group's file in parentheses). */
enum {
  LAUNCH_CGROUP_MEMORY_MAX = 1,      /* bytes (memory.max) */
  LAUNCH_CGROUP_MEMORY_SWAP_MAX = 2, /* bytes (memory.swap.max) */
  LAUNCH_CGROUP_PIDS_MAX = 3,        /* processes and threads (pids.max) */
  LAUNCH_CGROUP_CPU_MAX = 4,         /* microseconds of CPU time per period (cpu.max) */
  LAUNCH_CGROUP_CPU_WEIGHT = 5       /* 1 to 10000, 100 the default share (cpu.weight) */
};

/* A limit's value for no limit at all ("max"). */
#define LAUNCH_CGROUP_UNLIMITED (-1)

/*
 * One limit of the child's control group. period is for LAUNCH_CGROUP_CPU_MAX
 * alone (microseconds; 0: the kernel's 100000): a value of 150000 in a period
 * of 100000 allows 1.5 CPUs.
 */
typedef struct LaunchCgroupLimit {
  int32_t kind; /* LAUNCH_CGROUP_* */
  int64_t value;
  int64_t period;
} LaunchCgroupLimit;

/*
 * The settings of one launch. Start from LaunchRequestInit: it gives the
 * launch of a child that inherits everything.
 *
 * The child first takes a descriptor table of its own and closes every
 * descriptor it inherited above 2 (but those it needs for the steps below),
 * resets caught signals to their default action and ignores SIGTTIN and
 * SIGTTOU (see keepTerminalSignals). Then its steps, in order; each failure
 * reports its result code and the errno as detail: entering the control group
 * (where the kernel cannot start the child inside it, before 5.7), niceness
 * (when setPriority: priority - 20, as unix_CreateProcess), file-creation
 * mask (when setFileMask), resource limits (in the order given), group, user,
 * working directory, process group or session (groupMode), standard
 * descriptors, exec (RESULT_EXEC_FAILED).
 *
 * stdFds[d] >= 0 puts that descriptor of the caller onto d (the caller keeps
 * and closes its own); a descriptor may be given for several d. The launch
 * copies each given descriptor before anything else: one that is not open
 * fails the launch with RESULT_STD_HANDLE_FAILED and EBADF, before a child
 * exists. Otherwise
 * stdHandles (read by position, as for unix_CreateProcess) names a file to
 * open, or d stays as inherited. The child receives descriptors 0 to 2 and
 * nothing else.
 *
 * cgroupParent: a cgroup v2 directory (under the hierarchy's mount point, see
 * /proc/self/mountinfo). The launch makes a new group beneath it, named after
 * the program ("sleep-4242-7"), writes cgroupLimits into it, and starts the
 * child inside it, so that the child runs no instruction outside. A parent that
 * is not a writable cgroup v2 directory, or a limit whose controller the
 * parent does not enable for its children, fails with RESULT_CGROUP_FAILED
 * before anything starts, and leaves no group behind; so does a failed step in
 * the child. Null: the child stays in the caller's group.
 *
 * environment: with replaceEnvironment 0, entries applied to the inherited
 * environment as unix_CreateProcess applies them (path-like keys merged);
 * with 1, the child's whole environment, as given.
 */
typedef struct LaunchRequest {
  const char *executable;
  CStrArray *arguments; /* the arguments after the program name */
  CStrArray *environment;
  int32_t replaceEnvironment;
  const char *workingDirectory;
  int32_t setPriority;
  int32_t priority;
  int32_t setFileMask;
  int32_t fileMask;
  const char *groupName;
  const char *userName;
  int32_t groupMode;
  int32_t processGroup;
  CStrArray *stdHandles;
  int32_t stdFds[3];
  const LaunchLimit *limits;
  size_t limitCount;
  const char *cgroupParent;
  const LaunchCgroupLimit *cgroupLimits;
  size_t cgroupLimitCount;
  /* 0: the child ignores SIGTTIN and SIGTTOU, as unix_CreateProcess's child
     does, so that it is not stopped when it touches a terminal from the
     background; 1: it keeps this process's dispositions of them (a caught one
     reset to the default action), as every other signal. */
  int32_t keepTerminalSignals;
} LaunchRequest;

/*
 * What a launch learned. result and detail as for unix_CreateProcess, but for
 * a failed exec, which reports RESULT_EXEC_FAILED; RESULT_OK only when the
 * program really runs (a child killed before or inside a failing exec reports
 * RESULT_OP_FAILED, ECANCELED). pid is the child's id, also after a failed
 * step; 0 when no child was made. The child of a failed step is killed and
 * collected: by the launch, or, when it cannot end at once (frozen), by a
 * later launch. pidfd: on RESULT_OK a close-on-exec descriptor naming the
 * running child, owned by the caller; -1 after a failure. A launch that cannot
 * have a pidfd for its child fails before the child may run the program:
 * EMFILE or ENFILE with no descriptor left for it, ENOSYS on a kernel without
 * pidfds (before Linux 5.3).
 *
 * With a cgroupParent, on RESULT_OK: cgroupFd is a close-on-exec descriptor of
 * the child's group's directory, owned by the caller, and cgroupName the
 * group's name beneath the parent; the caller removes the group (rmdir) once
 * no process belongs to it. cgroupController: on RESULT_CGROUP_FAILED for a
 * limit, the controller it needs ("memory", "pids", "cpu"), otherwise null.
 */
typedef struct LaunchOutcome {
  ResultCode result;
  int32_t detail;
  int32_t pid;
  int32_t pidfd;
  int32_t cgroupFd;
  const char *cgroupController;
  char cgroupName[256];
} LaunchOutcome;

#if defined(__GNUC__)
__attribute__((unused))
#endif
static inline void
LaunchRequestInit(LaunchRequest *request) {
  memset(request, 0, sizeof *request);
  request->stdFds[0] = LAUNCH_NO_FD;
  request->stdFds[1] = LAUNCH_NO_FD;
  request->stdFds[2] = LAUNCH_NO_FD;
}

/* Launches the program and learns whether it started or which step failed. */
ZP_EXPORT ResultCode unix_LaunchProcess(const LaunchRequest *request, LaunchOutcome *outcome);

#ifdef __cplusplus
}
#endif

#endif /* ZP_UNIX_LAUNCH_H */
