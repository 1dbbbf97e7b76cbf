// SPDX-License-Identifier: Apache-2.0
// clone3 called without the system library, which has no entry for it. With
// CLONE_VM the child returns from the system call on its new stack while the
// parent's frame is still live in the same memory, so the child must not touch
// that frame: it calls fn straight from the assembly and never returns into C.
#include "cgroup_clone.h"

#include <signal.h>
#include <sys/syscall.h>

#include <cstdint>

#ifndef SYS_clone3
#define SYS_clone3 435
#endif

namespace {

constexpr uint64_t kCloneVm = 0x00000100;
constexpr uint64_t kClonePidfd = 0x00001000;
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// The kernel's struct clone_args up to its cgroup field (the 5.7 layout).
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t childTid;
  uint64_t parentTid;
  uint64_t exitSignal;
  uint64_t stack;
  uint64_t stackSize;
  uint64_t tls;
  uint64_t setTid;
  uint64_t setTidSize;
  uint64_t cgroup;
};

#if defined(__x86_64__)

long RawClone3(CloneArgs *args, int (*fn)(void *), void *arg) {
  // fn and arg sit in registers that the system call keeps, so that the child
  // finds them there; it clears the frame pointer and enters fn with the
  // stack aligned as a call leaves it.
  register long rax __asm__("rax") = SYS_clone3;
  register long rdi __asm__("rdi") = reinterpret_cast<long>(args);
  register long rsi __asm__("rsi") = static_cast<long>(sizeof *args);
  register long r12 __asm__("r12") = reinterpret_cast<long>(fn);
  register long r13 __asm__("r13") = reinterpret_cast<long>(arg);
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov $231, %%eax\n\t"  // exit_group, should fn ever return
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "+r"(rax)
      : "r"(rdi), "r"(rsi), "r"(r12), "r"(r13)
      : "rcx", "r11", "memory");
  return rax;
}

#else

long RawClone3(CloneArgs *, int (*)(void *), void *) { return -ENOSYS; }

#endif

}  // namespace

namespace zp {

pid_t CloneIntoCgroup(int (*fn)(void *), void *arg, void *stackLow, size_t stackSize, int cgroupFd,
                      int extraFlags, int32_t *childTid, int *pidfd) {
  CloneArgs args{};
  args.flags = kCloneVm | kClonePidfd | kCloneIntoCgroup |
               static_cast<uint64_t>(static_cast<uint32_t>(extraFlags));
  args.pidfd = reinterpret_cast<uint64_t>(pidfd);
  args.childTid = reinterpret_cast<uint64_t>(childTid);
  args.exitSignal = SIGCHLD;
  args.stack = reinterpret_cast<uint64_t>(stackLow);
  args.stackSize = stackSize;
  args.cgroup = static_cast<uint64_t>(cgroupFd);
  return static_cast<pid_t>(RawClone3(&args, fn, arg));
}

}  // namespace zp
