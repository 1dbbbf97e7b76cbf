// SPDX-License-Identifier: Apache-2.0
// The exec outcome of a launch: the parent's wait for its child to execute
// the program or to end, and the reading of the report the child leaves in
// the plan, and the check that a child gone without a report executed the
// program. Parent side only; calls the system library's clock, futex and
// waitid, reads one word through the child's memory and reads the child's
// /proc entry. Keeps no state.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "launch_steps.h"
#include "monotonic_clock.h"
#include "unix_process.h"

namespace zp {

namespace {

constexpr int kExecOutcomeSeconds = 120;
// For a child caught between giving up this process's memory and becoming
// either a program or a zombie, which takes microseconds.
constexpr int64_t kSettleBoundMs = 1000;

// Sleeps until the child has left its report or the kernel has cleared
// plan->childRunning (the child executed its program or ended), or the
// deadline passes. False at the deadline. Waits on the word as a shared
// futex: the kernel's wake at the child's exec or exit is one, and a private
// wait would not see it. The child wakes it too once it has reported, since
// its exit may then still take a while (or never come: a stopped child).
bool AwaitChildGone(LaunchPlan *plan, int64_t deadline) {
  for (;;) {
    const int32_t running = __atomic_load_n(&plan->childRunning, __ATOMIC_ACQUIRE);
    if (running == 0 || __atomic_load_n(&plan->reported, __ATOMIC_ACQUIRE) != 0) return true;
    const int64_t remaining = deadline - MonotonicMillis();
    if (remaining <= 0) return false;
    timespec pause{static_cast<time_t>(remaining / 1000),
                   static_cast<long>(remaining % 1000) * 1000000};
    // EINTR, EAGAIN (already cleared) and ETIMEDOUT alike: the loop decides.
    syscall(SYS_futex, &plan->childRunning, FUTEX_WAIT, running, &pause, nullptr, 0);
  }
}

enum class ChildState { kRunning, kEnded, kGone };

// Peeks at the child without collecting it (WNOWAIT), so that its id and its
// /proc entry stay its own. kGone: no status is left to see (collected by
// another thread, or dropped by the kernel with SIGCHLD ignored).
ChildState PeekChild(const ProcessTarget &child) {
  siginfo_t info;
  int r;
  do {
    r = QueryStatus(child, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ChildState::kGone;
  return info.si_pid == 0 ? ChildState::kRunning : ChildState::kEnded;
}

enum class Name { kUnexecuted, kOther, kUnknown };

// The child's task name as /proc shows it.
Name ReadName(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Name::kUnknown;
  char text[32];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return Name::kUnknown;
  if (text[n - 1] == '\n') n--;
  text[n] = '\0';
  return std::strcmp(text, kUnexecutedName) == 0 ? Name::kUnexecuted : Name::kOther;
}

// Whose memory the child runs in, asked by reading the plan's first word
// through it. Once the kernel has cleared childRunning the child either has
// a memory of its own, which only a successful exec gives it, past the point
// from which the exec cannot fail back to the caller; or it is on its way
// out, where it keeps this process's memory a moment longer and then has
// none (ESRCH, as for an ended child). kNew: the word is not there (EFAULT)
// or reads otherwise than here, which this process's memory cannot do, since
// nothing writes the plan any more. Every other answer (the same word, no
// memory, or a refusal: a child of another user, a program that is not
// dumpable, a filter that forbids the call) leaves the question to the name.
// Asked by id: a reused id means the child was collected without us, which
// counts as a start anyway.
enum class Memory { kNew, kUndecided };

Memory ChildMemory(pid_t pid, const LaunchPlan &plan) {
  char *const *word = nullptr;
  iovec local{&word, sizeof word};
  iovec remote{const_cast<void *>(static_cast<const void *>(&plan.argv)), sizeof word};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n < 0) return errno == EFAULT ? Memory::kNew : Memory::kUndecided;
  return n == static_cast<ssize_t>(sizeof word) && word != plan.argv ? Memory::kNew
                                                                     : Memory::kUndecided;
}

}  // namespace

// The kernel clears childRunning when the child gives up this process's
// memory: at a successful exec, or at its end, which may come in the middle
// of a failing exec, after the mark was set. Only a successful exec changes
// the child's name, so the name decides once the child is either running a
// program or ended; an end that leaves no evidence either way is no start.
// The name is asked first: a child that bears another one has executed its
// program (or its id is no longer its own, which only a collection without
// us frees), so the usual launch needs no peek. A live child's name may still
// change, an ended one's no longer: an end seen after the unexecuted name
// is decided by the name read once more.
bool ExecHappened(const ProcessTarget &child, const LaunchPlan &plan) {
  if (__atomic_load_n(&plan.execReached, __ATOMIC_ACQUIRE) == 0) return false;
  if (ChildMemory(child.pid, plan) == Memory::kNew) return true;
  const int64_t deadline = MonotonicMillis() + kSettleBoundMs;
  for (;;) {
    // kUnknown: no /proc to ask, or no descriptor free to ask it with; the
    // mark is all there is to go by.
    if (ReadName(child.pid) != Name::kUnexecuted) return true;
    switch (PeekChild(child)) {
      case ChildState::kGone:
        // Collected without us: the mark is all there is to go by.
        return true;
      case ChildState::kEnded:
        return ReadName(child.pid) != Name::kUnexecuted;
      case ChildState::kRunning:
        break;
    }
    // Alive and unnamed: inside the exec just before it takes the program's
    // name, or on its way out after a kill. Either settles at once.
    if (MonotonicMillis() >= deadline) return false;
    sched_yield();
  }
}

ResultCode AwaitExecOutcome(LaunchPlan *plan, int32_t *detail) {
  const int64_t deadline = MonotonicMillis() + int64_t{kExecOutcomeSeconds} * 1000;
  if (!AwaitChildGone(plan, deadline)) {
    *detail = ETIMEDOUT;
    return RESULT_OP_FAILED;
  }
  if (__atomic_load_n(&plan->reported, __ATOMIC_ACQUIRE) != 0) {
    *detail = plan->reportDetail;
    // A report never carries RESULT_OK; a child that claims it has not started.
    return plan->reportResult != RESULT_OK ? plan->reportResult : RESULT_OP_FAILED;
  }
  if (__atomic_load_n(&plan->execReached, __ATOMIC_ACQUIRE) == 0) {
    // Gone without a report and before the exec: killed from outside.
    *detail = ECANCELED;
    return RESULT_OP_FAILED;
  }
  *detail = 0;
  return RESULT_OK;
}

}  // namespace zp
