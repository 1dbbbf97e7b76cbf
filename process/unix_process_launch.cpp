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
// pipe; the child's stack and its plan therefore stay allocated until the
// child has executed the program or has been reaped. A child that does not go
// at once when it is killed (uninterruptible sleep, a frozen cgroup) is not
// waited for: it joins a short list of deferred children, which later launches
// collect without blocking, and only then are its stack and plan freed.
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
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "child_environment.h"
#include "launch_plan.h"
#include "observe_internal.h"
#include "record_access.h"
#include "unix_process.h"

extern char **environ;

// glibc's clone under its own name: sanitizer runtimes interpose clone() and
// run fork bookkeeping in the child, which in a child that shares the
// parent's memory would rewrite the parent's sanitizer state. glibc exports
// __clone with the variadic parent_tid, tls and child_tid arguments on every
// release this builds with (2.17, the first for aarch64, and later; x86_64
// has had it since 2.2.5); it hands parent_tid to the kernel as given, which
// is where CLONE_PIDFD (Linux 5.2) stores the child's pidfd.
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

constexpr int kExecOutcomeSeconds = 120;
constexpr size_t kChildStackSize = 128 * 1024;
constexpr size_t kPathLimit = 4095;     // bytes of a path handed to open, without its NUL
constexpr int64_t kReapBoundMs = 1000;  // for a killed child to end before it is deferred

// A stack for the child, with an inaccessible page below it.
struct ChildStack {
  void *base = nullptr;
  size_t size = 0;
  void *top = nullptr;
};

// A child of a launch, named by its pidfd where there is one (-1: none) and
// by its id.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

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

// What the parent allocates while it works out a plan, before the plan's
// own block is laid out; freed as soon as the block holds copies.
struct DraftStorage {
  zp::ChildEnvironment environment;
  zp::SearchCandidates candidates;
  char *joinedPaths[3] = {nullptr, nullptr, nullptr};
  gid_t *userGroups = nullptr;
};

// Copies of given descriptors below 3, open until the launch ends.
struct LiftedDescriptors {
  int fds[3] = {-1, -1, -1};
};

void CloseLifted(LiftedDescriptors *lifted) {
  for (int &fd : lifted->fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void ReleaseDraft(DraftStorage *storage) {
  zp::ReleaseChildEnvironment(&storage->environment);
  zp::ReleaseSearchCandidates(&storage->candidates);
  for (char *&path : storage->joinedPaths) {
    std::free(path);
    path = nullptr;
  }
  std::free(storage->userGroups);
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
int LookUpUserGroups(const char *userName, gid_t primary, DraftStorage *storage,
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
    // Truncation is for output: the input is read as it is.
    if (d != 0) flags |= O_TRUNC;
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
int PlanGivenDescriptor(int d, int fd, LiftedDescriptors *lifted, zp::StdHandlePlan *out) {
  out->action = zp::HandleAction::kDup;
  out->flags = 0;
  out->path = nullptr;
  if (fd < 3) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return errno;
    lifted->fds[d] = copy;
    fd = copy;
  }
  out->fd = fd;
  return 0;
}

// The child's environment: the request's entries applied to this process's
// environment, or the request's list as the whole environment.
int PlanEnvironment(const LaunchRequest &request, DraftStorage *storage, zp::LaunchPlan *plan) {
  static char *const kEmpty[] = {nullptr};
  if (request.replaceEnvironment != 0) {
    plan->envp = request.environment != nullptr ? request.environment->items : kEmpty;
    return 0;
  }
  int error = zp::BuildChildEnvironment(environ, request.environment, &storage->environment);
  if (error == 0) plan->envp = storage->environment.envp;
  return error;
}

// The system library's search refuses a name without a slash that no
// directory entry could hold, before it looks anywhere.
bool ProgramNameTooLong(const char *name) {
  return std::strchr(name, '/') == nullptr && std::strlen(name) > NAME_MAX;
}

// Computes everything the child needs, pointing into the caller's parameters
// and into `storage`. Returns 0 or an errno value (ENOMEM).
int BuildDraft(char **cmdLine, const LaunchRequest &request, DraftStorage *storage,
               LiftedDescriptors *lifted, zp::LaunchPlan *plan) {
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
    if (request.stdFds[d] >= 0) {
      error = PlanGivenDescriptor(d, request.stdFds[d], lifted, &plan->stdHandles[d]);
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

// Lays out the plan's own block, run twice over the same draft: once without
// a base to measure it, once to fill it.
class Bump {
 public:
  explicit Bump(char *base) : base_(base) {}
  bool Filling() const { return base_ != nullptr; }
  size_t Used() const { return used_; }

  template <typename T>
  T *Take(size_t count) {
    used_ = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
    T *at = base_ != nullptr ? reinterpret_cast<T *>(base_ + used_) : nullptr;
    used_ += count * sizeof(T);
    return at;
  }

  char *Copy(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char *at = Take<char>(size);
    if (at != nullptr) std::memcpy(at, text, size);
    return at;
  }

  char **CopyList(char *const *items, size_t count) {
    char **list = Take<char *>(count + 1);
    for (size_t i = 0; i < count; i++) {
      char *copy = Copy(items[i]);
      if (list != nullptr) list[i] = copy;
    }
    if (list != nullptr) list[count] = nullptr;
    return list;
  }

 private:
  char *base_;
  size_t used_ = 0;
};

// The block that owns a plan and everything it points at. The fields after
// the plan, which the child never reads, keep the block among the deferred
// children while its child may still use it and the stack.
struct PlanBlock {
  zp::LaunchPlan plan;
  ChildStack stack;
  Child child;  // the launch's own copy of the pidfd
  bool changesIdentity;
  PlanBlock *next;
};

PlanBlock *LayOutPlan(Bump &bump, const zp::LaunchPlan &draft) {
  auto *block = bump.Take<PlanBlock>(1);
  const size_t argc = zp::CountUntilNull(draft.argv);
  char **argv = bump.CopyList(draft.argv, argc);
  char **envp = bump.CopyList(draft.envp, zp::CountUntilNull(draft.envp));
  char **candidates = bump.CopyList(draft.candidates, draft.candidateCount);
  char **shellArgv = bump.Take<char *>(argc + 2);
  const char *workingDirectory = bump.Copy(draft.workingDirectory);
  const char *paths[3];
  for (int d = 0; d < 3; d++) paths[d] = bump.Copy(draft.stdHandles[d].path);
  auto *groups = bump.Take<gid_t>(draft.userGroupCount);
  auto *limits = bump.Take<LaunchLimit>(draft.limitCount);
  if (!bump.Filling()) return nullptr;

  zp::LaunchPlan &plan = block->plan;
  plan = draft;
  plan.argv = argv;
  plan.envp = envp;
  plan.candidates = candidates;
  // "/bin/sh", the candidate (set in the child), then the arguments.
  shellArgv[0] = const_cast<char *>("/bin/sh");
  shellArgv[1] = argv[0];
  for (size_t i = 1; i <= argc; i++) shellArgv[i + 1] = argv[i];
  plan.shellArgv = shellArgv;
  plan.workingDirectory = workingDirectory;
  for (int d = 0; d < 3; d++) plan.stdHandles[d].path = paths[d];
  if (draft.userGroupCount > 0) {
    std::memcpy(groups, draft.userGroups, draft.userGroupCount * sizeof(gid_t));
  }
  plan.userGroups = groups;
  if (draft.limitCount > 0) {
    std::memcpy(limits, draft.limits, draft.limitCount * sizeof(LaunchLimit));
  }
  plan.limits = limits;
  block->stack = ChildStack{};
  block->child = Child{};
  block->changesIdentity = false;
  block->next = nullptr;
  return block;
}

// The plan of a launch in one block of its own. Returns 0 or an errno value.
int BuildPlan(const LaunchRequest &request, LiftedDescriptors *lifted, PlanBlock **out) {
  *out = nullptr;
  // The command line: the program name exactly as passed, then the arguments
  // up to their first null.
  const size_t argc = zp::CountUntilNull(request.arguments->items);
  auto **cmdLine = static_cast<char **>(std::malloc((argc + 2) * sizeof(char *)));
  if (cmdLine == nullptr) return ENOMEM;
  cmdLine[0] = const_cast<char *>(request.executable);
  for (size_t i = 0; i < argc; i++) cmdLine[i + 1] = request.arguments->items[i];
  cmdLine[argc + 1] = nullptr;

  DraftStorage storage;
  zp::LaunchPlan draft;
  int error = BuildDraft(cmdLine, request, &storage, lifted, &draft);
  if (error == 0) {
    Bump measure(nullptr);
    LayOutPlan(measure, draft);
    char *base = static_cast<char *>(std::malloc(measure.Used()));
    if (base == nullptr) {
      error = ENOMEM;
    } else {
      Bump fill(base);
      *out = LayOutPlan(fill, draft);
    }
  }
  ReleaseDraft(&storage);
  std::free(cmdLine);
  return error;
}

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

// Stacks of finished launches, kept for the next ones: unmapping memory in a
// process with many threads makes the kernel flush the address translations
// of every CPU that runs one of them, and mapping takes a lock on the address
// space that the virtual machine's threads contend for. Each slot holds the
// base of a free stack or null; taking and returning are one atomic exchange.
constexpr int kStackPoolSize = 16;
std::atomic<void *> stackPool[kStackPoolSize];

ChildStack StackAt(void *base) {
  ChildStack stack;
  stack.base = base;
  stack.size = static_cast<size_t>(sysconf(_SC_PAGESIZE)) + kChildStackSize;
  stack.top = static_cast<char *>(base) + stack.size;
  return stack;
}

int AcquireChildStack(ChildStack *stack) {
  for (std::atomic<void *> &slot : stackPool) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    void *base = slot.exchange(nullptr, std::memory_order_acquire);
    if (base != nullptr) {
      *stack = StackAt(base);
      return 0;
    }
  }
  return MapChildStack(stack);
}

// Only for a stack no child runs on any more.
void ReleaseChildStack(ChildStack *stack) {
  if (stack->base == nullptr) return;
  for (std::atomic<void *> &slot : stackPool) {
    void *empty = nullptr;
    if (slot.compare_exchange_strong(empty, stack->base, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      *stack = ChildStack{};
      return;
    }
  }
  UnmapChildStack(stack);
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

}  // namespace

namespace zp {

// Reads the exec outcome: end-of-file means the program started; a report of
// two words gives the failed step. Waits at most 120 s in all, across
// interruptions by signals.
ResultCode WaitForExecOutcome(int pipeEnds[2], int32_t *detail) {
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  const int fd = pipeEnds[0];
  const int64_t deadline = MonotonicMillis() + int64_t{kExecOutcomeSeconds} * 1000;

  unsigned char report[8];
  size_t got = 0;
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
    if (n == 0) break;  // end-of-file
    got += static_cast<size_t>(n);
  }
  close(pipeEnds[0]);

  int32_t words[2] = {0, 0};
  std::memcpy(words, report, got);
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

// Launches run side by side without a lock around the clone. A child cloned
// while another launch holds its report pipe's write end inherits that end
// too, and that launch sees no end-of-file while the copy lives; so closing
// what it inherited is the child's first step, before anything that can
// block (a FIFO as standard input, a directory on a hung mount).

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
  // The kernel may have left 0 or, with fs.suid_dumpable=2, 2.
  if (--identityLaunches == 0 && (dumpableBefore == 0 || dumpableBefore == 1) &&
      prctl(PR_GET_DUMPABLE) != dumpableBefore) {
    prctl(PR_SET_DUMPABLE, dumpableBefore);
  }
}

void KillChild(const Child &child) {
  if (child.pidfd >= 0 && syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) == 0) {
    return;
  }
  kill(child.pid, SIGKILL);
}

// Collects the child if it has ended, without blocking. True when it is gone:
// collected now, or already by someone else (ECHILD).
bool TryReap(const Child &child) {
  siginfo_t info;
  info.si_pid = 0;
  int r = child.pidfd >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd),
                                    &info, WEXITED | WNOHANG)
                           : waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
  if (r < 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// Waits at most `ms` for the killed child to end and collects it.
bool ReapWithin(const Child &child, int64_t ms) {
  const int64_t deadline = MonotonicMillis() + ms;
  int64_t pauseMs = 1;
  for (;;) {
    if (TryReap(child)) return true;
    const int64_t remaining = deadline - MonotonicMillis();
    if (remaining <= 0) return false;
    if (child.pidfd >= 0) {
      // Readable once the process has ended.
      pollfd p{child.pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(remaining < pauseMs * 8 ? remaining : pauseMs * 8));
    } else {
      const int64_t ms = remaining < pauseMs ? remaining : pauseMs;
      timespec pause{0, static_cast<long>(ms) * 1000000};
      nanosleep(&pause, nullptr);
    }
    if (pauseMs < 32) pauseMs *= 2;
  }
}

// Frees what a child no longer uses once it has executed its program or has
// been collected.
void ReleaseBlock(PlanBlock *block) {
  ReleaseChildStack(&block->stack);
  if (block->child.pidfd >= 0) close(block->child.pidfd);
  if (block->changesIdentity) EndIdentityChange();
  std::free(block);
}

// Children killed after a failed launch that had not ended within the bound,
// each with its plan and stack. Later launches collect them without blocking.
std::mutex deferredLock;
PlanBlock *deferredChildren = nullptr;
std::atomic<int> deferredCount{0};

void Defer(PlanBlock *block) {
  std::lock_guard<std::mutex> guard(deferredLock);
  block->next = deferredChildren;
  deferredChildren = block;
  deferredCount.fetch_add(1, std::memory_order_release);
}

// Collects the deferred children that have ended since, and frees what they
// used. Skipped when another thread is at it.
void CollectDeferredChildren() {
  if (deferredCount.load(std::memory_order_acquire) == 0) return;
  PlanBlock *done = nullptr;
  {
    std::unique_lock<std::mutex> guard(deferredLock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    for (PlanBlock **link = &deferredChildren; *link != nullptr;) {
      PlanBlock *block = *link;
      if (!TryReap(block->child)) {
        link = &block->next;
        continue;
      }
      *link = block->next;
      block->next = done;
      done = block;
      deferredCount.fetch_sub(1, std::memory_order_release);
    }
  }
  while (done != nullptr) {
    PlanBlock *next = done->next;
    ReleaseBlock(done);
    done = next;
  }
}

// Keeps a descriptor off the standard descriptors, where a later redirection
// would take its place. A pidfd is close-on-exec from the start.
int LiftDescriptor(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return lifted;
}

// A pidfd for a child only this process can reap, where clone could not make
// one: the id cannot be reused before the child is reaped. -1 without pidfds.
int OpenPidfd(pid_t pid) {
  const int fd = zp::OpenProcessPidfd(pid);
  return fd >= 0 ? fd : -1;
}

// clone() with CLONE_PIDFD, and without it where the kernel refuses the flag
// (before 5.2: EINVAL, or the flag ignored and no descriptor stored) or no
// descriptor is left for the pidfd: the child is started by its id alone.
pid_t CloneChild(zp::LaunchPlan *plan, const ChildStack &stack, int *pidfd) {
  *pidfd = -1;
  pid_t pid = __clone(zp::RunChild, stack.top, CLONE_VM | CLONE_PIDFD | SIGCHLD, plan, pidfd,
                      nullptr, nullptr);
  if (pid < 0 && (errno == EINVAL || errno == ENOSYS || errno == EMFILE || errno == ENFILE)) {
    *pidfd = -1;
    pid = __clone(zp::RunChild, stack.top, CLONE_VM | SIGCHLD, plan);
  }
  if (pid < 0) *pidfd = -1;
  return pid;
}

// The descriptors the child keeps while it closes what it inherited: the
// report's write end and the descriptors given for 0 to 2, ascending.
void PlanKeptDescriptors(zp::LaunchPlan *plan) {
  int count = 0;
  auto add = [&](int fd) {
    int at = count;
    for (int i = 0; i < count; i++) {
      if (plan->keep[i] == fd) return;
    }
    while (at > 0 && plan->keep[at - 1] > fd) {
      plan->keep[at] = plan->keep[at - 1];
      at--;
    }
    plan->keep[at] = fd;
    count++;
  };
  add(plan->reportFd);
  for (const zp::StdHandlePlan &handle : plan->stdHandles) {
    if (handle.action == zp::HandleAction::kDup) add(handle.fd);
  }
  plan->keepCount = count;
}

// Makes the exec-outcome pipe, starts the child on the block's stack and
// learns the outcome. record (may be null) gets the child's pidfd and then
// its id as soon as the child exists. A child that will not run the program
// is killed and collected. Returns with *deferred false when nothing runs on
// the stack or reads the plan any more, true when the block went to the
// deferred children. *pidfd: the child's pidfd on success where the record
// does not take it (-1: none).
ResultCode StartChild(PlanBlock *block, ProcessRecord *record, int32_t *detail, pid_t *childPid,
                      int *pidfdOut, bool *deferred) {
  *deferred = false;
  *pidfdOut = -1;
  zp::LaunchPlan *plan = &block->plan;
  int pipeEnds[2];
  if (InitializePipe(pipeEnds, detail) != RESULT_OK) return RESULT_OP_FAILED;
  plan->reportFd = pipeEnds[1];
  PlanKeptDescriptors(plan);

  block->changesIdentity = plan->hasGroup || plan->hasUser;
  if (block->changesIdentity) BeginIdentityChange();

  const uint64_t mask = BlockAllSignals();
  int pidfd;
  const pid_t pid = CloneChild(plan, block->stack, &pidfd);
  const int cloneError = errno;
  // Whoever sees the child's id sees its pidfd too.
  pidfd = LiftDescriptor(pidfd);
  if (record != nullptr) {
    if (pidfd >= 0) zp::StorePidfd(record, pidfd);
    zp::StorePidNumber(record, pid);
  }
  *childPid = pid;
  RestoreSignals(mask);
  close(pipeEnds[1]);
  pipeEnds[1] = -1;

  if (pid < 0) {
    close(pipeEnds[0]);
    *detail = cloneError;
    return RESULT_OP_FAILED;
  }

  *detail = 0;
  ResultCode result = zp::WaitForExecOutcome(pipeEnds, detail);
  if (result == RESULT_OK && __atomic_load_n(&plan->execReached, __ATOMIC_ACQUIRE) == 0) {
    // End-of-file from a child that ended before the exec: killed from outside.
    result = RESULT_OP_FAILED;
    *detail = ECANCELED;
  }
  if (result == RESULT_OK) {
    if (record == nullptr) *pidfdOut = pidfd >= 0 ? pidfd : OpenPidfd(pid);
    return result;
  }

  // Killed first in any case, so that a child stopped between its report and
  // its exit, or still preparing after the time limit, cannot hold the launch.
  // The block keeps a pidfd of its own; the record's stays with the record.
  block->child.pid = pid;
  block->child.pidfd = record == nullptr || pidfd < 0 ? pidfd : fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  KillChild(block->child);
  if (!ReapWithin(block->child, kReapBoundMs)) {
    Defer(block);
    *deferred = true;
  }
  return result;
}

}  // namespace

namespace zp {

ResultCode Launch(const LaunchRequest &request, ProcessRecord *record, LaunchOutcome *outcome) {
  outcome->result = RESULT_OP_FAILED;
  outcome->detail = 0;
  outcome->pid = 0;
  outcome->pidfd = -1;
  if (request.executable == nullptr || request.arguments == nullptr) {
    outcome->detail = EINVAL;
    return outcome->result;
  }
  CollectDeferredChildren();
  if (record != nullptr) StoreLastError(record, 0);

  LiftedDescriptors lifted;
  PlanBlock *block = nullptr;
  int error = BuildPlan(request, &lifted, &block);
  if (error == 0) error = AcquireChildStack(&block->stack);

  int32_t detail = error;
  pid_t pid = 0;
  int pidfd = -1;
  bool deferred = false;
  ResultCode result =
      error == 0 ? StartChild(block, record, &detail, &pid, &pidfd, &deferred) : RESULT_OP_FAILED;
  if (block != nullptr && !deferred) ReleaseBlock(block);
  CloseLifted(&lifted);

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
  ResultCode result = zp::Launch(request, record, &outcome);
  zp::StoreLastError(record, outcome.detail);
  zp::StoreAlive(record, result == RESULT_OK ? 1 : 0);
  return result;
}

extern "C" ResultCode unix_LaunchProcess(const LaunchRequest *request, LaunchOutcome *outcome) {
  return zp::Launch(*request, nullptr, outcome);
}
