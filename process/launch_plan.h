/* SPDX-License-Identifier: Apache-2.0 */
// The launch plan: everything the child of a launch needs, computed by the
// parent before the child exists. The child only walks it with raw system
// calls (unix_process_child.cpp), so every lookup, allocation and text
// operation happens here, in the parent, where they are safe.
//
// A plan owns everything it points at (one block with the plan at its start),
// so a child that outlives its launch (one that could not be collected at
// once) reads nothing its caller frees afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "unix_launch.h"
#include "unix_process.h"

namespace zp {

// What the child does with one standard descriptor.
enum class HandleAction : int32_t {
  kInherit,  // no entry: the descriptor stays as inherited
  kTooLong,  // the path to open exceeds 4095 bytes
  kOpen,     // open `path` with `flags` (mode 0666) and move it onto the descriptor
  kDup,      // put the caller's descriptor `fd` (>= 3, close-on-exec) onto the descriptor
};

struct StdHandlePlan {
  HandleAction action;
  int32_t flags;     // includes O_CLOEXEC, cleared once the file sits on its descriptor
  const char *path;  // for kOpen: already joined with the working directory
  int32_t fd;        // for kDup
};

// Descriptors above 2 that the child keeps while it closes what it inherited:
// up to three given standard descriptors and the control group's process
// list.
constexpr int kMaxKeptDescriptors = 4;

struct LaunchPlan {
  // Exec.
  char *const *argv;        // command line, null-terminated
  char *const *envp;        // final environment
  char *const *candidates;  // paths to try in order; null when there are none
  size_t candidateCount;
  int32_t noCandidateError;  // the exec's errno when there is no candidate
  char **shellArgv;          // "/bin/sh", <candidate>, arguments..., null: for ENOEXEC

  // Context, in the order the child applies it.
  bool setPriority;
  int32_t priority;
  bool setFileMask;
  int32_t fileMask;
  const LaunchLimit *limits;
  size_t limitCount;

  bool hasGroup;  // groupName was given
  bool groupFound;
  gid_t groupId;

  bool hasUser;  // userName was given
  bool userFound;
  uid_t userId;
  // The user's own groups, set before the user id when no groupName was given
  // and the user differs from the caller's effective user.
  bool setUserGroups;
  gid_t userPrimaryGroup;
  const gid_t *userGroups;
  size_t userGroupCount;

  const char *workingDirectory;  // null: stay
  bool ignoreTerminalSignals;    // SIGTTIN and SIGTTOU ignored rather than inherited
  int32_t groupMode;             // LAUNCH_GROUP_*
  int32_t processGroup;
  StdHandlePlan stdHandles[3];

  // The directory of the control group to start the child in (the parent's
  // alone), or -1.
  int cgroupFd;
  // The control group's cgroup.procs, open for writing, where the child has to
  // move itself into its group (the kernel could not start it there); else -1.
  int cgroupProcsFd;

  // Set when the child starts on this process's own descriptor table
  // (CLONE_FILES): its first step is then a private copy of the descriptors
  // below tableTop alone, every kept one among them.
  bool sharesTable;
  int tableTop;
  // Ascending, each >= 3.
  int keep[kMaxKeptDescriptors];
  int keepCount;

  // Nonzero until the child has executed its program or ended: the kernel
  // clears it and wakes its futex then (CLONE_CHILD_CLEARTID).
  int32_t childRunning;
  // Written by the child alone, just before it tries to execute the program:
  // a child gone without it and without a report ended before the exec.
  int32_t execReached;
  // The report of a failed step, written by the child before it exits:
  // reported is set last.
  int32_t reportDetail;
  ResultCode reportResult;
  int32_t reported;
};

// The name the child gives itself (PR_SET_NAME) before its first step. A
// successful exec replaces it with the program's file name, which cannot hold
// a slash, so a child that has ended still bearing it never ran the program.
inline constexpr char kUnexecutedName[] = "zp/unexecuted";
static_assert(sizeof kUnexecutedName <= 16, "a task name holds 15 bytes");

// The child's entry point for clone(): takes its own descriptor table,
// prepares the child and executes the program; on failure writes the report
// into the plan and exits with status 255. Never returns.
int RunChild(void *plan);

}  // namespace zp
