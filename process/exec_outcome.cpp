// The exec outcome of a launch: the parent's wait for its child to execute
// the program or to end, and the reading of the report the child leaves in
// the plan. Parent side only; calls the system library's clock and futex.
// Keeps no state.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "launch_steps.h"
#include "monotonic_clock.h"
#include "unix_process.h"

namespace zp {

namespace {

constexpr int kExecOutcomeSeconds = 120;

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

}  // namespace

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
