/* SPDX-License-Identifier: Apache-2.0 */
/* A child that only waits to be killed, linked statically: thousands of them
 * map no shared library, so the benchmarks can tell what holding their pidfds,
 * or seeing their ends, costs from what the kernel's shared mappings of libc
 * cost (every dynamic /bin/sleep adds itself to them, and every exit waits for
 * their lock). */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
