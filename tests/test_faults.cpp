// SPDX-License-Identifier: Apache-2.0
// Faults a long-lived caller meets, each provoked in a forked copy of this
// process so that limits, closed descriptors and signal handlers stay there,
// and each with the result the caller must see:
//
//   descriptors exhausted   no room for the pipe: RESULT_OP_FAILED, EMFILE,
//                           no child; nothing leaked; works as soon as the pipe
//                           fits (the child closes what it inherited before it
//                           opens its std files)
//   process limit reached   RESULT_OP_FAILED, EAGAIN, id "-1", nothing leaked
//   address-space limit     a started program or RESULT_OP_FAILED with
//                           ENOMEM or EAGAIN; never a crash
//   signal storm            every launch of a program that runs succeeds,
//                           every blocking wait gives the true exit code
//   descriptors 0-2 closed  the program gets exactly the files asked for; a
//                           failed exec and a failed std file still reported
//   SIGCHLD ignored         every wait ends; a status the kernel dropped is
//                           reported as unknown: exit code 0, lastError ECHILD
//   child killed while it   a failed launch (ECANCELED), the child reaped,
//   prepares itself         within seconds
//   child killed during a   never a start: ENOENT or ECANCELED, never
//   failing program search  RESULT_OK
//   no room for a pidfd     the extended launch fails with EMFILE and the
//                           program never runs
//   a closed descriptor     RESULT_STD_HANDLE_FAILED, EBADF, no child
//   given as a std one
//   records never freed     a caller that only launches and waits keeps no
//                           descriptor of any ended process
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "record_access.h"
#include "support.h"
#include "unix_launch.h"
#include "unix_process.h"

namespace {

using zptest::TempDir;

// Runs body in a forked copy of this process and returns what it returned:
// empty when every property held, otherwise what did not.
std::string InFork(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  // Above 2, so that a body may close the standard descriptors.
  const int report = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = body();
    if (write(report, text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(report);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the forked copy ended with status " + std::to_string(status) + ": " + text;
  }
  return text;
}

struct Outcome {
  ResultCode result;
  int32_t lastError;
  std::string pidText;
  int32_t alive;
  int32_t exitCode = -1;  // after the wait, for a started program
};

// Launches and, when the program started, waits for it.
Outcome LaunchAndWait(const std::string &exe,
                      std::initializer_list<std::optional<std::string>> args,
                      CStrArray *stdHandles = nullptr) {
  ProcessRecord r = zptest::NewRecord();
  CStrArray *argv = zptest::MakeList(args);
  Outcome o;
  o.result = unix_CreateProcess(exe.c_str(), argv, nullptr, nullptr, 20, stdHandles, 022, nullptr,
                                nullptr, 0, &r);
  o.lastError = zp::LoadLastError(&r);
  char text[ZP_PID_TEXT_SIZE];
  zp::LoadPidText(&r, text);
  o.pidText = text;
  o.alive = zp::LoadAlive(&r);
  if (o.result == RESULT_OK && unix_WaitForProcessTermination(&r) == RESULT_OK) {
    o.exitCode = zp::LoadExitCode(&r);
  }
  ReleaseCStrArray(argv);
  if (stdHandles != nullptr) ReleaseCStrArray(stdHandles);
  unix_DoneWithProcess(&r);
  zptest::ClosePidfd(&r);
  return o;
}

std::string Describe(const Outcome &o) {
  return "result " + std::to_string(o.result) + " detail " + std::to_string(o.lastError) + " id " +
         o.pidText + " alive " + std::to_string(o.alive) + " exit " + std::to_string(o.exitCode);
}

std::string Leaks(const zptest::Census &before) {
  const zptest::Census now = zptest::TakeCensus();
  std::string out;
  if (now.descriptors != before.descriptors) {
    out += "descriptors " + std::to_string(before.descriptors) + " -> " +
           std::to_string(now.descriptors) + "; ";
  }
  if (now.children != before.children) {
    out += "children " + std::to_string(before.children) + " -> " + std::to_string(now.children) +
           "; ";
  }
  return out;
}

// Lowers the soft limit on open descriptors.
bool LowerDescriptorLimit(rlim_t soft) {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Opens /dev/null on every descriptor still free.
void TakeEveryFreeDescriptor(std::vector<int> *fillers) {
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers->push_back(fd);
}

TEST(Faults, ALaunchNeedsNoFreeDescriptorInTheParent) {
  TempDir dir;
  const std::string out = dir / "out";
  EXPECT_EQ(InFork([&]() -> std::string {
              if (!LowerDescriptorLimit(256)) return "setrlimit failed";
              std::vector<int> fillers;
              TakeEveryFreeDescriptor(&fillers);
              // With 0, 1, 2... descriptors free the launch works alike: the
              // child opens its file in a table of its own.
              std::vector<Outcome> steps;
              std::string report;
              for (int room = 0; room <= 6; room++) {
                for (int i = 0; i < room; i++) {
                  close(fillers.back());
                  fillers.pop_back();
                }
                const int before = zptest::CountOpenDescriptorsBelow(256);
                steps.push_back(LaunchAndWait(zptest::ProbePath(), {"exit", "0"},
                                              zptest::MakeList({std::nullopt, out, std::nullopt})));
                const int after = zptest::CountOpenDescriptorsBelow(256);
                report += "room " + std::to_string(room) + ": " + Describe(steps.back());
                if (after != before || zptest::HasChildren()) {
                  report += " descriptors " + std::to_string(before) + " -> " +
                            std::to_string(after) + (zptest::HasChildren() ? ", a child left" : "");
                }
                report += "\n";
                TakeEveryFreeDescriptor(&fillers);
              }
              bool ok = true;
              for (const Outcome &step : steps) {
                ok = ok && step.result == RESULT_OK && step.exitCode == 0;
              }
              const bool leaked = report.find("descriptors") != std::string::npos;
              return ok && !leaked ? "" : report;
            }),
            "");
}

TEST(Faults, ProcessLimitReachedFailsTheForkStepWithEagain) {
  const passwd *nobody = getpwnam("nobody");
  if (geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 0;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 0;
  EXPECT_EQ(InFork([&]() -> std::string {
              // The limit binds only an unprivileged user.
              if (geteuid() == 0 &&
                  (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
                return "cannot become nobody";
              }
              rlimit none = {0, 0};
              if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
              const zptest::Census before = zptest::TakeCensus();
              const Outcome o = LaunchAndWait(zptest::ProbePath(), {"exit", "0"});
              const std::string leaks = Leaks(before);
              if (o.result == RESULT_OP_FAILED && o.lastError == EAGAIN && o.pidText == "-1" &&
                  o.alive == 0 && leaks.empty()) {
                return "";
              }
              return Describe(o) + " " + leaks;
            }),
            "");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZP_SANITIZED 1
#endif
#endif

TEST(Faults, AddressSpaceLimitGivesAClearResult) {
#ifdef ZP_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs address space beyond any limit set here";
#endif
  EXPECT_EQ(InFork([&]() -> std::string {
              long sizeKb = 0;
              std::ifstream status("/proc/self/status");
              for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmSize:", 0) == 0) sizeKb = std::atol(line.c_str() + 7);
              }
              std::string report;
              bool ok = true;
              // From no headroom at all to plenty: each gives a clear result.
              // Only the launch and the wait run under the limit; this code
              // allocates nothing there.
              CStrArray *args = zptest::MakeList({"exit", "0"});
              rlimit lim;
              getrlimit(RLIMIT_AS, &lim);
              const rlim_t unlimited = lim.rlim_cur;
              for (long headroomKb : {0L, 64L, 256L, 1024L, 4096L, 256L * 1024}) {
                ProcessRecord r = zptest::NewRecord();
                const int before = zptest::CountOpenDescriptorsBelow(1024);
                lim.rlim_cur = static_cast<rlim_t>(sizeKb + headroomKb) * 1024;
                if (setrlimit(RLIMIT_AS, &lim) != 0) return "setrlimit failed";
                const ResultCode rc =
                    unix_CreateProcess(zptest::ProbePath(), args, nullptr, nullptr, 20, nullptr,
                                       022, nullptr, nullptr, 0, &r);
                const int32_t detail = zp::LoadLastError(&r);
                const ResultCode waited =
                    rc == RESULT_OK ? unix_WaitForProcessTermination(&r) : RESULT_OK;
                zptest::ClosePidfd(&r);
                lim.rlim_cur = unlimited;
                setrlimit(RLIMIT_AS, &lim);
                const int after = zptest::CountOpenDescriptorsBelow(1024);
                report += std::to_string(headroomKb) + " kB: result " + std::to_string(rc) +
                          " detail " + std::to_string(detail) + " exit " +
                          std::to_string(zp::LoadExitCode(&r)) + " descriptors " +
                          std::to_string(before) + " -> " + std::to_string(after) + "\n";
                const bool clear =
                    (rc == RESULT_OK && waited == RESULT_OK && zp::LoadExitCode(&r) == 0) ||
                    (rc == RESULT_OP_FAILED && zp::LoadAlive(&r) == 0 &&
                     (detail == ENOMEM || detail == EAGAIN));
                ok = ok && clear && after == before && !zptest::HasChildren();
                if (headroomKb == 256L * 1024) ok = ok && rc == RESULT_OK;
              }
              ReleaseCStrArray(args);
              return ok ? "" : report;
            }),
            "");
}

void CountSignal(int) {}

TEST(Faults, SignalStormAtLaunchingAndWaitingThreadsChangesNoResult) {
  EXPECT_EQ(InFork([&]() -> std::string {
              // A handler without SA_RESTART: every blocking call it interrupts
              // fails with EINTR.
              struct sigaction sa {};
              sa.sa_handler = CountSignal;
              sigemptyset(&sa.sa_mask);
              sigaction(SIGUSR1, &sa, nullptr);

              constexpr int kWorkers = 4;
              constexpr int kRounds = 60;
              std::atomic<bool> over{false};
              std::atomic<int> ready{0};
              std::vector<std::string> failures(kWorkers + 1);
              // Kernel thread ids: a signal to one that has ended meets ESRCH, never
              // another thread.
              std::vector<std::atomic<pid_t>> targets(kWorkers + 1);
              auto worker = [&](int w) {
                targets[w] = gettid();
                ready++;
                for (int i = 0; i < kRounds; i++) {
                  const Outcome o = LaunchAndWait(zptest::ProbePath(), {"exit", "3"});
                  if (o.result != RESULT_OK || o.exitCode != 3) {
                    failures[w] += "round " + std::to_string(i) + ": " + Describe(o) + "\n";
                  }
                }
              };
              // A blocking wait for a program that runs a second must not end early.
              auto sleeper = [&] {
                targets[kWorkers] = gettid();
                ready++;
                const auto start = std::chrono::steady_clock::now();
                const Outcome o = LaunchAndWait(zptest::ProbePath(), {"sleep", "1"});
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                if (o.result != RESULT_OK || o.exitCode != 0 || ms < 950) {
                  failures[kWorkers] =
                      "sleeper after " + std::to_string(ms) + " ms: " + Describe(o);
                }
              };
              std::vector<std::thread> threads;
              for (int w = 0; w < kWorkers; w++) threads.emplace_back(worker, w);
              threads.emplace_back(sleeper);
              while (ready < kWorkers + 1) std::this_thread::yield();
              long sent = 0;
              std::thread storm([&] {
                while (!over) {
                  for (const auto &t : targets) {
                    if (syscall(SYS_tgkill, getpid(), t.load(), SIGUSR1) == 0) sent++;
                  }
                }
              });
              for (auto &t : threads) t.join();
              over = true;
              storm.join();
              std::string all;
              for (auto &f : failures) all += f;
              if (sent < 1000) all += "only " + std::to_string(sent) + " signals sent";
              return all;
            }),
            "");
}

TEST(Faults, ParentWithoutStandardDescriptorsGivesExactlyTheFilesAskedFor) {
  TempDir dir;
  EXPECT_EQ(
      InFork([&]() -> std::string {
        close(0);
        close(1);
        close(2);
        std::string failures;
        // Which descriptors the program gets for each set of std files.
        struct Row {
          std::optional<std::string> in, out, err;
          const char *fds;
        };
        const std::string file = dir / "file";
        const Row rows[] = {
            {std::nullopt, std::nullopt, std::nullopt, ""},
            {std::nullopt, file, std::nullopt, "1"},
            {"/dev/null", std::nullopt, file, "0,2"},
            {std::nullopt, std::nullopt, file, "2"},
            {"/dev/null", file, file, "0,1,2"},
        };
        int n = 0;
        for (const Row &row : rows) {
          const std::string state = dir / ("state" + std::to_string(n++));
          const Outcome o = LaunchAndWait(zptest::ProbePath(), {"state", state},
                                          zptest::MakeList({row.in, row.out, row.err}));
          const auto probe = zptest::ParseProbe(zptest::ReadFile(state));
          if (o.result != RESULT_OK || o.exitCode != 0 || zptest::Value(probe, "fds") != row.fds) {
            failures += std::string("asked for ") + row.fds + ": " + Describe(o) + " got fds " +
                        zptest::Value(probe, "fds") + "\n";
          }
        }
        const Outcome missing = LaunchAndWait(dir / "missing", {"exit", "0"});
        if (missing.result != RESULT_OP_FAILED || missing.lastError != ENOENT) {
          failures += "missing program: " + Describe(missing) + "\n";
        }
        const Outcome badFile = LaunchAndWait(zptest::ProbePath(), {"exit", "0"},
                                              zptest::MakeList({std::nullopt, dir.path()}));
        if (badFile.result != RESULT_OP_FAILED || badFile.lastError != EISDIR) {
          failures += "directory as stdout: " + Describe(badFile) + "\n";
        }
        return failures;
      }),
      "");
}

TEST(Faults, SigchldIgnoredEndsEveryWaitWithTheStatusReportedUnknown) {
  TempDir dir;
  EXPECT_EQ(InFork([&]() -> std::string {
              signal(SIGCHLD, SIG_IGN);
              std::string failures;
              auto check = [&](const char *what, ProcessRecord &r, ResultCode rc) {
                if (rc != RESULT_OK || zp::LoadAlive(&r) != 0 || zp::LoadExitCode(&r) != 0 ||
                    zp::LoadLastError(&r) != ECHILD) {
                  failures += std::string(what) + ": result " + std::to_string(rc) + " alive " +
                              std::to_string(zp::LoadAlive(&r)) + " exit " +
                              std::to_string(zp::LoadExitCode(&r)) + " detail " +
                              std::to_string(zp::LoadLastError(&r)) + "\n";
                }
              };
              CStrArray *exit7 = zptest::MakeList({"exit", "7"});
              CStrArray *sleep1 = zptest::MakeList({"sleep", "1"});
              auto launch = [&](ProcessRecord &r, CStrArray *args) {
                return unix_CreateProcess(zptest::ProbePath(), args, nullptr, nullptr, 20, nullptr,
                                          022, nullptr, nullptr, 0, &r);
              };
              ProcessRecord blocking = zptest::NewRecord();
              if (launch(blocking, exit7) != RESULT_OK) failures += "launch failed\n";
              check("blocking wait", blocking, unix_WaitForProcessTermination(&blocking));

              ProcessRecord timed = zptest::NewRecord();
              if (launch(timed, sleep1) != RESULT_OK) failures += "launch failed\n";
              check("timed wait", timed, unix_WaitForProcessTerminationWithTimeout(&timed, 10));

              ProcessRecord pinged = zptest::NewRecord();
              if (launch(pinged, exit7) != RESULT_OK) failures += "launch failed\n";
              ResultCode rc = RESULT_OK;
              for (int i = 0; i < 500 && rc == RESULT_OK && zp::LoadAlive(&pinged) != 0; i++) {
                rc = unix_PingProcess(&pinged);
                usleep(10000);
              }
              check("ping", pinged, rc);

              // A launch that fails still reports its own detail.
              ProcessRecord missing = zptest::NewRecord();
              const ResultCode failed =
                  unix_CreateProcess((dir / "missing").c_str(), exit7, nullptr, nullptr, 20,
                                     nullptr, 022, nullptr, nullptr, 0, &missing);
              if (failed != RESULT_OP_FAILED || zp::LoadLastError(&missing) != ENOENT) {
                failures += "missing program: result " + std::to_string(failed) + "\n";
              }
              for (ProcessRecord *r : {&blocking, &timed, &pinged, &missing}) {
                unix_DoneWithProcess(r);
              }
              ReleaseCStrArray(exit7);
              ReleaseCStrArray(sleep1);
              return failures;
            }),
            "");
}

TEST(Faults, ChildKilledWhileItPreparesItselfIsAFailedLaunchAndReaped) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const zptest::Census before = zptest::TakeCensus();
  // Standard input a FIFO nobody opens: the child waits there until killed.
  ProcessRecord r = zptest::NewRecord();
  std::atomic<int> killed{0};
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zp::ReadPid(&r) <= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const int pid = zp::ReadPid(&r);
    if (pid > 0 && kill(pid, SIGKILL) == 0) killed = pid;
  });
  CStrArray *args = zptest::MakeList({"exit", "0"});
  CStrArray *std = zptest::MakeList({fifo});
  const auto start = std::chrono::steady_clock::now();
  const ResultCode rc = unix_CreateProcess(zptest::ProbePath(), args, nullptr, nullptr, 20, std,
                                           022, nullptr, nullptr, 0, &r);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  killer.join();
  ReleaseCStrArray(args);
  ReleaseCStrArray(std);
  ASSERT_GT(killed.load(), 0);
  EXPECT_EQ(rc, RESULT_OP_FAILED);
  EXPECT_EQ(zp::LoadLastError(&r), ECANCELED);
  EXPECT_EQ(zp::LoadAlive(&r), 0);
  EXPECT_EQ(zp::LoadExitCode(&r), 0);
  EXPECT_LT(seconds, 60) << "the launch waited for a child that was gone";
  int status;
  EXPECT_EQ(waitpid(killed, &status, WNOHANG), -1) << "the child was left unreaped";
  unix_DoneWithProcess(&r);
  zptest::ClosePidfd(&r);
  EXPECT_EQ(Leaks(before), "");
}

// Kills the child of the launch running on `r` once it has spent `delay` in
// it. The child is named by a pidfd of its own, opened as soon as its id is
// known, so that a kill after its launch has collected it reaches no one.
bool KillChildAfter(ProcessRecord &r, std::chrono::microseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zp::ReadPid(&r) <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const int pid = zp::ReadPid(&r);
  const int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) return false;
  std::this_thread::sleep_for(delay);
  const bool killed = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  close(pidfd);
  return killed;
}

TEST(Faults, ChildKilledDuringAFailingProgramSearchIsNeverAStart) {
  // Thousands of missing directories before the inherited ones: the child
  // spends its time inside execve calls that fail.
  std::string path = "PATH=";
  for (int i = 0; i < 3000; i++) path += "/zp-no-dir/" + std::to_string(i) + ":";
  CStrArray *env = zptest::MakeList({path});
  CStrArray *args = zptest::MakeList({"exit", "0"});
  const zptest::Census before = zptest::TakeCensus();
  std::string failures;
  int killedAndFailed = 0;
  for (int round = 0; round < 60; round++) {
    ProcessRecord r = zptest::NewRecord();
    bool killed = false;
    std::thread killer(
        [&] { killed = KillChildAfter(r, std::chrono::microseconds(100 * (round % 10))); });
    const ResultCode rc = unix_CreateProcess("zp-no-such-program", args, env, nullptr, 20, nullptr,
                                             022, nullptr, nullptr, 0, &r);
    killer.join();
    const int32_t detail = zp::LoadLastError(&r);
    if (rc != RESULT_OP_FAILED || (detail != ENOENT && detail != ECANCELED) ||
        zp::LoadAlive(&r) != 0) {
      failures += "round " + std::to_string(round) + ": result " + std::to_string(rc) + " detail " +
                  std::to_string(detail) + (killed ? " (killed)" : "") + "\n";
    }
    if (killed && detail == ECANCELED) killedAndFailed++;
    if (rc == RESULT_OK) unix_WaitForProcessTermination(&r);
    unix_DoneWithProcess(&r);
    zptest::ClosePidfd(&r);
  }
  ReleaseCStrArray(env);
  ReleaseCStrArray(args);
  EXPECT_EQ(failures, "");
  EXPECT_GT(killedAndFailed, 0) << "no child was killed inside its search";
  EXPECT_EQ(Leaks(before), "");
}

// The extended launch of the probe in state mode; the pidfd is closed and the
// child reaped by whoever gets one.
LaunchOutcome LaunchStateProbe(const std::string &stateFile, int stdoutFd = LAUNCH_NO_FD) {
  CStrArray *args = zptest::MakeList({"state", stateFile});
  LaunchRequest request;
  LaunchRequestInit(&request);
  request.executable = zptest::ProbePath();
  request.arguments = args;
  request.stdFds[1] = stdoutFd;
  LaunchOutcome o;
  unix_LaunchProcess(&request, &o);
  ReleaseCStrArray(args);
  if (o.pid > 0) {
    int status;
    waitpid(o.pid, &status, 0);
  }
  if (o.pidfd >= 0) close(o.pidfd);
  return o;
}

std::string DescribeLaunch(const LaunchOutcome &o, bool ran) {
  return "result " + std::to_string(o.result) + " detail " + std::to_string(o.detail) + " pid " +
         std::to_string(o.pid) + " pidfd " + std::to_string(o.pidfd) +
         (ran ? " (the program ran)" : "");
}

TEST(Faults, NoRoomForAPidfdFailsTheExtendedLaunchBeforeTheProgramRuns) {
  TempDir dir;
  EXPECT_EQ(InFork([&]() -> std::string {
              if (!LowerDescriptorLimit(256)) return "setrlimit failed";
              std::vector<int> fillers;
              TakeEveryFreeDescriptor(&fillers);
              // With 0, 1, 2... descriptors free. The launch needs one, for the
              // child's pidfd: with none free the child would run without a
              // pidfd, which a caller with other threads may then not get
              // either, so no child is made.
              std::string report;
              bool ok = true;
              for (int room = 0; room <= 5; room++) {
                for (int i = 0; i < room && !fillers.empty(); i++) {
                  close(fillers.back());
                  fillers.pop_back();
                }
                const std::string state = dir / ("state" + std::to_string(room));
                const LaunchOutcome o = LaunchStateProbe(state);
                const bool ran = access(state.c_str(), F_OK) == 0;
                report += "room " + std::to_string(room) + ": " + DescribeLaunch(o, ran) + "\n";
                if (room >= 1) {
                  ok = ok && o.result == RESULT_OK && ran && o.pidfd >= 3;
                } else {
                  ok = ok && o.result == RESULT_OP_FAILED && o.detail == EMFILE && o.pid == 0 &&
                       !ran;
                }
                TakeEveryFreeDescriptor(&fillers);
              }
              return ok && !zptest::HasChildren() ? "" : report;
            }),
            "");
}

TEST(Faults, ClosedDescriptorGivenAsAStandardOneFailsThatStep) {
  TempDir dir;
  EXPECT_EQ(
      InFork([&]() -> std::string {
        std::string failures;
        // A closed number above 2 is the first the launch's own pipe
        // would take; one below 3 is closed in the caller.
        const int above = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(above);
        close(1);
        for (int fd : {above, 1}) {
          const std::string state = dir / ("state" + std::to_string(fd));
          const LaunchOutcome o = LaunchStateProbe(state, fd);
          const bool ran = access(state.c_str(), F_OK) == 0;
          if (o.result != RESULT_STD_HANDLE_FAILED || o.detail != EBADF || o.pid != 0 || ran) {
            failures += "descriptor " + std::to_string(fd) + ": " + DescribeLaunch(o, ran) + "\n";
          }
        }
        return failures;
      }),
      "");
}

// How a C caller may see a process end: each leaves the record's pidfd to the
// library, which closes it once the end is known.
struct EndingCase {
  const char *name;
  const char *program;  // null: the probe
  std::function<void(ProcessRecord *)> observe;
};

TEST(Faults, CallerThatNeverClosesAPidfdDoesNotRunOutOfDescriptors) {
  const EndingCase cases[] = {
      {"blocking wait", nullptr, [](ProcessRecord *r) { unix_WaitForProcessTermination(r); }},
      {"timed wait", nullptr,
       [](ProcessRecord *r) { unix_WaitForProcessTerminationWithTimeout(r, 30); }},
      {"pinging", nullptr,
       [](ProcessRecord *r) {
         for (int i = 0; i < 3000 && zp::LoadAlive(r) != 0; i++) {
           unix_PingProcess(r);
           usleep(1000);
         }
       }},
      {"exit code", nullptr,
       [](ProcessRecord *r) {
         while (unix_GetProcessExitCode(r) == RESULT_PROCESS_STILL_ACTIVE) usleep(1000);
       }},
      {"failed launch", "/zp-no-such-program", [](ProcessRecord *) {}},
  };
  for (const EndingCase &c : cases) {
    EXPECT_EQ(InFork([&]() -> std::string {
                if (!LowerDescriptorLimit(64)) return "setrlimit failed";
                CStrArray *args = zptest::MakeList({"exit", "0"});
                const int before = zptest::CountOpenDescriptorsBelow(64);
                int launched = 0;
                for (int i = 0; i < 100; i++) {
                  ProcessRecord r = zptest::NewRecord();
                  const char *program = c.program != nullptr ? c.program : zptest::ProbePath();
                  const ResultCode rc = unix_CreateProcess(program, args, nullptr, nullptr, 20,
                                                           nullptr, 022, nullptr, nullptr, 0, &r);
                  if (rc == RESULT_OK) launched++;
                  if (rc != RESULT_OK && zp::LoadLastError(&r) == EMFILE) break;
                  c.observe(&r);
                  unix_DoneWithProcess(&r);  // and nothing else
                }
                ReleaseCStrArray(args);
                const int after = zptest::CountOpenDescriptorsBelow(64);
                const int expected = c.program != nullptr ? 0 : 100;
                if (launched == expected && after == before && !zptest::HasChildren()) return "";
                return std::to_string(launched) + " launched, descriptors " +
                       std::to_string(before) + " -> " + std::to_string(after);
              }),
              "")
        << c.name;
  }
}

}  // namespace
