// The parent side of a launch: plan, clone, wait for the exec outcome, reap.
//
// The library runs inside a virtual machine with many threads and a large
// heap. Copying its address space (fork) costs time in proportion to the heap
// and may fail where overcommit is strict, so the child is started with
// clone(CLONE_VM): it shares the parent's memory until it executes the
// program. Such a child may not allocate, lock or look anything up, so the
// parent computes all of it first into a LaunchPlan; the child walks the plan
// with raw system calls (unix_process_child.cpp). Without CLONE_VFORK the
// parent is not suspended and keeps its own time limit on the exec-outcome
// pipe; the child's stack therefore stays mapped until the child has executed
// the program or has been reaped.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "child_environment.h"
#include "launch_plan.h"
#include "record_access.h"
#include "unix_process.h"

extern char **environ;

// glibc's clone under its own name: sanitizer runtimes interpose clone() and
// run fork bookkeeping in the child, which in a child that shares the
// parent's memory would rewrite the parent's sanitizer state.
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);

namespace {

constexpr int kExecOutcomeSeconds = 120;
constexpr size_t kChildStackSize = 128 * 1024;
constexpr size_t kPathLimit = 4095;  // bytes of a path handed to open, without its NUL

// The command line: a copy of executable, then the arguments themselves up to
// their first null, then null. Owns the array and its first string only.
char **GenerateCmdLine(const CStrArray *arguments, const char *executable) {
  size_t n = 0;
  while (arguments->items[n] != nullptr) n++;
  auto **line = static_cast<char **>(std::malloc((n + 2) * sizeof(char *)));
  if (line == nullptr) return nullptr;
  line[0] = strdup(executable);
  if (line[0] == nullptr) {
    std::free(line);
    return nullptr;
  }
  for (size_t i = 0; i < n; i++) line[i + 1] = arguments->items[i];
  line[n + 1] = nullptr;
  return line;
}

void ReleaseCmdLine(char **line) {
  if (line == nullptr) return;
  std::free(line[0]);
  std::free(line);
}

// The exec-outcome pipe, close-on-exec from the start so that programs other
// threads start meanwhile do not inherit it. Both ends are kept at 3 or above:
// with the parent's standard descriptors closed the pipe would get 0 to 2, and
// the child's redirection would then overwrite its own report channel.
ResultCode InitializePipe(int pipeEnds[2], int32_t *detail) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *detail = errno;
    return RESULT_OP_FAILED;
  }
  for (int i = 0; i < 2; i++) {
    if (fds[i] >= 3) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      *detail = errno;
      close(fds[0]);
      close(fds[1]);
      return RESULT_OP_FAILED;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  pipeEnds[0] = fds[0];
  pipeEnds[1] = fds[1];
  return RESULT_OK;
}

// What the parent allocated for a plan.
struct PlanStorage {
  zp::ChildEnvironment environment;
  zp::SearchCandidates candidates;
  char **shellArgv = nullptr;
  char *joinedPaths[3] = {nullptr, nullptr, nullptr};
  gid_t *userGroups = nullptr;
  int liftedFds[3] = {-1, -1, -1};  // copies of given descriptors below 3
};

void ReleasePlan(PlanStorage *storage) {
  zp::ReleaseChildEnvironment(&storage->environment);
  zp::ReleaseSearchCandidates(&storage->candidates);
  std::free(storage->shellArgv);
  for (char *&path : storage->joinedPaths) {
    std::free(path);
    path = nullptr;
  }
  std::free(storage->userGroups);
  for (int &fd : storage->liftedFds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  storage->shellArgv = nullptr;
  storage->userGroups = nullptr;
}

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
int LookUpUserGroups(const char *userName, gid_t primary, PlanStorage *storage,
                     zp::LaunchPlan *plan) {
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

}  // namespace

int zp::PlanStdHandle(int d, const char *entry, const char *workingDirectory, char **joinedPath,
                      zp::StdHandlePlan *out) {
  static const int kAccess[3] = {O_RDONLY, O_RDWR | O_CREAT, O_RDWR | O_CREAT};
  out->action = zp::HandleAction::kInherit;
  out->flags = 0;
  out->path = nullptr;
  if (entry == nullptr) return 0;

  const char *path = entry;
  int flags = kAccess[d] | O_CLOEXEC;
  if (*path == '!') {
    flags |= O_TRUNC;
    path++;
  } else {
    flags |= O_APPEND;
  }
  out->flags = flags;

  const size_t pathLength = std::strlen(path);
  if (path[0] == '/' || workingDirectory == nullptr) {
    out->action = pathLength > kPathLimit ? zp::HandleAction::kTooLong : zp::HandleAction::kOpen;
    out->path = path;
    return 0;
  }
  // The separator counts even when the directory already ends with one.
  const size_t dirLength = std::strlen(workingDirectory);
  if (dirLength + pathLength + 1 > kPathLimit) {
    out->action = zp::HandleAction::kTooLong;
    return 0;
  }
  char *joined = static_cast<char *>(std::malloc(dirLength + pathLength + 2));
  if (joined == nullptr) return ENOMEM;
  std::memcpy(joined, workingDirectory, dirLength);
  size_t at = dirLength;
  if (dirLength == 0 || workingDirectory[dirLength - 1] != '/') joined[at++] = '/';
  std::memcpy(joined + at, path, pathLength + 1);
  *joinedPath = joined;
  out->action = zp::HandleAction::kOpen;
  out->path = joined;
  return 0;
}

namespace {

// A descriptor the caller gives for standard descriptor d. One below 3 is
// first copied above 2, so that putting another one onto its number in the
// child cannot overwrite it before it has been used.
int PlanGivenDescriptor(int d, int fd, PlanStorage *storage, zp::StdHandlePlan *out) {
  out->action = zp::HandleAction::kDup;
  out->flags = 0;
  out->path = nullptr;
  if (fd < 3) {
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return errno;
    storage->liftedFds[d] = lifted;
    fd = lifted;
  }
  out->fd = fd;
  return 0;
}

// The child's environment: the request's entries applied to this process's
// environment, or the request's list as the whole environment.
int PlanEnvironment(const LaunchRequest &request, PlanStorage *storage, zp::LaunchPlan *plan) {
  static char *const kEmpty[] = {nullptr};
  if (request.replaceEnvironment != 0) {
    plan->envp = request.environment != nullptr ? request.environment->items : kEmpty;
    return 0;
  }
  int error = zp::BuildChildEnvironment(environ, request.environment, &storage->environment);
  if (error == 0) plan->envp = storage->environment.envp;
  return error;
}

// Computes everything the child needs. Returns 0 or an errno value (ENOMEM).
int BuildPlan(char **cmdLine, const LaunchRequest &request, PlanStorage *storage,
              zp::LaunchPlan *plan) {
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
  plan->groupMode = request.groupMode;
  plan->processGroup = request.processGroup;
  plan->reportFd = -1;

  int error = PlanEnvironment(request, storage, plan);
  if (error != 0) return error;

  error = zp::BuildSearchCandidates(cmdLine[0], plan->envp, &storage->candidates);
  if (error != 0) return error;
  plan->candidates = storage->candidates.paths;
  plan->candidateCount = storage->candidates.count;

  size_t argc = 0;
  while (cmdLine[argc] != nullptr) argc++;
  storage->shellArgv = static_cast<char **>(std::malloc((argc + 2) * sizeof(char *)));
  if (storage->shellArgv == nullptr) return ENOMEM;
  storage->shellArgv[0] = const_cast<char *>("/bin/sh");
  storage->shellArgv[1] = cmdLine[0];  // replaced by the candidate in the child
  for (size_t i = 1; i <= argc; i++) storage->shellArgv[i + 1] = cmdLine[i];
  plan->shellArgv = storage->shellArgv;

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
    if (request.stdFds[d] >= 0) {
      error = PlanGivenDescriptor(d, request.stdFds[d], storage, &plan->stdHandles[d]);
      if (error != 0) return error;
      continue;
    }
    const char *entry = nullptr;
    if (stdHandles != nullptr && static_cast<size_t>(d) < stdHandles->length) {
      entry = stdHandles->items[d];
    }
    error = zp::PlanStdHandle(d, entry, workingDirectory, &storage->joinedPaths[d],
                              &plan->stdHandles[d]);
    if (error != 0) return error;
  }

  long limit = sysconf(_SC_OPEN_MAX);
  plan->fdLimit = limit > 0 ? limit : 0;
  return 0;
}

// A stack for the child, with an inaccessible page below it.
struct ChildStack {
  void *base = nullptr;
  size_t size = 0;
  void *top = nullptr;
};

int MapChildStack(ChildStack *stack) {
  const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = guard + kChildStackSize;
  void *base = mmap(nullptr, size, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return errno;
  if (mprotect(static_cast<char *>(base) + guard, kChildStackSize, PROT_READ | PROT_WRITE) != 0) {
    int error = errno;
    munmap(base, size);
    return error;
  }
  stack->base = base;
  stack->size = size;
  stack->top = static_cast<char *>(base) + size;
  return 0;
}

void UnmapChildStack(ChildStack *stack) {
  if (stack->base != nullptr) munmap(stack->base, stack->size);
  *stack = ChildStack{};
}

// Every signal is blocked in the calling thread while the child is created, so
// none is delivered to the child before it has reset its handlers. The raw
// call also blocks the system library's internal signals, which its wrappers
// leave out.
uint64_t BlockAllSignals() {
  uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof old);
  return old;
}

void RestoreSignals(uint64_t mask) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}

int64_t MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Collects a child that will not run the program. Another thread may have
// collected it already (ECHILD).
void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A pidfd for a child only this process can reap, where clone could not make
// one: the id cannot be reused before the child is reaped. -1 without pidfds.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Keeps a pidfd off the standard descriptors, where a later redirection
// would take its place.
int LiftDescriptor(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return lifted;
}

}  // namespace

namespace zp {

// Reads the exec outcome: end-of-file means the program started; a report of
// two words gives the failed step. Waits at most 120 s in all, across
// interruptions by signals.
ResultCode WaitForExecOutcome(int pipeEnds[2], int32_t *detail, ChildState *state) {
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  const int fd = pipeEnds[0];
  const int64_t deadline = MonotonicMillis() + int64_t{kExecOutcomeSeconds} * 1000;

  unsigned char report[8];
  size_t got = 0;
  bool endOfFile = false;
  int failure = 0;  // errno of a failed poll or read
  bool timedOut = false;
  while (got < sizeof report) {
    const int64_t remaining = deadline - MonotonicMillis();
    if (remaining <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (ready == 0) continue;  // the deadline check decides
    ssize_t n = read(fd, report + got, sizeof report - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = errno;
      break;
    }
    if (n == 0) {
      endOfFile = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(pipeEnds[0]);

  int32_t words[2] = {0, 0};
  std::memcpy(words, report, got);
  *state = endOfFile ? ChildState::kGone : ChildState::kUnknown;
  if (timedOut) {
    *detail = ETIMEDOUT;
    return RESULT_OP_FAILED;
  }
  if (failure != 0) {
    *detail = failure;
    return RESULT_OP_FAILED;
  }
  if (got == 0) return RESULT_OK;  // end-of-file: the exec closed the write end
  if (got == sizeof report) {
    *state = ChildState::kEnding;
    *detail = words[0];
    // A report never carries RESULT_OK; a child that claims it has not started.
    return words[1] != RESULT_OK ? words[1] : RESULT_OP_FAILED;
  }
  // The child ended in the middle of its report.
  *detail = got >= 4 ? words[0] : EIO;
  return RESULT_OP_FAILED;
}

}  // namespace zp

namespace {

// A child keeps the descriptors it inherited until it has prepared itself,
// which may block (a FIFO as standard input, a directory on a hung mount). A
// report pipe's write end caught in another launch's child that way would
// hold up this launch's end-of-file until that child moves on, or past the
// time limit. So the parent holds a write end only under this lock, from the
// pipe to the clone, and closes its copy before letting go; the lock is never
// held while a launch waits.
std::mutex cloneLock;

// A child that changes its user or group id while it shares this process's
// memory makes the kernel mark that memory not dumpable. The mark also keeps
// processes of the child's new user from tracing the child, and through it
// reading or writing this process's memory, until the child has executed its
// program. So the mark is taken back only once no such child is left, by the
// last of the launches that overlap; the lock is held for the prctl calls only.
std::mutex identityLock;
int identityLaunches = 0;
int dumpableBefore = -1;

void BeginIdentityChange() {
  std::lock_guard<std::mutex> guard(identityLock);
  if (identityLaunches++ == 0) dumpableBefore = prctl(PR_GET_DUMPABLE);
}

void EndIdentityChange() {
  std::lock_guard<std::mutex> guard(identityLock);
  if (--identityLaunches == 0 && dumpableBefore == 1 && prctl(PR_GET_DUMPABLE) == 0) {
    prctl(PR_SET_DUMPABLE, 1);
  }
}

// Makes the exec-outcome pipe, starts the child on its stack and learns the
// outcome, reaping a child that will not run the program. On return nothing
// runs on the stack or reads the plan any more.
// record (may be null) receives the child's id as soon as it exists. With
// pidfd not null, a launch that succeeds leaves a pidfd there (or -1).
ResultCode StartChild(zp::LaunchPlan *plan, const ChildStack &stack, ProcessRecord *record,
                      int32_t *detail, pid_t *childPid, int *pidfd) {
  std::unique_lock<std::mutex> cloneGuard(cloneLock);
  int pipeEnds[2];
  if (InitializePipe(pipeEnds, detail) != RESULT_OK) return RESULT_OP_FAILED;
  plan->reportFd = pipeEnds[1];

  const bool changesIdentity = plan->hasGroup || plan->hasUser;
  if (changesIdentity) BeginIdentityChange();

  const uint64_t mask = BlockAllSignals();
  int cloneFd = -1;
  pid_t pid;
  if (pidfd != nullptr) {
    pid = __clone(zp::RunChild, stack.top, CLONE_VM | CLONE_PIDFD | SIGCHLD, plan, &cloneFd);
    if (pid < 0 && errno == EINVAL) {  // a kernel before 5.2
      cloneFd = -1;
      pid = __clone(zp::RunChild, stack.top, CLONE_VM | SIGCHLD, plan);
    }
  } else {
    pid = __clone(zp::RunChild, stack.top, CLONE_VM | SIGCHLD, plan);
  }
  const int cloneError = errno;
  if (record != nullptr) zp::StorePidNumber(record, pid);
  *childPid = pid;
  RestoreSignals(mask);
  close(pipeEnds[1]);
  pipeEnds[1] = -1;
  cloneGuard.unlock();

  if (pid < 0) {
    if (changesIdentity) EndIdentityChange();
    close(pipeEnds[0]);
    *detail = cloneError;
    return RESULT_OP_FAILED;
  }

  *detail = 0;
  zp::ChildState state;
  ResultCode result = zp::WaitForExecOutcome(pipeEnds, detail, &state);
  if ((result == RESULT_OP_FAILED && *detail == ETIMEDOUT) || state == zp::ChildState::kUnknown) {
    kill(pid, SIGKILL);
  }
  if (result != RESULT_OK) Reap(pid);
  if (changesIdentity) EndIdentityChange();
  if (pidfd != nullptr) {
    if (result == RESULT_OK) {
      *pidfd = LiftDescriptor(cloneFd >= 0 ? cloneFd : OpenPidfd(pid));
    } else if (cloneFd >= 0) {
      close(cloneFd);
    }
  }
  return result;
}

}  // namespace

namespace zp {

ResultCode Launch(const LaunchRequest &request, ProcessRecord *record, bool wantPidfd,
                  LaunchOutcome *outcome) {
  outcome->result = RESULT_OP_FAILED;
  outcome->detail = 0;
  outcome->pid = 0;
  outcome->pidfd = -1;
  if (request.executable == nullptr || request.arguments == nullptr) {
    outcome->detail = EINVAL;
    return outcome->result;
  }
  char **cmdLine = GenerateCmdLine(request.arguments, request.executable);
  if (cmdLine == nullptr) {
    outcome->detail = ENOMEM;
    return outcome->result;
  }
  if (record != nullptr) StoreLastError(record, 0);

  PlanStorage storage;
  LaunchPlan plan;
  ChildStack stack;
  int error = BuildPlan(cmdLine, request, &storage, &plan);
  if (error == 0) error = MapChildStack(&stack);

  int32_t detail = error;
  pid_t pid = 0;
  int pidfd = -1;
  ResultCode result =
      error == 0 ? StartChild(&plan, stack, record, &detail, &pid, wantPidfd ? &pidfd : nullptr)
                 : RESULT_OP_FAILED;

  UnmapChildStack(&stack);
  ReleasePlan(&storage);
  ReleaseCmdLine(cmdLine);

  outcome->result = result;
  outcome->detail = detail;
  outcome->pid = pid > 0 ? pid : 0;
  outcome->pidfd = pidfd;
  return result;
}

}  // namespace zp

extern "C" ResultCode unix_CreateProcess(const char *executable, CStrArray *arguments,
                                         CStrArray *environment, const char *workingDirectory,
                                         int32_t priority, CStrArray *stdHandles, int32_t fileMask,
                                         const char *groupName, const char *userName,
                                         int32_t processGroup, ProcessRecord *record) {
  LaunchRequest request;
  LaunchRequestInit(&request);
  request.executable = executable;
  request.arguments = arguments;
  request.environment = environment;
  request.workingDirectory = workingDirectory;
  request.setPriority = 1;
  request.priority = priority;
  request.setFileMask = 1;
  request.fileMask = fileMask;
  request.groupName = groupName;
  request.userName = userName;
  request.groupMode = LAUNCH_GROUP_SET;
  request.processGroup = processGroup;
  request.stdHandles = stdHandles;

  LaunchOutcome outcome;
  ResultCode result = zp::Launch(request, record, false, &outcome);
  zp::StoreLastError(record, outcome.detail);
  zp::StoreAlive(record, result == RESULT_OK ? 1 : 0);
  return result;
}

extern "C" ResultCode unix_LaunchProcess(const LaunchRequest *request, LaunchOutcome *outcome) {
  return zp::Launch(*request, nullptr, true, outcome);
}
