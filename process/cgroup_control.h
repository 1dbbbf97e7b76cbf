/* SPDX-License-Identifier: Apache-2.0 */
// Control of a running control group (cgroup v2) through its directory: its
// state and the notices of its changes, signals to its members, the kill of
// them all, freezing, what it used, and its removal. Parent side only.
#pragma once

#include <cstdint>

namespace zp {

// The group's cgroup.events.
struct CgroupState {
  bool populated;  // some process belongs to the group or a group beneath it
  bool frozen;
};

int ReadCgroupState(int groupFd, CgroupState *out);

// An inotify descriptor (close-on-exec, non-blocking) for the notices of any
// number of groups. One serves them all: the kernel allows a user few inotify
// instances, and closing one waits for a grace period of the kernel's.
int OpenCgroupNotices(int *notifyFd);

// Adds the group to notifyFd: it becomes readable whenever the group's
// cgroup.events changes. The watch's number, or -errno.
int WatchCgroupEvents(int notifyFd, int groupFd);

// Ends the watch of number `watch` (a removed group's ends by itself).
void UnwatchCgroupEvents(int notifyFd, int watch);

// Reads the notices that made notifyFd readable, putting the numbers of the
// watches they are for into watches (at most room, repeats left in) and
// returning their count; 0 when there were none.
int ReadCgroupNotices(int notifyFd, int *watches, int room);

// Sends sig to every process of the group and of the groups beneath it. Each
// is signalled through a pidfd, opened after its id was listed and checked to
// name a member still, so that no process that took a listed id meanwhile is
// signalled. *signalled counts them. 0 or errno.
int SignalCgroupMembers(int groupFd, int sig, int *signalled);

// Kills every process of the group and beneath it: one write to cgroup.kill
// (Linux 5.14), or where that is missing KillCgroupBySignals. 0 or errno.
int KillCgroup(int groupFd);

// The kill without cgroup.kill: the group is frozen, so that no member starts
// another meanwhile, every member gets SIGKILL, the group is thawed; repeated
// until no member is listed. 0 or errno.
int KillCgroupBySignals(int groupFd);

// Writes cgroup.freeze; the kernel reports "frozen 1" in cgroup.events once
// every member has stopped. 0 or errno.
int FreezeCgroup(int groupFd, bool frozen);

// What the group's processes used, from its files; -1 where the file (or its
// controller) is missing.
struct CgroupUsage {
  int64_t cpuMicros;     // cpu.stat usage_usec
  int64_t userMicros;    // cpu.stat user_usec
  int64_t systemMicros;  // cpu.stat system_usec
  int64_t memoryPeak;    // memory.peak, bytes
  int64_t pidsPeak;      // pids.peak
  int64_t oomKills;      // memory.events oom_kill
};

void ReadCgroupUsage(int groupFd, CgroupUsage *out);

// Removes the group at path with the groups beneath it, deepest first. 0 or
// the first errno (EBUSY while a process belongs to one of them).
int RemoveCgroupTree(const char *path);

}  // namespace zp
