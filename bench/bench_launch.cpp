// Launch and wait of /bin/true: unix_CreateProcess + waitpid against
// posix_spawn + waitpid (and fork + exec for reference), in one run, in three
// process states:
//   little     the benchmark process as it starts
//   touched8g  after 8 GiB of memory have been allocated and written once
//   nofilemax  with RLIMIT_NOFILE raised to its hard limit
// The 8 GiB are allocated only when a touched8g case runs; filter with
// --benchmark_filter=little to keep a run cheap.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
  if (result != RESULT_OK) return false;
  return WaitFor(static_cast<pid_t>(std::atoi(record.pidText)));
}

bool LaunchWithPosixSpawn() {
  char *argv[] = {const_cast<char *>(kProgram), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) return false;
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
