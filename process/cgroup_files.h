/* SPDX-License-Identifier: Apache-2.0 */
// Reading and writing the small files of the kernel's control groups.
#pragma once

namespace zp {

// Reads a whole file beneath dirFd (AT_FDCWD for a plain path) into a
// malloc'ed buffer ending in NUL, which the caller frees. 0 or errno.
int ReadCgroupFile(int dirFd, const char *path, char **out);

// Writes text to a file beneath dirFd in one write, as the kernel wants its
// control files written. 0 or errno.
int WriteCgroupFile(int dirFd, const char *path, const char *text);

// The value after "key " on a line of a flat keyed file (cgroup.events,
// cpu.stat, memory.events), or -1 when no line has the key.
long long KeyedValue(const char *text, const char *key);

}  // namespace zp
