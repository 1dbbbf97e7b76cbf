// SPDX-License-Identifier: Apache-2.0
// The handle table: handles that were never made or already retired are
// refused, generations wrap without ever giving 0 or a negative handle, and a
// retire that overlaps calls on other threads frees the record only after the
// last one (run under TSan and ASan to see the frees).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "handle_table.h"
#include "record_access.h"
#include "support.h"

namespace {

using zp::GlueRecord;
using zp::HandleTable;

uint32_t SlotIndex(int32_t handle) { return static_cast<uint32_t>(handle) & (zp::kMaxSlots - 1); }

// A table of its own per test, emptied when the test ends.
struct TableFixture : ::testing::Test {
  HandleTable table;
  void TearDown() override { zp::DestroyHandleTable(table); }

  int32_t Make() {
    GlueRecord *g = zp::NewGlueRecord();
    EXPECT_NE(g, nullptr);
    int32_t handle = zp::PublishHandle(table, g);
    if (handle == 0) zp::FreeGlueRecord(g);
    return handle;
  }
};

struct SmallTable : TableFixture {
  void SetUp() override {
    table.capacity = 2;
    table.reuseDelay = 0;
  }
};

TEST_F(TableFixture, LiveHandleGivesItsRecordUntilRetired) {
  GlueRecord *g = zp::NewGlueRecord();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->launch.load(), zp::kLaunchAwaiting);
  EXPECT_EQ(g->record.executable, nullptr);
  int32_t handle = zp::PublishHandle(table, g);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(zp::AcquireHandle(table, handle), g);
  EXPECT_EQ(zp::AcquireHandle(table, handle), g);
  zp::ReleaseHandle(table, handle);
  zp::ReleaseHandle(table, handle);

  EXPECT_TRUE(zp::RetireHandle(table, handle));
  EXPECT_EQ(zp::AcquireHandle(table, handle), nullptr);
  EXPECT_FALSE(zp::RetireHandle(table, handle));
}

TEST_F(TableFixture, HandlesNeverMadeAreRefused) {
  int32_t live = Make();
  ASSERT_GT(live, 0);
  uint32_t liveSlot = SlotIndex(live);
  uint32_t liveGeneration = static_cast<uint32_t>(live) >> zp::kSlotBits;
  const int32_t never[] = {
      0,
      -1,
      INT_MIN,
      live + 1,                        // next slot, not handed out
      static_cast<int32_t>(liveSlot),  // generation 0
      static_cast<int32_t>(((liveGeneration + 1) << zp::kSlotBits) | liveSlot),
      static_cast<int32_t>((1u << zp::kSlotBits) | (zp::kMaxSlots - 1)),  // chunk never made
      INT_MAX,
  };
  for (int32_t handle : never) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(zp::AcquireHandle(table, handle), nullptr);
    EXPECT_FALSE(zp::RetireHandle(table, handle));
  }
  EXPECT_NE(zp::AcquireHandle(table, live), nullptr);
  zp::ReleaseHandle(table, live);
}

TEST_F(TableFixture, FreedSlotsWaitBeforeReuse) {
  // One handle at a time: the first reuseDelay handles get fresh slots, the
  // next one the oldest freed slot, and no handle value comes back for a long
  // while after that.
  std::vector<uint32_t> slots;
  std::set<int32_t> handles;
  const int rounds = 20000;
  for (int i = 0; i < rounds; i++) {
    int32_t handle = Make();
    ASSERT_GT(handle, 0);
    slots.push_back(SlotIndex(handle));
    handles.insert(handle);
    ASSERT_TRUE(zp::RetireHandle(table, handle));
  }
  const size_t delay = table.reuseDelay;
  EXPECT_EQ(std::set<uint32_t>(slots.begin(), slots.begin() + delay).size(), delay);
  EXPECT_EQ(slots[delay], slots[0]);
  EXPECT_EQ(handles.size(), static_cast<size_t>(rounds));
}

TEST_F(SmallTable, StaleHandleOfAReusedSlotIsRefused) {
  int32_t first = Make();
  ASSERT_TRUE(zp::RetireHandle(table, first));
  int32_t second = Make();
  int32_t third = Make();
  // With two slots and no reuse delay, one of them reuses first's slot.
  ASSERT_TRUE(SlotIndex(second) == SlotIndex(first) || SlotIndex(third) == SlotIndex(first));
  EXPECT_NE(second, first);
  EXPECT_NE(third, first);
  EXPECT_EQ(zp::AcquireHandle(table, first), nullptr);
  EXPECT_FALSE(zp::RetireHandle(table, first));
  EXPECT_TRUE(zp::RetireHandle(table, second));
  EXPECT_TRUE(zp::RetireHandle(table, third));
}

TEST_F(SmallTable, FullTableGivesNoHandleUntilOneIsRetired) {
  int32_t a = Make(), b = Make();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  GlueRecord *extra = zp::NewGlueRecord();
  EXPECT_EQ(zp::PublishHandle(table, extra), 0);
  ASSERT_TRUE(zp::RetireHandle(table, a));
  int32_t c = zp::PublishHandle(table, extra);
  EXPECT_GT(c, 0);
  EXPECT_EQ(zp::AcquireHandle(table, c), extra);
  zp::ReleaseHandle(table, c);
}

TEST_F(SmallTable, GenerationWrapsToOneNeverZeroOrNegative) {
  table.capacity = 1;
  int32_t first = Make();
  ASSERT_EQ(static_cast<uint32_t>(first) >> zp::kSlotBits, 1u);
  ASSERT_TRUE(zp::RetireHandle(table, first));
  int32_t previous = first;
  for (uint32_t i = 1; i < zp::kMaxGeneration; i++) {
    int32_t handle = Make();
    ASSERT_GT(handle, 0);
    ASSERT_EQ(static_cast<uint32_t>(handle) >> zp::kSlotBits,
              (static_cast<uint32_t>(previous) >> zp::kSlotBits) + 1);
    ASSERT_TRUE(zp::RetireHandle(table, handle));
    previous = handle;
  }
  EXPECT_EQ(static_cast<uint32_t>(previous) >> zp::kSlotBits, zp::kMaxGeneration);
  int32_t wrapped = Make();
  EXPECT_EQ(wrapped, first);
}

TEST_F(TableFixture, RetireFreesLaunchParametersOfAnUnlaunchedRecord) {
  // The leak check of the ASan build sees these if the table forgets them.
  GlueRecord *g = zp::NewGlueRecord();
  g->record.executable = strdup("/bin/true");
  g->record.arguments = zptest::MakeList({"a", std::nullopt, "b"});
  g->record.environment = zptest::MakeList({"K=V"});
  g->record.stdHandles = zptest::MakeList({std::nullopt, "/dev/null"});
  g->record.userName = strdup("nobody");
  int32_t handle = zp::PublishHandle(table, g);
  ASSERT_TRUE(zp::RetireHandle(table, handle));
}

TEST_F(TableFixture, RetireWhileHeldDefersTheFree) {
  int32_t handle = Make();
  GlueRecord *held = zp::AcquireHandle(table, handle);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(zp::RetireHandle(table, handle));
  EXPECT_EQ(zp::AcquireHandle(table, handle), nullptr);
  // Still ours: ASan would report a use after free here.
  zp::StoreExitCode(&held->record, 7);
  EXPECT_EQ(zp::LoadExitCode(&held->record), 7);
  zp::ReleaseHandle(table, handle);
  // The slot is free again and its next handle differs.
  int32_t next = Make();
  EXPECT_NE(next, handle);
}

TEST_F(TableFixture, ConcurrentCallsAndRetireOnOneHandle) {
  // Threads hammer one handle while another retires it: every acquire that
  // succeeds may use the record until its release, and the record is freed
  // exactly once after the last one (TSan/ASan report anything else).
  const int kRounds = 300;
  const int kCallers = 4;
  for (int round = 0; round < kRounds; round++) {
    int32_t handle = Make();
    ASSERT_GT(handle, 0);
    std::atomic<bool> go{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; t++) {
      callers.emplace_back([&] {
        while (!go.load()) {
        }
        for (;;) {
          GlueRecord *g = zp::AcquireHandle(table, handle);
          if (g == nullptr) {
            refused++;
            return;
          }
          zp::StoreLastError(&g->record, zp::LoadLastError(&g->record) + 1);
          g->launch.fetch_add(0);
          zp::ReleaseHandle(table, handle);
        }
      });
    }
    go = true;
    std::this_thread::yield();
    EXPECT_TRUE(zp::RetireHandle(table, handle));
    for (auto &c : callers) c.join();
    EXPECT_EQ(refused.load(), kCallers);
  }
}

TEST_F(TableFixture, ConcurrentMakeUseRetireKeepsHandlesApart) {
  // Each thread makes, uses and retires its own handles while the others do
  // the same, so slots are recycled under it; a retired handle must stay
  // refused and a live one must always give its own record.
  const int kThreads = 8;
  const int kRounds = 3000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<int32_t> retired;
      for (int i = 0; i < kRounds; i++) {
        GlueRecord *g = zp::NewGlueRecord();
        zp::StorePidNumber(&g->record, t * kRounds + i);
        int32_t handle = zp::PublishHandle(table, g);
        if (handle <= 0) {
          failures++;
          zp::FreeGlueRecord(g);
          continue;
        }
        GlueRecord *got = zp::AcquireHandle(table, handle);
        if (got != g || zp::ReadPid(&got->record) != t * kRounds + i) failures++;
        if (got != nullptr) zp::ReleaseHandle(table, handle);
        if (!zp::RetireHandle(table, handle)) failures++;
        retired.push_back(handle);
        int32_t old = retired[static_cast<size_t>(i) / 2];
        if (zp::AcquireHandle(table, old) != nullptr) {
          failures++;
          zp::ReleaseHandle(table, old);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- The launch word ----
//
// The launches below write plain fields of the record, and the threads read
// them after the protocol says the launch is over, so TSan reports any
// missing ordering.

std::atomic<int> overlaps{0};

void SlowLaunch(GlueRecord *g) {
  g->record.fileMask++;  // counts launches
  g->record.processGroup = 1;
  usleep(200);
  g->record.priority = 42;
}

TEST(LaunchWord, OneLaunchAndEveryCallerReturnsAfterIt) {
  const int kThreads = 8;
  for (int round = 0; round < 100; round++) {
    GlueRecord *g = zp::NewGlueRecord();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < kThreads) {
        }
        zp::RunLaunchOnce(g, SlowLaunch);
        if (g->record.priority != 42) wrong++;
      });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g->record.fileMask, 1) << "round " << round;
    EXPECT_EQ(g->launch.load(), zp::kLaunchSettled);
    zp::RunLaunchOnce(g, SlowLaunch);
    EXPECT_EQ(g->record.fileMask, 1);
    zp::FreeGlueRecord(g);
  }
}

TEST(LaunchWord, ObserversStayAwayUntilTheLaunchHasSettled) {
  // An observer that sees the launch settled sees everything the launch
  // wrote; before that it must not touch the record's process.
  const int kObservers = 4;
  overlaps = 0;
  for (int round = 0; round < 100; round++) {
    GlueRecord *g = zp::NewGlueRecord();
    std::atomic<bool> launched{false};
    std::vector<std::thread> observers;
    for (int t = 0; t < kObservers; t++) {
      observers.emplace_back([&] {
        while (!launched.load()) {
          if (zp::LaunchSettled(g) && g->record.fileMask != 1) overlaps++;
        }
        EXPECT_TRUE(zp::LaunchSettled(g));
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 50));
    zp::RunLaunchOnce(g, SlowLaunch);
    launched = true;
    for (auto &t : observers) t.join();
    EXPECT_EQ(g->record.fileMask, 1);
    zp::FreeGlueRecord(g);
  }
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(LaunchWord, TimedWaitSleepsUntilALaunchSettlesOrItsLimit) {
  GlueRecord *g = zp::NewGlueRecord();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zp::AwaitLaunchSettled(g, 1), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(g->launch.load() & zp::kLaunchPhaseMask, zp::kLaunchAwaiting);

  for (int limit : {10, -1}) {
    SCOPED_TRACE(limit);
    std::thread launcher([g] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      zp::RunLaunchOnce(g, SlowLaunch);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(zp::AwaitLaunchSettled(g, limit), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(g->record.priority, 42);
    launcher.join();
    // Settled: no sleep at all.
    EXPECT_EQ(zp::AwaitLaunchSettled(g, 10), 0);
    zp::FreeGlueRecord(g);
    g = zp::NewGlueRecord();
  }
  zp::FreeGlueRecord(g);
}

// Busy for a moment, without a system call.
void Pause(int units) {
  for (int k = 0; k < units * 50; k++) asm volatile("");
}

// A launch whose child fails its preparation: the launch stores its detail
// and alive 0, then settles. Observers overlap its end; one that acted on
// the reaped child would overwrite the detail, as a liveness check that finds
// no child does.
void FailingLaunch(GlueRecord *g) {
  zp::StorePidNumber(&g->record, 4242);
  Pause(4);
  zp::StoreLastError(&g->record, ENOENT);
  zp::StoreAlive(&g->record, 0);
}

TEST(LaunchWord, ObserversOverlappingTheEndOfAFailedLaunchLeaveItsDetail) {
  const int kObservers = 3;
  int lost = 0;
  for (int round = 0; round < 2000; round++) {
    GlueRecord *g = zp::NewGlueRecord();
    zp::StoreAlive(&g->record, 1);
    std::atomic<bool> over{false};
    std::atomic<int> acted{0};
    std::vector<std::thread> observers;
    for (int t = 0; t < kObservers; t++) {
      observers.emplace_back([&] {
        while (!over.load()) {
          if (zp::ObserveRecord(g) == zp::Observed::kAlive) {
            zp::StoreLastError(&g->record, 0);
            acted++;
          }
        }
      });
    }
    zp::RunLaunchOnce(g, FailingLaunch);
    over = true;
    for (auto &t : observers) t.join();
    if (zp::LoadLastError(&g->record) != ENOENT || acted.load() != 0) lost++;
    EXPECT_EQ(zp::ObserveRecord(g), zp::Observed::kEnded);
    zp::FreeGlueRecord(g);
  }
  EXPECT_EQ(lost, 0) << "rounds in which an observer acted on the ended launch";
}

// A launch that starts its child at a varying moment; it sends the SIGTERM of
// a stop that came before the id was known, as the natives' launch does.
// Rounds of three kinds: the stop comes before the id is stored, after it
// (both while the launch runs), or at any moment.
enum class StopTiming { kBeforeId, kAfterId, kRace };

struct StopRound {
  GlueRecord *g = zp::NewGlueRecord();
  StopTiming timing = StopTiming::kRace;
  int delay = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> sends{0};
  ~StopRound() { zp::FreeGlueRecord(g); }
};

StopRound *currentRound = nullptr;  // written before the launch starts

void AwaitFlag(const std::atomic<bool> &flag) {
  while (!flag.load()) {
  }
}

void StartingLaunch(GlueRecord *g) {
  StopRound *round = currentRound;
  round->running = true;
  if (round->timing == StopTiming::kBeforeId) AwaitFlag(round->stopped);
  Pause(round->delay % 7 * 4);
  zp::StorePidNumber(&g->record, 4242);
  if (round->timing == StopTiming::kAfterId) AwaitFlag(round->stopped);
  Pause(round->delay % 5);
  zp::StoreAlive(&g->record, 1);
  if (zp::TakeRememberedStop(g) && zp::LoadAlive(&g->record) != 0) round->sends++;
}

TEST(LaunchWord, AStopDuringTheLaunchSendsOneSigterm) {
  // Whether it lands before the id is stored, after it, or as the launch
  // settles, the stop ends the child exactly once: by the one SIGTERM, or,
  // once settled, by stopping the record as usual.
  const zp::StopDuringLaunch kExpected[] = {zp::StopDuringLaunch::kNothing,
                                            zp::StopDuringLaunch::kSignal};
  int wrong = 0;
  for (int i = 0; i < 3000; i++) {
    StopRound round;
    round.timing = static_cast<StopTiming>(i % 3);
    round.delay = i;
    zp::StoreAlive(&round.g->record, 1);
    currentRound = &round;
    zp::StopDuringLaunch answer = zp::StopDuringLaunch::kNothing;
    std::thread stopper([&] {
      AwaitFlag(round.running);
      if (round.timing == StopTiming::kAfterId) {
        while (zp::ReadPid(&round.g->record) == 0) {
        }
      }
      Pause(i % 11);
      answer = zp::RequestStopDuringLaunch(round.g);
      if (answer == zp::StopDuringLaunch::kSignal) round.sends++;
      round.stopped = true;
    });
    zp::RunLaunchOnce(round.g, StartingLaunch);
    stopper.join();
    int ended = round.sends.load() + (answer == zp::StopDuringLaunch::kSettled ? 1 : 0);
    if (ended != 1) wrong++;
    if (round.timing != StopTiming::kRace) {
      EXPECT_EQ(answer, kExpected[static_cast<int>(round.timing)]) << "round " << i;
    }
  }
  EXPECT_EQ(wrong, 0) << "rounds whose stop was lost or sent twice";
}

TEST(LaunchWord, AStopBeforeAnyLaunchOrAfterItsEndSendsNothingOfItsOwn) {
  GlueRecord *g = zp::NewGlueRecord();
  EXPECT_EQ(zp::RequestStopDuringLaunch(g), zp::StopDuringLaunch::kNothing);
  EXPECT_FALSE(zp::TakeRememberedStop(g));
  zp::RunLaunchOnce(g, FailingLaunch);
  EXPECT_EQ(zp::RequestStopDuringLaunch(g), zp::StopDuringLaunch::kSettled);
  zp::FreeGlueRecord(g);
}

}  // namespace
