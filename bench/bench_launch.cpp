// SPDX-License-Identifier: Apache-2.0
// Launch and wait of /bin/true: unix_CreateProcess + waitpid against
// posix_spawn + waitpid (and fork + exec for reference), in one run, in three
// process states:
//   little     the benchmark process as it starts
//   touched8g  after 8 GiB of memory have been allocated and written once
//   nofilemax  with RLIMIT_NOFILE raised to its hard limit
// The 8 GiB are allocated only when a touched8g case runs; filter with
// --benchmark_filter=little to keep a run cheap.
//
// concurrent/...: 1, 4 and 16 threads launching and waiting at once, the
// library against posix_spawn; items_per_second is launches per second over
// all threads. In fds19000 the process has 19,000 descriptors open, and
// posix_spawn closes them in the child (addclosefrom_np) as the library does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unix_process.h"

extern char **environ;

namespace {

const char kProgram[] = "/bin/true";

bool WaitFor(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LaunchWithLibrary(const CStrArray *noArguments) {
  ProcessRecord record;
  std::memset(&record, 0, sizeof record);
  record.pidText[0] = '0';
  record.alive = 1;
  ResultCode result = unix_CreateProcess(kProgram, const_cast<CStrArray *>(noArguments), nullptr,
                                         nullptr, 20, nullptr, 022, nullptr, nullptr, 0, &record);
  if (record.pidfd > 0) close(record.pidfd);  // the record's, as its owner would
  if (result != RESULT_OK) return false;
  return WaitFor(static_cast<pid_t>(std::atoi(record.pidText)));
}

// closeFrom: the child closes every descriptor from 3 up, as the library's does.
bool LaunchWithPosixSpawn(bool closeFrom = false) {
  char *argv[] = {const_cast<char *>(kProgram), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (closeFrom) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int error = posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  return WaitFor(pid);
}

bool LaunchWithFork() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    char *argv[] = {const_cast<char *>(kProgram), nullptr};
    execve(kProgram, argv, environ);
    _exit(127);
  }
  return WaitFor(pid);
}

enum class Method { kLibrary, kPosixSpawn, kFork };
enum class ProcessState { kLittle, kTouched8G, kNoFileMax };

// Allocated and written once, kept for the rest of the run.
bool TouchEightGiB() {
  static void *memory = nullptr;
  if (memory != nullptr) return true;
  const size_t size = size_t{8} << 30;
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t at = 0; at < size; at += page) static_cast<volatile char *>(p)[at] = 1;
  memory = p;
  return true;
}

void BM_Launch(benchmark::State &state, Method method, ProcessState processState) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (processState == ProcessState::kTouched8G && !TouchEightGiB()) {
    state.SkipWithError("cannot allocate 8 GiB");
    return;
  }
  if (processState == ProcessState::kNoFileMax) {
    rlimit raised = saved;
    raised.rlim_cur = raised.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      state.SkipWithError("cannot raise RLIMIT_NOFILE");
      return;
    }
    state.SetLabel("RLIMIT_NOFILE " + std::to_string(raised.rlim_cur));
  }

  auto *noArguments = static_cast<CStrArray *>(std::malloc(sizeof(CStrArray) + sizeof(char *)));
  noArguments->length = 0;
  noArguments->items[0] = nullptr;

  for (auto _ : state) {
    bool ok = false;
    switch (method) {
      case Method::kLibrary:
        ok = LaunchWithLibrary(noArguments);
        break;
      case Method::kPosixSpawn:
        ok = LaunchWithPosixSpawn();
        break;
      case Method::kFork:
        ok = LaunchWithFork();
        break;
    }
    if (!ok) {
      state.SkipWithError("launch failed");
      break;
    }
  }

  ReleaseCStrArray(noArguments);
  if (processState == ProcessState::kNoFileMax) setrlimit(RLIMIT_NOFILE, &saved);
}

enum class Crowd { kFewFds, kManyFds };
constexpr int kManyFds = 19000;

// The descriptors of fds19000, opened by the first thread before the threads
// start and closed after they stop (the benchmark's loop starts and ends on a
// barrier across its threads).
struct Fillers {
  std::vector<int> fds;
  rlimit saved{};

  bool Open() {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    raised.rlim_cur = raised.rlim_max;
    if (raised.rlim_cur < static_cast<rlim_t>(kManyFds + 200) ||
        setrlimit(RLIMIT_NOFILE, &raised)) {
      return false;
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (null >= 0 && static_cast<int>(fds.size()) < kManyFds) {
      int fd = fcntl(null, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (null >= 0) close(null);
    return static_cast<int>(fds.size()) == kManyFds;
  }

  void Close() {
    for (int fd : fds) close(fd);
    fds.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  }
};

void BM_Concurrent(benchmark::State &state, Method method, Crowd crowd) {
  static Fillers fillers;
  static bool ready;
  if (state.thread_index() == 0) {
    ready = crowd == Crowd::kFewFds || fillers.Open();
  }
  auto *noArguments = static_cast<CStrArray *>(std::malloc(sizeof(CStrArray) + sizeof(char *)));
  noArguments->length = 0;
  noArguments->items[0] = nullptr;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("cannot open 19,000 descriptors");
      break;
    }
    bool ok = method == Method::kLibrary ? LaunchWithLibrary(noArguments)
                                         : LaunchWithPosixSpawn(crowd == Crowd::kManyFds);
    if (!ok) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  ReleaseCStrArray(noArguments);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && crowd == Crowd::kManyFds) fillers.Close();
}

}  // namespace

int main(int argc, char **argv) {
  const struct {
    const char *name;
    ProcessState state;
  } states[] = {{"little", ProcessState::kLittle},
                {"nofilemax", ProcessState::kNoFileMax},
                {"touched8g", ProcessState::kTouched8G}};
  const struct {
    const char *name;
    Method method;
  } methods[] = {{"unix_CreateProcess", Method::kLibrary},
                 {"posix_spawn", Method::kPosixSpawn},
                 {"fork_exec", Method::kFork}};
  for (const auto &s : states) {
    for (const auto &m : methods) {
      std::string name = std::string("launch/") + s.name + "/" + m.name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Launch, m.method, s.state)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  const struct {
    const char *name;
    Crowd crowd;
  } crowds[] = {{"few", Crowd::kFewFds}, {"fds19000", Crowd::kManyFds}};
  for (const auto &c : crowds) {
    for (const auto &m : methods) {
      if (m.method == Method::kFork) continue;
      std::string name = std::string("concurrent/") + c.name + "/" + m.name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Concurrent, m.method, c.crowd)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond)
          ->Threads(1)
          ->Threads(4)
          ->Threads(16);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
