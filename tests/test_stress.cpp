// SPDX-License-Identifier: Apache-2.0
// Load through the C layer: OWNERS threads each make, launch, ping, stop,
// wait for and release ZP_STRESS_HANDLES records (default 2000) of four kinds
// of program, while HARASSERS threads ping, stop, read and time-wait on the
// same records, live and released. Afterwards every result is checked, and
// the process holds no more descriptors, children or threads than before and
// about the same resident memory. Prints the launch rate.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "record_access.h"
#include "support.h"
#include "unix_process.h"

namespace {

constexpr int kOwners = 16;
constexpr int kHarassers = 4;

enum Kind { kExitZero, kExitSeven, kMissing, kSleeper, kKinds };
enum Phase : int { kUnmade, kLaunching, kLive, kReleased };

struct Slot {
  ProcessRecord record;
  Kind kind;
  std::atomic<int> phase{kUnmade};
  std::atomic<int> callers{0};  // harassers inside a call on a live record
};

int HandlesPerOwner() {
  const char *text = std::getenv("ZP_STRESS_HANDLES");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 2000;
}

class Load {
 public:
  explicit Load(int perOwner) : perOwner_(perOwner), slots_(new Slot[kOwners * perOwner]) {
    missing_ = dir_ / "no-such-program";
    for (int i = 0; i < kOwners * perOwner; i++) {
      slots_[i].record = zptest::NewRecord();
      slots_[i].kind = static_cast<Kind>(i % kKinds);
    }
  }

  // Runs owners and harassers to the end; returns the failures seen.
  std::vector<std::string> Run() {
    std::atomic<bool> done{false};
    std::vector<std::thread> harassers;
    for (int h = 0; h < kHarassers; h++) {
      harassers.emplace_back([this, h, &done] { Harass(h, done); });
    }
    std::vector<std::thread> owners;
    std::vector<std::vector<std::string>> failures(kOwners);
    for (int o = 0; o < kOwners; o++) {
      owners.emplace_back([this, o, &failures] { Own(o, failures[o]); });
    }
    for (auto &t : owners) t.join();
    done = true;
    for (auto &t : harassers) t.join();
    std::vector<std::string> all;
    for (auto &f : failures) all.insert(all.end(), f.begin(), f.end());
    return all;
  }

 private:
  ResultCode Launch(Slot &s) {
    const std::string probe = zptest::ProbePath();
    CStrArray *args = nullptr;
    const char *exe = probe.c_str();
    switch (s.kind) {
      case kExitZero:
        args = zptest::MakeList({"exit", "0"});
        break;
      case kExitSeven:
        args = zptest::MakeList({"exit", "7"});
        break;
      case kMissing:
        args = zptest::MakeList({"exit", "0"});
        exe = missing_.c_str();
        break;
      default:
        args = zptest::MakeList({"sleep", "600"});
        break;
    }
    ResultCode rc = unix_CreateProcess(exe, args, nullptr, nullptr, 20, nullptr, 022, nullptr,
                                       nullptr, 0, &s.record);
    ReleaseCStrArray(args);
    return rc;
  }

  void Own(int owner, std::vector<std::string> &failures) {
    auto fail = [&](int i, const std::string &what) {
      failures.push_back("owner " + std::to_string(owner) + " handle " + std::to_string(i) + ": " +
                         what);
    };
    for (int i = 0; i < perOwner_; i++) {
      Slot &s = slots_[owner * perOwner_ + i];
      progress_[owner] = i;
      ProcessRecord *r = &s.record;
      s.phase = kLaunching;
      const ResultCode launched = Launch(s);
      const int32_t detail = zp::LoadLastError(r);
      s.phase = kLive;
      if (s.kind == kMissing) {
        if (launched != RESULT_OP_FAILED || detail != ENOENT || zp::LoadAlive(r) != 0) {
          fail(i, "missing program: result " + std::to_string(launched) + " detail " +
                      std::to_string(detail));
        }
      } else if (launched != RESULT_OK || detail != 0) {
        fail(i, "launch: result " + std::to_string(launched) + " detail " + std::to_string(detail));
      }
      if (unix_PingProcess(r) != RESULT_OK) fail(i, "ping failed");
      if (s.kind == kSleeper && unix_StopProcess(r) != RESULT_OK) fail(i, "stop failed");
      if (unix_WaitForProcessTermination(r) != RESULT_OK) fail(i, "wait failed");
      static const int32_t kExpected[kKinds] = {0, 7, 0, 15};
      if (unix_GetProcessExitCode(r) != RESULT_OK || zp::LoadExitCode(r) != kExpected[s.kind] ||
          zp::LoadAlive(r) != 0) {
        fail(i, "kind " + std::to_string(s.kind) + ": exit code " +
                    std::to_string(zp::LoadExitCode(r)) + " alive " +
                    std::to_string(zp::LoadAlive(r)));
      }
      unix_DoneWithProcess(r);
      s.phase = kReleased;
      // The record's pidfd is closed, as its owner does, once no call on the
      // record is in progress.
      while (s.callers.load() != 0) std::this_thread::yield();
      zptest::ClosePidfd(r);
    }
  }

  // Records get every observation once their launch has returned; a stop
  // only where it cannot change the expected result (a sleeper, stopped by its
  // owner anyway). The C layer, unlike the natives, does not keep observers
  // away from a launch in progress: a ping there may collect a child whose
  // preparation failed and publish its status 255, so launching records are
  // only read. A released record names an id that may already belong to
  // another process (ids wrap), so it is only read too.
  void Harass(int seed, const std::atomic<bool> &done) {
    std::minstd_rand random(static_cast<unsigned>(seed) + 1);
    const unsigned total = static_cast<unsigned>(kOwners * perOwner_);
    while (!done) {
      // Mostly the records an owner works on now or just released.
      const int owner = static_cast<int>(random() % kOwners);
      const int at = progress_[owner].load() - static_cast<int>(random() % 4);
      const int index = random() % 8 == 0 ? static_cast<int>(random() % total)
                                          : owner * perOwner_ + (at < 0 ? 0 : at);
      Slot &s = slots_[index];
      const int phase = s.phase.load();
      if (phase == kUnmade) continue;
      const ProcessRecord *r = &s.record;
      char text[ZP_PID_TEXT_SIZE];
      zp::LoadPidText(r, text);
      (void)zp::LoadExitCode(r);
      (void)zp::LoadLastError(r);
      if (phase != kLive) continue;
      s.callers++;
      if (s.phase.load() == kLive) Observe(s, random);
      s.callers--;
    }
  }

  void Observe(Slot &s, std::minstd_rand &random) {
    ProcessRecord *r = &s.record;
    switch (random() % 4) {
      case 0:
        unix_PingProcess(r);
        break;
      case 1:
        if (s.kind == kSleeper) unix_StopProcess(r);
        break;
      case 2:
        unix_GetProcessExitCode(r);
        break;
      default:
        unix_WaitForProcessTerminationWithTimeout(r, random() % 64 == 0 ? 1 : 0);
        break;
    }
  }

  const int perOwner_;
  std::atomic<int> progress_[kOwners] = {};
  std::unique_ptr<Slot[]> slots_;
  zptest::TempDir dir_;
  std::string missing_;
};

TEST(Load, ManyThreadsLaunchAndObserveTheSameRecordsAndLeaveNothingBehind) {
  // A first small round lets the thread stacks and allocator caches settle.
  ASSERT_EQ(Load(8).Run(), std::vector<std::string>{});
  const zptest::Census before = zptest::TakeCensus();

  const int perOwner = HandlesPerOwner();
  Load load(perOwner);
  const auto start = std::chrono::steady_clock::now();
  const auto failures = load.Run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const zptest::Census after = zptest::TakeCensus();

  std::printf("%d launches from %d threads in %.2f s: %.0f launches/s\n", kOwners * perOwner,
              kOwners, seconds, kOwners * perOwner / seconds);
  EXPECT_EQ(failures.size(), 0u) << failures.front();
  for (size_t i = 0; i < failures.size() && i < 20; i++) ADD_FAILURE() << failures[i];
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.children, before.children);
  EXPECT_EQ(after.zombies, 0);
  // The records themselves were allocated before the census; a leak of a
  // plan, a stack or a command line per launch would show as megabytes.
  EXPECT_LT(after.residentKb - before.residentKb, 16 * 1024);
}

}  // namespace
