// SPDX-License-Identifier: Apache-2.0
// The parent-side environment build of a launch (BuildChildEnvironment) with
// long entry lists: distinct variables, and one path-like key repeated.
//   heap_kept   heap in use once the environment is built (what the launch
//               holds until the child has executed)
//   heap_peak   the most heap in use at any moment of the build
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "child_environment.h"
#include "process_helper.h"
#include "support.h"

extern char **environ;

namespace {

// Heap accounting through malloc's hooks-free route: every allocation of the
// build goes through malloc (directly or through operator new), so the peak is
// the largest in-use figure seen at an allocation.
size_t inUse = 0;
size_t peak = 0;

void Account(void *p, bool add) {
  if (p == nullptr) return;
  size_t n = malloc_usable_size(p);
  if (add) {
    inUse += n;
    if (inUse > peak) peak = inUse;
  } else {
    inUse -= n;
  }
}

// Out of line, so that the compiler does not pair this free with a new.
__attribute__((noinline)) void Forget(void *p) {
  Account(p, false);
  std::free(p);
}

void Run(benchmark::State &state, const std::vector<std::string> &entries) {
  CStrArray *list = zptest::MakeList(entries);
  size_t kept = 0;
  size_t peakBytes = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    inUse = peak = 0;
    zp::ChildEnvironment env;
    if (zp::BuildChildEnvironment(environ, list, &env) != 0) state.SkipWithError("ENOMEM");
    kept = mallinfo2().uordblks - before;
    peakBytes = peak > kept ? peak : kept;
    benchmark::DoNotOptimize(env.envp);
    zp::ReleaseChildEnvironment(&env);
  }
  state.counters["heap_kept"] = static_cast<double>(kept);
  state.counters["heap_peak"] = static_cast<double>(peakBytes);
  ReleaseCStrArray(list);
}

void BM_DistinctEntries(benchmark::State &state) {
  std::vector<std::string> entries;
  for (int64_t i = 0; i < state.range(0); i++) {
    entries.push_back("ZP_VAR_" + std::to_string(i) + "=value-" + std::to_string(i));
  }
  Run(state, entries);
}
BENCHMARK(BM_DistinctEntries)->Arg(1000)->Arg(8000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RepeatedPath(benchmark::State &state) {
  Run(state, std::vector<std::string>(static_cast<size_t>(state.range(0)), "PATH=/opt/zp/bin"));
}
BENCHMARK(BM_RepeatedPath)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

// The heap accounting of the C++ allocations; malloc'd blocks are counted
// through mallinfo2 in heap_kept.
void *operator new(size_t n) {
  void *p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Account(p, true);
  return p;
}
void operator delete(void *p) noexcept { Forget(p); }
void operator delete(void *p, size_t) noexcept { Forget(p); }

BENCHMARK_MAIN();
