// SPDX-License-Identifier: Apache-2.0
// Control of a running control group. A group is named by its directory's
// descriptor throughout, so that it stays the same group whatever is renamed
// or made under the same path meanwhile.
#include "cgroup_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgroup_files.h"
#include "cgroup_place.h"
#include "observe_internal.h"

namespace {

// The path of an open descriptor, through its /proc/self/fd entry.
int PathOf(int fd, char *out, size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is held back for it. A result that fills all the
  // offered space may have been cut, so it is refused: with size 4096 the longest path accepted is
  // 4094 bytes.
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= size - 1) return ENAMETOOLONG;
  out[n] = '\0';
  return 0;
}

// Whether /proc/<pid>/cgroup names `group` (as the hierarchy names it) for
// the cgroup v2 hierarchy.
bool BelongsTo(int pid, const char *group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cgroup", pid);
  char *text = nullptr;
  if (zp::ReadCgroupFile(AT_FDCWD, path, &text) != 0) return false;
  bool member = false;
  const size_t n = std::strlen(group);
  for (const char *line = text; *line != '\0';) {
    const char *end = std::strchr(line, '\n');
    if (std::strncmp(line, "0::", 3) == 0) {
      // The byte after the match must end the line, or a longer name would pass. For group "/a"
      // the line "0::/a/b" matches two characters but then has '/', so it is no member. That byte
      // is read only after n characters have matched, which keeps the index inside the text.
      member =
          std::strncmp(line + 3, group, n) == 0 && (line[3 + n] == '\n' || line[3 + n] == '\0');
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  std::free(text);
  return member;
}

// Signals the members of the one group, named both by its descriptor and as
// the hierarchy names it; returns 0 or errno.
int SignalDirectMembers(int groupFd, const char *group, int sig, int *signalled) {
  char *procs = nullptr;
  int error = zp::ReadCgroupFile(groupFd, "cgroup.procs", &procs);
  if (error != 0) return error;
  for (char *at = procs; *at != '\0';) {
    char *end = nullptr;
    const long pid = std::strtol(at, &end, 10);
    // strtol skips the newline before each number, so no progress means that only the end of the
    // list is left.
    if (end == at) break;
    at = end;
    if (pid <= 0) continue;
    // The pidfd pins the process; the check after it proves it is the listed one.
    const int pidfd = zp::OpenProcessPidfd(static_cast<int>(pid));
    if (pidfd < 0) continue;  // ended since it was listed
    if (BelongsTo(static_cast<int>(pid), group) &&
        syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) {
      ++*signalled;
    }
    close(pidfd);
  }
  std::free(procs);
  return 0;
}

// Signals the group itself, then recurses into its child groups, adding to the same *signalled.
// Errors inside a child group are not passed up; the result speaks for this group alone.
int SignalTree(int groupFd, const char *group, int sig, int *signalled) {
  int error = SignalDirectMembers(groupFd, group, sig, signalled);
  if (error != 0) return error;
  // closedir will close the descriptor given to fdopendir, so the listing gets one of its own and
  // groupFd stays open for the caller.
  const int listFd = openat(groupFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return errno;
  DIR *dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return errno;
  }
  while (dirent *e = readdir(dir)) {
    // The dot test also drops "." and "..", which would make the recursion endless.
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    const int childFd = openat(groupFd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (childFd < 0) continue;  // removed meanwhile
    char child[4096];
    // The root's name already ends in a slash: "/" with "a" gives "/a", while "/x" with "a" gives
    // "/x/a".
    if (std::snprintf(child, sizeof child, "%s/%s", std::strcmp(group, "/") == 0 ? "" : group,
                      e->d_name) < static_cast<int>(sizeof child)) {
      SignalTree(childFd, child, sig, signalled);
    }
    close(childFd);
  }
  closedir(dir);
  return 0;
}

// The populated flag also covers descendant groups. A state that cannot be read counts as no
// members.
bool HasMembers(int groupFd) {
  zp::CgroupState state;
  return zp::ReadCgroupState(groupFd, &state) == 0 && state.populated;
}

// ms must stay below 1000, because nanosleep rejects a nanosecond field of a full second or more.
void PauseMillis(long ms) {
  timespec pause{0, ms * 1000000};
  nanosleep(&pause, nullptr);
}

// A null key is for files that hold a single bare number. An unreadable file gives -1.
int64_t UsageValue(int groupFd, const char *file, const char *key) {
  char *text = nullptr;
  if (zp::ReadCgroupFile(groupFd, file, &text) != 0) return -1;
  const int64_t value = key != nullptr ? zp::KeyedValue(text, key) : std::atoll(text);
  std::free(text);
  return value;
}

}  // namespace

namespace zp {

// *out is written only on success.
int ReadCgroupState(int groupFd, CgroupState *out) {
  char *text = nullptr;
  int error = ReadCgroupFile(groupFd, "cgroup.events", &text);
  if (error != 0) return error;
  out->populated = KeyedValue(text, "populated") == 1;
  out->frozen = KeyedValue(text, "frozen") == 1;
  std::free(text);
  return 0;
}

int OpenCgroupNotices(int *notifyFd) {
  *notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return *notifyFd >= 0 ? 0 : errno;
}

int WatchCgroupEvents(int notifyFd, int groupFd) {
  char path[64];
  // inotify accepts only paths, so the path goes through the open descriptor to keep naming the
  // same group.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/cgroup.events", groupFd);
  const int watch = inotify_add_watch(notifyFd, path, IN_MODIFY);
  return watch >= 0 ? watch : -errno;
}

void UnwatchCgroupEvents(int notifyFd, int watch) { inotify_rm_watch(notifyFd, watch); }

int ReadCgroupNotices(int notifyFd, int *watches, int room) {
  alignas(inotify_event) char buffer[4096];
  int count = 0;
  for (;;) {
    const ssize_t n = read(notifyFd, buffer, sizeof buffer);
    // The descriptor is nonblocking, so the loop drains what is queued and ends when read fails
    // with EAGAIN.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      // Events vary in length: a fixed header, then len bytes of name.
      at += static_cast<ssize_t>(sizeof *event + event->len);
      // Removing a watch queues an IN_IGNORED event, which this mask test leaves out. A watch may
      // be listed more than once.
      if (count < room && (event->mask & IN_MODIFY) != 0) watches[count++] = event->wd;
    }
    if (count == room) break;
  }
  return count;
}

int SignalCgroupMembers(int groupFd, int sig, int *signalled) {
  *signalled = 0;
  char path[4096], group[4096];
  int error = PathOf(groupFd, path, sizeof path);
  // /proc/<pid>/cgroup gives names relative to the hierarchy, so the file system path is converted
  // before members are compared with it.
  if (error == 0) error = CgroupPathInHierarchy(path, group, sizeof group);
  return error != 0 ? error : SignalTree(groupFd, group, sig, signalled);
}

int KillCgroup(int groupFd) {
  const int error = WriteCgroupFile(groupFd, "cgroup.kill", "1");
  // ENOENT is taken to mean that the group has no cgroup.kill file, so its members are signalled
  // one by one instead.
  return error == ENOENT ? KillCgroupBySignals(groupFd) : error;
}

int KillCgroupBySignals(int groupFd) {
  // Killed members leave the group as they end, which takes a moment.
  for (int round = 0; round < 1000 && HasMembers(groupFd); round++) {
    // Freezing keeps members from forking between the listing and the signals. It takes effect
    // some time after the write, so a later round picks up what this one missed.
    int error = FreezeCgroup(groupFd, true);
    int signalled = 0;
    if (error == 0) error = SignalCgroupMembers(groupFd, SIGKILL, &signalled);
    // The thaw is tried even when an earlier step failed, so that the group is not left frozen;
    // the earlier error is the one returned.
    const int thawError = FreezeCgroup(groupFd, false);
    if (error != 0 || thawError != 0) return error != 0 ? error : thawError;
    PauseMillis(1);
  }
  return 0;
}

int FreezeCgroup(int groupFd, bool frozen) {
  return WriteCgroupFile(groupFd, "cgroup.freeze", frozen ? "1" : "0");
}

// Each value comes from its own read, so together they are not one snapshot. A file that cannot be
// read leaves -1 in its field alone.
void ReadCgroupUsage(int groupFd, CgroupUsage *out) {
  out->cpuMicros = UsageValue(groupFd, "cpu.stat", "usage_usec");
  out->userMicros = UsageValue(groupFd, "cpu.stat", "user_usec");
  out->systemMicros = UsageValue(groupFd, "cpu.stat", "system_usec");
  out->memoryPeak = UsageValue(groupFd, "memory.peak", nullptr);
  out->pidsPeak = UsageValue(groupFd, "pids.peak", nullptr);
  out->oomKills = UsageValue(groupFd, "memory.events", "oom_kill");
}

int RemoveCgroupTree(const char *path) {
  if (DIR *dir = opendir(path)) {
    while (dirent *e = readdir(dir)) {
      if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
      char child[4096];
      if (std::snprintf(child, sizeof child, "%s/%s", path, e->d_name) <
          static_cast<int>(sizeof child)) {
        // Children go first because rmdir refuses a group that still has child groups. The result
        // can be ignored: a child that remains makes the parent's rmdir fail.
        RemoveCgroupTree(child);
      }
    }
    closedir(dir);
  }
  return rmdir(path) == 0 ? 0 : errno;
}

}  // namespace zp
