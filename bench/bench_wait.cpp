// SPDX-License-Identifier: Apache-2.0
// How soon the blocking wait returns after an adopted process that is not our
// child ends. Such a wait cannot use the status query and falls back to the
// polling wait, which wakes on the process's pidfd.
//
// The process is the child of a zp_probe "grandchild", which reaps it at once:
// orphans cannot be relied on to be reaped by pid 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "unix_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NonChild {
  pid_t parent = -1;
  pid_t pid = -1;
};

NonChild StartNonChild() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char *probe = zptest::ProbePath();
  pid_t parent = fork();
  if (parent == 0) {
    dup2(devnull, 0);
    dup2(out[1], 1);
    execl(probe, probe, "grandchild", "1000", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(devnull);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return {parent, std::atoi(line.c_str())};
}

double Percentile(std::vector<double> sorted, double p) {
  size_t i = static_cast<size_t>(p * (sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void BM_WaitForEndedNonChild(benchmark::State &state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    NonChild p = StartNonChild();
    if (p.pid <= 0) {
      state.SkipWithError("could not start the non-child");
      break;
    }
    ProcessRecord r = zptest::AdoptedRecord(std::to_string(p.pid));
    if (unix_AdoptProcess(&r) != RESULT_OK) {
      state.SkipWithError("adoption failed");
      break;
    }
    std::atomic<ResultCode> result{-1};
    Clock::time_point returned;
    std::thread waiter([&] {
      result = unix_WaitForProcessTermination(&r);
      returned = Clock::now();
    });
    // Let the waiter reach its pause before the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Clock::time_point ended = Clock::now();
    kill(p.pid, SIGKILL);
    waiter.join();
    int status;
    waitpid(p.parent, &status, 0);
    if (result != RESULT_OK) {
      state.SkipWithError("wait failed");
      break;
    }
    double seconds = std::chrono::duration<double>(returned - ended).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1000);
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = Percentile(latencies, 0.5);
  state.counters["p90_ms"] = Percentile(latencies, 0.9);
  state.counters["max_ms"] = latencies.back();
}

BENCHMARK(BM_WaitForEndedNonChild)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
