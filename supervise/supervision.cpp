// SPDX-License-Identifier: Apache-2.0
// The work of the supervision natives (supervision.h). Calls the process
// core's launch and the kernel; keeps no state.
#include "supervision.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cgroup_control.h"

namespace zp::supervise {

namespace {

// Descriptors made for one launch: the child's end of each standard
// descriptor and the end this process keeps.
struct Ends {
  int child[3] = {-1, -1, -1};
  bool owned[3] = {false, false, false};  // child[d] was made here (not shared or inherited)
  // Set for a pipe only; -1 means this process keeps no end.
  int parent[3] = {-1, -1, -1};

  // Closes only what was made here. A descriptor given by the caller, or shared by a merge, is
  // just forgotten, and the reset makes a second call harmless.
  void CloseChildEnds() {
    for (int d = 0; d < 3; d++) {
      if (owned[d]) close(child[d]);
      child[d] = -1;
      owned[d] = false;
    }
  }
  void CloseParentEnds() {
    for (int &fd : parent) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

// Makes the pipe or opens the file for descriptor d. Returns 0 or errno.
int OpenEnd(int d, int32_t kind, const char *path, int given, Ends *ends) {
  switch (kind) {
    case kDescriptor:
      ends->child[d] = given;  // the caller's, so not owned
      return 0;
    case kPipe: {
      int fds[2];
      // Without O_CLOEXEC, a child started meanwhile by another thread could inherit a write end
      // and hold back the end of file.
      if (pipe2(fds, O_CLOEXEC) != 0) return errno;
      // The child reads descriptor 0 and writes 1 and 2, so for d = 0 it gets the read end fds[0],
      // otherwise the write end fds[1].
      ends->child[d] = d == 0 ? fds[0] : fds[1];
      ends->owned[d] = true;
      ends->parent[d] = d == 0 ? fds[1] : fds[0];
      return 0;
    }
    case kRead:
    case kWrite:
    case kAppend: {
      int flags = kind == kRead    ? O_RDONLY
                  : kind == kWrite ? O_WRONLY | O_CREAT | O_TRUNC
                                   : O_WRONLY | O_CREAT | O_APPEND;
      int fd = open(path, flags | O_CLOEXEC, 0666);
      if (fd < 0) return errno;
      ends->child[d] = fd;
      ends->owned[d] = true;
      return 0;
    }
    case kMerge:
      // Relies on Launch opening the ends in the order 0, 1, 2, so that child[1] is settled by
      // now. owned[d] stays false, so the shared descriptor is closed once.
      ends->child[d] = ends->child[1];
      if (ends->child[d] < 0) ends->child[d] = 1;  // the output is inherited, and so the error
      return 0;
    default:
      return 0;  // kInherit
  }
}

// The request borrows the pointers of s and the descriptors of ends, so both must outlive the
// launch.
LaunchRequest RequestFor(const LaunchSettings &s, const Ends &ends) {
  LaunchRequest request;
  LaunchRequestInit(&request);
  request.executable = s.executable;
  request.arguments = s.arguments;
  request.environment = s.environment;
  request.replaceEnvironment = (s.flags & kReplaceEnvironment) != 0;
  // A ProcessBuilder child inherits SIGTTIN and SIGTTOU as they are; so does
  // this one unless the Launcher asks for them ignored.
  request.keepTerminalSignals = (s.flags & kIgnoreTerminalSignals) == 0 ? 1 : 0;
  request.workingDirectory = s.directory;
  request.setPriority = (s.flags & kSetPriority) != 0;
  request.priority = s.priority;
  request.setFileMask = (s.flags & kSetFileMask) != 0;
  request.fileMask = s.fileMask;
  request.userName = s.user;
  request.groupName = s.group;
  request.groupMode = s.groupMode;
  request.processGroup = s.processGroup;
  for (int d = 0; d < 3; d++) request.stdFds[d] = ends.child[d];
  request.limits = s.limits;
  request.limitCount = s.limitCount;
  request.cgroupParent = s.cgroupParent;
  request.cgroupLimits = s.cgroupLimits;
  request.cgroupLimitCount = s.cgroupLimitCount;
  return request;
}

// The group's name after a start, or the controller a refused limit needs.
void KeepCgroupText(const LaunchOutcome &outcome, char (&text)[256]) {
  const char *from = outcome.result == RESULT_OK ? outcome.cgroupName : outcome.cgroupController;
  // At most 255 bytes are taken, which leaves room for the NUL; a null source gives an empty text.
  const size_t n = from != nullptr ? strnlen(from, sizeof text - 1) : 0;
  if (n > 0) std::memcpy(text, from, n);
  text[n] = '\0';
}

}  // namespace

LaunchAnswer Launch(const LaunchSettings &s) {
  LaunchAnswer reply{};
  std::array<int32_t, kSlots> &answer = reply.slots;
  answer = {RESULT_OK, 0, -1, 0, -1, -1, -1, -1, -1};
  Ends ends;
  for (int d = 0; d < 3; d++) {
    const char *path = s.paths != nullptr && static_cast<size_t>(d) < s.paths->length
                           ? s.paths->items[d]
                           : nullptr;
    // When a later stream fails, say d = 2, the ends already made for 0 and 1 are closed before
    // the answer goes back.
    int error = OpenEnd(d, s.redirects[d], path, s.givenFds[d], &ends);
    if (error != 0) {
      ends.CloseChildEnds();
      ends.CloseParentEnds();
      answer[kResult] = RESULT_OP_FAILED;
      answer[kDetail] = error;
      answer[kStream] = d;
      return reply;
    }
  }

  const LaunchRequest request = RequestFor(s, ends);
  LaunchOutcome outcome;
  unix_LaunchProcess(&request, &outcome);
  // The child's ends must go even after a successful start: a write end still open here would keep
  // the reader of the child's output from ever seeing its end.
  ends.CloseChildEnds();
  // After a failure the kept ends are closed and become -1, which the loop below reports; after a
  // start they pass to the caller.
  if (outcome.result != RESULT_OK) ends.CloseParentEnds();
  answer[kResult] = outcome.result;
  answer[kDetail] = outcome.detail;
  answer[kPid] = outcome.pid;
  answer[kPidfd] = outcome.pidfd;
  answer[kCgroupFd] = outcome.cgroupFd;
  KeepCgroupText(outcome, reply.cgroupText);
  for (int d = 0; d < 3; d++) answer[kIn + d] = ends.parent[d];
  return reply;
}

// Returns 0 while the process has not ended, -errno on failure, else bit 32 set, the kind of end
// in bits 8 and up, and the exit code or signal in the low 8 bits.
int64_t Reap(int pidfd, int32_t mode, int64_t *usage) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  rusage used;
  std::memset(&used, 0, sizeof used);
  // WNOWAIT leaves an ended child uncollected, so a later call in another mode can still reap it.
  const int options = WEXITED | (mode == kReapWaiting   ? 0
                                 : mode == kPeekIfEnded ? WNOHANG | WNOWAIT
                                                        : WNOHANG);
  for (;;) {
    // The raw system call is used because the library's waitid has no argument for the resource
    // usage.
    if (syscall(SYS_waitid, P_PIDFD, pidfd, &info, options, &used) == 0) break;
    if (errno != EINTR) return -errno;
  }
  // With WNOHANG the call also succeeds when nothing has ended; a process id of 0 tells that case
  // apart.
  if (info.si_pid == 0) return 0;
  if (usage != nullptr) {
    usage[0] = static_cast<int64_t>(used.ru_utime.tv_sec) * 1000000 + used.ru_utime.tv_usec;
    usage[1] = static_cast<int64_t>(used.ru_stime.tv_sec) * 1000000 + used.ru_stime.tv_usec;
    // Linux gives the peak resident size in kilobytes, unlike the microseconds of the other two.
    usage[2] = used.ru_maxrss;
  }
  // An exit with code 3 gives 0x100000103; death by signal 9 gives 0x100000209, or 0x100000309
  // with a core dump.
  const int64_t how = info.si_code == CLD_EXITED ? 1 : info.si_code == CLD_DUMPED ? 3 : 2;
  return (int64_t{1} << 32) | (how << 8) | (info.si_status & 0xff);
}

int EpollCreate() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int EventCreate() {
  // EFD_NONBLOCK lets Drain return at once when the counter is already zero.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd >= 0 ? fd : -errno;
}

int Watch(int epfd, int fd, uint64_t key, bool oneShot) {
  epoll_event event{};
  // A one-shot descriptor is reported once and then stays silent until Rearm; the others are
  // reported as long as they are readable.
  event.events = oneShot ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
  event.data.u64 = key;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

int Rearm(int epfd, int fd, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  // The change replaces the whole registration, key included, so the key must be given again.
  event.data.u64 = key;
  return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

int Await(int epfd, uint64_t *keys, int room, int timeoutMs) {
  epoll_event events[kAwaitRoom];
  if (room > kAwaitRoom) room = kAwaitRoom;
  int n = epoll_wait(epfd, events, room, timeoutMs);
  // An interrupted wait looks like a timeout, so 0 may come before timeoutMs has passed.
  if (n < 0) return errno == EINTR ? 0 : -errno;
  for (int i = 0; i < n; i++) keys[i] = events[i].data.u64;
  return n;
}

// Adds 1 to the counter, which keeps the descriptor readable until Drain; several wakes before
// that merge into one.
void Wake(int eventFd) {
  uint64_t one = 1;
  while (write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read sets the counter back to zero, however many wakes it held.
void Drain(int eventFd) {
  uint64_t count;
  while (read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace zp::supervise
