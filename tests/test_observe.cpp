// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "census.h"
#include "observe_internal.h"
#include "record_access.h"
#include "support.h"

namespace {

using std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin, when asked for
  int out = -1;  // read end of the child's stdout, when asked for
};

struct SpawnOptions {
  bool pipeIn = false;
  bool pipeOut = false;
  const char *coreDir = nullptr;  // run there with core dumps allowed
};

// Starts zp_probe with the given arguments; stdin is /dev/null unless piped.
Child Spawn(const std::vector<std::string> &args, SpawnOptions opt = {}) {
  std::vector<std::string> all = {zptest::ProbePath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (opt.pipeIn && pipe2(in, O_CLOEXEC) != 0) return {};
  if (opt.pipeOut && pipe2(out, O_CLOEXEC) != 0) return {};
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(opt.pipeIn ? in[0] : devnull, 0);
    if (opt.pipeOut) dup2(out[1], 1);
    if (opt.coreDir != nullptr) {
      rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      if (chdir(opt.coreDir) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(devnull);
  Child c;
  c.pid = pid;
  if (opt.pipeIn) {
    close(in[0]);
    c.in = in[1];
  }
  if (opt.pipeOut) {
    close(out[1]);
    c.out = out[0];
  }
  return c;
}

// A record as the launch leaves it for a child that started.
ProcessRecord ChildRecord(pid_t pid) {
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(pid));
  r.alive = 1;
  return r;
}

// Waits until the child has ended without collecting it.
siginfo_t PeekEnd(pid_t pid) {
  siginfo_t info = {};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
  return info;
}

bool Reaped(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool HavePidfds() {
  int fd = OpenPidfd(getpid());
  if (fd < 0) return false;
  close(fd);
  return true;
}

void ClosePidfd(ProcessRecord &r) {
  if (r.pidfd > 0) close(r.pidfd);
  r.pidfd = 0;
}

char ProcState(pid_t pid) {
  std::string stat = zptest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

void AwaitState(pid_t pid, char state) {
  for (int i = 0; i < 5000 && ProcState(pid) != state; i++) usleep(1000);
}

// Reads the first line the child prints: the pid of its own child.
pid_t ReadPidLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return std::atoi(line.c_str());
}

// ---- Exit status decoding, through the liveness check and the blocking wait

struct EndCase {
  const char *name;
  std::vector<std::string> args;
  int32_t exitCode;
  bool core;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class EndTest : public testing::TestWithParam<std::tuple<EndCase, bool>> {};

TEST_P(EndTest, RecordsExitStatusOrSignalAndReapsOnce) {
  const auto &[c, viaWait] = GetParam();
  zptest::TempDir dir;
  SpawnOptions opt;
  if (c.core) opt.coreDir = dir.path().c_str();
  Child child = Spawn(c.args, opt);
  ASSERT_GT(child.pid, 0);
  ProcessRecord r = ChildRecord(child.pid);
  r.lastError = 99;

  if (viaWait) {
    EXPECT_EQ(RESULT_OK, unix_WaitForProcessTermination(&r));
  } else {
    siginfo_t info = PeekEnd(child.pid);
    if (c.core && info.si_code != CLD_DUMPED) {
      std::printf("note: no core was dumped here, so the core-dump flag went untested\n");
    }
    EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  }
  EXPECT_EQ(c.exitCode, r.exitCode);
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.lastError);
  EXPECT_TRUE(Reaped(child.pid));

  // Once reaped only the existence check is left, and it keeps the exit code.
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(c.exitCode, r.exitCode);
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(RESULT_OK, unix_GetProcessExitCode(&r));
  EXPECT_EQ(c.exitCode, r.exitCode);
}

const EndCase kEndCases[] = {
    {"Exit3", {"exit", "3"}, 3, false},
    {"ExitMinus1", {"exit", "-1"}, 255, false},
    {"Exit15", {"exit", "15"}, 15, false},
    {"Sigkill", {"kill", "9"}, 9, false},
    {"SigsegvWithCore", {"kill", "11"}, 11, true},
    {"Sigterm", {"kill", "15"}, 15, false},
};

INSTANTIATE_TEST_SUITE_P(Observe, EndTest,
                         testing::Combine(testing::ValuesIn(kEndCases), testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "ViaWait" : "ViaPing");
                         });

// ---- Running, stopped and stopped-by-us children

TEST(Observe, StopEndsChildWithSigtermAndLeavesAliveAlone) {
  Child child = Spawn({"sleep", "1000"});
  ProcessRecord r = ChildRecord(child.pid);
  r.lastError = 99;
  EXPECT_EQ(RESULT_OK, unix_StopProcess(&r));
  EXPECT_EQ(0, r.lastError);
  EXPECT_EQ(1, r.alive);
  EXPECT_EQ(RESULT_OK, unix_WaitForProcessTermination(&r));
  EXPECT_EQ(15, r.exitCode);
  EXPECT_EQ(0, r.alive);

  // Gone now: the SIGTERM meets ESRCH, which is no failure, and alive is not
  // the stop's to change. A record whose end is known is left as it is.
  for (int32_t alive : {0, 1}) {
    r.alive = alive;
    r.lastError = 99;
    EXPECT_EQ(RESULT_OK, unix_StopProcess(&r));
    EXPECT_EQ(alive != 0 ? 0 : 99, r.lastError);
    EXPECT_EQ(alive, r.alive);
  }
}

TEST(Observe, RunningAndStoppedChildCountAsAlive) {
  Child child = Spawn({"sleep", "1000"});
  ProcessRecord r = ChildRecord(child.pid);
  r.exitCode = 77;  // must stay untouched while the child lives
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(1, r.alive);

  ASSERT_EQ(0, kill(child.pid, SIGSTOP));
  siginfo_t info = {};
  ASSERT_EQ(0, waitid(P_PID, child.pid, &info, WSTOPPED | WNOWAIT));
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(1, r.alive);
  EXPECT_EQ(0, r.lastError);
  ProcessRecord adopted = zptest::AdoptedRecord(std::to_string(child.pid));
  EXPECT_EQ(RESULT_OK, unix_AdoptProcess(&adopted));
  EXPECT_EQ(1, adopted.alive);
  ClosePidfd(adopted);
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, unix_GetProcessExitCode(&r));
  EXPECT_EQ(0, r.lastError);
  EXPECT_EQ(77, r.exitCode);

  kill(child.pid, SIGKILL);
  EXPECT_EQ(RESULT_OK, unix_WaitForProcessTermination(&r));
  EXPECT_EQ(9, r.exitCode);
}

// ---- Processes that are not our children

TEST(Observe, AdoptsOwnProcess) {
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(getpid()));
  EXPECT_EQ(RESULT_OK, unix_AdoptProcess(&r));
  EXPECT_EQ(1, r.alive);
  EXPECT_EQ(0, r.lastError);
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, unix_GetProcessExitCode(&r));
  ClosePidfd(r);
}

TEST(Observe, RefusesToAdoptAnIdNoProcessHolds) {
  Child child = Spawn({"exit", "0"});
  PeekEnd(child.pid);
  int status;
  waitpid(child.pid, &status, 0);
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(child.pid));
  r.lastError = 99;
  EXPECT_EQ(RESULT_PROCESS_HAS_EXITED, unix_AdoptProcess(&r));
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.lastError);
}

TEST(Observe, AdoptsAndWaitsForNonChild) {
  Child parent = Spawn({"grandchild", "1000"}, {.pipeOut = true});
  pid_t pid = ReadPidLine(parent.out);
  ASSERT_GT(pid, 0);
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(pid));
  ASSERT_EQ(RESULT_OK, unix_AdoptProcess(&r));
  EXPECT_EQ(1, r.alive);
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(1, r.alive);
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, unix_GetProcessExitCode(&r));

  ResultCode waited = -1;
  std::thread waiter([&] { waited = unix_WaitForProcessTermination(&r); });
  usleep(50 * 1000);
  auto stopped = steady_clock::now();
  EXPECT_EQ(RESULT_OK, unix_StopProcess(&r));
  waiter.join();
  auto took = steady_clock::now() - stopped;
  EXPECT_EQ(RESULT_OK, waited);
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.exitCode);  // never learned for a non-child
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the end was not seen through the pidfd";
  EXPECT_EQ(RESULT_OK, unix_GetProcessExitCode(&r));
  EXPECT_EQ(0, r.exitCode);

  int status;
  waitpid(parent.pid, &status, 0);
  close(parent.out);
  ClosePidfd(r);
}

// ---- The polling wait on a fake clock

struct FakeWorld {
  int64_t now = 0;
  int64_t endsAt = INT64_MAX;  // the pidfd turns readable
  int64_t goneAt = INT64_MAX;  // the liveness check stops finding the process
  int64_t failAt = INT64_MAX;  // the liveness check fails from then on
  int openResult = -ENOSYS;
  std::vector<int64_t> checks;
  std::vector<std::pair<int, int64_t>> pauses;  // (fd, ms)
  std::vector<int> opened, closed;
  std::function<void(ProcessRecord *)> onCheck;
};
FakeWorld *g_world;

ResultCode FakeCheck(ProcessRecord *r) {
  FakeWorld &w = *g_world;
  w.checks.push_back(w.now);
  if (w.onCheck) w.onCheck(r);
  if (w.now >= w.failAt) {
    zp::StoreLastError(r, EPERM);
    return RESULT_OP_FAILED;
  }
  zp::StoreAlive(r, w.now < w.goneAt ? 1 : 0);
  zp::StoreLastError(r, 0);
  return RESULT_OK;
}
int FakeOpen(int pid) {
  g_world->opened.push_back(pid);
  return g_world->openResult;
}
void FakeClose(int fd) { g_world->closed.push_back(fd); }
bool FakePause(int fd, int64_t ms) {
  FakeWorld &w = *g_world;
  w.pauses.emplace_back(fd, ms);
  if (fd >= 0 && w.endsAt <= w.now + ms) {
    w.now = std::max(w.now, w.endsAt);
    return true;
  }
  w.now += ms;
  return false;
}
int64_t FakeNow() { return g_world->now; }
constexpr zp::WaitHooks kFakeHooks = {FakeCheck, FakeOpen, FakeClose, FakePause, FakeNow};

class FakeClock : public testing::Test {
 protected:
  void SetUp() override { g_world = &world; }
  void TearDown() override { g_world = nullptr; }
  ResultCode Wait(int32_t limit) { return zp::PollingWait(&record, limit, kFakeHooks); }
  std::vector<int64_t> PauseLengths() const {
    std::vector<int64_t> v;
    for (auto &p : world.pauses) v.push_back(p.second);
    return v;
  }
  FakeWorld world;
  ProcessRecord record = ChildRecord(4242);
};

struct CadenceCase {
  const char *name;
  int32_t limit;
  int64_t goneAt;
  int64_t failAt;
  ResultCode result;
  std::vector<int64_t> checks;
  std::vector<int64_t> pauses;
};

void PrintTo(const CadenceCase &c, std::ostream *os) { *os << c.name; }

class Cadence : public FakeClock, public testing::WithParamInterface<CadenceCase> {};

TEST_P(Cadence, ChecksEveryTwoSecondsAndOnceMoreAfterTheLastPause) {
  const CadenceCase &c = GetParam();
  world.goneAt = c.goneAt;
  world.failAt = c.failAt;
  record.lastError = 99;
  record.exitCode = 5;
  EXPECT_EQ(c.result, Wait(c.limit));
  EXPECT_EQ(c.checks, world.checks);
  EXPECT_EQ(c.pauses, PauseLengths());
  EXPECT_EQ(c.result == RESULT_OP_FAILED ? EPERM : 0, record.lastError);
  EXPECT_EQ(5, record.exitCode);
  EXPECT_TRUE(world.closed.empty());
  for (auto &p : world.pauses) EXPECT_EQ(-1, p.first);
  if (c.checks.empty()) {
    EXPECT_EQ(1, record.alive);
  }
}

constexpr int64_t kNever = INT64_MAX;
const CadenceCase kCadenceCases[] = {
    {"LimitZero", 0, kNever, kNever, RESULT_PROCESS_STILL_ACTIVE, {}, {}},
    {"LimitMinus5", -5, kNever, kNever, RESULT_PROCESS_STILL_ACTIVE, {}, {}},
    {"Limit1", 1, kNever, kNever, RESULT_PROCESS_STILL_ACTIVE, {0, 1000}, {1000}},
    {"Limit4", 4, kNever, kNever, RESULT_PROCESS_STILL_ACTIVE, {0, 2000, 4000}, {2000, 2000}},
    {"Limit5",
     5,
     kNever,
     kNever,
     RESULT_PROCESS_STILL_ACTIVE,
     {0, 2000, 4000, 5000},
     {2000, 2000, 1000}},
    {"EndsDuringLastPause", 5, 4500, kNever, RESULT_OK, {0, 2000, 4000, 5000}, {2000, 2000, 1000}},
    {"AlreadyEnded", 5, 0, kNever, RESULT_OK, {0}, {}},
    {"NoLimit", -1, 5000, kNever, RESULT_OK, {0, 2000, 4000, 6000}, {2000, 2000, 2000}},
    {"CheckFails", -1, kNever, 2000, RESULT_OP_FAILED, {0, 2000}, {2000}},
};

INSTANTIATE_TEST_SUITE_P(PollingWait, Cadence, testing::ValuesIn(kCadenceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FakeClock, PidfdWakeLeadsToARecheckAndTheFdIsClosed) {
  world.openResult = 100;
  world.endsAt = world.goneAt = 3000;
  EXPECT_EQ(RESULT_OK, Wait(-1));
  EXPECT_EQ((std::vector<int64_t>{0, 2000, 3000}), world.checks);
  EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{100, 2000}, {100, 2000}}), world.pauses);
  EXPECT_EQ(std::vector<int>{4242}, world.opened);
  EXPECT_EQ(std::vector<int>{100}, world.closed);
}

TEST_F(FakeClock, RechecksWhileTheParentHasNotReapedYet) {
  world.openResult = 100;
  world.endsAt = 500;
  world.goneAt = 530;
  EXPECT_EQ(RESULT_OK, Wait(-1));
  EXPECT_EQ((std::vector<int64_t>{0, 500, 501, 504, 510, 520, 540}), world.checks);
  EXPECT_EQ(std::vector<int>{100}, world.closed);
}

TEST_F(FakeClock, ZombieKeepsTheTwoSecondCadenceWithoutPollingThePidfdAgain) {
  world.openResult = 100;
  world.endsAt = 500;
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, Wait(6));
  // The check at 0, eight rechecks over 100 ms after the wake, then 2, 4, 6 s.
  ASSERT_EQ(12u, world.checks.size());
  EXPECT_EQ(600, world.checks[8]);
  EXPECT_EQ((std::vector<int64_t>{2000, 4000, 6000}),
            std::vector<int64_t>(world.checks.end() - 3, world.checks.end()));
  int fdPauses = 0;
  for (auto &p : world.pauses) fdPauses += p.first >= 0;
  EXPECT_EQ(1, fdPauses);
  EXPECT_EQ(std::vector<int>{100}, world.closed);
}

TEST_F(FakeClock, ProcessGoneBeforeItsPidfdOpensIsRecheckedAtOnce) {
  world.openResult = -ESRCH;
  world.goneAt = 1;
  EXPECT_EQ(RESULT_OK, Wait(-1));
  EXPECT_EQ((std::vector<int64_t>{0, 0, 1}), world.checks);
  EXPECT_TRUE(world.closed.empty());
}

TEST_F(FakeClock, FollowsTheProcessOnceAnotherThreadLaunchesIt) {
  record = zptest::NewRecord();
  world.openResult = 100;
  world.endsAt = world.goneAt = 5000;
  world.onCheck = [this](ProcessRecord *r) {
    if (world.now >= 2000 && zp::ReadPid(r) == 0) zp::StorePidNumber(r, 4242);
  };
  EXPECT_EQ(RESULT_OK, Wait(-1));
  EXPECT_EQ(std::vector<int>{4242}, world.opened);  // nothing opened for "0"
  EXPECT_EQ(-1, world.pauses.front().first);
  EXPECT_EQ(5000, world.checks.back());
  EXPECT_EQ(std::vector<int>{100}, world.closed);
}

// ---- The polling wait on real processes, with its clock sped up twentyfold

constexpr int kSpeedUp = 20;
std::atomic<int> g_realChecks{0};
std::atomic<int> g_fdPauses{0};

ResultCode CountedCheck(ProcessRecord *r) {
  g_realChecks++;
  return zp::SystemWaitHooks().check(r);
}
bool FastPause(int fd, int64_t ms) {
  if (fd >= 0) g_fdPauses++;
  return zp::SystemWaitHooks().pause(fd, std::max<int64_t>(1, ms / kSpeedUp));
}
int64_t FastNow() { return zp::SystemWaitHooks().nowMs() * kSpeedUp; }
const zp::WaitHooks kFastHooks = {CountedCheck, zp::SystemWaitHooks().openPidfd,
                                  zp::SystemWaitHooks().closeFd, FastPause, FastNow};

TEST(RealPollingWait, UnreapedNonChildIsNotSpunOn) {
  Child parent = Spawn({"grandchild", "1000"}, {.pipeIn = true, .pipeOut = true});
  pid_t pid = ReadPidLine(parent.out);
  ASSERT_GT(pid, 0);
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(pid));
  ASSERT_EQ(RESULT_OK, unix_AdoptProcess(&r));
  kill(pid, SIGKILL);
  AwaitState(pid, 'Z');

  g_realChecks = g_fdPauses = 0;
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, zp::PollingWait(&r, 6, kFastHooks));
  EXPECT_EQ(12, g_realChecks.load());
  EXPECT_LE(g_fdPauses.load(), 1);

  close(parent.in);  // the parent now reaps it
  int status;
  waitpid(parent.pid, &status, 0);
  g_realChecks = 0;
  EXPECT_EQ(RESULT_OK, zp::PollingWait(&r, 6, kFastHooks));
  EXPECT_EQ(1, g_realChecks.load());
  EXPECT_EQ(0, r.alive);
  close(parent.out);
  ClosePidfd(r);
}

class FollowLaunch : public testing::TestWithParam<bool> {};

// Another thread launches the process while the wait (and a pinger) already
// run: as the launch does, it stores the pidfd (when asked to) before it
// publishes the id.
TEST_P(FollowLaunch, WaitOnUnlaunchedRecordFollowsTheLaunchedChild) {
  const bool withPidfd = GetParam();
  ProcessRecord r = zptest::NewRecord();
  ResultCode waited = -1;
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    waited = zp::PollingWait(&r, -1, kFastHooks);
    ended = true;
  });
  std::thread pinger([&] {
    while (!ended) {
      unix_PingProcess(&r);
      usleep(1000);
    }
  });
  Child child = Spawn({"sleep", "1000"});
  if (withPidfd) zp::StorePidfd(&r, OpenPidfd(child.pid));
  zp::StorePidNumber(&r, child.pid);
  usleep(150 * 1000);
  kill(child.pid, SIGKILL);
  waiter.join();
  pinger.join();
  EXPECT_EQ(RESULT_OK, waited);
  EXPECT_EQ(9, r.exitCode);
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.lastError);
  EXPECT_TRUE(Reaped(child.pid));
  ClosePidfd(r);
}

INSTANTIATE_TEST_SUITE_P(RealPollingWait, FollowLaunch, testing::Bool(),
                         [](const auto &info) { return info.param ? "Pidfd" : "ById"; });

// ---- The process named by its pidfd

// Whether SIGTERM waits, blocked, among the process-wide pending signals.
bool SigtermPending(pid_t pid) {
  std::string status = zptest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

// Starts a child that takes exactly the given (free) process id and sleeps
// with SIGTERM blocked, so that a SIGTERM sent to it stays visible. Needs
// CAP_SYS_ADMIN; -1 when the id could not be had.
pid_t SpawnWithId(pid_t id) {
  std::string probe = zptest::ProbePath();
  char arg1[] = "sleep", arg2[] = "1000";
  char *argv[] = {probe.data(), arg1, arg2, nullptr};
  char *envp[] = {nullptr};
  pid_t tid[1] = {id};
  clone_args args = {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(tid);
  args.set_tid_size = 1;
  long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    // Raw calls only: this is a copy of a threaded process.
    uint64_t term = 1ull << (SIGTERM - 1);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &term, nullptr, sizeof term);
    syscall(SYS_execve, argv[0], argv, envp);
    syscall(SYS_exit_group, 127);
  }
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

class ReusedId : public testing::TestWithParam<bool> {};

// A process the record named has ended and been collected outside the
// library, and a stranger now holds its id: neither the stop nor the liveness
// check may reach the stranger, and its status is not the record's.
TEST_P(ReusedId, OperationsReachOnlyTheProcessThePidfdNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!HavePidfds()) GTEST_SKIP() << "no pidfds here";
  const bool adopted = GetParam();
  Child first = Spawn({"sleep", "1000"});
  ProcessRecord r = ChildRecord(first.pid);
  if (adopted) {
    r = zptest::AdoptedRecord(std::to_string(first.pid));
    ASSERT_EQ(RESULT_OK, unix_AdoptProcess(&r));
  } else {
    r.pidfd = OpenPidfd(first.pid);
  }
  KillAndReap(first.pid);
  pid_t stranger = SpawnWithId(first.pid);
  if (stranger < 0) {
    ClosePidfd(r);
    GTEST_SKIP() << "the id was taken again before the test could take it";
  }
  AwaitState(stranger, 'S');

  EXPECT_EQ(RESULT_OK, unix_StopProcess(&r));
  EXPECT_FALSE(SigtermPending(stranger)) << "the stop signalled the stranger";
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(0, r.alive);

  // The stranger ends too; the record's checks must leave its status alone.
  kill(stranger, SIGKILL);
  AwaitState(stranger, 'Z');
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(RESULT_OK, unix_WaitForProcessTermination(&r));
  EXPECT_EQ(0, r.exitCode);
  int status = 0;
  EXPECT_EQ(stranger, waitpid(stranger, &status, WNOHANG)) << "the stranger was collected";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ClosePidfd(r);
}

INSTANTIATE_TEST_SUITE_P(Pidfd, ReusedId, testing::Bool(),
                         [](const auto &info) { return info.param ? "Adopted" : "Child"; });

TEST(Pidfd, AdoptionKeepsItsPidfdAboveTheStandardDescriptorsAndCloseOnExec) {
  if (!HavePidfds()) GTEST_SKIP() << "no pidfds here";
  int saved = dup(0);
  close(0);  // the lowest free descriptor is now 0
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(getpid()));
  ResultCode rc = unix_AdoptProcess(&r);
  dup2(saved, 0);
  close(saved);
  ASSERT_EQ(RESULT_OK, rc);
  EXPECT_GE(r.pidfd, 3);
  EXPECT_EQ(FD_CLOEXEC, fcntl(r.pidfd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(1, r.adopted);
  // A failed adoption leaves no descriptor behind.
  ProcessRecord gone = zptest::AdoptedRecord("0");
  EXPECT_EQ(RESULT_PROCESS_HAS_EXITED, unix_AdoptProcess(&gone));
  EXPECT_EQ(0, gone.pidfd);
  ClosePidfd(r);
}

TEST_F(FakeClock, PausesOnTheRecordsOwnPidfdAndLeavesItOpen) {
  world.openResult = 100;
  record.pidfd = 55;
  world.endsAt = world.goneAt = 3000;
  EXPECT_EQ(RESULT_OK, Wait(-1));
  EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{55, 2000}, {55, 2000}}), world.pauses);
  EXPECT_TRUE(world.opened.empty());
  EXPECT_TRUE(world.closed.empty());
}

// ---- Adoption: never reaps, refuses thread ids

// A child of this process, adopted by its id as a JVM's own ProcessBuilder
// child would be: every operation on the adopted record leaves its status to
// its parent.
TEST(Adoption, AdoptedChildIsNeverReapedAndItsStatusStaysWithItsParent) {
  Child child = Spawn({"exit", "7"});
  ProcessRecord r = zptest::AdoptedRecord(std::to_string(child.pid));
  ASSERT_EQ(RESULT_OK, unix_AdoptProcess(&r));
  PeekEnd(child.pid);
  EXPECT_EQ(RESULT_OK, unix_PingProcess(&r));
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, unix_GetProcessExitCode(&r));
  EXPECT_EQ(RESULT_PROCESS_STILL_ACTIVE, zp::PollingWait(&r, 2, kFastHooks));
  ResultCode waited = -1;
  std::thread waiter([&] { waited = unix_WaitForProcessTermination(&r); });
  usleep(100 * 1000);  // the wait's chance to take the status

  int status = 0;
  EXPECT_EQ(child.pid, waitpid(child.pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
  waiter.join();
  EXPECT_EQ(RESULT_OK, waited);
  EXPECT_EQ(RESULT_OK, unix_GetProcessExitCode(&r));
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.exitCode);
  ClosePidfd(r);
}

int NoPidfds(int) { return -ENOSYS; }

class ThreadIdAdoption : public testing::TestWithParam<bool> {};

TEST_P(ThreadIdAdoption, AThreadIdNamesNoProcess) {
  const bool withPidfds = GetParam();
  auto adopt = [&](ProcessRecord *r) {
    return withPidfds ? unix_AdoptProcess(r) : zp::AdoptWith(r, NoPidfds);
  };
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    tid = gettid();
    while (!done) usleep(1000);
  });
  while (tid == 0) sched_yield();

  ProcessRecord r = zptest::AdoptedRecord(std::to_string(tid));
  r.lastError = 99;
  EXPECT_EQ(RESULT_PROCESS_HAS_EXITED, adopt(&r));
  EXPECT_EQ(0, r.lastError);
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.pidfd);
  done = true;
  thread.join();

  // The id of the process itself (its main thread) is still a process.
  ProcessRecord self = zptest::AdoptedRecord(std::to_string(getpid()));
  EXPECT_EQ(RESULT_OK, adopt(&self));
  EXPECT_EQ(1, self.alive);
  EXPECT_EQ(withPidfds && HavePidfds(), self.pidfd > 0);
  ClosePidfd(self);
}

INSTANTIATE_TEST_SUITE_P(Adoption, ThreadIdAdoption, testing::Bool(),
                         [](const auto &info) { return info.param ? "Pidfd" : "ById"; });

// ---- A child whose status the kernel dropped (SIGCHLD ignored)

enum class Op { kPing, kExitCode, kBlockingWait, kPollingWait };

struct LostCase {
  const char *name;
  Op op;
  bool noCldWait;  // SA_NOCLDWAIT instead of SIG_IGN
  bool pidfd;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class LostStatus : public testing::TestWithParam<LostCase> {};

TEST_P(LostStatus, EndIsReportedWithTheStatusUnknown) {
  const LostCase &c = GetParam();
  if (c.pidfd && !HavePidfds()) GTEST_SKIP() << "no pidfds here";
  struct sigaction ignore = {}, old;
  if (c.noCldWait) {
    ignore.sa_handler = SIG_DFL;
    ignore.sa_flags = SA_NOCLDWAIT;
  } else {
    ignore.sa_handler = SIG_IGN;
  }
  sigaction(SIGCHLD, &ignore, &old);
  Child child = Spawn({"sleep", "1000"});
  ProcessRecord r = ChildRecord(child.pid);
  if (c.pidfd) r.pidfd = OpenPidfd(child.pid);
  const bool waits = c.op == Op::kBlockingWait || c.op == Op::kPollingWait;
  // The waits are already waiting when the child dies; the others ask after.
  std::thread killer([&] {
    if (waits) usleep(50 * 1000);
    kill(child.pid, SIGKILL);
  });
  if (!waits) {
    killer.join();
    while (kill(child.pid, 0) == 0) usleep(1000);
  }
  ResultCode rc = -1;
  switch (c.op) {
    case Op::kPing:
      rc = unix_PingProcess(&r);
      break;
    case Op::kExitCode:
      rc = unix_GetProcessExitCode(&r);
      break;
    case Op::kBlockingWait:
      rc = unix_WaitForProcessTermination(&r);
      break;
    case Op::kPollingWait:
      rc = zp::PollingWait(&r, 60, kFastHooks);
      break;
  }
  if (killer.joinable()) killer.join();
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(RESULT_OK, rc);
  EXPECT_EQ(0, r.alive);
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(ECHILD, r.lastError);
  ClosePidfd(r);
}

const LostCase kLostCases[] = {
    {"PingIgnored", Op::kPing, false, false},
    {"ExitCodeIgnored", Op::kExitCode, false, false},
    {"BlockingWaitIgnored", Op::kBlockingWait, false, false},
    {"PollingWaitIgnored", Op::kPollingWait, false, false},
    {"PingNoCldWait", Op::kPing, true, false},
    {"BlockingWaitNoCldWait", Op::kBlockingWait, true, false},
    {"PingIgnoredPidfd", Op::kPing, false, true},
    {"ExitCodeIgnoredPidfd", Op::kExitCode, false, true},
    {"BlockingWaitIgnoredPidfd", Op::kBlockingWait, false, true},
    {"PollingWaitNoCldWaitPidfd", Op::kPollingWait, true, true},
};

INSTANTIATE_TEST_SUITE_P(Observe, LostStatus, testing::ValuesIn(kLostCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Ids that name no process, inside a pid namespace of their own

// Runs every operation on records whose pidText names no process. Signals
// that escape would reach this namespace's init (the caller, which counts
// SIGTERMs) or its other member, the canary. Returns the failures as text.
std::atomic<int> g_sigterms{0};
std::string RunNoProcessRows() {
  std::string failures;
  auto expect = [&](bool ok, const std::string &what) {
    if (!ok) failures += what + "\n";
  };
  for (const char *text : {"0", "-1", "abc", "4294967297", "-4294967296", ""}) {
    std::string t = std::string("\"") + text + "\": ";
    for (int32_t alive : {0, 1}) {
      ProcessRecord r = zptest::AdoptedRecord(text);
      r.alive = alive;
      // An ended record keeps its detail.
      const int32_t detail = alive != 0 ? 0 : 99;
      r.lastError = 99;
      expect(unix_PingProcess(&r) == RESULT_OK && r.alive == alive && r.lastError == detail,
             t + "ping");
      r.lastError = 99;
      expect(unix_StopProcess(&r) == RESULT_OK && r.alive == alive && r.lastError == detail,
             t + "stop");
      expect(unix_GetProcessExitCode(&r) == (alive ? RESULT_PROCESS_STILL_ACTIVE : RESULT_OK),
             t + "exit code");
    }
    ProcessRecord failed = zptest::AdoptedRecord(text);
    expect(unix_WaitForProcessTermination(&failed) == RESULT_OK, t + "wait after failed launch");
    ProcessRecord adopted = zptest::AdoptedRecord(text);
    adopted.alive = 1;
    expect(unix_AdoptProcess(&adopted) == RESULT_PROCESS_HAS_EXITED && adopted.alive == 0 &&
               adopted.lastError == 0,
           t + "adopt");
  }
  return failures;
}

TEST(NoProcess, IdsThatNameNoProcessSignalNoOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    pid_t init = fork();
    if (init == 0) {
      // pid 1 of the namespace, in a process group of its own, so that a
      // signal to "every process" or to "my group" stays in here.
      setpgid(0, 0);
      pid_t canary = fork();  // before the handler, so it dies of a SIGTERM
      if (canary == 0) {
        for (;;) pause();
      }
      struct sigaction sa = {};
      sa.sa_handler = [](int) { g_sigterms++; };
      sigaction(SIGTERM, &sa, nullptr);
      std::string failures = RunNoProcessRows();
      usleep(20 * 1000);
      if (g_sigterms != 0) failures += "a SIGTERM reached the namespace's init\n";
      int status;
      if (waitpid(canary, &status, WNOHANG) != 0) failures += "the canary was signalled\n";
      kill(canary, SIGKILL);
      if (write(report[1], failures.data(), failures.size()) < 0) _exit(1);
      _exit(0);
    }
    int status;
    waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(report[1]);
  std::string failures;
  char buf[512];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) failures.append(buf, n);
  close(report[0]);
  int status;
  waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("", failures);
}

// ---- A process we may not signal

struct Row {
  ResultCode result;
  int32_t lastError;
  int32_t alive;
};

TEST(Observe, ExistenceCheckThatMayNotSignal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Child target = Spawn({"sleep", "1000"});
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  pid_t helper = fork();
  if (helper == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Row rows[6];
    auto run = [&](int i, int32_t alive, auto op) {
      ProcessRecord r = zptest::AdoptedRecord(std::to_string(target.pid));
      r.alive = alive;
      r.exitCode = 5;
      rows[i].result = op(&r);
      rows[i].lastError = r.lastError;
      rows[i].alive = r.exitCode == 5 ? r.alive : -1;
    };
    run(0, 1, unix_PingProcess);
    run(1, 0, unix_AdoptProcess);
    run(2, 1, unix_GetProcessExitCode);
    run(3, 1, unix_StopProcess);
    run(4, 1, [](ProcessRecord *r) { return unix_WaitForProcessTerminationWithTimeout(r, 5); });
    run(5, 1, unix_WaitForProcessTermination);
    if (write(report[1], rows, sizeof rows) != sizeof rows) _exit(1);
    _exit(0);
  }
  close(report[1]);
  Row rows[6] = {};
  ssize_t n = read(report[0], rows, sizeof rows);
  close(report[0]);
  int status;
  waitpid(helper, &status, 0);
  ASSERT_EQ(static_cast<ssize_t>(sizeof rows), n) << "helper status " << status;
  const Row expected[6] = {
      {RESULT_OP_FAILED, EPERM, 1},  // ping
      {RESULT_OP_FAILED, EPERM, 0},  // adopt
      {RESULT_OP_FAILED, EPERM, 1},  // exit code
      {RESULT_OK, 0, 1},             // stop: nothing signalled, yet no failure
      {RESULT_OP_FAILED, EPERM, 1},  // polling wait
      {RESULT_OP_FAILED, EPERM, 1},  // blocking wait, through the polling wait
  };
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(expected[i].result, rows[i].result) << "row " << i;
    EXPECT_EQ(expected[i].lastError, rows[i].lastError) << "row " << i;
    EXPECT_EQ(expected[i].alive, rows[i].alive) << "row " << i;
  }
  EXPECT_EQ(0, kill(target.pid, 0)) << "the target was signalled";
  KillAndReap(target.pid);
}

// ---- Threads

std::atomic<int> g_storm{0};

TEST(Threads, SignalStormDoesNotDerailTheBlockingWait) {
  struct sigaction sa = {}, old;
  sa.sa_handler = [](int) { g_storm++; };  // no SA_RESTART: every signal interrupts
  sigaction(SIGUSR1, &sa, &old);
  Child child = Spawn({"sleep", "1000"});
  ProcessRecord r = ChildRecord(child.pid);
  std::atomic<bool> waiting{false};
  ResultCode waited = -1;
  std::thread waiter([&] {
    waiting = true;
    waited = unix_WaitForProcessTermination(&r);
  });
  while (!waiting) sched_yield();
  g_storm = 0;
  for (int i = 0; i < 2000; i++) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    if (i % 64 == 0) usleep(100);
  }
  kill(child.pid, SIGKILL);
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(g_storm.load(), 0);
  EXPECT_EQ(RESULT_OK, waited);
  EXPECT_EQ(9, r.exitCode);
  EXPECT_EQ(0, r.alive);
  EXPECT_TRUE(Reaped(child.pid));
}

TEST(Threads, BlockingWaitRacingLivenessChecksAgreeOnOneEnd) {
  constexpr int kRounds = 200;
  constexpr int kPingers = 3;
  for (int round = 0; round < kRounds; round++) {
    const int32_t code = round % 256;
    Child child = Spawn({"exit", std::to_string(code)});
    ASSERT_GT(child.pid, 0);
    ProcessRecord r = ChildRecord(child.pid);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      if (unix_WaitForProcessTermination(&r) != RESULT_OK) failures++;
      if (zp::LoadAlive(&r) != 0 || zp::LoadExitCode(&r) != code) failures++;
    });
    for (int p = 0; p < kPingers; p++) {
      threads.emplace_back([&, p] {
        auto until = steady_clock::now() + std::chrono::seconds(30);
        int afterEnd = 0;
        while (afterEnd < 5 && steady_clock::now() < until) {
          ResultCode rc = p == 0 ? unix_GetProcessExitCode(&r) : unix_PingProcess(&r);
          if (rc != RESULT_OK && rc != RESULT_PROCESS_STILL_ACTIVE) failures++;
          if (zp::LoadAlive(&r) == 0) {
            // Once ended, the record must stay ended with the one exit code.
            if (zp::LoadExitCode(&r) != code) failures++;
            afterEnd++;
          } else if (afterEnd > 0) {
            failures++;
          }
        }
        if (afterEnd == 0) failures++;
      });
    }
    for (auto &t : threads) t.join();
    ASSERT_EQ(0, failures.load()) << "round " << round;
    ASSERT_EQ(0, zp::LoadLastError(&r))
        << "round " << round << ": an ordinary end taken for a lost one";
    ASSERT_TRUE(Reaped(child.pid)) << "round " << round;
  }
}

// ---- A failed launch's record

// A launch that failed leaves its child's id in the record, alive 0 and the
// detail, while the child itself may still be there (killed but frozen, not
// yet collected). The record is ended: no call asks the system about the
// child, signals it or waits for it, and the detail stays.
TEST(FailedLaunch, RecordStaysEndedWithItsDetailWhileTheChildLingers) {
  Child child = Spawn({"sleep", "1000"});
  ASSERT_GT(child.pid, 0);
  ProcessRecord r = ChildRecord(child.pid);
  r.alive = 0;
  r.lastError = ETIMEDOUT;
  struct Call {
    const char *name;
    ResultCode (*run)(ProcessRecord *);
  };
  const Call calls[] = {
      {"ping", unix_PingProcess},
      {"stop", unix_StopProcess},
      {"exit code", unix_GetProcessExitCode},
      {"timed wait",
       [](ProcessRecord *rec) { return unix_WaitForProcessTerminationWithTimeout(rec, 5); }},
      {"blocking wait", unix_WaitForProcessTermination},
  };
  for (const Call &call : calls) {
    std::atomic<bool> returned{false};
    ResultCode rc = RESULT_OP_FAILED;
    std::thread caller([&] {
      rc = call.run(&r);
      returned = true;
    });
    const auto until = steady_clock::now() + std::chrono::seconds(3);
    while (!returned && steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool returnedInTime = returned;
    if (!returnedInTime) kill(child.pid, SIGKILL);  // lets a wait that blocked go
    caller.join();
    EXPECT_TRUE(returnedInTime) << call.name << " waited for the child";
    EXPECT_EQ(rc, RESULT_OK) << call.name;
    EXPECT_EQ(zp::LoadLastError(&r), ETIMEDOUT) << call.name;
    EXPECT_EQ(zp::LoadAlive(&r), 0) << call.name;
    EXPECT_EQ(zp::LoadExitCode(&r), 0) << call.name;
    if (!returnedInTime) break;
  }
  EXPECT_FALSE(Reaped(child.pid)) << "the child was collected through the record";
  EXPECT_FALSE(SigtermPending(child.pid));
  EXPECT_NE(ProcState(child.pid), 'Z') << "the child was signalled through the record";
  KillAndReap(child.pid);
}

// ---- The record's own pidfd

int CountOpenDescriptors() { return zptest::TakeCensus().descriptors; }

// Several threads on one launched record while its process ends: the library
// closes the record's pidfd once the end is known and no call is under way,
// exactly once, and no call meets a closed or reused descriptor.
TEST(Threads, PidfdIsClosedOnceAfterTheEndWhileOtherCallsRun) {
  constexpr int kRounds = 40;
  CStrArray *args = zptest::MakeList({"sleep", "0"});
  const int before = CountOpenDescriptors();
  for (int round = 0; round < kRounds; round++) {
    ProcessRecord r = zptest::NewRecord();
    ASSERT_EQ(RESULT_OK, unix_CreateProcess(zptest::ProbePath(), args, nullptr, nullptr, 20,
                                            nullptr, 022, nullptr, nullptr, 0, &r));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    auto untilEnded = [&](ResultCode (*call)(ProcessRecord *)) {
      threads.emplace_back([&r, &failures, call] {
        const auto until = steady_clock::now() + std::chrono::seconds(30);
        for (int afterEnd = 0; afterEnd < 20 && steady_clock::now() < until;) {
          const ResultCode rc = call(&r);
          if (rc != RESULT_OK && rc != RESULT_PROCESS_STILL_ACTIVE) failures++;
          if (zp::LoadAlive(&r) == 0) afterEnd++;
        }
      });
    };
    untilEnded(unix_WaitForProcessTermination);
    untilEnded(
        [](ProcessRecord *rec) { return unix_WaitForProcessTerminationWithTimeout(rec, 1); });
    untilEnded(unix_PingProcess);
    untilEnded(unix_GetProcessExitCode);
    if (round % 2 == 1) untilEnded(unix_StopProcess);
    for (auto &t : threads) t.join();
    ASSERT_EQ(0, failures.load()) << "round " << round;
    ASSERT_EQ(0, zp::LoadPidfd(&r)) << "round " << round << ": the pidfd is still open";
    ASSERT_EQ(0, zp::LoadAlive(&r));
    ClosePidfd(r);  // what a caller that closes it itself does: nothing left to close
  }
  ReleaseCStrArray(args);
  EXPECT_EQ(before, CountOpenDescriptors());
}

}  // namespace
