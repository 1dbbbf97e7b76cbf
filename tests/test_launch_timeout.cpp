// SPDX-License-Identifier: Apache-2.0
// The exec-outcome time limit: a child that hangs in its preparation is
// killed after 120 seconds and collected by the launch, or, when it cannot
// end at once, left for a later launch to collect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "record_access.h"
#include "support.h"
#include "unix_process.h"

namespace {

// A launch whose child hangs in its preparation: opening a FIFO that nobody
// writes to blocks the child's redirection of standard input.
class HangingLaunch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0); }
  void TearDown() override { zptest::ClosePidfd(&record); }
  ResultCode Run() {
    CStrArray *arguments = zptest::MakeList({"state", t / "state"});
    CStrArray *handles = zptest::MakeList({t / "fifo"});
    ResultCode result = unix_CreateProcess(zptest::ProbePath(), arguments, nullptr, nullptr, 20,
                                           handles, 022, nullptr, nullptr, 0, &record);
    ReleaseCStrArray(arguments);
    ReleaseCStrArray(handles);
    return result;
  }

  zptest::TempDir t;
  ProcessRecord record = zptest::NewRecord();
};

TEST_F(HangingLaunch, ChildHangingInPreparationIsKilledAndReaped) {
  const auto start = std::chrono::steady_clock::now();
  ResultCode result = Run();
  const auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result, RESULT_OP_FAILED);
  EXPECT_EQ(zp::LoadLastError(&record), ETIMEDOUT);
  EXPECT_EQ(zp::LoadAlive(&record), 0);
  EXPECT_EQ(zp::LoadExitCode(&record), 0);
  EXPECT_GE(waited, std::chrono::seconds(119)) << "the whole limit is waited for";

  const int pid = zp::ReadPid(&record);
  ASSERT_GT(pid, 0);
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the launch collected the child";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "no process left";
  EXPECT_NE(access((t / "state").c_str(), F_OK), 0) << "the program never ran";
}

bool WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

char ProcessState(int pid) {
  std::string text = zptest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = text.rfind(')');
  return at == std::string::npos || at + 2 >= text.size() ? '?' : text[at + 2];
}

// A child frozen by a cgroup v1 freezer does not end when it is killed: it
// stays in uninterruptible sleep until it is thawed.
TEST_F(HangingLaunch, FrozenChildIsLeftAndCollectedLater) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string group = "/sys/fs/cgroup/freezer/zp-launch-" + std::to_string(getpid());
  if (access("/sys/fs/cgroup/freezer/tasks", W_OK) != 0 || mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "needs a cgroup v1 freezer";
  }
  std::atomic<bool> returned{false};
  ResultCode result = RESULT_OK;
  const auto start = std::chrono::steady_clock::now();
  std::thread launcher([&] {
    result = Run();
    returned = true;
  });
  int pid = 0;
  while ((pid = zp::ReadPid(&record)) <= 0) std::this_thread::yield();
  // No early return from here on: the child is thawed and the group removed
  // whatever the launch did.
  EXPECT_TRUE(WriteText(group + "/tasks", std::to_string(pid)) &&
              WriteText(group + "/freezer.state", "FROZEN"))
      << "the child could not be frozen";

  // A launch that waits for the frozen child is let go well after the limit.
  const auto thawAt = start + std::chrono::seconds(150);
  while (!returned && std::chrono::steady_clock::now() < thawAt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool returnedFrozen = returned;
  const char stateAtReturn = ProcessState(pid);
  WriteText(group + "/freezer.state", "THAWED");
  launcher.join();

  EXPECT_TRUE(returnedFrozen) << "the launch waited for the frozen child";
  EXPECT_EQ(result, RESULT_OP_FAILED);
  EXPECT_EQ(zp::LoadLastError(&record), ETIMEDOUT);
  EXPECT_EQ(zp::LoadAlive(&record), 0);
  EXPECT_EQ(stateAtReturn, 'D') << "the child was still there, killed but frozen";

  // Thawed, the child ends; the next launch collects it.
  for (int i = 0; i < 500 && ProcessState(pid) != 'Z'; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CStrArray *quick = zptest::MakeList({"exit", "0"});
  ProcessRecord next = zptest::NewRecord();
  EXPECT_EQ(unix_CreateProcess(zptest::ProbePath(), quick, nullptr, nullptr, 20, nullptr, 022,
                               nullptr, nullptr, 0, &next),
            RESULT_OK);
  ReleaseCStrArray(quick);
  int status;
  waitpid(zp::ReadPid(&next), &status, 0);
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the deferred child was collected";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(access((t / "state").c_str(), F_OK), 0) << "the program never ran";
  zptest::ClosePidfd(&next);
  rmdir(group.c_str());
}

}  // namespace
