/* SPDX-License-Identifier: Apache-2.0 */
// What this process holds, counted from /proc: open descriptors, threads,
// children (zombies among them) and resident memory. The load and fault
// tests compare a census before and after.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zptest {

inline int CountEntries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own
}

// The text of a /proc file, or what could be read of it: a process may end
// between the open and the read, which then fails with ESRCH (an ifstream
// throws on that).
inline std::string ReadProcFile(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  close(fd);
  return text;
}

struct Census {
  int descriptors = 0;
  int threads = 0;
  int children = 0;  // live or zombie
  int zombies = 0;
  long residentKb = 0;
};

inline Census TakeCensus() {
  Census c;
  c.descriptors = CountEntries("/proc/self/fd");
  c.threads = CountEntries("/proc/self/task");
  const pid_t self = getpid();
  DIR *proc = opendir("/proc");
  while (dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != self) continue;
    c.children++;
    if (state == 'Z') c.zombies++;
  }
  if (proc != nullptr) closedir(proc);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) c.residentKb = std::atol(line.c_str() + 6);
  }
  return c;
}

// The same counts where no descriptor is free to read /proc with: the open
// descriptors below `limit`, and whether any child (live or zombie) is left.
inline int CountOpenDescriptorsBelow(int limit) {
  int n = 0;
  for (int fd = 0; fd < limit; fd++) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

inline bool HasChildren() {
  siginfo_t info;
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace zptest
