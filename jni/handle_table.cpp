// SPDX-License-Identifier: Apache-2.0
#include "handle_table.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "monotonic_clock.h"
#include "record_access.h"

namespace zp {

namespace {

// Low half of a slot's state word. The generation in the high half is the one
// of the slot's current handle while kLive is set, and the one its next handle
// will get otherwise (0 in a fresh chunk, which the first handle turns into 1).
constexpr uint64_t kLive = 1ull << 31;
constexpr uint64_t kClosing = 1ull << 30;
constexpr uint64_t kRefMask = kClosing - 1;

constexpr uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
constexpr uint64_t Refs(uint64_t state) { return state & kRefMask; }
constexpr uint64_t StateFor(uint32_t generation, uint64_t low) {
  return (static_cast<uint64_t>(generation) << 32) | low;
}
constexpr uint32_t NextGeneration(uint32_t generation) {
  return generation >= kMaxGeneration ? 1 : generation + 1;
}

HandleSlot *SlotOf(HandleTable &table, uint32_t index) {
  HandleSlot *chunk = table.chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkSlots];
}

// The slot a handle names, or null when the handle cannot be one of ours.
HandleSlot *SlotOfHandle(HandleTable &table, int32_t handle, uint32_t *generation) {
  if (handle <= 0) return nullptr;
  uint32_t bits = static_cast<uint32_t>(handle);
  uint32_t index = bits & (kMaxSlots - 1);
  *generation = bits >> kSlotBits;
  if (*generation == 0 || index >= table.capacity) return nullptr;
  return SlotOf(table, index);
}

// Installs the chunk that holds slot index unless another thread already did.
bool EnsureChunk(HandleTable &table, uint32_t index) {
  std::atomic<HandleSlot *> &entry = table.chunks[index / kChunkSlots];
  if (entry.load(std::memory_order_acquire) != nullptr) return true;
  // calloc gives zero state words: generation 0, not live.
  auto *chunk = static_cast<HandleSlot *>(std::calloc(kChunkSlots, sizeof(HandleSlot)));
  if (chunk == nullptr) return false;
  HandleSlot *expected = nullptr;
  if (!entry.compare_exchange_strong(expected, chunk, std::memory_order_acq_rel)) {
    std::free(chunk);
  }
  return true;
}

void PushFree(HandleTable &table, uint32_t index, HandleSlot *slot) {
  std::lock_guard<std::mutex> guard(table.lock);
  slot->nextFree = 0;
  if (table.freeCount == 0) {
    table.freeHead = index;
  } else {
    SlotOf(table, table.freeTail)->nextFree = index;
  }
  table.freeTail = index;
  table.freeCount++;
}

// Called by the one thread that moved a slot out of its live state.
void FreeSlot(HandleTable &table, uint32_t index, HandleSlot *slot) {
  GlueRecord *record = slot->record;
  slot->record = nullptr;
  FreeGlueRecord(record);
  PushFree(table, index, slot);
}

// Moves a closing slot whose last reference is gone to the next generation.
void Recycle(HandleTable &table, uint32_t index, HandleSlot *slot, uint64_t state) {
  slot->state.store(StateFor(NextGeneration(GenerationOf(state)), 0), std::memory_order_release);
  FreeSlot(table, index, slot);
}

// ---- The launch word ----

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the launch word is used as a futex");

int32_t *FutexWord(std::atomic<int32_t> *word) { return reinterpret_cast<int32_t *>(word); }

// Sleeps while *word == expected, at most for relative (null: no limit).
void FutexWait(std::atomic<int32_t> *word, int32_t expected, const timespec *relative) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<int32_t> *word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int32_t Phase(int32_t word) { return word & kLaunchPhaseMask; }

// Sets the flag (unless set) and sleeps until the word changes from `seen`
// and someone wakes the sleepers, or the time is up. False when the word
// changed before the flag could be set: look at it again.
bool SleepOnWord(std::atomic<int32_t> &word, int32_t *seen, const timespec *relative) {
  int32_t flagged = *seen | kLaunchWaiterFlag;
  if (flagged != *seen && !word.compare_exchange_weak(*seen, flagged, std::memory_order_acq_rel,
                                                      std::memory_order_acquire)) {
    return false;
  }
  FutexWait(&word, flagged, relative);
  *seen = word.load(std::memory_order_acquire);
  return true;
}

// Moves a running launch to settled and wakes its sleepers. A stop mark made
// after the launching thread looked for one stays, so that the stop that made
// it learns it must stop the settled record as usual.
void Settle(std::atomic<int32_t> &word) {
  int32_t before = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(before, kLaunchSettled | (before & kLaunchStopMark),
                                     std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  if ((before & kLaunchWaiterFlag) != 0) FutexWakeAll(&word);
}

}  // namespace

void RunLaunchOnce(GlueRecord *record, void (*launch)(GlueRecord *)) {
  std::atomic<int32_t> &word = record->launch;
  int32_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    if (Phase(seen) == kLaunchSettled) return;
    if (Phase(seen) == kLaunchAwaiting) {
      // The flag stays: a timed wait may sleep until the launch settles.
      int32_t running = kLaunchRunning | (seen & kLaunchWaiterFlag);
      if (word.compare_exchange_weak(seen, running, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        launch(record);
        Settle(word);
        return;
      }
      continue;
    }
    // Another thread launches.
    SleepOnWord(word, &seen, nullptr);
  }
}

int AwaitLaunchSettled(GlueRecord *record, int seconds) {
  std::atomic<int32_t> &word = record->launch;
  long long start = MonotonicNanos();
  long long spentNs = 0;
  int32_t seen = word.load(std::memory_order_acquire);
  while (Phase(seen) != kLaunchSettled) {
    long long leftNs = seconds * 1000000000LL - spentNs;
    if (seconds >= 0 && leftNs <= 0) return -1;
    timespec left = {static_cast<time_t>(leftNs / 1000000000LL),
                     static_cast<long>(leftNs % 1000000000LL)};
    if (SleepOnWord(word, &seen, seconds < 0 ? nullptr : &left)) spentNs = MonotonicNanos() - start;
  }
  return static_cast<int>(spentNs / 1000000000LL);
}

bool LaunchSettled(const GlueRecord *record) {
  return Phase(record->launch.load(std::memory_order_acquire)) == kLaunchSettled;
}

Observed ObserveRecord(const GlueRecord *record) {
  if (!LaunchSettled(record)) return Observed::kLaunching;
  return LoadAlive(&record->record) != 0 ? Observed::kAlive : Observed::kEnded;
}

StopDuringLaunch RequestStopDuringLaunch(GlueRecord *record) {
  std::atomic<int32_t> &word = record->launch;
  int32_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    if (Phase(seen) == kLaunchSettled) return StopDuringLaunch::kSettled;
    if (Phase(seen) == kLaunchAwaiting) return StopDuringLaunch::kNothing;
    // An earlier stop's mark is up: its SIGTERM ends the same child.
    if ((seen & kLaunchStopMark) != 0) return StopDuringLaunch::kNothing;
    if (word.compare_exchange_weak(seen, seen | kLaunchStopMark, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      seen |= kLaunchStopMark;
      break;
    }
  }
  // The id is read after the mark is up. A launching thread that looked for a
  // mark before this one was made had stored the id before it looked, and the
  // mark's read-modify-write sees that store; one that looks later finds the
  // mark. So the id reads 0 here only when the launching thread will find it.
  if (ReadPid(&record->record) <= 0) return StopDuringLaunch::kNothing;
  while ((seen & kLaunchStopMark) != 0) {
    if (word.compare_exchange_weak(seen, seen & ~kLaunchStopMark, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return Phase(seen) == kLaunchSettled ? StopDuringLaunch::kSettled : StopDuringLaunch::kSignal;
    }
  }
  return StopDuringLaunch::kNothing;  // the launching thread took the mark
}

bool TakeRememberedStop(GlueRecord *record) {
  return (record->launch.fetch_and(~kLaunchStopMark, std::memory_order_acq_rel) &
          kLaunchStopMark) != 0;
}

GlueRecord *NewGlueRecord() {
  void *memory = std::calloc(1, sizeof(GlueRecord));
  if (memory == nullptr) return nullptr;
  // The record part stays as calloc left it: all fields zero.
  auto *record = static_cast<GlueRecord *>(memory);
  new (&record->launch) std::atomic<int32_t>(kLaunchAwaiting);
  return record;
}

void FreeGlueRecord(GlueRecord *record) {
  if (record == nullptr) return;
  unix_DoneWithProcess(&record->record);
  if (record->record.pidfd > 0) close(record->record.pidfd);
  record->launch.~atomic();
  std::free(record);
}

HandleTable &GlueHandles() {
  static constinit HandleTable table;
  return table;
}

int32_t PublishHandle(HandleTable &table, GlueRecord *record) {
  uint32_t index;
  for (;;) {
    uint32_t chunkNeeded;
    {
      std::lock_guard<std::mutex> guard(table.lock);
      bool fresh = table.freshSlots < table.capacity &&
                   (table.freeCount == 0 || table.freeCount < table.reuseDelay);
      if (!fresh && table.freeCount == 0) return 0;
      if (!fresh) {
        index = table.freeHead;
        table.freeHead = SlotOf(table, index)->nextFree;
        table.freeCount--;
        break;
      }
      index = table.freshSlots;
      if (table.chunks[index / kChunkSlots].load(std::memory_order_relaxed) != nullptr) {
        table.freshSlots++;
        break;
      }
      chunkNeeded = index;
    }
    // Allocate outside the lock, then decide again: another thread may have
    // taken the slot meanwhile.
    if (!EnsureChunk(table, chunkNeeded)) return 0;
  }
  HandleSlot *slot = SlotOf(table, index);
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  uint32_t generation = GenerationOf(state) == 0 ? 1 : GenerationOf(state);
  slot->record = record;
  slot->state.store(StateFor(generation, kLive), std::memory_order_release);
  return static_cast<int32_t>((generation << kSlotBits) | index);
}

GlueRecord *AcquireHandle(HandleTable &table, int32_t handle) {
  uint32_t generation;
  HandleSlot *slot = SlotOfHandle(table, handle, &generation);
  if (slot == nullptr) return nullptr;
  uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (GenerationOf(state) != generation || (state & kLive) == 0 || (state & kClosing) != 0 ||
        Refs(state) == kRefMask) {
      return nullptr;
    }
    if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                          std::memory_order_acquire)) {
      return slot->record;
    }
  }
}

void ReleaseHandle(HandleTable &table, int32_t handle) {
  uint32_t generation;
  HandleSlot *slot = SlotOfHandle(table, handle, &generation);
  if (slot == nullptr) return;
  uint64_t state = slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (Refs(state) == 0 && (state & kClosing) != 0) {
    Recycle(table, static_cast<uint32_t>(handle) & (kMaxSlots - 1), slot, state);
  }
}

bool RetireHandle(HandleTable &table, int32_t handle) {
  uint32_t generation;
  HandleSlot *slot = SlotOfHandle(table, handle, &generation);
  if (slot == nullptr) return false;
  uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (GenerationOf(state) != generation || (state & kLive) == 0 || (state & kClosing) != 0) {
      return false;
    }
    if (slot->state.compare_exchange_weak(state, state | kClosing, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      break;
    }
  }
  if (Refs(state) == 0) {
    Recycle(table, static_cast<uint32_t>(handle) & (kMaxSlots - 1), slot, state | kClosing);
  }
  return true;
}

void DestroyHandleTable(HandleTable &table) {
  for (auto &entry : table.chunks) {
    HandleSlot *chunk = entry.load(std::memory_order_acquire);
    if (chunk == nullptr) continue;
    for (uint32_t i = 0; i < kChunkSlots; i++) {
      if ((chunk[i].state.load(std::memory_order_acquire) & kLive) != 0) {
        FreeGlueRecord(chunk[i].record);
      }
    }
    std::free(chunk);
    entry.store(nullptr, std::memory_order_release);
  }
  table.freshSlots = table.freeHead = table.freeTail = table.freeCount = 0;
}

}  // namespace zp
