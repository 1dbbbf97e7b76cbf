// SPDX-License-Identifier: Apache-2.0
// The program the tests start. It reports what it received from its launcher,
// or behaves in a way a test needs:
//   zp_probe state OUT        writes its state to OUT as key=value lines
//   zp_probe exit N           exits with status N
//   zp_probe sleep SECONDS    sleeps, then exits 0
//   zp_probe kill SIGNAL      sends itself SIGNAL (with the default action)
//   zp_probe spin MS          uses MS milliseconds of CPU time, then exits 0
//   zp_probe cat              copies standard input to standard output
//   zp_probe echo TEXT        writes TEXT to standard output and "err:TEXT" to
//                             standard error, each with a newline
//   zp_probe grandchild SECONDS
//                             starts a child that sleeps SECONDS, prints its
//                             pid on stdout, reads stdin to its end and only
//                             then reaps the child, and exits 0
//   zp_probe ignore SIGNAL PROGRAM ARGS...
//                             executes PROGRAM with SIGNAL ignored, as a
//                             starter that ignores it leaves its program
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// "1,2,3". Appended piece by piece: the temporary of `"," + std::to_string(n)`
// trips g++ 12's -Wrestrict at -O3 inside the inlined string code.
template <typename Number>
std::string CommaList(const std::vector<Number> &numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); i++) {
    if (i > 0) out += ',';
    out += std::to_string(numbers[i]);
  }
  return out;
}

// Open descriptors, read before the probe opens anything of its own.
std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = dirfd(dir);
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return CommaList(fds);
}

std::string StatusLine(const char *key) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "?";
  char line[512];
  std::string value = "?";
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      char *v = line + n + 1;
      while (*v == ' ' || *v == '\t') v++;
      v[std::strcspn(v, "\n")] = '\0';
      value = v;
      break;
    }
  }
  std::fclose(f);
  return value;
}

const char *Disposition(int sig) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  if (sa.sa_handler == SIG_IGN) return "ign";
  if (sa.sa_handler == SIG_DFL) return "dfl";
  return "caught";
}

// The cgroup v2 group this process belongs to, as the kernel lists it ("0::/path").
std::string OwnCgroup() {
  FILE *f = std::fopen("/proc/self/cgroup", "r");
  if (f == nullptr) return "?";
  char line[4096];
  std::string group = "?";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "0::", 3) != 0) continue;
    group = line + 3;
    if (!group.empty() && group.back() == '\n') group.pop_back();
  }
  std::fclose(f);
  return group;
}

int State(int argc, char **argv, const char *out) {
  std::string fds = OpenDescriptors();
  FILE *f = std::fopen(out, "w");
  if (f == nullptr) return 100;
  for (int i = 0; i < argc; i++) std::fprintf(f, "argv=%s\n", argv[i]);
  for (char **e = environ; *e != nullptr; e++) std::fprintf(f, "env=%s\n", *e);
  errno = 0;
  std::fprintf(f, "nice=%d\n", getpriority(PRIO_PROCESS, 0));
  mode_t mask = umask(0);
  std::fprintf(f, "umask=%04o\n", mask);
  std::fprintf(f, "uid=%d\neuid=%d\ngid=%d\negid=%d\n", getuid(), geteuid(), getgid(), getegid());
  std::vector<gid_t> groups(256);
  groups.resize(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0));
  std::fprintf(f, "groups=%s\n", CommaList(groups).c_str());
  char cwd[4096];
  std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::fprintf(f, "pid=%d\npgid=%d\nppid=%d\nsid=%d\n", getpid(), getpgrp(), getppid(), getsid(0));
  rlimit nofile;
  getrlimit(RLIMIT_NOFILE, &nofile);
  std::fprintf(f, "nofile=%llu:%llu\n", static_cast<unsigned long long>(nofile.rlim_cur),
               static_cast<unsigned long long>(nofile.rlim_max));
  std::fprintf(f, "fds=%s\n", fds.c_str());
  std::fprintf(f, "sigblk=%s\nsigign=%s\n", StatusLine("SigBlk").c_str(),
               StatusLine("SigIgn").c_str());
  std::fprintf(f, "sigttou=%s\nsigttin=%s\n", Disposition(SIGTTOU), Disposition(SIGTTIN));
  std::fprintf(f, "cgroup=%s\n", OwnCgroup().c_str());
  for (int fd = 0; fd <= 2; fd++) {
    int flags = fcntl(fd, F_GETFL);
    std::fprintf(f, "fd%dflags=%d\n", fd, flags);
  }
  std::fclose(f);
  return 0;
}

// Runs on the CPU until this process has used `ms` milliseconds of CPU time,
// however busy the machine is.
int Spin(long ms) {
  timespec used{};
  volatile unsigned long sink = 0;
  do {
    for (int i = 0; i < 100000; i++) sink = sink + static_cast<unsigned long>(i);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  } while (used.tv_sec * 1000L + used.tv_nsec / 1000000L < ms);
  return 0;
}

int Cat() {
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    if (write(1, buf, n) != n) return 1;
  }
  return n < 0 ? 1 : 0;
}

// Gives a test a process that is not its own child, reaped by this probe at a
// moment the test controls (when it closes the probe's stdin).
int Grandchild(int seconds) {
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    sleep(seconds);
    _exit(0);
  }
  std::printf("%d\n", child);
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  int status;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "state" && argc >= 3) return State(argc, argv, argv[2]);
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc >= 3) {
    sleep(std::atoi(argv[2]));
    return 0;
  }
  if (mode == "kill" && argc >= 3) {
    int sig = std::atoi(argv[2]);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return 99;
  }
  if (mode == "spin" && argc >= 3) return Spin(std::atol(argv[2]));
  if (mode == "cat") return Cat();
  if (mode == "echo" && argc >= 3) {
    std::printf("%s\n", argv[2]);
    std::fflush(stdout);
    std::fprintf(stderr, "err:%s\n", argv[2]);
    return 0;
  }
  if (mode == "grandchild" && argc >= 3) return Grandchild(std::atoi(argv[2]));
  if (mode == "ignore" && argc >= 4) {
    signal(std::atoi(argv[2]), SIG_IGN);
    execv(argv[3], argv + 3);
    return 127;
  }
  return 64;
}
