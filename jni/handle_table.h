// Maps the 32-bit handles that Java holds to process records.
//
// A Java int cannot hold a record's address on a 64-bit JVM, so each record
// lives in a slot of a table and Java gets (generation << kSlotBits) | slot.
// The generation changes every time a slot is freed, so a handle that was
// passed to done (or never made) is recognised and refused instead of
// reaching freed memory. Handles are never 0 and never negative.
//
// Every native call brackets its use of a record with AcquireHandle and
// ReleaseHandle. RetireHandle (the done native) marks the slot closing; the
// record is freed by whichever of RetireHandle or the last ReleaseHandle sees
// the in-flight count reach zero, so a done that overlaps a call on another
// thread never frees the record under it.
//
// Lookups are lock-free (one CAS on the slot's state word). A mutex guards only
// the free-slot queue and is held for a few instructions; nothing blocks,
// launches or waits while holding it. This unit uses no JNI, so the native
// tests can build it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "unix_process.h"

namespace zp {

// Progress of the one launch a record gets, kept in GlueRecord::launch.
// The low two bits hold the phase; the rest counts observers (ping, stop,
// getExitCode) that are inside their process operation while the record
// awaits its launch, plus one flag bit set by a thread that sleeps on the
// word until the launch moves on. See unix_processGlue.cpp for the protocol.
enum : int32_t {
  kLaunchAwaiting = 0,  // made by create; the first waitForTermination launches
  kLaunchRunning = 1,   // a thread is inside unix_CreateProcess
  kLaunchSettled = 2,   // launched, failed, or nothing to launch
  kLaunchPhaseMask = 3,
  kLaunchWaiterFlag = 4,
  kLaunchObserverOne = 8,
};

// What a handle refers to: the process record and the binding's own state.
struct GlueRecord {
  ProcessRecord record;
  std::atomic<int32_t> launch;
};

// Zero-filled record (launch phase kLaunchAwaiting); null when out of memory.
GlueRecord *NewGlueRecord();

// Releases the launch parameters the record still holds, then the record.
void FreeGlueRecord(GlueRecord *record);

inline constexpr int kSlotBits = 18;
inline constexpr uint32_t kMaxSlots = 1u << kSlotBits;
inline constexpr uint32_t kMaxGeneration = (1u << (31 - kSlotBits)) - 1;
inline constexpr uint32_t kChunkSlots = 1024;
inline constexpr uint32_t kChunkCount = kMaxSlots / kChunkSlots;

struct HandleSlot {
  // generation << 32 | flags and in-flight count (see handle_table.cpp).
  std::atomic<uint64_t> state;
  // Written only while the slot belongs to no handle; read under a reference.
  GlueRecord *record;
  uint32_t nextFree;
};

struct HandleTable {
  // Slots come in chunks that are allocated on first use and never move or
  // go away, so a lookup needs no lock.
  std::atomic<HandleSlot *> chunks[kChunkCount] = {};
  // At most kMaxSlots.
  uint32_t capacity = kMaxSlots;
  // A freed slot is reused only once this many freed slots are queued (or no
  // fresh slot is left), so a slot's generation comes round again only after
  // about reuseDelay * kMaxGeneration handles have been made.
  uint32_t reuseDelay = 1024;

  std::mutex lock;          // guards the fields below
  uint32_t freshSlots = 0;  // slots [0, freshSlots) have been handed out at least once
  uint32_t freeHead = 0;
  uint32_t freeTail = 0;
  uint32_t freeCount = 0;
};

// The table behind the natives. It lives as long as the process.
HandleTable &GlueHandles();

// Gives record a handle. Returns 0 (record untouched and still the caller's)
// when the table is full or a chunk cannot be allocated.
int32_t PublishHandle(HandleTable &table, GlueRecord *record);

// The record of a live handle, with one in-flight reference taken; null for a
// handle that was never made, was retired, or is being retired.
GlueRecord *AcquireHandle(HandleTable &table, int32_t handle);

// Drops a reference taken by AcquireHandle; frees the record when it was the
// last one on a retired handle.
void ReleaseHandle(HandleTable &table, int32_t handle);

// Retires a live handle: no acquire succeeds from now on, and the record is
// freed once no reference is left. False for an unknown or retired handle.
bool RetireHandle(HandleTable &table, int32_t handle);

// Frees every chunk and every record still held. Only for tables that no
// thread uses any more (the tests' own tables).
void DestroyHandleTable(HandleTable &table);

}  // namespace zp
