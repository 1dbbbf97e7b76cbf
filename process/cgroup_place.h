/* SPDX-License-Identifier: Apache-2.0 */
// Control groups (cgroup v2) for a launch: where the hierarchy is mounted,
// checking a parent, making the child's own group beneath it with its limits,
// and removing it again. Parent side only: these use the system library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unix_launch.h"

namespace zp {

// Room for a group's own name (the last path component), with its NUL.
constexpr size_t kCgroupNameSize = 256;

// Finds the cgroup v2 hierarchy in /proc/self/mountinfo: its mount point and
// the group of the hierarchy mounted there (its root, "/" unless the mount
// shows a subtree). 0, ENOENT when none is mounted, ENAMETOOLONG, or the errno
// of reading the table.
int FindCgroup2Mount(char *mountPoint, size_t mountSize, char *root, size_t rootSize);

// The group at `path` as /proc/<pid>/cgroup names it ("/a/b"), for a path
// inside the mounted hierarchy. 0, ENOENT (no hierarchy) or EXDEV (outside it).
int CgroupPathInHierarchy(const char *path, char *out, size_t size);

// Opens the directory of a cgroup v2 group: ENOENT, ENOTDIR, EACCES as the
// system says, EOPNOTSUPP for a directory of any other file system (a cgroup
// v1 hierarchy, a plain directory). 0 with *fd close-on-exec.
int OpenCgroupDirectory(const char *path, int *fd);

// What the making of a group failed at, beyond its errno.
struct CgroupFailure {
  int32_t error;           // errno
  const char *controller;  // the controller a limit needs, or null
};

// Makes a new group beneath the open parent, named after the program, this
// process and a counter ("sleep-4242-7"), and writes the request's limits into
// it; each limit needs its controller enabled for the parent's children. On
// success *fd is the new group's directory (close-on-exec) and `name` its name;
// on failure nothing is left behind.
bool MakeCgroup(int parentFd, const char *program, const LaunchRequest &request, char *name,
                int *fd, CgroupFailure *failure);

// Removes the group `name` beneath the open parent. 0 or errno (EBUSY while
// processes still belong to it).
int RemoveCgroup(int parentFd, const char *name);

// The group of one launch: made before the child, handed to the caller with a
// started child, removed after a failed one.
struct LaunchCgroup {
  int parentFd = -1;
  int fd = -1;  // the group's directory; -1 when the launch has none
  char name[kCgroupNameSize] = {};
};

// Opens the request's parent and makes the group, when the request names a
// parent. RESULT_OK, or RESULT_CGROUP_FAILED with the errno in *detail and
// the controller a limit needs in *controller.
ResultCode PrepareLaunchCgroup(const LaunchRequest &request, LaunchCgroup *group, int32_t *detail,
                               const char **controller);

// Ends the launch's hold on its group: with a started child the outcome gets
// the group's directory and name; otherwise the group is removed (unless a
// child that could not be collected is still inside it).
void FinishLaunchCgroup(LaunchCgroup *group, bool started, bool childGone, LaunchOutcome *outcome);

}  // namespace zp
