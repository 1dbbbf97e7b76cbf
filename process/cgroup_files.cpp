// SPDX-License-Identifier: Apache-2.0
#include "cgroup_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zp {

// Reads a whole control group file into a growing heap buffer, writes one with a single write
// call, and finds a number by its key in text such as the read returns. Nothing is shared between
// calls, and both file functions close their descriptor before returning.
int ReadCgroupFile(int dirFd, const char *path, char **out) {
  *out = nullptr;
  int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t size = 4096, used = 0;
  char *buffer = static_cast<char *>(std::malloc(size));
  int error = buffer == nullptr ? ENOMEM : 0;
  while (error == 0) {
    // One byte stays free for the NUL: 4096 bytes hold 4095 of text, then double to 8192, since a
    // read of 0 bytes would look like the end of the file.
    if (used + 1 == size) {
      char *grown = static_cast<char *>(std::realloc(buffer, size * 2));
      if (grown == nullptr) {
        error = ENOMEM;
        break;
      }
      buffer = grown;
      size *= 2;
    }
    ssize_t n = read(fd, buffer + used, size - used - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  if (error != 0) {
    std::free(buffer);
    return error;
  }
  buffer[used] = '\0';
  *out = buffer;
  return 0;
}

int WriteCgroupFile(int dirFd, const char *path, const char *text) {
  int fd = openat(dirFd, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const size_t n = std::strlen(text);
  ssize_t written;
  do {
    written = write(fd, text, n);
  } while (written < 0 && errno == EINTR);
  // A short write becomes EIO instead of being continued, because the rest would reach the kernel
  // as a separate value.
  int error = written < 0 ? errno : static_cast<size_t>(written) != n ? EIO : 0;
  close(fd);
  return error;
}

long long KeyedValue(const char *text, const char *key) {
  const size_t n = std::strlen(key);
  for (const char *line = text; *line != '\0';) {
    // The space must follow the key, so "oom" does not match the line "oom_kill 3".
    if (std::strncmp(line, key, n) == 0 && line[n] == ' ') return std::atoll(line + n + 1);
    const char *end = std::strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return -1;
}

}  // namespace zp
