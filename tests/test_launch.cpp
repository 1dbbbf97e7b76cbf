// SPDX-License-Identifier: Apache-2.0
// The launch, observed through what real children received: zp_probe reports
// its argv, environment, identity, context, descriptors and signal state.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch_steps.h"
#include "record_access.h"
#include "support.h"
#include "unix_process.h"

extern char **environ;

namespace {

using zptest::ParseProbe;
using zptest::ProbePath;
using zptest::ReadFile;
using zptest::SharedDir;
using zptest::TempDir;
using zptest::Value;
using zptest::Values;

using Entries = std::vector<std::optional<std::string>>;

CStrArray *ListOf(const std::optional<Entries> &entries) {
  if (!entries) return nullptr;
  auto *list = static_cast<CStrArray *>(
      std::malloc(sizeof(CStrArray) + (entries->size() + 1) * sizeof(char *)));
  list->length = entries->size();
  for (size_t i = 0; i < entries->size(); i++) {
    list->items[i] = (*entries)[i] ? strdup((*entries)[i]->c_str()) : nullptr;
  }
  list->items[entries->size()] = nullptr;
  return list;
}

// The launch parameters of one test, with the values `create` would pass for
// an ordinary program. Where g++ 12 at -O3 warns that assigning a list to an
// empty optional may read uninitialized memory (it inlines the path that
// assigns to an engaged one too), set the list with emplace.
struct Spec {
  std::optional<std::string> executable = std::string(ProbePath());
  std::optional<Entries> arguments = Entries{};
  std::optional<Entries> environment;
  std::optional<std::string> workingDirectory;
  int32_t priority = 20;
  std::optional<Entries> stdHandles;
  int32_t fileMask = 022;
  std::optional<std::string> groupName;
  std::optional<std::string> userName;
  int32_t processGroup = 0;
};

struct Outcome {
  ResultCode result;
  int32_t lastError;
  int pid;
  int32_t alive;
  int32_t exitCode;
  int32_t pidfd;
};

const char *CStr(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

Outcome Launch(const Spec &spec, ProcessRecord *record) {
  CStrArray *arguments = ListOf(spec.arguments);
  CStrArray *environment = ListOf(spec.environment);
  CStrArray *stdHandles = ListOf(spec.stdHandles);
  ResultCode result =
      unix_CreateProcess(CStr(spec.executable), arguments, environment, CStr(spec.workingDirectory),
                         spec.priority, stdHandles, spec.fileMask, CStr(spec.groupName),
                         CStr(spec.userName), spec.processGroup, record);
  for (CStrArray *list : {arguments, environment, stdHandles}) {
    if (list != nullptr) ReleaseCStrArray(list);
  }
  return {result,
          zp::LoadLastError(record),
          zp::ReadPid(record),
          zp::LoadAlive(record),
          zp::LoadExitCode(record),
          zp::LoadPidfd(record)};
}

Outcome Launch(const Spec &spec) {
  ProcessRecord record = zptest::NewRecord();
  Outcome o = Launch(spec, &record);
  zptest::ClosePidfd(&record);
  return o;
}

int WaitStatus(int pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// True when pid is no child of ours any more (reaped), as opposed to a zombie
// or a running child.
bool Reaped(int pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Runs the probe in "state" mode (plus `extra` arguments) and returns what it
// reported.
std::multimap<std::string, std::string> ProbeState(Spec spec, const std::string &out,
                                                   Entries extra = {}) {
  Entries arguments{"state", out};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  spec.arguments = arguments;
  Outcome o = Launch(spec);
  EXPECT_EQ(o.result, RESULT_OK) << "detail " << o.lastError;
  EXPECT_EQ(o.lastError, 0);
  EXPECT_EQ(o.alive, 1);
  if (o.result != RESULT_OK) return {};
  int status = WaitStatus(o.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return ParseProbe(ReadFile(out));
}

bool IsRoot() { return geteuid() == 0; }

void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Saves descriptors 0 to 2 and puts them back on destruction, so that a test
// may close or redirect them.
class StdFdsGuard {
 public:
  StdFdsGuard() {
    for (int fd = 0; fd < 3; fd++) saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  }
  ~StdFdsGuard() {
    for (int fd = 0; fd < 3; fd++) {
      if (saved_[fd] >= 0) {
        dup2(saved_[fd], fd);
        close(saved_[fd]);
      } else {
        close(fd);
      }
    }
  }

 private:
  int saved_[3];
};

void Redirect(int fd, const std::string &path, int flags) {
  int opened = open(path.c_str(), flags, 0644);
  ASSERT_GE(opened, 0) << path;
  if (opened != fd) {
    dup2(opened, fd);
    close(opened);
  }
}

std::string OpenDescriptorList() {
  std::string out;
  for (int fd = 0; fd < 4096; fd++) {
    if (fcntl(fd, F_GETFD) != -1) out += std::to_string(fd) + ",";
  }
  return out;
}

size_t MappingCount() {
  std::string maps = ReadFile("/proc/self/maps");
  return static_cast<size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

// Runs fn in a forked copy of this process, after `prepare` succeeded there,
// and hands back the numbers fn returns (nothing when `prepare` failed).
std::vector<int32_t> InFork(const std::function<bool()> &prepare,
                            const std::function<std::vector<int32_t>()> &fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    if (!prepare()) _exit(1);
    std::vector<int32_t> values = fn();
    ssize_t n = write(p[1], values.data(), values.size() * sizeof(int32_t));
    _exit(n < 0 ? 1 : 0);
  }
  close(p[1]);
  std::vector<int32_t> values;
  int32_t v;
  while (read(p[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) values.push_back(v);
  close(p[0]);
  WaitStatus(child);
  return values;
}

// fn as nobody/nogroup, dropped from root.
std::vector<int32_t> AsNobody(const std::function<std::vector<int32_t>()> &fn) {
  passwd *pw = getpwnam("nobody");
  if (pw == nullptr) return {};
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  return InFork([=] { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; },
                fn);
}

// fn in a forked copy of this process under a seccomp filter; `check` runs
// after the filter is installed and tells whether it works as meant.
std::vector<int32_t> UnderFilter(std::vector<sock_filter> filter,
                                 const std::function<bool()> &check,
                                 const std::function<std::vector<int32_t>()> &fn) {
  return InFork(
      [filter, check]() mutable {
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 && check();
      },
      fn);
}

// fn on a kernel that seems to lack close_range: the call fails with ENOSYS.
std::vector<int32_t> WithoutCloseRange(const std::function<std::vector<int32_t>()> &fn) {
  return UnderFilter(
      {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      },
      [] { return syscall(__NR_close_range, 1000, 1000, 0) == -1 && errno == ENOSYS; }, fn);
}

// fn on a kernel without pidfds from clone: clone refuses CLONE_PIDFD with
// EINVAL, as kernels before 5.2 do.
std::vector<int32_t> WithoutClonePidfd(const std::function<std::vector<int32_t>()> &fn) {
  constexpr uint32_t kClonePidfd = 0x1000;
  return UnderFilter(
      {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kClonePidfd, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      },
      [] { return true; }, fn);
}

// fn where a process that ends with status 255, as a child does after its
// report, hangs in that exit until it is killed: exit_group(255) waits for
// a seccomp supervisor that never answers.
std::vector<int32_t> WithChildrenHangingInTheirExit(
    const std::function<std::vector<int32_t>()> &fn) {
  return InFork(
      [] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 255, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // The listener stays open and unread for the life of this copy.
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                       &program) >= 0;
      },
      fn);
}

// ---------------------------------------------------------------------------
// The command line and the environment.

TEST(LaunchCommandLine, ProgramNameExactlyAsPassedThenArgumentsUpToFirstNull) {
  TempDir t;
  std::string out = t / "state";
  // A relative name with a slash, resolved in the working directory.
  std::string dir = std::string(ProbePath()).substr(0, std::string(ProbePath()).rfind('/'));
  for (const std::string &name : {std::string(ProbePath()), std::string("./zp_probe")}) {
    Spec spec;
    spec.executable = name;
    spec.workingDirectory = dir;
    auto state = ProbeState(spec, out, {"a b", "", std::nullopt, "after-null"});
    EXPECT_EQ(Values(state, "argv"), (std::vector<std::string>{name, "state", out, "a b", ""}))
        << name;
  }
}

TEST(LaunchCommandLine, EmptyArgumentListGivesTheProgramNameAlone) {
  // Without arguments the probe exits 64, which it does only for argc < 2.
  Outcome o = Launch(Spec{});
  ASSERT_EQ(o.result, RESULT_OK);
  int status = WaitStatus(o.pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 64);
}

TEST(LaunchEnvironment, InheritedWhenAbsentAndAppliedWhenGiven) {
  TempDir t;
  setenv("ZP_LAUNCH_INHERITED", "yes", 1);
  setenv("ZP_LAUNCH_REMOVED", "soon", 1);
  std::vector<std::string> inherited;
  for (char **e = environ; *e != nullptr; e++) inherited.push_back(*e);

  auto plain = ProbeState(Spec{}, t / "plain");
  EXPECT_EQ(Values(plain, "env"), inherited);

  Spec spec;
  spec.environment = Entries{"ZP_LAUNCH_NEW=1", "ZP_LAUNCH_REMOVED", std::nullopt, "ZP_AFTER=x"};
  auto given = ProbeState(spec, t / "given");
  auto env = Values(given, "env");
  auto has = [&](const std::string &entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("ZP_LAUNCH_NEW=1"));
  EXPECT_TRUE(has("ZP_LAUNCH_INHERITED=yes"));
  EXPECT_FALSE(has("ZP_LAUNCH_REMOVED=soon"));
  EXPECT_FALSE(has("ZP_AFTER=x"));
  unsetenv("ZP_LAUNCH_INHERITED");
  unsetenv("ZP_LAUNCH_REMOVED");
}

TEST(LaunchEnvironment, MergedPathGovernsTheProgramSearch) {
  TempDir t;
  ASSERT_EQ(symlink(ProbePath(), (t / "zp_probe_alias").c_str()), 0);
  const char *inheritedPath = getenv("PATH");
  ASSERT_NE(inheritedPath, nullptr);
  Spec spec;
  spec.executable = "zp_probe_alias";
  spec.environment = Entries{"PATH=" + t.path()};
  auto state = ProbeState(spec, t / "state");
  EXPECT_EQ(Values(state, "argv").at(0), "zp_probe_alias");
  auto env = Values(state, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + t.path() + ":" + inheritedPath), env.end());
}

// ---------------------------------------------------------------------------
// Context: niceness, mask, directory, process group.

struct NicenessCase {
  int32_t priority;
  int expected;
  bool lowers;  // needs the privilege to lower the niceness
};

TEST(LaunchContext, NicenessBecomesPriorityMinusTwentyWithinRange) {
  const NicenessCase cases[] = {
      {20, 0, false},  {25, 5, false}, {39, 19, false},    {100, 19, false},
      {10, -10, true}, {0, -20, true}, {-1000, -20, true}, {INT32_MIN, -20, true},
  };
  TempDir t;
  for (const auto &c : cases) {
    if (c.lowers && !IsRoot()) continue;
    Spec spec;
    spec.priority = c.priority;
    auto state = ProbeState(spec, t / ("nice" + std::to_string(c.priority)));
    EXPECT_EQ(Value(state, "nice"), std::to_string(c.expected)) << "priority " << c.priority;
  }
}

TEST(LaunchContext, MaskDirectoryAndProcessGroup) {
  TempDir t;
  char real[PATH_MAX];
  ASSERT_NE(realpath(t.path().c_str(), real), nullptr);

  Spec spec;
  spec.fileMask = 027;
  spec.workingDirectory = t.path();
  auto state = ProbeState(spec, t / "state");
  EXPECT_EQ(Value(state, "umask"), "0027");
  EXPECT_EQ(Value(state, "cwd"), real);
  EXPECT_EQ(Value(state, "pgid"), Value(state, "pid")) << "processGroup 0 leads a new group";

  Spec join;
  join.processGroup = getpgrp();
  auto joined = ProbeState(join, t / "joined");
  EXPECT_EQ(Value(joined, "pgid"), std::to_string(getpgrp()));
}

// ---------------------------------------------------------------------------
// Descriptors and signals.

TEST(LaunchDescriptors, ProgramGetsExactlyZeroToTwo) {
  StdFdsGuard guard;
  for (int fd = 0; fd < 3; fd++) Redirect(fd, "/dev/null", O_RDWR);
  TempDir t;

  // Left open without close-on-exec, as code the library does not control does.
  int low = fcntl(0, F_DUPFD, 50);
  int high = fcntl(0, F_DUPFD, 700);
  ASSERT_GE(low, 0);
  ASSERT_GE(high, 0);
  auto state = ProbeState(Spec{}, t / "state");
  EXPECT_EQ(Value(state, "fds"), "0,1,2");

  // Every descriptor below 1100 taken: the pipe's read end lands above 1024,
  // where select could not wait for it. A usual soft limit of 1024 would stop
  // the filling short, so it is raised for the test where the hard one allows.
  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t needed = 1200;
  if (before.rlim_cur < needed) {
    if (before.rlim_max < needed) {
      close(low);
      close(high);
      GTEST_SKIP() << "descriptor limit below " << needed;
    }
    rlimit raised = before;
    raised.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::vector<int> fillers;
  for (;;) {
    int fd = fcntl(0, F_DUPFD, 3);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  ASSERT_FALSE(fillers.empty());
  EXPECT_GE(fillers.back(), 1100) << "descriptors could not be filled";
  auto high_state = ProbeState(Spec{}, t / "high");
  EXPECT_EQ(Value(high_state, "fds"), "0,1,2");
  for (int fd : fillers) close(fd);
  close(low);
  close(high);
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST(LaunchDescriptors, ClosedWithoutCloseRangeAboveALoweredLimitToo) {
  TempDir t;
  const std::string out = t / "state";
  std::vector<int32_t> got = WithoutCloseRange([&] {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) dup2(null, fd);
    int extra = fcntl(0, F_DUPFD, 40);
    // Left open above the limit once the limit is lowered below it.
    int above = fcntl(0, F_DUPFD, 300);
    rlimit lowered;
    getrlimit(RLIMIT_NOFILE, &lowered);
    lowered.rlim_cur = 64;
    int limited = setrlimit(RLIMIT_NOFILE, &lowered);
    Spec spec;
    spec.arguments = Entries{"state", out};
    Outcome o = Launch(spec);
    if (o.result == RESULT_OK) WaitStatus(o.pid);
    return std::vector<int32_t>{extra, above, limited, o.result};
  });
  ASSERT_EQ(got.size(), 4u) << "seccomp filter not installed";
  ASSERT_GE(got[0], 40);
  ASSERT_GE(got[1], 300);
  ASSERT_EQ(got[2], 0) << "limit not lowered";
  EXPECT_EQ(got[3], RESULT_OK);
  auto state = ParseProbe(ReadFile(out));
  EXPECT_EQ(Value(state, "fds"), "0,1,2");
}

TEST(LaunchDescriptors, ParentWithStandardDescriptorsClosed) {
  TempDir t;
  WriteFile(t / "in", "input");
  Outcome redirected, failed;
  std::multimap<std::string, std::string> state, bare;
  {
    StdFdsGuard guard;
    close(0);
    close(1);
    close(2);
    // Nothing may print while 0 to 2 are closed: results are checked below.
    Spec spec;
    spec.arguments = Entries{"state", t / "state"};
    spec.stdHandles = Entries{t / "in", t / "out", t / "err"};
    redirected = Launch(spec);
    if (redirected.result == RESULT_OK) WaitStatus(redirected.pid);

    spec.arguments = Entries{"state", t / "bare"};
    spec.stdHandles.reset();
    Outcome plain = Launch(spec);
    if (plain.result == RESULT_OK) WaitStatus(plain.pid);

    Spec missing;
    missing.executable = "zp-no-such-program";
    missing.stdHandles = Entries{t / "in", t / "out", t / "err"};
    failed = Launch(missing);
  }
  ASSERT_EQ(redirected.result, RESULT_OK) << redirected.lastError;
  EXPECT_EQ(Value(ParseProbe(ReadFile(t / "state")), "fds"), "0,1,2");
  EXPECT_EQ(Value(ParseProbe(ReadFile(t / "bare")), "fds"), "");
  // The report reached the parent although the child redirected 0 to 2.
  EXPECT_EQ(failed.result, RESULT_OP_FAILED);
  EXPECT_EQ(failed.lastError, ENOENT);
}

TEST(LaunchSignals, ProgramStartsWithEmptyMaskAndTerminalSignalsIgnored) {
  TempDir t;
  sigset_t block, before, after;
  sigemptyset(&block);
  sigaddset(&block, SIGQUIT);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  auto state = ProbeState(Spec{}, t / "state");
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  EXPECT_EQ(Value(state, "sigblk"), "0000000000000000");
  EXPECT_EQ(Value(state, "sigttou"), "ign");
  EXPECT_EQ(Value(state, "sigttin"), "ign");
  // The launching thread's own mask is what it was.
  for (int sig : {SIGQUIT, SIGUSR1, SIGTERM}) EXPECT_TRUE(sigismember(&after, sig)) << sig;
  EXPECT_FALSE(sigismember(&after, SIGINT));
}

// ---------------------------------------------------------------------------
// A child held in its preparation: its standard input is a FIFO without a
// writer, so it blocks in open until the test opens the other end.

std::atomic<int> g_handlerRuns{0};
void CountingHandler(int) { g_handlerRuns++; }

bool BlockedInOpen(int pid) {
  for (int i = 0; i < 2000; i++) {
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    if (text.rfind(std::to_string(SYS_openat) + " ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class HeldChild : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = t_ / "fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    record_ = zptest::NewRecord();
  }
  // Starts the launch in a thread and returns the child's id as soon as
  // pidText shows it, with the child blocked in its preparation.
  int Start(std::optional<std::string> userName = std::nullopt,
            std::optional<std::string> executable = std::nullopt) {
    Spec spec;
    if (executable) spec.executable = executable;
    spec.arguments = Entries{"state", t_ / "state"};
    spec.stdHandles = Entries{fifo_};
    spec.userName = userName;
    launcher_ = std::thread([this, spec] { outcome_ = Launch(spec, &record_); });
    int pid = 0;
    for (int i = 0; i < 2000 && pid <= 0; i++) {
      pid = zp::ReadPid(&record_);
      if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pidfdWhenIdShowed_ = zp::LoadPidfd(&record_);
    return pid;
  }
  // Opens the FIFO's writing end, which lets the child's open return. Without
  // a reader (the child is gone) there is nothing to release.
  void Release() {
    int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  void TearDown() override {
    if (launcher_.joinable()) {
      Release();
      launcher_.join();
    }
    zptest::ClosePidfd(&record_);
  }

  TempDir t_;
  std::string fifo_;
  ProcessRecord record_;
  std::thread launcher_;
  Outcome outcome_{};
  int32_t pidfdWhenIdShowed_ = 0;
};

TEST(LaunchConcurrency, AChildHeldInItsPreparationDoesNotHoldUpOtherLaunches) {
  // Children held in their preparation (opening a FIFO nobody writes to) keep
  // every descriptor they inherited until they get past it. Were one of them
  // cloned while another thread's launch still held its report pipe's write
  // end, that launch would see no end-of-file until the held child moves on.
  // The held children are started while quick launches run, so their clones
  // fall into the quick launches' windows; every quick launch must still end.
  TempDir t;
  const int kHeld = 40;
  std::atomic<bool> quickDone{false};
  std::atomic<int> quickLaunches{0};
  std::thread quick([&] {
    Spec spec;
    spec.arguments = Entries{"exit", "0"};
    while (!quickDone.load()) {
      Outcome o = Launch(spec);
      EXPECT_EQ(o.result, RESULT_OK);
      WaitStatus(o.pid);
      quickLaunches++;
    }
  });
  std::vector<std::string> fifos;
  std::vector<std::thread> held;
  std::vector<ProcessRecord> records(kHeld, zptest::NewRecord());
  for (int i = 0; i < kHeld; i++) {
    fifos.push_back(t / ("fifo" + std::to_string(i)));
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    Spec spec;
    spec.arguments = Entries{"exit", "0"};
    spec.stdHandles.emplace(Entries{fifos.back()});
    held.emplace_back([spec, &records, i] { Launch(spec, &records[i]); });
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (int i = 0; i < kHeld; i++) {
    int pid = 0;
    while ((pid = zp::ReadPid(&records[i])) <= 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedInOpen(pid));
  }
  // With every held child still blocked, the quick launches go on.
  int before = quickLaunches.load();
  for (int i = 0; i < 3000 && quickLaunches.load() < before + 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(quickLaunches.load(), before + 20) << "a quick launch waits for a held child";
  quickDone = true;
  for (const std::string &fifo : fifos) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  for (auto &h : held) h.join();
  quick.join();
  for (ProcessRecord &r : records) {
    WaitStatus(zp::ReadPid(&r));
    zptest::ClosePidfd(&r);
  }
}

TEST_F(HeldChild, MemoryStaysUndumpableWhileAnyChildOfAnotherUserSharesIt) {
  // A child that has switched to another user but not yet executed shares
  // this process's memory; while it does, that memory must stay undumpable,
  // or processes of that user could trace the child and reach into it. Another
  // identity-changing launch that finishes meanwhile must not lift the mark.
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(prctl(PR_GET_DUMPABLE), 1);
  ASSERT_EQ(chmod(t_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(fifo_.c_str(), 0666), 0);
  SharedDir shared;
  const std::string probe = shared.Copy(ProbePath());
  int pid = Start("nobody", probe);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(BlockedInOpen(pid));
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);

  Spec other;
  other.executable = probe;
  other.arguments = Entries{"exit", "0"};
  other.userName = "nobody";
  Outcome quick = Launch(other);
  EXPECT_EQ(quick.result, RESULT_OK);
  WaitStatus(quick.pid);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "the held child still shares this memory";

  Release();
  launcher_.join();
  EXPECT_EQ(outcome_.result, RESULT_OK);
  WaitStatus(outcome_.pid);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
}

TEST_F(HeldChild, SignalsToTheWaitingParentDoNotEndTheWait) {
  struct sigaction sa {};
  sa.sa_handler = CountingHandler;  // no SA_RESTART: poll fails with EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  g_handlerRuns = 0;

  int pid = Start();
  ASSERT_GT(pid, 0) << "pidText shows the child while the launch still waits";
  ASSERT_TRUE(BlockedInOpen(pid));
  EXPECT_EQ(zp::LoadAlive(&record_), 1);
  for (int i = 0; i < 5; i++) {
    pthread_kill(launcher_.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Release();
  launcher_.join();
  sigaction(SIGUSR2, &old, nullptr);

  EXPECT_GE(g_handlerRuns.load(), 1);
  EXPECT_EQ(outcome_.result, RESULT_OK) << outcome_.lastError;
  EXPECT_EQ(outcome_.alive, 1);
  int status = WaitStatus(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(HeldChild, CaughtSignalsHaveTheirDefaultActionInTheChild) {
  struct sigaction sa {};
  sa.sa_handler = CountingHandler;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_handlerRuns = 0;

  int pid = Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(BlockedInOpen(pid));
  // Run in the child, the handler would count in this process's memory.
  kill(pid, SIGUSR1);
  launcher_.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(g_handlerRuns.load(), 0);
  // The signal's default action ended the child before its exec.
  EXPECT_EQ(outcome_.result, RESULT_OP_FAILED);
  EXPECT_EQ(outcome_.lastError, ECANCELED);
  EXPECT_TRUE(Reaped(pid));
}

TEST_F(HeldChild, KilledBeforeItsExecIsAFailedLaunch) {
  int pid = Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(BlockedInOpen(pid));
  kill(pid, SIGKILL);  // as the OOM killer or a kill of its process group would
  launcher_.join();
  EXPECT_EQ(outcome_.result, RESULT_OP_FAILED);
  EXPECT_EQ(outcome_.lastError, ECANCELED);
  EXPECT_EQ(outcome_.alive, 0);
  EXPECT_EQ(outcome_.exitCode, 0);
  EXPECT_TRUE(Reaped(pid)) << "the launch collected the child";
  EXPECT_FALSE(Exists(t_ / "state")) << "the program never ran";
}

bool KernelHasPidfds() {
  long fd = syscall(SYS_pidfd_open, getpid(), 0);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// The process a pidfd names, from its fdinfo.
int PidOfPidfd(int pidfd) {
  std::string text = ReadFile("/proc/self/fdinfo/" + std::to_string(pidfd));
  size_t at = text.find("\nPid:");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 5);
}

TEST_F(HeldChild, PidfdNamesTheChildAsSoonAsItsIdShows) {
  if (!KernelHasPidfds()) GTEST_SKIP() << "no pidfds on this kernel";
  int pid = Start();
  ASSERT_GT(pid, 0);
  const int pidfd = pidfdWhenIdShowed_;
  ASSERT_GE(pidfd, 3) << "stored before the id";
  EXPECT_EQ(fcntl(pidfd, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(PidOfPidfd(pidfd), pid);
  ASSERT_TRUE(BlockedInOpen(pid));
  Release();
  launcher_.join();
  ASSERT_EQ(outcome_.result, RESULT_OK);
  EXPECT_EQ(outcome_.pidfd, pidfd);
  siginfo_t info{};
  ASSERT_EQ(
      waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd), &info, WEXITED), 0);
  EXPECT_EQ(info.si_pid, pid);
}

// ---------------------------------------------------------------------------
// Failures the child reports, one per step that can be provoked.

struct ReportCase {
  const char *name;
  std::function<void(Spec &, const TempDir &)> setup;
  ResultCode result;
  int32_t detail;
  bool needsRoot;
};

const ReportCase kReportCases[] = {
    {"NoSuchGroup", [](Spec &s, const TempDir &) { s.groupName = "zp-no-such-group"; },
     RESULT_INVALID_GROUP, 0, true},
    {"NoSuchUser", [](Spec &s, const TempDir &) { s.userName = "zp-no-such-user"; },
     RESULT_INVALID_USERNAME, 0, true},
    {"MissingDirectory", [](Spec &s, const TempDir &t) { s.workingDirectory = t / "missing"; },
     RESULT_INVALID_DIRECTORY, ENOENT, false},
    {"EmptyDirectory", [](Spec &s, const TempDir &) { s.workingDirectory = ""; },
     RESULT_INVALID_DIRECTORY, ENOENT, false},
    {"NegativeProcessGroup", [](Spec &s, const TempDir &) { s.processGroup = -1; },
     RESULT_INVALID_PROCESS_GROUP, EINVAL, false},
    {"HandlePathTooLong",
     [](Spec &s, const TempDir &) { s.stdHandles = Entries{"/" + std::string(4095, 'x')}; },
     RESULT_STD_HANDLE_FAILED, ENAMETOOLONG, false},
    {"MissingInputFile", [](Spec &s, const TempDir &t) { s.stdHandles = Entries{t / "no-input"}; },
     RESULT_OP_FAILED, ENOENT, false},
    {"NoSuchProgramOnPath", [](Spec &s, const TempDir &) { s.executable = "zp-no-such-program"; },
     RESULT_OP_FAILED, ENOENT, false},
    {"NoSuchProgramPath", [](Spec &s, const TempDir &t) { s.executable = t / "none"; },
     RESULT_OP_FAILED, ENOENT, false},
    {"EmptyProgramName", [](Spec &s, const TempDir &) { s.executable = ""; }, RESULT_OP_FAILED,
     ENOENT, false},
    {"OverlongProgramName", [](Spec &s, const TempDir &) { s.executable = std::string(5000, 'x'); },
     RESULT_OP_FAILED, ENAMETOOLONG, false},
    {"NotExecutable",
     [](Spec &s, const TempDir &t) {
       WriteFile(t / "plain", "data\n", 0644);
       s.executable = t / "plain";
     },
     RESULT_OP_FAILED, EACCES, false},
    {"NotExecutableOnPathAfterMisses",
     [](Spec &s, const TempDir &t) {
       WriteFile(t / "plain", "data\n", 0644);
       s.executable = "plain";
       s.environment = Entries{"PATH=/zp-nowhere:" + t.path() + ":/zp-elsewhere"};
     },
     RESULT_OP_FAILED, EACCES, false},
    {"SlashNameIsNotSearched",
     [](Spec &s, const TempDir &t) {
       mkdir((t / "bin").c_str(), 0755);
       EXPECT_EQ(symlink(ProbePath(), (t / "bin/zp_probe").c_str()), 0);
       s.executable = "bin/zp_probe";
       s.environment = Entries{"PATH=" + t.path()};
       s.workingDirectory = "/";
     },
     RESULT_OP_FAILED, ENOENT, false},
};

class LaunchReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(LaunchReport, ChildReportsStepAndDetailAndIsReaped) {
  const ReportCase &c = GetParam();
  if (c.needsRoot && !IsRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  Spec spec;
  spec.arguments = Entries{"state", t / "state"};
  c.setup(spec, t);
  ProcessRecord record = zptest::NewRecord();
  Outcome o = Launch(spec, &record);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.lastError, c.detail);
  EXPECT_EQ(o.alive, 0);
  EXPECT_EQ(o.exitCode, 0);
  ASSERT_GT(o.pid, 0) << "pidText holds the child's id";
  EXPECT_TRUE(Reaped(o.pid)) << "no zombie left behind";
  EXPECT_FALSE(Exists(t / "state")) << "the program did not run";
  zptest::ClosePidfd(&record);
}

TEST(LaunchReap, AChildHangingAfterItsReportIsKilledAndCollected) {
  std::vector<int32_t> got = WithChildrenHangingInTheirExit([] {
    alarm(30);  // a launch that waits for the child forever ends this copy
    Spec spec;
    spec.executable = "zp-no-such-program";
    Outcome o = Launch(spec);
    return std::vector<int32_t>{o.result, o.lastError, o.pid, Reaped(o.pid) ? 1 : 0};
  });
  ASSERT_EQ(got.size(), 4u) << "no filter, or the launch hung on the child";
  EXPECT_EQ(got[0], RESULT_OP_FAILED);
  EXPECT_EQ(got[1], ENOENT);
  EXPECT_EQ(got[3], 1) << "child " << got[2] << " left behind";
}

TEST(LaunchPidfd, WithoutPidfdsFromCloneTheLaunchGoesOnWithoutOne) {
  TempDir t;
  const std::string out = t / "state";
  std::vector<int32_t> got = WithoutClonePidfd([&] {
    Spec spec;
    spec.arguments = Entries{"state", out};
    Outcome o = Launch(spec);
    int status = o.result == RESULT_OK ? WaitStatus(o.pid) : -1;
    Spec missing;
    missing.executable = "zp-no-such-program";
    Outcome failed = Launch(missing);
    return std::vector<int32_t>{o.result,      o.pidfd,          status,
                                failed.result, failed.lastError, Reaped(failed.pid) ? 1 : 0};
  });
  ASSERT_EQ(got.size(), 6u) << "seccomp filter not installed";
  EXPECT_EQ(got[0], RESULT_OK);
  EXPECT_EQ(got[1], 0) << "no pidfd to store";
  EXPECT_TRUE(WIFEXITED(got[2]) && WEXITSTATUS(got[2]) == 0);
  EXPECT_EQ(Value(ParseProbe(ReadFile(out)), "fds"), "0,1,2");
  EXPECT_EQ(got[3], RESULT_OP_FAILED);
  EXPECT_EQ(got[4], ENOENT);
  EXPECT_EQ(got[5], 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, LaunchReport, ::testing::ValuesIn(kReportCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LaunchStart, MissingParametersStartNothing) {
  Spec noExecutable;
  noExecutable.executable.reset();
  Spec noArguments;
  noArguments.arguments.reset();
  for (const Spec &spec : {noExecutable, noArguments}) {
    ProcessRecord record = zptest::NewRecord();
    Outcome o = Launch(spec, &record);
    EXPECT_EQ(o.result, RESULT_OP_FAILED);
    EXPECT_EQ(o.lastError, EINVAL);
    EXPECT_EQ(o.alive, 0);
    EXPECT_STREQ(record.pidText, "0");
  }
}

TEST(LaunchStart, ScriptWithoutInterpreterLineRunsWithTheShell) {
  TempDir t;
  WriteFile(t / "script", "printf '%s|%s' \"$0\" \"$1\" > \"$2\"\n", 0755);
  // Found through PATH and given by path.
  for (const std::string &name : {std::string("script"), t / "script"}) {
    Spec spec;
    spec.executable = name;
    spec.arguments = Entries{"first", t / "out"};
    spec.environment = Entries{"PATH=" + t.path()};
    Outcome o = Launch(spec);
    ASSERT_EQ(o.result, RESULT_OK) << o.lastError;
    WaitStatus(o.pid);
    EXPECT_EQ(ReadFile(t / "out"), t / "script|first") << name;
  }
}

TEST(LaunchStart, ReturnsOnceTheProgramRunsWithoutWaitingForIt) {
  Spec spec;
  spec.arguments = Entries{"sleep", "60"};
  Outcome o = Launch(spec);
  ASSERT_EQ(o.result, RESULT_OK);
  EXPECT_EQ(o.alive, 1);
  EXPECT_EQ(o.exitCode, 0);
  int status;
  EXPECT_EQ(waitpid(o.pid, &status, WNOHANG), 0) << "still running";
  kill(o.pid, SIGKILL);
  WaitStatus(o.pid);
}

TEST(LaunchStart, ManyLaunchesLeaveNoDescriptorMappingOrChild) {
  auto launches = [](int count) {
    for (int i = 0; i < count; i++) {
      Spec spec;
      if (i % 3 == 0) spec.executable = "zp-no-such-program";
      if (i % 3 == 1) spec.workingDirectory = "/zp-no-such-directory";
      if (i % 3 == 2) spec.executable = "/bin/true";
      Outcome o = Launch(spec);
      if (o.result == RESULT_OK) WaitStatus(o.pid);
    }
  };
  launches(15);  // the allocator's own mappings settle
  const std::string fdsBefore = OpenDescriptorList();
  const size_t mapsBefore = MappingCount();
  launches(90);
  EXPECT_EQ(OpenDescriptorList(), fdsBefore);
  // A stack left mapped per launch would add 90 mappings.
  EXPECT_LE(MappingCount(), mapsBefore + 10) << "child stacks are unmapped";
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---------------------------------------------------------------------------
// Identity (root only) and an unprivileged caller.

struct Ids {
  uid_t nobody;
  gid_t nogroup;
  gid_t daemonGroup;
};

std::optional<Ids> LookUpIds() {
  // Each lookup reuses the system library's static entry: copy at once.
  Ids ids;
  if (passwd *pw = getpwnam("nobody"))
    ids.nobody = pw->pw_uid;
  else
    return std::nullopt;
  if (group *g = getgrnam("nogroup"))
    ids.nogroup = g->gr_gid;
  else
    return std::nullopt;
  if (group *g = getgrnam("daemon"))
    ids.daemonGroup = g->gr_gid;
  else
    return std::nullopt;
  return ids;
}

TEST(LaunchIdentity, UserWithoutGroupGetsTheUsersGroups) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  auto ids = LookUpIds();
  ASSERT_TRUE(ids);
  TempDir t;
  chmod(t.path().c_str(), 0777);
  SharedDir shared;
  Spec spec;
  spec.executable = shared.Copy(ProbePath());
  spec.userName = "nobody";
  spec.stdHandles = Entries{std::nullopt, t / "out"};
  auto state = ProbeState(spec, t / "state");
  EXPECT_EQ(Value(state, "uid"), std::to_string(ids->nobody));
  EXPECT_EQ(Value(state, "euid"), std::to_string(ids->nobody));
  EXPECT_EQ(Value(state, "gid"), std::to_string(ids->nogroup));
  EXPECT_EQ(Value(state, "egid"), std::to_string(ids->nogroup));
  EXPECT_EQ(Value(state, "groups"), std::to_string(ids->nogroup)) << "root's groups are gone";

  // Files the child creates belong to the new identity.
  struct stat st;
  ASSERT_EQ(stat((t / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ids->nobody);
  EXPECT_EQ(st.st_gid, ids->nogroup);
  ASSERT_EQ(stat((t / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ids->nobody);

  // The child shared this process's memory when it changed identity; this
  // process stays dumpable.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
}

TEST(LaunchIdentity, DumpableMarkIsRestoredWhateverTheKernelLeft) {
  // With fs.suid_dumpable=2 a child that changes its user while it shares
  // this memory leaves the mark at 2, not 0.
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  const std::string knob = "/proc/sys/fs/suid_dumpable";
  const std::string before = ReadFile(knob);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(prctl(PR_GET_DUMPABLE), 1);
  auto setKnob = [&](const std::string &value) {
    int fd = open(knob.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size()));
    close(fd);
  };
  setKnob("2\n");
  Spec spec;
  spec.executable = "/bin/true";
  spec.userName = "nobody";
  Outcome o = Launch(spec);
  const int after = prctl(PR_GET_DUMPABLE);
  setKnob(before);
  ASSERT_EQ(o.result, RESULT_OK) << o.lastError;
  WaitStatus(o.pid);
  EXPECT_EQ(after, 1);
}

TEST(LaunchIdentity, UserAndGroup) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  auto ids = LookUpIds();
  ASSERT_TRUE(ids);
  TempDir t;
  chmod(t.path().c_str(), 0777);
  SharedDir shared;
  Spec spec;
  spec.executable = shared.Copy(ProbePath());
  spec.userName = "nobody";
  spec.groupName = "daemon";
  auto state = ProbeState(spec, t / "state");
  EXPECT_EQ(Value(state, "uid"), std::to_string(ids->nobody));
  EXPECT_EQ(Value(state, "gid"), std::to_string(ids->daemonGroup));
  EXPECT_EQ(Value(state, "groups"), "") << "supplementary groups dropped";
}

TEST(LaunchIdentity, OwnUserChangesNothingElse) {
  passwd *pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  TempDir t;
  gid_t groups[256];
  int n = getgroups(256, groups);
  std::string expected;
  for (int i = 0; i < n; i++) expected += (i ? "," : "") + std::to_string(groups[i]);
  Spec spec;
  spec.userName = pw->pw_name;
  auto state = ProbeState(spec, t / "state");
  EXPECT_EQ(Value(state, "uid"), std::to_string(geteuid()));
  EXPECT_EQ(Value(state, "gid"), std::to_string(getgid()));
  EXPECT_EQ(Value(state, "groups"), expected);
}

TEST(LaunchIdentity, UnprivilegedCaller) {
  if (!IsRoot()) GTEST_SKIP() << "needs root (to become nobody)";
  TempDir t;
  chmod(t.path().c_str(), 0777);
  SharedDir shared;
  const std::string probe = shared.Copy(ProbePath());
  const std::string out = t / "state";
  const int inheritedNice = getpriority(PRIO_PROCESS, 0);
  std::vector<int32_t> got = AsNobody([&] {
    std::vector<int32_t> v;
    for (const char *group : {"nogroup", "zp-no-such-group"}) {
      Spec spec;
      spec.executable = probe;
      spec.groupName = group;
      Outcome o = Launch(spec);
      v.push_back(o.result);
      v.push_back(o.lastError);
    }
    Spec root;
    root.executable = probe;
    root.userName = "root";
    Outcome o = Launch(root);
    v.push_back(o.result);
    v.push_back(o.lastError);

    // Lowering the niceness is refused, and the launch goes on.
    Spec nicer;
    nicer.executable = probe;
    nicer.priority = 10;
    nicer.arguments = Entries{"state", out};
    o = Launch(nicer);
    v.push_back(o.result);
    if (o.result == RESULT_OK) WaitStatus(o.pid);
    return v;
  });
  ASSERT_EQ(got.size(), 7u);
  // Dropping the supplementary groups comes first and fails for any name.
  EXPECT_EQ(got[0], RESULT_INVALID_GROUP);
  EXPECT_EQ(got[1], EPERM);
  EXPECT_EQ(got[2], RESULT_INVALID_GROUP);
  EXPECT_EQ(got[3], EPERM);
  EXPECT_EQ(got[4], RESULT_INVALID_USERNAME);
  EXPECT_EQ(got[5], EPERM);
  EXPECT_EQ(got[6], RESULT_OK);
  EXPECT_EQ(Value(ParseProbe(ReadFile(out)), "nice"), std::to_string(inheritedNice));
}

// ---------------------------------------------------------------------------
// Standard descriptors, through the probe's "cat" mode (stdin to stdout).

struct HandleCase {
  const char *name;
  const char *workingDirectory;  // "{T}" is the test's directory; null: none
  Entries handles;               // "{T}" as above
  std::vector<std::pair<std::string, std::string>> expected;  // file under {T}, content
  bool chdirToTemp = false;  // run with the test's own directory as the current one
  Entries arguments = {"cat"};
  bool parentStderrClosed = false;  // the launching process has no descriptor 2
};

const std::string kInput = "hello\n";

const HandleCase kHandleCases[] = {
    {"AppendsByDefault", nullptr, {"{T}/in", "{T}/out"}, {{"out", "old\nhello\n"}}},
    {"BangTruncates", nullptr, {"{T}/in", "!{T}/out"}, {{"out", "hello\n"}}},
    {"DoubleBangOpensBangName", "{T}", {"in", "!!x"}, {{"!x", "hello\n"}}},
    {"RelativeJoinsDirectory", "{T}", {"in", "!fresh"}, {{"fresh", "hello\n"}}},
    {"RelativeJoinsDirectoryWithSlash", "{T}/", {"in", "!fresh"}, {{"fresh", "hello\n"}}},
    {"RelativeDirectoryCountsTwice", "sub", {"in", "!out"}, {{"sub/sub/out", "sub-in\n"}}, true},
    {"RelativeWithoutDirectory", nullptr, {"in", "!fresh"}, {{"fresh", "hello\n"}}, true},
    {"NullEntryInherits", nullptr, {std::nullopt, "!{T}/fresh"}, {{"fresh", "parent-in\n"}}},
    {"ShortListInherits", nullptr, {"{T}/in"}, {{"parent-out", "hello\n"}}},
    {"StderrTruncatedButStdoutInherited",
     nullptr,
     {"{T}/in", std::nullopt, "!{T}/err"},
     {{"parent-out", "hello\n"}, {"err", ""}}},
    {"BangOnInputLeavesItWhole",
     nullptr,
     {"!{T}/in", "!{T}/fresh"},
     {{"fresh", "hello\n"}, {"in", "hello\n"}}},
    // One file for output and error is one open file, as with 2>&1: neither
    // overwrites the other, whichever names it takes.
    {"OutputAndErrorShareOneFile",
     nullptr,
     {std::nullopt, "!{T}/log", "!{T}/log"},
     {{"log", "x\nerr:x\n"}},
     false,
     {"echo", "x"}},
    {"TwoNamesOfOneFileShareIt",
     "{T}",
     {std::nullopt, "!log", "!./log"},
     {{"log", "x\nerr:x\n"}},
     false,
     {"echo", "x"}},
    // Without a descriptor 2 in the parent, error's file is opened right onto
    // 2; it must still share output's open file.
    {"OutputAndErrorShareOneFileLandingOnItsOwnNumber",
     nullptr,
     {std::nullopt, "!{T}/log", "!{T}/log"},
     {{"log", "x\nerr:x\n"}},
     false,
     {"echo", "x"},
     true},
};

std::string Expand(const std::string &text, const TempDir &t) {
  std::string out = text;
  for (size_t at; (at = out.find("{T}")) != std::string::npos;) out.replace(at, 3, t.path());
  return out;
}

class LaunchStdHandles : public ::testing::TestWithParam<HandleCase> {};

TEST_P(LaunchStdHandles, Redirects) {
  const HandleCase &c = GetParam();
  TempDir t;
  WriteFile(t / "in", kInput);
  WriteFile(t / "out", "old\n");
  WriteFile(t / "parent-in", "parent-in\n");
  mkdir((t / "sub").c_str(), 0755);
  mkdir((t / "sub/sub").c_str(), 0755);
  WriteFile(t / "sub/sub/in", "sub-in\n");

  Spec spec;
  spec.arguments = c.arguments;
  if (c.workingDirectory) spec.workingDirectory = Expand(c.workingDirectory, t);
  Entries handles;
  for (const auto &h : c.handles) handles.push_back(h ? std::optional(Expand(*h, t)) : h);
  spec.stdHandles = handles;

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Outcome o;
  bool entered, left;
  {
    StdFdsGuard guard;
    Redirect(0, t / "parent-in", O_RDONLY);
    Redirect(1, t / "parent-out", O_WRONLY | O_CREAT | O_TRUNC);
    if (c.parentStderrClosed) close(2);
    // Nothing may print while 0 and 1 are redirected: results are checked below.
    entered = !c.chdirToTemp || chdir(t.path().c_str()) == 0;
    o = Launch(spec);
    left = !c.chdirToTemp || chdir(cwd) == 0;
    if (o.result == RESULT_OK) WaitStatus(o.pid);
  }
  ASSERT_TRUE(entered && left);
  ASSERT_EQ(o.result, RESULT_OK) << o.lastError;
  for (const auto &[name, content] : c.expected) {
    EXPECT_EQ(ReadFile(t / name), content) << name;
    EXPECT_TRUE(Exists(t / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchStdHandles, ::testing::ValuesIn(kHandleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LaunchStdHandlesRules, OpenFlagsAndCreationMode) {
  TempDir t;
  Spec spec;
  spec.fileMask = 027;
  spec.stdHandles = Entries{std::nullopt, t / "out", "!" + (t / "err")};
  auto state = ProbeState(spec, t / "state");
  int out = std::stoi(Value(state, "fd1flags"));
  int err = std::stoi(Value(state, "fd2flags"));
  EXPECT_EQ(out & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(out & O_APPEND);
  EXPECT_EQ(err & O_ACCMODE, O_RDWR);
  EXPECT_FALSE(err & O_APPEND);
  for (const char *name : {"out", "err"}) {
    struct stat st;
    ASSERT_EQ(stat((t / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
}

TEST(LaunchStdHandlesRules, PathLengthLimits) {
  TempDir t;
  WriteFile(t / "in", kInput);
  // Repeated slashes pad a path to an exact length and still name t/in.
  struct Row {
    bool relative;
    size_t length;  // relative: length(dir) + length(path); absolute: length(path)
    bool accepted;
  };
  const Row rows[] = {
      {true, 4094, true}, {true, 4095, false}, {false, 4095, true}, {false, 4096, false}};
  for (const Row &row : rows) {
    Spec spec;
    spec.arguments = Entries{"exit", "0"};
    std::string path;
    if (row.relative) {
      spec.workingDirectory = t.path();
      path = "." + std::string(row.length - t.path().size() - 3, '/') + "in";
      ASSERT_EQ(t.path().size() + path.size(), row.length);
    } else {
      path = t.path() + std::string(row.length - t.path().size() - 2, '/') + "in";
      ASSERT_EQ(path.size(), row.length);
    }
    spec.stdHandles = Entries{path};
    Outcome o = Launch(spec);
    if (row.accepted) {
      EXPECT_EQ(o.result, RESULT_OK) << row.length << " detail " << o.lastError;
      if (o.result == RESULT_OK) WaitStatus(o.pid);
    } else {
      EXPECT_EQ(o.result, RESULT_STD_HANDLE_FAILED) << row.length;
      EXPECT_EQ(o.lastError, ENAMETOOLONG) << row.length;
    }
  }
}

TEST(LaunchStdHandlesRules, FailureKeepsEarlierDescriptorsRedirected) {
  TempDir t;
  // Descriptor 1 is opened (and its file created) before descriptor 2 fails.
  Spec spec;
  spec.stdHandles.emplace(Entries{std::nullopt, t / "out", t / "missing/err"});
  Outcome o = Launch(spec);
  EXPECT_EQ(o.result, RESULT_OP_FAILED);
  EXPECT_EQ(o.lastError, ENOENT);
  EXPECT_TRUE(Exists(t / "out"));
}

}  // namespace
