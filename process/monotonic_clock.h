/* SPDX-License-Identifier: Apache-2.0 */
// The monotonic clock the library times its waits and bounds by, which no
// change of the wall clock moves. Keeps no state.
#pragma once

#include <time.h>

#include <cstdint>

namespace zp {

inline int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline int64_t MonotonicMillis() { return MonotonicNanos() / 1000000; }

}  // namespace zp
