// SPDX-License-Identifier: Apache-2.0
// The child starts on this process's own descriptor table and takes a private
// copy of its lowest numbers first: launches side by side, other threads that
// open and close descriptors meanwhile, and a child killed before its exec
// must leave this process's descriptors as they were, and give each program
// exactly what it was given.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "support.h"
#include "unix_launch.h"

namespace {

using zptest::TempDir;

// The probe launched through unix_LaunchProcess with the given descriptors
// (-1: inherit) and, for standard input, optionally a path to open.
LaunchOutcome LaunchProbe(const std::vector<std::string> &arguments, int in, int out, int err,
                          const char *inputPath = nullptr) {
  CStrArray *list = zptest::MakeList(arguments);
  CStrArray *handles =
      zptest::MakeList({inputPath != nullptr ? std::optional<std::string>(inputPath) : std::nullopt,
                        std::nullopt, std::nullopt});
  LaunchRequest request;
  LaunchRequestInit(&request);
  request.executable = zptest::ProbePath();
  request.arguments = list;
  request.stdHandles = handles;
  request.stdFds[0] = in;
  request.stdFds[1] = out;
  request.stdFds[2] = err;
  LaunchOutcome outcome;
  unix_LaunchProcess(&request, &outcome);
  ReleaseCStrArray(list);
  ReleaseCStrArray(handles);
  return outcome;
}

int ExitStatusOf(const LaunchOutcome &o) {
  siginfo_t info{};
  while (syscall(SYS_waitid, P_PIDFD, o.pidfd, &info, WEXITED, nullptr) < 0 && errno == EINTR) {
  }
  close(o.pidfd);
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

// All a descriptor delivers up to its end-of-file, or what came before the
// 10 s deadline with "<no end>" after it: a copy of the write end left open
// elsewhere keeps the end from coming.
std::string ReadToEnd(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return text + "<no end>";
    }
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// One launch whose output and error go to pipes of its own and whose input
// is /dev/null, all three given as descriptors: each pipe holds exactly its
// own program's words and ends once the program has.
// The text one launch echoes, "<kind><thread>-<round>", built piece by piece
// (g++ 12 at -O3 warns of an overlapping copy in "literal" + std::string).
std::string Tag(char kind, int thread, int round) {
  std::string tag(1, kind);
  tag += std::to_string(thread);
  tag += '-';
  tag += std::to_string(round);
  return tag;
}

std::string EchoThroughOwnPipes(const std::string &tag) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return "pipe failed";
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  LaunchOutcome o = LaunchProbe({"echo", tag}, in, out[1], err[1]);
  for (int fd : {in, out[1], err[1]}) close(fd);
  std::string problem;
  if (o.result != RESULT_OK) {
    problem = "launch failed: " + std::to_string(o.result) + "/" + std::to_string(o.detail);
  } else {
    const std::string got = ReadToEnd(out[0]) + "|" + ReadToEnd(err[0]);
    if (got != tag + "\n|err:" + tag + "\n") problem = tag + " got " + got;
    if (ExitStatusOf(o) != 0) problem += " exit";
  }
  close(out[0]);
  close(err[0]);
  return problem;
}

TEST(SharedTable, LaunchesSideBySideEachGiveTheirProgramOnlyItsOwnDescriptors) {
  // More launches at once than the library keeps low numbers for: some of
  // them take the path of a copied table.
  constexpr int kThreads = 20;
  constexpr int kLaunches = 15;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &problems] {
      for (int i = 0; i < kLaunches && problems[t].empty(); i++) {
        problems[t] = EchoThroughOwnPipes(Tag('t', t, i));
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(problems[t], "") << "thread " << t;

  TempDir dir;
  const int log = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int unrelated = open("/dev/null", O_RDONLY);  // not close-on-exec
  LaunchOutcome o = LaunchProbe({"state", dir / "state"}, -1, log, log);
  ASSERT_EQ(o.result, RESULT_OK) << o.detail;
  EXPECT_EQ(ExitStatusOf(o), 0);
  EXPECT_EQ(zptest::Value(zptest::ParseProbe(zptest::ReadFile(dir / "state")), "fds"), "0,1,2");
  close(log);
  close(unrelated);
}

// A descriptor's open file, to tell whether a number still holds it.
ino_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(SharedTable, DescriptorsOpenedAndClosedByOtherThreadsMeanwhileStayTheirs) {
  TempDir dir;
  // Long-lived descriptors at low numbers, where a child copies the table.
  std::vector<int> held;
  std::vector<ino_t> heldFiles;
  for (int i = 0; i < 32; i++) {
    held.push_back(
        open((dir / ("held" + std::to_string(i))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    heldFiles.push_back(InodeOf(held.back()));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::vector<std::thread> churners;
  for (int c = 0; c < 4; c++) {
    churners.emplace_back([&, c] {
      const std::string path = dir / ("churn" + std::to_string(c));
      while (!stop.load()) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const ino_t file = InodeOf(fd);
        std::this_thread::yield();
        if (file == 0 || InodeOf(fd) != file || InodeOf(copy) != file) lost++;
        close(copy);
        close(fd);
      }
    });
  }
  std::vector<std::string> problems(4);
  std::vector<std::thread> launchers;
  for (int t = 0; t < 4; t++) {
    launchers.emplace_back([t, &problems] {
      for (int i = 0; i < 25 && problems[t].empty(); i++) {
        problems[t] = EchoThroughOwnPipes(Tag('c', t, i));
      }
    });
  }
  for (std::thread &t : launchers) t.join();
  stop = true;
  for (std::thread &t : churners) t.join();

  for (int t = 0; t < 4; t++) EXPECT_EQ(problems[t], "") << "launcher " << t;
  EXPECT_EQ(lost.load(), 0) << "a churning thread's descriptor changed under it";
  for (size_t i = 0; i < held.size(); i++) {
    EXPECT_EQ(InodeOf(held[i]), heldFiles[i]) << "held descriptor " << held[i];
    close(held[i]);
  }
}

// The children of this process, live or not yet collected.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(getpid());
  DIR *proc = opendir("/proc");
  while (dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat = zptest::ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S PPID ..."
    const size_t ppid = stat.find(' ', close + 3);
    if (ppid != std::string::npos && stat.compare(ppid + 1, self.size() + 1, self + " ") == 0) {
      out.push_back(std::atoi(e->d_name));
    }
  }
  if (proc != nullptr) closedir(proc);
  return out;
}

TEST(SharedTable, ChildKilledBeforeItsExecLeavesTheDescriptorsAsTheyWere) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A first launch with a given descriptor, so that what the library keeps
  // for such launches is in place before the census.
  ASSERT_EQ(EchoThroughOwnPipes("first"), "");

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const zptest::Census before = zptest::TakeCensus();
  LaunchOutcome o{};
  // The child blocks opening the FIFO for its input, on a table of its own.
  std::thread launcher([&] {
    o = LaunchProbe({"echo", "never"}, -1, out[1], out[1], fifo.c_str());
  });
  pid_t child = 0;
  for (int i = 0; i < 2000 && child == 0; i++) {
    for (pid_t pid : Children()) {
      const std::string call = zptest::ReadProcFile("/proc/" + std::to_string(pid) + "/syscall");
      if (call.rfind(std::to_string(SYS_openat) + " ", 0) == 0) child = pid;
    }
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(child, 0) << "no child blocked on the FIFO";
  kill(child, SIGKILL);
  launcher.join();
  EXPECT_EQ(o.result, RESULT_OP_FAILED);
  EXPECT_EQ(o.detail, ECANCELED);
  EXPECT_EQ(zptest::TakeCensus().descriptors, before.descriptors);
  // Nothing holds the write end but this process: its close ends the pipe.
  close(out[1]);
  EXPECT_EQ(ReadToEnd(out[0]), "");
  close(out[0]);
  EXPECT_EQ(EchoThroughOwnPipes("after"), "");
}

}  // namespace
