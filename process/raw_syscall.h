/* SPDX-License-Identifier: Apache-2.0 */
// System calls for the launch child, made without the system library.
//
// The child of a launch shares the parent's memory and the launching thread's
// thread-local storage. glibc's syscall() and its wrappers store errno there,
// and some (setuid, setgid, setgroups) signal every thread of the parent, so
// the child enters the kernel itself. Each call returns the kernel's answer:
// a value >= 0, or -errno.
#pragma once

#include <sys/syscall.h>

// Marks code that runs in the child: never instrumented, because sanitizer
// bookkeeping would write the parent thread's state (shadow stacks, fake
// frames) from a second process that shares its memory.
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define ZP_CHILD_NO_INSTRUMENT __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef ZP_CHILD_NO_INSTRUMENT
#define ZP_CHILD_NO_INSTRUMENT
#endif
// Nor does it get stack-protector checks, which distributions turn on by
// default: the check reads the canary from the parent thread's TLS and, on a
// mismatch, calls into the system library, which a child that shares the
// parent's memory must not do. The source file is also compiled with
// -fno-stack-protector, for compilers without the attribute.
#if defined(__has_attribute)
#if __has_attribute(no_stack_protector)
#define ZP_CHILD_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#endif
#endif
#ifndef ZP_CHILD_NO_STACK_PROTECTOR
#define ZP_CHILD_NO_STACK_PROTECTOR
#endif
#define ZP_CHILD_SAFE                                            \
  __attribute__((no_sanitize("address", "thread", "undefined"))) \
  ZP_CHILD_NO_INSTRUMENT ZP_CHILD_NO_STACK_PROTECTOR

namespace zp::raw {

#if defined(__x86_64__)

ZP_CHILD_SAFE __attribute__((always_inline)) inline long Syscall(long n, long a = 0, long b = 0,
                                                                 long c = 0, long d = 0, long e = 0,
                                                                 long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

#elif defined(__aarch64__)

ZP_CHILD_SAFE __attribute__((always_inline)) inline long Syscall(long n, long a = 0, long b = 0,
                                                                 long c = 0, long d = 0, long e = 0,
                                                                 long f = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}

#else
#error "the launch child needs raw system calls for this architecture"
#endif

// The kernel's struct sigaction for rt_sigaction (both architectures carry a
// restorer slot) and its 64-bit signal set.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};
constexpr long kSigsetSize = 8;

}  // namespace zp::raw
