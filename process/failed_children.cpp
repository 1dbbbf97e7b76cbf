// SPDX-License-Identifier: Apache-2.0
// The children of failed launches: killed, collected within a short bound, or
// else kept on a process-wide list of deferred children with their plan and
// stack until a later launch finds them ended. The list is touched only by
// Defer and CollectDeferredChildren, under deferredLock; deferredCount lets a
// launch skip the lock when the list is empty. Kills and collects through
// process_target.h; calls the child stacks (ReleaseChildStack) and the start
// (EndIdentityChange) to free a block.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "launch_steps.h"
#include "monotonic_clock.h"
#include "process_target.h"

namespace zp {

namespace {

// Collects the child if it has ended, without blocking. True when it is gone:
// collected now, or already by someone else (ECHILD).
bool TryReap(const ProcessTarget &child) {
  siginfo_t info;
  if (QueryStatus(child, &info, WEXITED | WNOHANG) < 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// Children killed after a failed launch that had not ended within the bound,
// each with its plan and stack. Later launches collect them without blocking.
std::mutex deferredLock;
PlanBlock *deferredChildren = nullptr;
std::atomic<int> deferredCount{0};

}  // namespace

bool ReapWithin(const ProcessTarget &child, int64_t ms) {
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

void ReleaseBlock(PlanBlock *block) {
  ReleaseChildStack(&block->stack);
  if (block->child.pidfd >= 0) close(block->child.pidfd);
  if (block->changesIdentity) EndIdentityChange();
  std::free(block);
}

void Defer(PlanBlock *block) {
  std::lock_guard<std::mutex> guard(deferredLock);
  block->next = deferredChildren;
  deferredChildren = block;
  deferredCount.fetch_add(1, std::memory_order_release);
}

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

}  // namespace zp
