// SPDX-License-Identifier: Apache-2.0
// The extended launch (unix_LaunchProcess): given descriptors, resource limits,
// the process group or session, inherited context, a replaced environment and
// the pidfd it returns, seen through what zp_probe received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "unix_launch.h"

namespace {

using zptest::MakeList;
using zptest::ParseProbe;
using zptest::ProbePath;
using zptest::ReadFile;
using zptest::TempDir;
using zptest::Value;
using zptest::Values;

// A request for the probe with `arguments`, owning its lists.
class Request {
 public:
  explicit Request(const std::vector<std::string> &arguments) : arguments_(MakeList(arguments)) {
    LaunchRequestInit(&request_);
    request_.executable = ProbePath();
    request_.arguments = arguments_;
  }
  ~Request() {
    ReleaseCStrArray(arguments_);
    if (environment_ != nullptr) ReleaseCStrArray(environment_);
  }
  LaunchRequest *operator->() { return &request_; }
  void Environment(const std::vector<std::string> &entries, bool replace) {
    environment_ = MakeList(entries);
    request_.environment = environment_;
    request_.replaceEnvironment = replace ? 1 : 0;
  }
  LaunchOutcome Launch() {
    LaunchOutcome outcome;
    unix_LaunchProcess(&request_, &outcome);
    return outcome;
  }

 private:
  CStrArray *arguments_;
  CStrArray *environment_ = nullptr;
  LaunchRequest request_;
};

// Reaps the child through its pidfd and returns the siginfo status.
siginfo_t ReapByPidfd(int pidfd) {
  siginfo_t info{};
  while (syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED, nullptr) < 0 && errno == EINTR) {
  }
  return info;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Launches the probe in state mode and returns what it reported; the child is
// reaped through the pidfd the launch returned.
std::multimap<std::string, std::string> ProbeState(Request &request, const std::string &out) {
  LaunchOutcome o = request.Launch();
  EXPECT_EQ(o.result, RESULT_OK) << "detail " << o.detail;
  if (o.result != RESULT_OK) return {};
  EXPECT_GE(o.pidfd, 3);
  siginfo_t info = ReapByPidfd(o.pidfd);
  close(o.pidfd);
  EXPECT_EQ(info.si_pid, o.pid);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);
  return ParseProbe(ReadFile(out));
}

TEST(ExtendedLaunch, GivenDescriptorsReachZeroToTwoAndNothingElse) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int unrelated = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  Request request({"echo", "hello"});
  request->stdFds[0] = devnull;
  request->stdFds[1] = out[1];
  request->stdFds[2] = out[1];  // the error stream joins the output
  LaunchOutcome o = request.Launch();
  close(out[1]);
  ASSERT_EQ(o.result, RESULT_OK) << o.detail;
  EXPECT_EQ(ReadAll(out[0]), "hello\nerr:hello\n");
  EXPECT_EQ(ReapByPidfd(o.pidfd).si_status, 0);
  for (int fd : {out[0], devnull, unrelated, o.pidfd}) close(fd);

  TempDir dir;
  Request state({"state", dir / "state"});
  int log = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  state->stdFds[1] = log;
  auto probe = ProbeState(state, dir / "state");
  close(log);
  EXPECT_EQ(Value(probe, "fds"), "0,1,2");
}

// A descriptor below 3 given for another standard descriptor is read before
// anything overwrites it: stdout and stderr swapped.
TEST(ExtendedLaunch, StandardDescriptorsGivenCrosswise) {
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  int saved1 = dup(1), saved2 = dup(2);
  ASSERT_EQ(dup2(out[1], 1), 1);
  ASSERT_EQ(dup2(err[1], 2), 2);
  Request request({"echo", "x"});
  request->stdFds[1] = 2;
  request->stdFds[2] = 1;
  LaunchOutcome o = request.Launch();
  dup2(saved1, 1);
  dup2(saved2, 2);
  for (int fd : {saved1, saved2, out[1], err[1]}) close(fd);
  ASSERT_EQ(o.result, RESULT_OK) << o.detail;
  EXPECT_EQ(ReadAll(err[0]), "x\n");
  EXPECT_EQ(ReadAll(out[0]), "err:x\n");
  ReapByPidfd(o.pidfd);
  for (int fd : {out[0], err[0], o.pidfd}) close(fd);
}

TEST(ExtendedLaunch, InheritsNicenessMaskAndGroupUnlessAsked) {
  TempDir dir;
  Request request({"state", dir / "state"});
  mode_t mask = umask(027);
  auto probe = ProbeState(request, dir / "state");
  umask(mask);
  EXPECT_EQ(Value(probe, "umask"), "0027");
  EXPECT_EQ(Value(probe, "pgid"), std::to_string(getpgrp()));
  EXPECT_EQ(Value(probe, "sid"), std::to_string(getsid(0)));
  errno = 0;
  EXPECT_EQ(Value(probe, "nice"), std::to_string(getpriority(PRIO_PROCESS, 0)));
}

TEST(ExtendedLaunch, NewSessionLeadsItsOwnSessionAndGroup) {
  TempDir dir;
  Request request({"state", dir / "state"});
  request->groupMode = LAUNCH_GROUP_SESSION;
  auto probe = ProbeState(request, dir / "state");
  EXPECT_EQ(Value(probe, "sid"), Value(probe, "pid"));
  EXPECT_EQ(Value(probe, "pgid"), Value(probe, "pid"));
}

// Ignored unless the request keeps them: the C layer's default stays as it was.
TEST(ExtendedLaunch, TerminalSignalsIgnoredUnlessKept) {
  for (int32_t keep : {0, 1}) {
    TempDir dir;
    Request request({"state", dir / "state"});
    request->keepTerminalSignals = keep;
    auto probe = ProbeState(request, dir / "state");
    EXPECT_EQ(Value(probe, "sigttou"), keep ? "dfl" : "ign") << keep;
    EXPECT_EQ(Value(probe, "sigttin"), keep ? "dfl" : "ign") << keep;
  }
}

TEST(ExtendedLaunch, ResourceLimitsAreSetAndAFailureNamesTheResource) {
  TempDir dir;
  Request request({"state", dir / "state"});
  LaunchLimit limits[] = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 64, 128}};
  request->limits = limits;
  request->limitCount = 2;
  auto probe = ProbeState(request, dir / "state");
  EXPECT_EQ(Value(probe, "nofile"), "64:128");

  // A soft limit above the hard one is refused for anyone.
  LaunchLimit bad[] = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 256, 128}};
  Request failing({"exit", "0"});
  failing->limits = bad;
  failing->limitCount = 2;
  LaunchOutcome o = failing.Launch();
  EXPECT_EQ(o.result, RESULT_RESOURCE_LIMIT_FAILED + static_cast<int>(RLIMIT_NOFILE));
  EXPECT_EQ(o.detail, EINVAL);
  EXPECT_EQ(o.pidfd, -1);
  int status;
  EXPECT_EQ(waitpid(o.pid, &status, WNOHANG), -1) << "the failed child is reaped";
}

TEST(ExtendedLaunch, ReplacedEnvironmentIsExactlyTheList) {
  TempDir dir;
  Request request({"state", dir / "state"});
  request.Environment({"A=1", "PATH=/nowhere"}, true);
  auto probe = ProbeState(request, dir / "state");
  EXPECT_EQ(Values(probe, "env"), (std::vector<std::string>{"A=1", "PATH=/nowhere"}));
}

TEST(ExtendedLaunch, PidfdNamesTheChildAndSignalsReachIt) {
  Request request({"sleep", "30"});
  LaunchOutcome o = request.Launch();
  ASSERT_EQ(o.result, RESULT_OK);
  pollfd p{o.pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "running";
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, o.pidfd, SIGKILL, nullptr, 0), 0);
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  siginfo_t info = ReapByPidfd(o.pidfd);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
  EXPECT_NE(fcntl(o.pidfd, F_GETFD) & FD_CLOEXEC, 0);
  close(o.pidfd);
}

TEST(ExtendedLaunch, FailedStepKeepsItsCodeAndDetail) {
  Request request({"exit", "0"});
  request->workingDirectory = "/no/such/dir";
  LaunchOutcome o = request.Launch();
  EXPECT_EQ(o.result, RESULT_INVALID_DIRECTORY);
  EXPECT_EQ(o.detail, ENOENT);
  EXPECT_GT(o.pid, 0);
  EXPECT_EQ(o.pidfd, -1);
}

// The exec has a code of its own here, where unix_CreateProcess shares
// RESULT_OP_FAILED with the launch's own system calls.
TEST(ExtendedLaunch, FailedExecHasItsOwnCode) {
  struct Row {
    const char *executable;
    int detail;
  } rows[] = {
      {"/no/such/program", ENOENT}, {"zp-no-such-program", ENOENT}, {"/etc/passwd", EACCES}};
  for (const Row &row : rows) {
    Request request({});
    request->executable = row.executable;
    LaunchOutcome o = request.Launch();
    EXPECT_EQ(o.result, RESULT_EXEC_FAILED) << row.executable;
    EXPECT_EQ(o.detail, row.detail) << row.executable;
    EXPECT_EQ(o.pidfd, -1) << row.executable;
  }
}

}  // namespace
