// SPDX-License-Identifier: Apache-2.0
// The stacks the launch children run on: mapped with a guard page, and kept in
// a process-wide pool for the next launches. The pool is touched only by
// AcquireChildStack and ReleaseChildStack, from any thread, without a lock:
// each slot is taken and returned by one atomic exchange. Calls the system
// library's memory mapping only.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "launch_steps.h"

namespace zp {

namespace {

constexpr size_t kChildStackSize = 128 * 1024;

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

}  // namespace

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

}  // namespace zp
