// SPDX-License-Identifier: Apache-2.0
// The work of the supervision natives: the launch of a Launcher with each
// kind of redirection and its answer, the reap modes on a live, an ended and
// a collected child, and the watcher's epoll and eventfd calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "census.h"
#include "supervision.h"
#include "support.h"

namespace sv = zp::supervise;
using zptest::MakeList;
using zptest::ProbePath;
using zptest::ReadFile;
using zptest::TempDir;

namespace {

// Everything a descriptor gives until its end, then closes it.
std::string Drain(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

void WriteFile(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// Waits until the child named by pidfd has ended, without collecting it.
void AwaitEnd(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
}

// The settings of one launch of the probe, owning what they point at.
class ProbeLaunch {
 public:
  explicit ProbeLaunch(std::vector<std::string> arguments, const char *executable = ProbePath())
      : executable_(executable), arguments_(MakeList(arguments)) {
    settings_.executable = executable_.c_str();
    settings_.arguments = arguments_;
  }
  ~ProbeLaunch() {
    ReleaseCStrArray(arguments_);
    if (paths_ != nullptr) ReleaseCStrArray(paths_);
  }
  ProbeLaunch(const ProbeLaunch &) = delete;
  ProbeLaunch &operator=(const ProbeLaunch &) = delete;

  ProbeLaunch &Redirect(int d, sv::Redirect kind, const std::string &path = "") {
    settings_.redirects[d] = kind;
    paths_text_[d] = path;
    return *this;
  }
  ProbeLaunch &Give(int d, int fd) {
    settings_.redirects[d] = sv::kDescriptor;
    settings_.givenFds[d] = fd;
    return *this;
  }

  sv::LaunchAnswer Run() {
    if (paths_ != nullptr) ReleaseCStrArray(paths_);
    paths_ = MakeList({paths_text_[0], paths_text_[1], paths_text_[2]});
    settings_.paths = paths_;
    return sv::Launch(settings_);
  }

 private:
  std::string executable_;
  CStrArray *arguments_;
  CStrArray *paths_ = nullptr;
  std::optional<std::string> paths_text_[3];
  sv::LaunchSettings settings_;
};

// Collects a child the launch started, by its pidfd, and closes the pidfd.
int64_t Finish(const sv::LaunchAnswer &answer) {
  const int64_t status = sv::Reap(answer.slots[sv::kPidfd], sv::kReapWaiting, nullptr);
  close(answer.slots[sv::kPidfd]);
  return status;
}

constexpr int64_t Exited(int code) { return (int64_t{1} << 32) | (1 << 8) | code; }
constexpr int64_t Killed(int sig) { return (int64_t{1} << 32) | (2 << 8) | sig; }

// ---- The launch --------------------------------------------------------------

// Where the probe's "echo hi" is sent, and what each place then holds.
struct RedirectCase {
  const char *name;
  sv::Redirect out;
  sv::Redirect err;
  const char *before;  // the output file's text before the launch (kWrite, kAppend)
  const char *outText;
  const char *errText;
};

class LaunchRedirect : public testing::TestWithParam<RedirectCase> {};

TEST_P(LaunchRedirect, OutputReachesItsPlace) {
  const RedirectCase &c = GetParam();
  TempDir dir;
  const std::string file = dir / "out";
  WriteFile(file, c.before);
  ProbeLaunch launch({"echo", "hi"});
  launch.Redirect(1, c.out, file).Redirect(2, c.err, file);
  const sv::LaunchAnswer answer = launch.Run();
  ASSERT_EQ(answer.slots[sv::kResult], RESULT_OK) << answer.slots[sv::kDetail];
  EXPECT_EQ(answer.slots[sv::kStream], -1);
  EXPECT_GT(answer.slots[sv::kPid], 0);
  EXPECT_GE(answer.slots[sv::kPidfd], 3);
  EXPECT_EQ(answer.slots[sv::kIn], -1);  // inherited: no end of this process's
  EXPECT_EQ(answer.slots[sv::kCgroupFd], -1);

  const int outEnd = answer.slots[sv::kOut];
  const int errEnd = answer.slots[sv::kErr];
  ASSERT_EQ(outEnd >= 0, c.out == sv::kPipe);
  ASSERT_EQ(errEnd >= 0, c.err == sv::kPipe);
  const std::string piped = outEnd >= 0 ? Drain(outEnd) : "";
  const std::string err = errEnd >= 0 ? Drain(errEnd) : "";
  EXPECT_EQ(Finish(answer), Exited(0));
  EXPECT_EQ(outEnd >= 0 ? piped : ReadFile(file), c.outText);
  EXPECT_EQ(err, c.errText);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LaunchRedirect,
    testing::Values(
        RedirectCase{"Pipes", sv::kPipe, sv::kPipe, "", "hi\n", "err:hi\n"},
        RedirectCase{"ErrorMergedIntoPipe", sv::kPipe, sv::kMerge, "", "hi\nerr:hi\n", ""},
        RedirectCase{"WriteTruncates", sv::kWrite, sv::kPipe, "old text\n", "hi\n", "err:hi\n"},
        RedirectCase{"AppendKeeps", sv::kAppend, sv::kPipe, "old\n", "old\nhi\n", "err:hi\n"},
        RedirectCase{"ErrorMergedIntoFile", sv::kAppend, sv::kMerge, "", "hi\nerr:hi\n", ""}),
    [](const testing::TestParamInfo<RedirectCase> &info) { return info.param.name; });

TEST(SupervisedLaunch, InputFromAFileAndAGivenDescriptorTheCallerKeeps) {
  TempDir dir;
  WriteFile(dir / "in", "from the file\n");
  int given[2];
  ASSERT_EQ(pipe2(given, O_CLOEXEC), 0);
  ProbeLaunch launch({"cat"});
  launch.Redirect(0, sv::kRead, dir / "in").Give(1, given[1]);
  const sv::LaunchAnswer answer = launch.Run();
  ASSERT_EQ(answer.slots[sv::kResult], RESULT_OK) << answer.slots[sv::kDetail];
  EXPECT_EQ(answer.slots[sv::kIn], -1);
  EXPECT_EQ(answer.slots[sv::kOut], -1);
  // The given descriptor is still the caller's: open here until it closes it.
  EXPECT_NE(fcntl(given[1], F_GETFD), -1);
  close(given[1]);
  EXPECT_EQ(Drain(given[0]), "from the file\n");
  EXPECT_EQ(Finish(answer), Exited(0));
}

TEST(SupervisedLaunch, InputPipeFeedsTheChild) {
  ProbeLaunch launch({"cat"});
  launch.Redirect(0, sv::kPipe).Redirect(1, sv::kPipe);
  const sv::LaunchAnswer answer = launch.Run();
  ASSERT_EQ(answer.slots[sv::kResult], RESULT_OK) << answer.slots[sv::kDetail];
  const int in = answer.slots[sv::kIn];
  ASSERT_GE(in, 0);
  ASSERT_EQ(write(in, "typed\n", 6), 6);
  close(in);
  EXPECT_EQ(Drain(answer.slots[sv::kOut]), "typed\n");
  EXPECT_EQ(Finish(answer), Exited(0));
}

// A launch that fails, at a redirection or at the exec, leaves this process
// with the descriptors and children it had before.
TEST(SupervisedLaunch, FailureLeavesNoDescriptorAndNoChild) {
  TempDir dir;
  // The low numbers the launch keeps for given descriptors are reserved by
  // the first launch that gives any, once for the life of the process.
  ProbeLaunch first({"exit", "0"});
  first.Redirect(0, sv::kPipe).Redirect(1, sv::kPipe).Redirect(2, sv::kPipe);
  const sv::LaunchAnswer firstAnswer = first.Run();
  ASSERT_EQ(firstAnswer.slots[sv::kResult], RESULT_OK);
  for (sv::Slot slot : {sv::kIn, sv::kOut, sv::kErr}) close(firstAnswer.slots[slot]);
  EXPECT_EQ(Finish(firstAnswer), Exited(0));
  const zptest::Census before = zptest::TakeCensus();

  ProbeLaunch badFile({"echo", "hi"});
  badFile.Redirect(0, sv::kPipe).Redirect(1, sv::kPipe).Redirect(2, sv::kWrite, dir / "no/such");
  const sv::LaunchAnswer fileAnswer = badFile.Run();
  EXPECT_EQ(fileAnswer.slots[sv::kResult], RESULT_OP_FAILED);
  EXPECT_EQ(fileAnswer.slots[sv::kDetail], ENOENT);
  EXPECT_EQ(fileAnswer.slots[sv::kStream], 2);
  EXPECT_EQ(fileAnswer.slots[sv::kPid], 0);

  ProbeLaunch badProgram({}, "/no/such/program");
  badProgram.Redirect(0, sv::kPipe).Redirect(1, sv::kPipe).Redirect(2, sv::kPipe);
  const sv::LaunchAnswer execAnswer = badProgram.Run();
  EXPECT_NE(execAnswer.slots[sv::kResult], RESULT_OK);
  EXPECT_EQ(execAnswer.slots[sv::kDetail], ENOENT);
  EXPECT_EQ(execAnswer.slots[sv::kStream], -1);

  for (const sv::LaunchAnswer *answer : {&fileAnswer, &execAnswer}) {
    for (sv::Slot slot : {sv::kPidfd, sv::kIn, sv::kOut, sv::kErr, sv::kCgroupFd}) {
      EXPECT_EQ(answer->slots[slot], -1) << "slot " << slot;
    }
  }
  const zptest::Census after = zptest::TakeCensus();
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.children, before.children);
}

// ---- The reap ----------------------------------------------------------------

// A child of the launch, collected (or at least killed) at the end of the test.
class Child {
 public:
  explicit Child(std::vector<std::string> arguments) {
    ProbeLaunch launch(std::move(arguments));
    answer_ = launch.Run();
    pidfd_ = answer_.slots[sv::kResult] == RESULT_OK ? answer_.slots[sv::kPidfd] : -1;
  }
  ~Child() {
    if (pidfd_ < 0) return;
    syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    sv::Reap(pidfd_, sv::kReapWaiting, nullptr);
    close(pidfd_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  int pidfd() const { return pidfd_; }
  pid_t pid() const { return answer_.slots[sv::kPid]; }

 private:
  sv::LaunchAnswer answer_{};
  int pidfd_ = -1;
};

TEST(SupervisedReap, NoModeCollectsALiveChild) {
  Child child({"sleep", "30"});
  ASSERT_GE(child.pidfd(), 0);
  for (sv::ReapMode mode : {sv::kReapIfEnded, sv::kPeekIfEnded}) {
    EXPECT_EQ(sv::Reap(child.pidfd(), mode, nullptr), 0) << "mode " << mode;
  }
  siginfo_t info{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0);  // still running
}

TEST(SupervisedReap, WaitingModeBlocksUntilTheEnd) {
  Child child({"sleep", "1"});
  ASSERT_GE(child.pidfd(), 0);
  EXPECT_EQ(sv::Reap(child.pidfd(), sv::kReapWaiting, nullptr), Exited(0));
}

// On an ended child a peek reads the status and leaves it, as often as asked;
// a reap then collects it, after which every mode finds nothing to collect.
TEST(SupervisedReap, PeekLeavesTheEndedChildAndReapCollectsIt) {
  Child child({"exit", "3"});
  ASSERT_GE(child.pidfd(), 0);
  AwaitEnd(child.pidfd());
  EXPECT_EQ(sv::Reap(child.pidfd(), sv::kPeekIfEnded, nullptr), Exited(3));
  EXPECT_EQ(sv::Reap(child.pidfd(), sv::kPeekIfEnded, nullptr), Exited(3));
  int64_t usage[3] = {-1, -1, -1};
  EXPECT_EQ(sv::Reap(child.pidfd(), sv::kReapIfEnded, usage), Exited(3));
  EXPECT_GE(usage[0], 0);
  EXPECT_GE(usage[1], 0);
  EXPECT_GT(usage[2], 0);  // peak resident kilobytes
  for (sv::ReapMode mode : {sv::kReapIfEnded, sv::kReapWaiting, sv::kPeekIfEnded}) {
    EXPECT_EQ(sv::Reap(child.pidfd(), mode, nullptr), -ECHILD) << "mode " << mode;
  }
}

TEST(SupervisedReap, DeathBySignalIsToldApartFromAnExit) {
  Child child({"sleep", "30"});
  ASSERT_GE(child.pidfd(), 0);
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, child.pidfd(), SIGKILL, nullptr, 0), 0);
  EXPECT_EQ(sv::Reap(child.pidfd(), sv::kReapWaiting, nullptr), Killed(SIGKILL));
}

// ---- The watcher's epoll -----------------------------------------------------

class Watcher : public testing::Test {
 protected:
  void SetUp() override {
    epfd_ = sv::EpollCreate();
    event_ = sv::EventCreate();
    ASSERT_GE(epfd_, 0);
    ASSERT_GE(event_, 0);
  }
  void TearDown() override {
    if (epfd_ >= 0) close(epfd_);
    if (event_ >= 0) close(event_);
  }
  // The keys one Await reports within timeoutMs.
  std::vector<uint64_t> Ready(int timeoutMs = 0) {
    uint64_t keys[8];
    const int n = sv::Await(epfd_, keys, 8, timeoutMs);
    EXPECT_GE(n, 0);
    return std::vector<uint64_t>(keys, keys + (n > 0 ? n : 0));
  }

  int epfd_ = -1;
  int event_ = -1;
};

TEST_F(Watcher, DescriptorsAreCloseOnExecAndTheEventNeverBlocks) {
  EXPECT_EQ(fcntl(epfd_, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(event_, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  sv::Drain(event_);  // nothing to read: returns at once
}

TEST_F(Watcher, WakeIsReportedUntilDrained) {
  const uint64_t key = uint64_t{1} << 40 | 7;  // all 64 bits come back
  ASSERT_EQ(sv::Watch(epfd_, event_, key, false), 0);
  EXPECT_EQ(Ready(), std::vector<uint64_t>{});
  sv::Wake(event_);
  sv::Wake(event_);
  EXPECT_EQ(Ready(), std::vector<uint64_t>{key});
  EXPECT_EQ(Ready(), std::vector<uint64_t>{key});  // level-triggered while unread
  sv::Drain(event_);
  EXPECT_EQ(Ready(), std::vector<uint64_t>{});
}

TEST_F(Watcher, OneShotPidfdReportsOnceUntilRearmed) {
  Child child({"exit", "0"});
  ASSERT_GE(child.pidfd(), 0);
  ASSERT_EQ(sv::Watch(epfd_, child.pidfd(), 42, true), 0);
  EXPECT_EQ(Ready(10000), std::vector<uint64_t>{42});
  EXPECT_EQ(Ready(), std::vector<uint64_t>{});  // still readable, but disabled
  ASSERT_EQ(sv::Rearm(epfd_, child.pidfd(), 43), 0);
  EXPECT_EQ(Ready(), std::vector<uint64_t>{43});
}

TEST_F(Watcher, ErrorsAreReturnedAsValues) {
  EXPECT_EQ(sv::Watch(epfd_, -1, 1, false), EBADF);
  EXPECT_EQ(sv::Rearm(epfd_, event_, 1), ENOENT);  // not watched
  ASSERT_EQ(sv::Watch(epfd_, event_, 1, false), 0);
  EXPECT_EQ(sv::Watch(epfd_, event_, 1, false), EEXIST);
  uint64_t keys[1];
  EXPECT_EQ(sv::Await(event_, keys, 1, 0), -EINVAL);  // not an epoll descriptor
  EXPECT_EQ(sv::Await(epfd_, keys, 0, 0), -EINVAL);   // no room
}

}  // namespace
