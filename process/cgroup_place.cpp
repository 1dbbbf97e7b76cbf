// SPDX-License-Identifier: Apache-2.0
// Finding, making and removing the control group of a launch.
#include "cgroup_place.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgroup_files.h"

#ifndef CGROUP2_SUPER_MAGIC
// Used only where the system's header lacks the constant, which OpenCgroupDirectory compares with
// the file system's type.
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace {

// Copies a field of the mount table, whose spaces and backslashes the kernel
// writes as octal escapes ("\040"), undoing them. False when it does not fit.
bool CopyUnescaped(const char *from, const char *end, char *out, size_t size) {
  size_t at = 0;
  while (from < end) {
    char c = *from++;
    // An escape needs three more characters within the field: "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space.
    if (c == '\\' && end - from >= 3) {
      c = static_cast<char>((from[0] - '0') * 64 + (from[1] - '0') * 8 + (from[2] - '0'));
      from += 3;
    }
    if (at + 1 >= size) return false;
    out[at++] = c;
  }
  out[at] = '\0';
  return true;
}

// The fields of one line of /proc/self/mountinfo:
// "id parent major:minor root mount-point options [optional...] - type source super-options".
struct MountLine {
  // These point into the table's own text, with exclusive ends and no NULs, so they are valid only
  // until the table is freed. field[3] is the root and field[4] the mount point, both still
  // escaped.
  const char *field[5];
  const char *fieldEnd[5];
  const char *type;
  const char *typeEnd;
};

// Walks the line once from left to right, each call of next taking one run of characters between
// spaces. False when the line ends before the type, and *out is then only partly filled.
bool SplitMountLine(const char *line, const char *end, MountLine *out) {
  const char *at = line;
  auto next = [&](const char **start, const char **stop) {
    while (at < end && *at == ' ') at++;
    *start = at;
    while (at < end && *at != ' ') at++;
    *stop = at;
    return *start < *stop;
  };
  for (int i = 0; i < 5; i++) {
    if (!next(&out->field[i], &out->fieldEnd[i])) return false;
  }
  const char *start, *stop;
  // The number of optional fields varies and may be zero, so the type cannot be found by position;
  // everything up to the lone "-" is skipped.
  do {
    if (!next(&start, &stop)) return false;
  } while (stop - start != 1 || *start != '-');
  return next(&out->type, &out->typeEnd);
}

// Shared by all launches of this process. The atomic increment gives concurrent ones different
// numbers, and relaxed order is enough because no other data depends on it.
std::atomic<unsigned> cgroupCounter{0};

// The program's file name, with anything but letters, digits, '.', '_' and
// '-' replaced, so that the group's name reads as the program's.
void ProgramLabel(const char *program, char *out, size_t size) {
  const char *slash = std::strrchr(program, '/');
  const char *name = slash != nullptr ? slash + 1 : program;
  size_t at = 0;
  for (; *name != '\0' && at + 1 < size; name++) {
    const char c = *name;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    out[at++] = plain ? c : '_';
  }
  if (at == 0 || (out[0] == '.' && at <= 2)) out[at++] = 'p';  // never "", "." or ".."
  out[at] = '\0';
}

// Whether the parent enables `controller` for its children: only then do the
// children have the controller's files.
bool ControllerEnabled(int parentFd, const char *controller, int *error) {
  char *list = nullptr;
  *error = zp::ReadCgroupFile(parentFd, "cgroup.subtree_control", &list);
  // A false result with *error at 0 means the controller is not enabled; with an errno in it, that
  // the list could not be read.
  if (*error != 0) return false;
  const size_t n = std::strlen(controller);
  bool found = false;
  for (const char *at = list; *at != '\0' && !found;) {
    while (*at == ' ' || *at == '\n') at++;
    const char *end = at;
    while (*end != '\0' && *end != ' ' && *end != '\n') end++;
    // The lengths must agree as well, so that "cpu" is not found in a list holding only "cpuset".
    found = static_cast<size_t>(end - at) == n && std::strncmp(at, controller, n) == 0;
    at = end;
  }
  std::free(list);
  return found;
}

struct LimitFile {
  const char *file;
  const char *controller;
};

// The file and controller of a limit; file null for an unknown kind.
LimitFile FileOf(int32_t kind) {
  switch (kind) {
    case LAUNCH_CGROUP_MEMORY_MAX:
      return {"memory.max", "memory"};
    case LAUNCH_CGROUP_MEMORY_SWAP_MAX:
      return {"memory.swap.max", "memory"};
    case LAUNCH_CGROUP_PIDS_MAX:
      return {"pids.max", "pids"};
    case LAUNCH_CGROUP_CPU_MAX:
      return {"cpu.max", "cpu"};
    case LAUNCH_CGROUP_CPU_WEIGHT:
      return {"cpu.weight", "cpu"};
    default:
      return {nullptr, nullptr};
  }
}

// The text a limit is written as: a number or "max", and for cpu.max the period.
void LimitText(const LaunchCgroupLimit &limit, char *out, size_t size) {
  char value[32];
  if (limit.value == LAUNCH_CGROUP_UNLIMITED) {
    std::snprintf(value, sizeof value, "max");
  } else {
    std::snprintf(value, sizeof value, "%" PRId64, limit.value);
  }
  // A cpu.max value of 50000 with period 0 becomes "50000 100000", and an unlimited one "max
  // 100000"; other kinds get the value alone.
  if (limit.kind == LAUNCH_CGROUP_CPU_MAX) {
    std::snprintf(out, size, "%s %" PRId64, value, limit.period > 0 ? limit.period : 100000);
  } else {
    std::snprintf(out, size, "%s", value);
  }
}

// Checks every limit's controller before anything is made, so that a refused
// launch leaves nothing behind.
bool CheckControllers(int parentFd, const LaunchRequest &request, zp::CgroupFailure *failure) {
  for (size_t i = 0; i < request.cgroupLimitCount; i++) {
    const LimitFile target = FileOf(request.cgroupLimits[i].kind);
    if (target.file == nullptr) {
      *failure = {EINVAL, nullptr};
      return false;
    }
    int error = 0;
    if (!ControllerEnabled(parentFd, target.controller, &error)) {
      // The controller's files do not exist in the children.
      *failure = {error != 0 ? error : ENOENT, target.controller};
      return false;
    }
  }
  return true;
}

// Relies on CheckControllers having passed the same request, so FileOf gives a file for each kind
// here. Stops at the first failing write, leaving earlier limits set; MakeCgroup then removes the
// group.
bool WriteLimits(int fd, const LaunchRequest &request, zp::CgroupFailure *failure) {
  for (size_t i = 0; i < request.cgroupLimitCount; i++) {
    const LaunchCgroupLimit &limit = request.cgroupLimits[i];
    const LimitFile target = FileOf(limit.kind);
    char text[64];
    LimitText(limit, text, sizeof text);
    int error = zp::WriteCgroupFile(fd, target.file, text);
    if (error != 0) {
      *failure = {error, target.controller};
      return false;
    }
  }
  return true;
}

// Makes the directory under a fresh name; another process of the same id (in
// another pid namespace) may have used one already.
int MakeNamedDirectory(int parentFd, const char *program, char *name) {
  char label[64];
  ProgramLabel(program, label, sizeof label);
  // Each attempt draws a new counter value, so a taken name is not tried again; errors other than
  // EEXIST would not be cured by another name and end the loop.
  for (int attempt = 0; attempt < 64; attempt++) {
    std::snprintf(name, zp::kCgroupNameSize, "%s-%d-%u", label, static_cast<int>(getpid()),
                  cgroupCounter.fetch_add(1, std::memory_order_relaxed));
    if (mkdirat(parentFd, name, 0755) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

namespace zp {

// The first cgroup2 line decides. From "30 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2
// rw" come the mount point "/sys/fs/cgroup" and the root "/". On ENAMETOOLONG the output buffers
// may be partly written and must not be used.
int FindCgroup2Mount(char *mountPoint, size_t mountSize, char *root, size_t rootSize) {
  char *table = nullptr;
  int error = zp::ReadCgroupFile(AT_FDCWD, "/proc/self/mountinfo", &table);
  if (error != 0) return error;
  error = ENOENT;
  for (const char *line = table; *line != '\0';) {
    const char *end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    MountLine m;
    // The type is not NUL-terminated, so its length is checked too; a v1 line, of type "cgroup",
    // fails that test.
    if (SplitMountLine(line, end, &m) && m.typeEnd - m.type == 7 &&
        std::strncmp(m.type, "cgroup2", 7) == 0) {
      const bool fits = CopyUnescaped(m.field[4], m.fieldEnd[4], mountPoint, mountSize) &&
                        CopyUnescaped(m.field[3], m.fieldEnd[3], root, rootSize);
      error = fits ? 0 : ENAMETOOLONG;
      break;
    }
    line = *end == '\n' ? end + 1 : end;
  }
  std::free(table);
  return error;
}

// Swaps the mount point at the front of the path for the mounted root. With the mount at
// "/sys/fs/cgroup", the path "/sys/fs/cgroup/a/b/" gives "/a/b" when the root is "/", and "/x/a/b"
// when it is "/x". The comparison is textual: links and ".." are not resolved.
int CgroupPathInHierarchy(const char *path, char *out, size_t size) {
  char mount[4096], root[4096];
  int error = FindCgroup2Mount(mount, sizeof mount, root, sizeof root);
  if (error != 0) return error;
  size_t n = std::strlen(mount);
  while (n > 1 && mount[n - 1] == '/') n--;
  // The prefix must end at a component boundary, or "/sys/fs/cgroup2/a" would pass as lying inside
  // "/sys/fs/cgroup".
  if (std::strncmp(path, mount, n) != 0 || (path[n] != '/' && path[n] != '\0')) return EXDEV;
  const char *rest = path + n;
  while (rest[0] == '/' && (rest[1] == '/' || rest[1] == '\0')) rest++;  // "//a", trailing "/"
  const bool atRoot = std::strcmp(root, "/") == 0;
  // A root of "/" is dropped before a non-empty rest, which brings its own slash; for the mount
  // point itself the rest is empty and the root is the whole answer.
  int written = std::snprintf(out, size, "%s%s", atRoot && *rest != '\0' ? "" : root, rest);
  if (written < 0 || static_cast<size_t>(written) >= size) return ENAMETOOLONG;
  // Without a trailing slash, as the kernel writes the group.
  for (size_t end = static_cast<size_t>(written); end > 1 && out[end - 1] == '/'; end--) {
    out[end - 1] = '\0';
  }
  return 0;
}

int OpenCgroupDirectory(const char *path, int *fd) {
  *fd = -1;
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0) {
    // Saved first, since close may change errno.
    int error = errno;
    close(dir);
    return error;
  }
  if (fs.f_type != CGROUP2_SUPER_MAGIC) {
    close(dir);
    return EOPNOTSUPP;
  }
  *fd = dir;
  return 0;
}

// Limits are checked before the directory is made and written before it is handed over, so the
// caller never gets a group with only some of them. `name` needs room for kCgroupNameSize bytes,
// and on success the caller owns *fd.
bool MakeCgroup(int parentFd, const char *program, const LaunchRequest &request, char *name,
                int *fd, CgroupFailure *failure) {
  *fd = -1;
  *failure = {0, nullptr};
  if (request.cgroupLimitCount > 0 && request.cgroupLimits == nullptr) {
    *failure = {EINVAL, nullptr};
    return false;
  }
  if (!CheckControllers(parentFd, request, failure)) return false;
  int error = MakeNamedDirectory(parentFd, program, name);
  if (error != 0) {
    *failure = {error, nullptr};
    return false;
  }
  int dir = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The errno is stored before unlinkat, which could overwrite it.
  if (dir < 0) {
    *failure = {errno, nullptr};
    unlinkat(parentFd, name, AT_REMOVEDIR);
    return false;
  }
  if (!WriteLimits(dir, request, failure)) {
    close(dir);
    unlinkat(parentFd, name, AT_REMOVEDIR);
    return false;
  }
  *fd = dir;
  return true;
}

int RemoveCgroup(int parentFd, const char *name) {
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Without a parent in the request this is RESULT_OK with group->fd still -1, which makes
// FinishLaunchCgroup do nothing. On success both descriptors stay open until that call.
ResultCode PrepareLaunchCgroup(const LaunchRequest &request, LaunchCgroup *group, int32_t *detail,
                               const char **controller) {
  *controller = nullptr;
  if (request.cgroupParent == nullptr) return RESULT_OK;
  int error = OpenCgroupDirectory(request.cgroupParent, &group->parentFd);
  CgroupFailure failure{error, nullptr};
  if (error == 0 &&
      MakeCgroup(group->parentFd, request.executable, request, group->name, &group->fd, &failure)) {
    return RESULT_OK;
  }
  // Open here only when MakeCgroup failed, as OpenCgroupDirectory leaves -1 on its own failure.
  // MakeCgroup has by then closed its own descriptor.
  if (group->parentFd >= 0) close(group->parentFd);
  group->parentFd = -1;
  *detail = failure.error;
  *controller = failure.controller;
  return RESULT_CGROUP_FAILED;
}

// Both descriptors are -1 afterwards, so a second call returns at once.
void FinishLaunchCgroup(LaunchCgroup *group, bool started, bool childGone, LaunchOutcome *outcome) {
  if (group->fd < 0) return;
  if (started) {
    // Ownership of the descriptor moves to the outcome, so it is not closed here.
    outcome->cgroupFd = group->fd;
    std::memcpy(outcome->cgroupName, group->name, sizeof outcome->cgroupName);
  } else {
    close(group->fd);
    // Needs the parent's descriptor, so it comes before that is closed. The result is ignored, and
    // the launch's own failure is what the caller sees.
    if (childGone) RemoveCgroup(group->parentFd, group->name);
  }
  close(group->parentFd);
  group->fd = -1;
  group->parentFd = -1;
}

}  // namespace zp
