// The handle table: handles that were never made or already retired are
// refused, generations wrap without ever giving 0 or a negative handle, and a
// retire that overlaps calls on other threads frees the record only after the
// last one (run under TSan and ASan to see the frees).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
