// SPDX-License-Identifier: Apache-2.0
// The draft of a launch: the user and group look-ups, the given descriptors,
// the child's environment, the program name check and the standard
// descriptors' files, computed into a LaunchPlan that points into the caller's
// parameters and into a DraftStorage. Parent side only; calls the system
// library's look-ups and child_environment.h. Keeps no state.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "child_environment.h"
#include "launch_plan.h"
#include "launch_steps.h"
#include "unix_process.h"

extern char **environ;

namespace zp {

namespace {

constexpr size_t kPathLimit = 4095;  // bytes of a path handed to open, without its NUL

// The system library's name lookups copy the name onto the calling thread's
// stack, so a name of about the stack's size (a megabyte from Java) ends the
// whole process. No user or group database holds a name anywhere near this
// long; a longer one is simply not found.
constexpr size_t kNameLookupLimit = 4096;

// Runs a reentrant lookup of `name` with a buffer that grows on ERANGE.
// Returns 0 (with *found telling the outcome) or ENOMEM. Any other failure of
// the lookup counts as "not found", which the child reports with detail 0.
template <typename Entry, typename Lookup>
int LookUp(const char *name, Lookup lookup, Entry *entry, bool *found) {
  *found = false;
  if (strnlen(name, kNameLookupLimit + 1) > kNameLookupLimit) return 0;
  size_t size = 1024;
  for (;;) {
    char *buffer = static_cast<char *>(std::malloc(size));
    if (buffer == nullptr) return ENOMEM;
    Entry *result = nullptr;
    int error = lookup(entry, buffer, size, &result);
    if (error == ERANGE && size < (size_t{1} << 24)) {
      std::free(buffer);
      size *= 4;
      continue;
    }
    // The caller needs only numeric fields, which live in *entry itself.
    *found = error == 0 && result != nullptr;
    std::free(buffer);
    return 0;
  }
}

// The user's groups as initgroups would set them.
int LookUpUserGroups(const char *userName, gid_t primary, DraftStorage *storage, LaunchPlan *plan) {
  int count = 32;
  for (int attempt = 0; attempt < 8; attempt++) {
    auto *groups = static_cast<gid_t *>(std::malloc(sizeof(gid_t) * static_cast<size_t>(count)));
    if (groups == nullptr) return ENOMEM;
    int n = count;
    if (getgrouplist(userName, primary, groups, &n) >= 0) {
      storage->userGroups = groups;
      plan->userGroups = groups;
      plan->userGroupCount = static_cast<size_t>(n);
      return 0;
    }
    std::free(groups);
    count = n > count ? n : count * 2;
  }
  return ENOMEM;
}

// The launch's copy of a descriptor the caller gives for a standard
// descriptor (CopyGivenDescriptors).
void PlanGivenDescriptor(int copy, StdHandlePlan *out) {
  out->action = HandleAction::kDup;
  out->flags = 0;
  out->path = nullptr;
  out->fd = copy;
}

// The child's environment: the request's entries applied to this process's
// environment, or the request's list as the whole environment.
int PlanEnvironment(const LaunchRequest &request, DraftStorage *storage, LaunchPlan *plan) {
  static char *const kEmpty[] = {nullptr};
  if (request.replaceEnvironment != 0) {
    plan->envp = request.environment != nullptr ? request.environment->items : kEmpty;
    return 0;
  }
  int error = BuildChildEnvironment(environ, request.environment, &storage->environment);
  if (error == 0) plan->envp = storage->environment.envp;
  return error;
}

// The system library's search refuses a name without a slash that no
// directory entry could hold, before it looks anywhere.
bool ProgramNameTooLong(const char *name) {
  return std::strchr(name, '/') == nullptr && std::strlen(name) > NAME_MAX;
}

}  // namespace

int CopyGivenDescriptors(const LaunchRequest &request, LiftedDescriptors *lifted) {
  for (int d = 0; d < 3; d++) {
    if (request.stdFds[d] < 0) continue;
    const int copy = fcntl(request.stdFds[d], F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      const int error = errno;
      CloseLifted(lifted);
      return error;
    }
    lifted->fds[d] = copy;
  }
  return 0;
}

void CloseLifted(LiftedDescriptors *lifted) {
  for (int &fd : lifted->fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void ReleaseDraft(DraftStorage *storage) {
  ReleaseChildEnvironment(&storage->environment);
  ReleaseSearchCandidates(&storage->candidates);
  for (char *&path : storage->joinedPaths) {
    std::free(path);
    path = nullptr;
  }
  std::free(storage->userGroups);
  storage->userGroups = nullptr;
}

int PlanStdHandle(int d, const char *entry, const char *workingDirectory, char **joinedPath,
                  StdHandlePlan *out) {
  static const int kAccess[3] = {O_RDONLY, O_RDWR | O_CREAT, O_RDWR | O_CREAT};
  out->action = HandleAction::kInherit;
  out->flags = 0;
  out->path = nullptr;
  if (entry == nullptr) return 0;

  const char *path = entry;
  int flags = kAccess[d] | O_CLOEXEC;
  if (*path == '!') {
    // Truncation is for output: the input is read as it is.
    if (d != 0) flags |= O_TRUNC;
    path++;
  } else {
    flags |= O_APPEND;
  }
  out->flags = flags;

  const size_t pathLength = std::strlen(path);
  if (path[0] == '/' || workingDirectory == nullptr) {
    out->action = pathLength > kPathLimit ? HandleAction::kTooLong : HandleAction::kOpen;
    out->path = path;
    return 0;
  }
  // The separator counts even when the directory already ends with one.
  const size_t dirLength = std::strlen(workingDirectory);
  if (dirLength + pathLength + 1 > kPathLimit) {
    out->action = HandleAction::kTooLong;
    return 0;
  }
  char *joined = static_cast<char *>(std::malloc(dirLength + pathLength + 2));
  if (joined == nullptr) return ENOMEM;
  std::memcpy(joined, workingDirectory, dirLength);
  size_t at = dirLength;
  if (dirLength == 0 || workingDirectory[dirLength - 1] != '/') joined[at++] = '/';
  std::memcpy(joined + at, path, pathLength + 1);
  *joinedPath = joined;
  out->action = HandleAction::kOpen;
  out->path = joined;
  return 0;
}

int BuildDraft(char **cmdLine, const LaunchRequest &request, DraftStorage *storage,
               LiftedDescriptors *lifted, LaunchPlan *plan) {
  const char *workingDirectory = request.workingDirectory;
  const char *groupName = request.groupName;
  const char *userName = request.userName;
  std::memset(plan, 0, sizeof *plan);
  plan->argv = cmdLine;
  plan->setPriority = request.setPriority != 0;
  plan->priority = request.priority;
  plan->setFileMask = request.setFileMask != 0;
  plan->fileMask = request.fileMask;
  plan->limits = request.limits;
  plan->limitCount = request.limits != nullptr ? request.limitCount : 0;
  plan->workingDirectory = workingDirectory;
  plan->ignoreTerminalSignals = request.keepTerminalSignals == 0;
  plan->groupMode = request.groupMode;
  plan->processGroup = request.processGroup;
  plan->cgroupFd = -1;
  plan->cgroupProcsFd = -1;
  plan->sharesTable = false;
  plan->tableTop = 3;

  int error = PlanEnvironment(request, storage, plan);
  if (error != 0) return error;

  error = BuildSearchCandidates(cmdLine[0], plan->envp, &storage->candidates);
  if (error != 0) return error;
  plan->candidates = storage->candidates.paths;
  plan->candidateCount = storage->candidates.count;
  plan->noCandidateError = ENOENT;
  if (ProgramNameTooLong(cmdLine[0])) {
    plan->candidateCount = 0;
    plan->noCandidateError = ENAMETOOLONG;
  }

  if (groupName != nullptr) {
    plan->hasGroup = true;
    group entry;
    error = LookUp(
        groupName,
        [groupName](group *e, char *b, size_t n, group **r) {
          return getgrnam_r(groupName, e, b, n, r);
        },
        &entry, &plan->groupFound);
    if (error != 0) return error;
    if (plan->groupFound) plan->groupId = entry.gr_gid;
  }

  if (userName != nullptr) {
    plan->hasUser = true;
    passwd entry;
    error = LookUp(
        userName,
        [userName](passwd *e, char *b, size_t n, passwd **r) {
          return getpwnam_r(userName, e, b, n, r);
        },
        &entry, &plan->userFound);
    if (error != 0) return error;
    if (plan->userFound) {
      plan->userId = entry.pw_uid;
      // Changing only the user id would leave a privileged caller's group 0
      // and supplementary groups to the program.
      if (groupName == nullptr && entry.pw_uid != geteuid()) {
        plan->setUserGroups = true;
        plan->userPrimaryGroup = entry.pw_gid;
        error = LookUpUserGroups(userName, entry.pw_gid, storage, plan);
        if (error != 0) return error;
      }
    }
  }

  const CStrArray *stdHandles = request.stdHandles;
  for (int d = 0; d < 3; d++) {
    if (lifted->fds[d] >= 0) {
      PlanGivenDescriptor(lifted->fds[d], &plan->stdHandles[d]);
      continue;
    }
    const char *entry = nullptr;
    if (stdHandles != nullptr && static_cast<size_t>(d) < stdHandles->length) {
      entry = stdHandles->items[d];
    }
    error =
        PlanStdHandle(d, entry, workingDirectory, &storage->joinedPaths[d], &plan->stdHandles[d]);
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace zp
