// SPDX-License-Identifier: Apache-2.0
// Control groups of the extended launch: the child starts inside a new group
// beneath the given parent (seen from the probe itself), a parent that is no
// writable cgroup v2 directory or a limit without its controller fails with
// its own step and leaves nothing behind, and the mount table is read right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "cgroup_control.h"
#include "cgroup_files.h"
#include "cgroup_place.h"
#include "support.h"
#include "unix_launch.h"

namespace {

using zptest::ParseProbe;
using zptest::ReadFile;
using zptest::TempDir;
using zptest::Value;

std::string Cgroup2Mount() {
  char mount[4096], root[4096];
  return zp::FindCgroup2Mount(mount, sizeof mount, root, sizeof root) == 0 ? mount : "";
}

// The groups directly beneath dir.
std::vector<std::string> ChildGroups(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_directory()) names.push_back(entry.path().filename());
  }
  return names;
}

// A parent group of this test's own beneath the hierarchy's top, removed with
// whatever the test left in it (an empty group is removed with rmdir).
class CgroupLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string mount = Cgroup2Mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
    parent_ = mount + "/zp-test-" + std::to_string(getpid());
    if (mkdir(parent_.c_str(), 0755) != 0) {
      GTEST_SKIP() << "cannot make a group in " << mount << ": " << strerror(errno);
    }
  }
  void TearDown() override {
    if (parent_.empty()) return;
    for (const std::string &name : ChildGroups(parent_)) rmdir((parent_ + "/" + name).c_str());
    EXPECT_EQ(rmdir(parent_.c_str()), 0) << parent_ << ": " << strerror(errno);
  }

  // Launches the probe with `arguments` beneath `parent`.
  LaunchOutcome Launch(const std::vector<std::string> &arguments, const char *parent,
                       const std::vector<LaunchCgroupLimit> &limits = {},
                       const char *directory = nullptr) {
    CStrArray *args = zptest::MakeList(arguments);
    LaunchRequest request;
    LaunchRequestInit(&request);
    request.executable = zptest::ProbePath();
    request.arguments = args;
    request.workingDirectory = directory;
    request.cgroupParent = parent;
    request.cgroupLimits = limits.data();
    request.cgroupLimitCount = limits.size();
    LaunchOutcome outcome;
    unix_LaunchProcess(&request, &outcome);
    ReleaseCStrArray(args);
    return outcome;
  }

  static int Reap(const LaunchOutcome &o) {
    siginfo_t info{};
    while (syscall(SYS_waitid, P_PIDFD, o.pidfd, &info, WEXITED, nullptr) < 0 && errno == EINTR) {
    }
    close(o.pidfd);
    return info.si_status;
  }

  std::string parent_;
};

// The probe writes its own group as its first output, and exits at once: the
// group it names is the new one beneath the parent, named after the program.
TEST_F(CgroupLaunch, ChildStartsInsideItsOwnGroup) {
  TempDir dir;
  LaunchOutcome o = Launch({"state", dir / "state"}, parent_.c_str());
  ASSERT_EQ(o.result, RESULT_OK) << o.detail;
  EXPECT_EQ(Reap(o), 0);
  const std::string name = o.cgroupName;
  EXPECT_EQ(name.rfind("zp_probe-" + std::to_string(getpid()) + "-", 0), 0u) << name;
  ASSERT_GE(o.cgroupFd, 3);
  struct stat byFd, byPath;
  ASSERT_EQ(fstat(o.cgroupFd, &byFd), 0);
  ASSERT_EQ(stat((parent_ + "/" + name).c_str(), &byPath), 0);
  EXPECT_EQ(byFd.st_ino, byPath.st_ino);
  close(o.cgroupFd);

  char expected[4096];
  ASSERT_EQ(zp::CgroupPathInHierarchy((parent_ + "/" + name).c_str(), expected, sizeof expected),
            0);
  EXPECT_EQ(Value(ParseProbe(ReadFile(dir / "state")), "cgroup"), expected);
  EXPECT_EQ(rmdir((parent_ + "/" + name).c_str()), 0) << "the group is empty once the child ended";
}

// Each launch gets a group of its own.
TEST_F(CgroupLaunch, GroupNamesAreUnique) {
  LaunchOutcome a = Launch({"exit", "0"}, parent_.c_str());
  LaunchOutcome b = Launch({"exit", "0"}, parent_.c_str());
  ASSERT_EQ(a.result, RESULT_OK);
  ASSERT_EQ(b.result, RESULT_OK);
  EXPECT_STRNE(a.cgroupName, b.cgroupName);
  for (const LaunchOutcome &o : {a, b}) {
    Reap(o);
    close(o.cgroupFd);
  }
  EXPECT_EQ(ChildGroups(parent_).size(), 2u);
}

// Parents that are no cgroup v2 directory fail before anything starts.
TEST_F(CgroupLaunch, ParentThatIsNoCgroupV2DirectoryFails) {
  TempDir plain;
  const std::string file = plain / "file";
  close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  struct Case {
    std::string parent;
    int error;
  } cases[] = {
      {parent_ + "/no-such-group", ENOENT},
      {file, ENOTDIR},
      {plain.path(), EOPNOTSUPP},  // a directory of another file system
      {"/proc", EOPNOTSUPP},
  };
  for (const Case &c : cases) {
    LaunchOutcome o = Launch({"exit", "0"}, c.parent.c_str());
    EXPECT_EQ(o.result, RESULT_CGROUP_FAILED) << c.parent;
    EXPECT_EQ(o.detail, c.error) << c.parent;
    EXPECT_EQ(o.pid, 0) << c.parent;
    EXPECT_EQ(o.cgroupFd, -1) << c.parent;
    EXPECT_EQ(o.cgroupController, nullptr) << c.parent;
  }
  EXPECT_TRUE(ChildGroups(parent_).empty());
}

// A parent that the caller may not write to: nothing is made or started.
TEST_F(CgroupLaunch, ParentTheCallerMayNotWriteFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    LaunchOutcome o = Launch({"exit", "0"}, parent_.c_str());
    _exit(o.result == RESULT_CGROUP_FAILED && o.detail == EACCES && o.pid == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(ChildGroups(parent_).empty());
}

// These machines enable no controller for their groups' children; where one
// is enabled, the limit is written instead and the case says so.
TEST_F(CgroupLaunch, LimitWithoutItsControllerFailsNamingIt) {
  const std::string enabled = ReadFile(parent_ + "/cgroup.subtree_control");
  struct Case {
    LaunchCgroupLimit limit;
    const char *controller;
  } cases[] = {
      {{LAUNCH_CGROUP_MEMORY_MAX, 64 << 20, 0}, "memory"},
      {{LAUNCH_CGROUP_PIDS_MAX, 10, 0}, "pids"},
      {{LAUNCH_CGROUP_CPU_MAX, 150000, 100000}, "cpu"},
  };
  for (const Case &c : cases) {
    if (enabled.find(c.controller) != std::string::npos) continue;
    LaunchOutcome o = Launch({"exit", "0"}, parent_.c_str(), {c.limit});
    EXPECT_EQ(o.result, RESULT_CGROUP_FAILED) << c.controller;
    EXPECT_EQ(o.detail, ENOENT) << c.controller;
    EXPECT_STREQ(o.cgroupController, c.controller);
    EXPECT_EQ(o.pid, 0);
  }
  EXPECT_TRUE(ChildGroups(parent_).empty());
}

// A step that fails in the child takes its group with it.
TEST_F(CgroupLaunch, FailedStepRemovesTheGroup) {
  LaunchOutcome o = Launch({"exit", "0"}, parent_.c_str(), {}, "/no/such/directory");
  EXPECT_EQ(o.result, RESULT_INVALID_DIRECTORY);
  EXPECT_EQ(o.detail, ENOENT);
  EXPECT_EQ(o.cgroupFd, -1);
  EXPECT_TRUE(ChildGroups(parent_).empty());
}

// Where clone3 is missing (here: refused by a seccomp filter, as a kernel
// before 5.3 would), the child moves itself into the group before anything
// else; the outcome is the same.
TEST_F(CgroupLaunch, ChildMovesItselfInWithoutClone3) {
  TempDir dir;
  const std::string out = dir / "state";
  pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    LaunchOutcome o = Launch({"state", out}, parent_.c_str());
    if (o.result != RESULT_OK) _exit(3);
    _exit(Reap(o) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string group = Value(ParseProbe(ReadFile(out)), "cgroup");
  const std::vector<std::string> groups = ChildGroups(parent_);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(group.substr(group.rfind('/') + 1), groups[0]);
}

// A shell in its own group that ignores SIGTERM, with two sleeping children,
// one of them in a new session: three members, gone after either kill.
class CgroupControl : public CgroupLaunch, public ::testing::WithParamInterface<int (*)(int)> {
 protected:
  LaunchOutcome StartTree() {
    CStrArray *args = zptest::MakeList(std::vector<std::string>{
        "-c", "trap '' TERM; setsid sleep 100 & sleep 100 & echo started; wait"});
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    LaunchRequest request;
    LaunchRequestInit(&request);
    request.executable = "/bin/sh";
    request.arguments = args;
    request.stdFds[1] = out[1];
    request.cgroupParent = parent_.c_str();
    LaunchOutcome o;
    unix_LaunchProcess(&request, &o);
    ReleaseCStrArray(args);
    close(out[1]);
    char line[16];
    EXPECT_GT(read(out[0], line, sizeof line), 0);  // both children started
    close(out[0]);
    return o;
  }

  static int Members(int groupFd) {
    char *procs = nullptr;
    if (zp::ReadCgroupFile(groupFd, "cgroup.procs", &procs) != 0) return -1;
    int lines = 0;
    for (const char *c = procs; *c != '\0'; c++) lines += *c == '\n';
    std::free(procs);
    return lines;
  }

  // Waits, through the group's notices, for its last member to go.
  static bool AwaitEmpty(int groupFd) {
    int notify = -1;
    EXPECT_EQ(zp::OpenCgroupNotices(&notify), 0);
    const int watch = zp::WatchCgroupEvents(notify, groupFd);
    EXPECT_GE(watch, 0);
    zp::CgroupState state{true, false};
    for (int i = 0; i < 100 && zp::ReadCgroupState(groupFd, &state) == 0 && state.populated; i++) {
      pollfd p{notify, POLLIN, 0};
      poll(&p, 1, 100);
      int seen[4];
      const int n = zp::ReadCgroupNotices(notify, seen, 4);
      for (int k = 0; k < n; k++) EXPECT_EQ(seen[k], watch);
    }
    close(notify);
    return !state.populated;
  }
};

TEST_P(CgroupControl, KillEndsEveryMemberOfTheGroup) {
  LaunchOutcome o = StartTree();
  ASSERT_EQ(o.result, RESULT_OK) << o.detail;
  EXPECT_EQ(Members(o.cgroupFd), 3);
  int signalled = 0;
  EXPECT_EQ(zp::SignalCgroupMembers(o.cgroupFd, SIGTERM, &signalled), 0);
  EXPECT_EQ(signalled, 3);
  EXPECT_EQ(GetParam()(o.cgroupFd), 0);
  EXPECT_TRUE(AwaitEmpty(o.cgroupFd));
  EXPECT_EQ(Members(o.cgroupFd), 0);
  EXPECT_EQ(Reap(o), SIGKILL);
  zp::CgroupUsage usage;
  zp::ReadCgroupUsage(o.cgroupFd, &usage);
  EXPECT_GE(usage.cpuMicros, 0);
  close(o.cgroupFd);
  EXPECT_EQ(zp::RemoveCgroupTree((parent_ + "/" + o.cgroupName).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(ByWay, CgroupControl,
                         ::testing::Values(&zp::KillCgroup, &zp::KillCgroupBySignals));

TEST_F(CgroupLaunch, FreezeStopsTheWholeGroupUntilThawed) {
  LaunchOutcome o = Launch({"sleep", "100"}, parent_.c_str());
  ASSERT_EQ(o.result, RESULT_OK) << o.detail;
  zp::CgroupState state{};
  ASSERT_EQ(zp::FreezeCgroup(o.cgroupFd, true), 0);
  for (int i = 0; i < 500 && zp::ReadCgroupState(o.cgroupFd, &state) == 0 && !state.frozen; i++) {
    usleep(1000);
  }
  EXPECT_TRUE(state.frozen);
  ASSERT_EQ(zp::FreezeCgroup(o.cgroupFd, false), 0);
  ASSERT_EQ(zp::ReadCgroupState(o.cgroupFd, &state), 0);
  EXPECT_FALSE(state.frozen);
  EXPECT_EQ(zp::KillCgroup(o.cgroupFd), 0);
  EXPECT_EQ(Reap(o), SIGKILL);
  close(o.cgroupFd);
}

TEST(CgroupMount, PathsInTheHierarchy) {
  const std::string mount = Cgroup2Mount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
  char out[4096];
  struct Case {
    std::string path;
    int error;
    const char *expected;
  } cases[] = {
      {mount, 0, "/"},
      {mount + "/", 0, "/"},
      {mount + "/a/b/", 0, "/a/b"},
      {mount + "x/a", EXDEV, nullptr},
      {"/tmp/a", EXDEV, nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zp::CgroupPathInHierarchy(c.path.c_str(), out, sizeof out), c.error) << c.path;
    if (c.expected != nullptr) {
      EXPECT_STREQ(out, c.expected) << c.path;
    }
  }
}

}  // namespace
