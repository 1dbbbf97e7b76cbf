// The exec-outcome time limit: a child that hangs in its preparation is
// killed after 120 seconds and collected by the launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "record_access.h"
#include "support.h"
#include "unix_process.h"

namespace {

TEST(LaunchTimeLimit, ChildHangingInPreparationIsKilledAndReaped) {
  zptest::TempDir t;
  // Opening a FIFO that nobody writes to blocks the child's redirection of
  // standard input.
  const std::string fifo = t / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CStrArray *arguments = zptest::MakeList({"state", t / "state"});
  CStrArray *handles = zptest::MakeList({fifo});
  ProcessRecord record = zptest::NewRecord();

  const auto start = std::chrono::steady_clock::now();
  ResultCode result = unix_CreateProcess(zptest::ProbePath(), arguments, nullptr, nullptr, 20,
                                         handles, 022, nullptr, nullptr, 0, &record);
  const auto waited = std::chrono::steady_clock::now() - start;
  ReleaseCStrArray(arguments);
  ReleaseCStrArray(handles);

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

}  // namespace
