/* SPDX-License-Identifier: Apache-2.0 */
// The work of the supervision natives, free of JNI, so that native tests can
// run it: the launch of a Launcher (pipes and files for the standard
// descriptors, then the one launch path of the process core), the reap
// through a pidfd, and the watcher's epoll and eventfd calls. Calls the
// process core (unix_launch.h) and the kernel; keeps no state. Failures are
// returned as values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "unix_launch.h"
#include "unix_process.h"

namespace zp::supervise {

// How a Launcher asks for one standard descriptor (Native.java keeps the same numbers).
enum Redirect : int32_t { kPipe = 0, kInherit = 1, kRead = 2, kWrite = 3, kAppend = 4, kMerge = 5 };
// A descriptor of this process, given in LaunchSettings::givenFds.
constexpr int32_t kDescriptor = 6;

// Slots of the answer of a launch.
enum Slot { kResult, kDetail, kStream, kPid, kPidfd, kIn, kOut, kErr, kCgroupFd, kSlots };

// Modes of Reap (Native.java keeps the same numbers).
enum ReapMode : int32_t { kReapIfEnded = 0, kReapWaiting = 1, kPeekIfEnded = 2 };

// Flags of a launch.
constexpr int32_t kSetPriority = 1;
constexpr int32_t kSetFileMask = 2;
constexpr int32_t kReplaceEnvironment = 4;
constexpr int32_t kIgnoreTerminalSignals = 8;

// The settings of one launch, borrowed from the caller for its duration.
struct LaunchSettings {
  const char *executable = nullptr;
  CStrArray *arguments = nullptr;
  CStrArray *environment = nullptr;
  const char *directory = nullptr;
  int32_t flags = 0;
  int32_t priority = 0;
  int32_t fileMask = 0;
  const char *user = nullptr;
  const char *group = nullptr;
  int32_t groupMode = LAUNCH_GROUP_INHERIT;
  int32_t processGroup = 0;
  int32_t redirects[3] = {kInherit, kInherit, kInherit};
  int32_t givenFds[3] = {-1, -1, -1};  // for kDescriptor; the caller keeps them
  CStrArray *paths = nullptr;          // the file of each kRead, kWrite and kAppend, by position
  const LaunchLimit *limits = nullptr;
  size_t limitCount = 0;
  const char *cgroupParent = nullptr;
  const LaunchCgroupLimit *cgroupLimits = nullptr;
  size_t cgroupLimitCount = 0;
};

// What a launch answers. In slots: kResult and kDetail as a launch reports
// them; kStream the descriptor (0 to 2) whose pipe or file could not be made,
// -1 otherwise; kPid and kPidfd the child; kIn, kOut and kErr this process's
// end of each pipe and kCgroupFd the child's group (-1: none). After a
// failure no descriptor is left open, and a child that was started has been
// collected. cgroupText: the new group's name after a start, or the
// controller a refused limit needs; empty for none.
struct LaunchAnswer {
  std::array<int32_t, kSlots> slots;
  char cgroupText[256];
};

LaunchAnswer Launch(const LaunchSettings &settings);

// Collects an ended child through its pidfd. kReapIfEnded does not block;
// kPeekIfEnded reads the status and leaves the child to be collected later,
// which spares the caller the kernel's release of the process (the costly
// part, under the kernel's global task list lock). Returns 0 while it runs,
// -errno on failure, otherwise 1 << 32 | how << 8 | value, where how is 1
// (exited with value), 2 (killed by signal value) or 3 (killed, core dumped).
// usage (null, or 3 values) receives the ended child's user and system CPU
// microseconds and its peak resident kilobytes, which the kernel hands over
// with the status.
int64_t Reap(int pidfd, int32_t mode, int64_t *usage);

// A close-on-exec epoll descriptor, or -errno.
int EpollCreate();
// A close-on-exec, non-blocking eventfd, or -errno.
int EventCreate();

// Watches fd for readability under key; 0 or errno. A one-shot watch reports
// once and is then disabled (Rearm enables it again); closing fd ends it, so
// the watcher needs no EPOLL_CTL_DEL for a descriptor it closes after the
// event. Should a launch's child still hold a copy of fd, the disabled entry
// stays quiet until that copy is closed too.
int Watch(int epfd, int fd, uint64_t key, bool oneShot);
int Rearm(int epfd, int fd, uint64_t key);

// The most keys one Await reports.
constexpr int kAwaitRoom = 256;

// Blocks until watched descriptors are ready or timeoutMs (-1: no limit)
// passes; fills keys (room of them, at most kAwaitRoom) and returns their
// count, 0 after a signal, or -errno.
int Await(int epfd, uint64_t *keys, int room, int timeoutMs);

// Adds one to the eventfd, and reads it back to zero.
void Wake(int eventFd);
void Drain(int eventFd);

}  // namespace zp::supervise
