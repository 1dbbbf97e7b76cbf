/* SPDX-License-Identifier: Apache-2.0 */
/* A child that only waits to be killed, linked statically: holding thousands of
 * them maps no shared library, so the growth benchmark can tell what holding
 * their pidfds costs a launch from what the kernel's shared mappings of libc
 * cost it (every dynamic /bin/sleep adds itself to them). */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
