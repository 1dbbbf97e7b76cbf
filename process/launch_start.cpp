// SPDX-License-Identifier: Apache-2.0
// The start of a launch: the identity lock, the clone, the child's start on
// its block (StartChild), the launch as a whole (Launch) and the exported
// entry points. Calls every other step of the launch (launch_steps.h), the
// control groups (cgroup_place.h, cgroup_clone.h) and process_target.h, and
// starts the child at RunChild (unix_process_child.cpp). The identity count
// is touched only by BeginIdentityChange and EndIdentityChange, under
// identityLock.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "cgroup_clone.h"
#include "cgroup_place.h"
#include "launch_plan.h"
#include "launch_steps.h"
#include "observe_internal.h"
#include "record_access.h"
#include "unix_process.h"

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

namespace zp {

namespace {

constexpr int64_t kReapBoundMs = 1000;  // for a killed child to end before it is deferred

// Launches run side by side without a lock around the clone. A child starts
// on this process's descriptor table, which other threads keep changing; so
// taking a private copy and closing what it does not keep of it are its
// first steps, before anything that can block (a FIFO as standard input, a
// directory on a hung mount): until then it holds, among others, the given
// descriptors of other launches in progress.

// A child that changes its user or group id while it shares this process's
// memory makes the kernel mark that memory not dumpable. The mark also keeps
// processes of the child's new user from tracing the child, and through it
// reading or writing this process's memory, until the child has executed its
// program. So the mark is taken back only once no such child is left, by the
// last of the launches that overlap; the lock is held for the prctl calls only.
std::mutex identityLock;
int identityLaunches = 0;
int dumpableBefore = -1;

}  // namespace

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

namespace {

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

// Keeps a descriptor off the standard descriptors, where a later redirection
// would take its place. A pidfd is close-on-exec from the start.
int LiftDescriptor(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return lifted;
}

// Whether the kernel makes pidfds (pidfd_open, Linux 5.3; CLONE_PIDFD came
// with 5.2), asked once. A refusal for want of a descriptor says nothing
// about the kernel and is asked again next time.
bool KernelHasPidfds() {
  static std::atomic<int> known{-1};
  const int seen = known.load(std::memory_order_relaxed);
  if (seen >= 0) return seen == 1;
  const int fd = OpenProcessPidfd(getpid());
  if (fd >= 0) {
    close(fd);
    known.store(1, std::memory_order_relaxed);
    return true;
  }
  if (fd != -ENOSYS) return true;
  known.store(0, std::memory_order_relaxed);
  return false;
}

#ifndef CLONE_CHILD_CLEARTID
#define CLONE_CHILD_CLEARTID 0x00200000
#endif

// What the child's clone adds to CLONE_VM: the word the kernel clears at its
// exec or exit, and the parent's own descriptor table where it starts on it.
int TableFlags(const LaunchPlan *plan) {
  return CLONE_CHILD_CLEARTID | (plan->sharesTable ? CLONE_FILES : 0);
}

void PlanKeptDescriptors(LaunchPlan *plan);
pid_t CloneChild(LaunchPlan *plan, const ChildStack &stack, bool byIdToo, int *pidfd);

// Set once clone3 has turned down CLONE_INTO_CGROUP: the kernel is older than 5.7.
std::atomic<bool> cloneIntoCgroupMissing{false};

// The group's process list for a child that moves itself in, kept at 3 or above.
int OpenGroupProcs(int groupFd) {
  const int procs = openat(groupFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  return LiftDescriptor(procs);
}

// A child started inside the plan's control group. Where the kernel cannot do
// that, the child gets the group's process list and moves itself in first.
pid_t CloneIntoGroup(LaunchPlan *plan, const ChildStack &stack, bool byIdToo, int *pidfd) {
  if (!cloneIntoCgroupMissing.load(std::memory_order_relaxed)) {
    const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const pid_t pid =
        CloneIntoCgroup(RunChild, plan, static_cast<char *>(stack.base) + guard, stack.size - guard,
                        plan->cgroupFd, TableFlags(plan), &plan->childRunning, pidfd);
    if (pid >= 0) return pid;
    *pidfd = -1;
    errno = -pid;
    if (!CloneIntoCgroupMissing(errno)) return -1;
    cloneIntoCgroupMissing.store(true, std::memory_order_relaxed);
  }
  plan->cgroupProcsFd = OpenGroupProcs(plan->cgroupFd);
  if (plan->cgroupProcsFd < 0) return -1;
  // The process list sits wherever it opened: this rare child gets a copy of
  // the whole table rather than the low numbers alone.
  plan->sharesTable = false;
  PlanKeptDescriptors(plan);
  const int groupFd = plan->cgroupFd;
  plan->cgroupFd = -1;
  const pid_t pid = CloneChild(plan, stack, byIdToo, pidfd);
  const int error = errno;
  plan->cgroupFd = groupFd;
  close(plan->cgroupProcsFd);
  errno = error;
  return pid;
}

// clone() with CLONE_PIDFD, and without it where the kernel refuses the flag
// (before 5.2: EINVAL, or the flag ignored and no descriptor stored) or no
// descriptor is left for the pidfd: the child is started by its id alone.
// The kernel clears plan->childRunning and wakes its futex when the child
// executes its program or ends.
pid_t CloneChild(LaunchPlan *plan, const ChildStack &stack, bool byIdToo, int *pidfd) {
  *pidfd = -1;
  if (plan->cgroupFd >= 0) return CloneIntoGroup(plan, stack, byIdToo, pidfd);
  const int flags = CLONE_VM | TableFlags(plan) | SIGCHLD;
  int32_t *running = &plan->childRunning;
  pid_t pid = __clone(RunChild, stack.top, flags | CLONE_PIDFD, plan, pidfd, nullptr, running);
  if (pid < 0 && byIdToo &&
      (errno == EINVAL || errno == ENOSYS || errno == EMFILE || errno == ENFILE)) {
    *pidfd = -1;
    pid = __clone(RunChild, stack.top, flags, plan, nullptr, nullptr, running);
  }
  if (pid < 0) *pidfd = -1;
  return pid;
}

// The descriptors the child keeps while it closes what it inherited: the
// descriptors given for 0 to 2 and the control group's process list,
// ascending.
void PlanKeptDescriptors(LaunchPlan *plan) {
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
  if (plan->cgroupProcsFd >= 0) add(plan->cgroupProcsFd);
  for (const StdHandlePlan &handle : plan->stdHandles) {
    if (handle.action == HandleAction::kDup) add(handle.fd);
  }
  plan->keepCount = count;
}

// Whether the child starts on this process's descriptor table: always when
// it is given no descriptor, otherwise when each given one (once, however
// many standard descriptors take it) has a slot below the copied numbers.
// Else the child gets a copy of the whole table at the clone and closes it.
void PlanDescriptorTable(LaunchPlan *plan, DescriptorSlots *slots) {
  int given[3];
  int count = 0;
  int slotOf[3] = {-1, -1, -1};
  for (int d = 0; d < 3; d++) {
    if (plan->stdHandles[d].action != HandleAction::kDup) continue;
    int at = 0;
    while (at < count && given[at] != plan->stdHandles[d].fd) at++;
    if (at == count) given[count++] = plan->stdHandles[d].fd;
    slotOf[d] = at;
  }
  plan->sharesTable = PlaceInSlots(given, count, slots);
  if (plan->sharesTable) {
    for (int d = 0; d < 3; d++) {
      if (slotOf[d] >= 0) plan->stdHandles[d].fd = slots->fd[slotOf[d]];
    }
  }
  PlanKeptDescriptors(plan);
  plan->tableTop = plan->keepCount > 0 ? plan->keep[plan->keepCount - 1] + 1 : 3;
}

// Starts the child on the block's stack and learns the outcome. record (may
// be null) gets the child's pidfd and then its id as soon as the child
// exists. A child that will not run the program is killed and collected.
// Returns with *deferred false when nothing runs on the stack or reads the
// plan any more, true when the block went to the deferred children. *pidfd:
// the child's pidfd on success where the record does not take it (-1: none).
ResultCode StartChild(PlanBlock *block, ProcessRecord *record, int32_t *detail, pid_t *childPid,
                      int *pidfdOut, bool *deferred) {
  *deferred = false;
  *pidfdOut = -1;
  LaunchPlan *plan = &block->plan;
  DescriptorSlots slots;
  PlanDescriptorTable(plan, &slots);
  plan->childRunning = 1;

  block->changesIdentity = plan->hasGroup || plan->hasUser;
  if (block->changesIdentity) BeginIdentityChange();

  const uint64_t mask = BlockAllSignals();
  int pidfd;
  const pid_t pid = CloneChild(plan, block->stack, record != nullptr, &pidfd);
  int cloneError = errno;
  const bool cloneGavePidfd = pidfd >= 0;
  // Whoever sees the child's id sees its pidfd too.
  pidfd = LiftDescriptor(pidfd);
  // Only where the kernel ignored CLONE_PIDFD or the pidfd could not be moved
  // above 2: a launch that hands out a pidfd stops such a child at once.
  const bool withoutPidfd = record == nullptr && pid > 0 && pidfd < 0;
  if (withoutPidfd) cloneError = cloneGavePidfd ? errno : ENOSYS;
  if (record != nullptr) {
    if (pidfd >= 0) StorePidfd(record, pidfd);
    StorePidNumber(record, pid);
  }
  *childPid = pid;
  RestoreSignals(mask);

  if (pid < 0) {
    ReturnSlots(&slots);
    *detail = cloneError;
    return RESULT_OP_FAILED;
  }

  *detail = cloneError;
  ResultCode result = withoutPidfd ? RESULT_OP_FAILED : AwaitExecOutcome(plan, detail);
  if (result == RESULT_OK && !ExecHappened(ProcessTarget{pid, pidfd}, *plan)) {
    // Gone without a report from inside a failing exec: killed from outside.
    result = RESULT_OP_FAILED;
    *detail = ECANCELED;
  }
  if (result == RESULT_OK) {
    ReturnSlots(&slots);
    if (record == nullptr) *pidfdOut = pidfd;
    return result;
  }

  // Killed first in any case, so that a child stopped between its report and
  // its exit, or still preparing after the time limit, cannot hold the launch.
  // Once killed it copies no slot any more. The block keeps a pidfd of its
  // own; the record's stays with the record.
  block->child.pid = pid;
  block->child.pidfd = record == nullptr || pidfd < 0 ? pidfd : fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  SignalTarget(block->child, SIGKILL);
  ReturnSlots(&slots);
  if (!ReapWithin(block->child, kReapBoundMs)) {
    Defer(block);
    *deferred = true;
  }
  return result;
}

}  // namespace

ResultCode Launch(const LaunchRequest &request, ProcessRecord *record, LaunchOutcome *outcome) {
  outcome->result = RESULT_OP_FAILED;
  outcome->detail = 0;
  outcome->pid = 0;
  outcome->pidfd = -1;
  outcome->cgroupFd = -1;
  outcome->cgroupController = nullptr;
  outcome->cgroupName[0] = '\0';
  if (request.executable == nullptr || request.arguments == nullptr) {
    outcome->detail = EINVAL;
    return outcome->result;
  }
  CollectDeferredChildren();
  if (record != nullptr) StoreLastError(record, 0);
  // A launch without a record hands its caller a pidfd or fails.
  if (record == nullptr && !KernelHasPidfds()) {
    outcome->detail = ENOSYS;
    return outcome->result;
  }

  int32_t detail = 0;
  LaunchCgroup group;
  if (PrepareLaunchCgroup(request, &group, &detail, &outcome->cgroupController) != RESULT_OK) {
    outcome->result = RESULT_CGROUP_FAILED;
    outcome->detail = detail;
    return outcome->result;
  }

  LiftedDescriptors lifted;
  PlanBlock *block = nullptr;
  int error = CopyGivenDescriptors(request, &lifted);
  // A given descriptor that is not open is the standard descriptors' fault.
  ResultCode result = error == EBADF ? RESULT_STD_HANDLE_FAILED : RESULT_OP_FAILED;
  if (error == 0) {
    error = BuildPlan(request, &lifted, &block);
    result = RESULT_OP_FAILED;
  }
  if (error == 0) error = AcquireChildStack(&block->stack);
  if (error == 0) block->plan.cgroupFd = group.fd;

  detail = error;
  pid_t pid = 0;
  int pidfd = -1;
  bool deferred = false;
  if (error == 0) result = StartChild(block, record, &detail, &pid, &pidfd, &deferred);
  if (block != nullptr && !deferred) ReleaseBlock(block);
  CloseLifted(&lifted);
  FinishLaunchCgroup(&group, result == RESULT_OK, !deferred, outcome);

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

  zp::RecordCall call(record);
  LaunchOutcome outcome;
  ResultCode result = zp::Launch(request, record, &outcome);
  // This interface's callers know the exec's failure as RESULT_OP_FAILED.
  if (result == RESULT_EXEC_FAILED) result = RESULT_OP_FAILED;
  zp::StoreLastError(record, outcome.detail);
  zp::StoreAlive(record, result == RESULT_OK ? 1 : 0);
  return result;
}

extern "C" ResultCode unix_LaunchProcess(const LaunchRequest *request, LaunchOutcome *outcome) {
  return zp::Launch(*request, nullptr, outcome);
}
