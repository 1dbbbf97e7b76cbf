/* SPDX-License-Identifier: Apache-2.0 */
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
// launches or waits while holding it. The entry also carries the launch word
// that coordinates the one launch of a record (below). This unit uses no JNI,
// so the native tests can build it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "unix_process.h"

namespace zp {

// The launch word (GlueRecord::launch): progress of the one launch a record
// made by create gets, in its first waitForTermination.
//
//   awaiting --(one waitForTermination)--> running --> settled
//
// Exactly one thread moves the word to running and launches; every other
// waitForTermination sleeps on the word (futex) until it is settled. Until the
// launch has settled, ping and getExitCode answer as for a running process
// without calling their operation, and stop only signals (below): before the
// launch their operation
// would find an id of 0 and answer just that, and during it nothing but the
// launch may meet the fresh child, which the launch alone reaps when its
// preparation fails. A thread that sleeps on the word sets a flag, which asks
// whoever settles the launch to wake the sleepers. The timed wait launches
// nothing: it sleeps on the word, within its limit, until the launch has
// settled.
//
// A stop that comes while the launch runs must not be lost: once the child's
// id is stored, only the launch can reap the child, so the stop signals it
// itself; before that the stop leaves a mark, and the launching thread signals
// the child once the launch has started it. Whoever clears the mark sends the
// one SIGTERM (RequestStopDuringLaunch, TakeRememberedStop).
//
// Bits: 0-1 the phase, 2 the waiter flag, 3 the stop mark.
enum : int32_t {
  kLaunchAwaiting = 0,  // made by create; the first waitForTermination launches
  kLaunchRunning = 1,   // a thread is inside the launch
  kLaunchSettled = 2,   // launched, failed, or nothing to launch
  kLaunchPhaseMask = 3,
  kLaunchWaiterFlag = 4,
  kLaunchStopMark = 8,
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

// Runs launch(record) in exactly one of the threads that call this on a record
// awaiting its launch, and returns in every thread once that launch has
// returned. Returns at once when the launch has settled already.
void RunLaunchOnce(GlueRecord *record, void (*launch)(GlueRecord *));

// Sleeps until the record's launch has settled, at most `seconds` (-1: no
// limit), and launches nothing. Returns the whole seconds spent, or -1 when
// the launch has not settled in time.
int AwaitLaunchSettled(GlueRecord *record, int seconds);

// True once the record's launch has settled (launched, failed, or nothing to
// launch); until then ping, stop and getExitCode call no operation.
bool LaunchSettled(const GlueRecord *record);

// What ping, stop and getExitCode find. The launch word is read before
// `alive`: a launch stores alive, lastError and exitCode before it settles, so
// an alive read earlier may belong to a child that the launch has reaped since.
enum class Observed {
  kLaunching,  // the launch has not settled: answer as for a running process
  kEnded,      // settled and not alive: answer from the record, call nothing
  kAlive,      // settled and alive: the operation may look at the process
};
Observed ObserveRecord(const GlueRecord *record);

// What a stop does about the launch.
enum class StopDuringLaunch {
  kSettled,  // the launch has settled (or is settling): stop as usual
  kNothing,  // nothing to send: no launch has begun, the launch has ended
             // the child, or the SIGTERM is the launching thread's to send
  kSignal,   // the launch runs and the child's id is known: the caller sends
             // the SIGTERM now, without touching the record's fields
};
StopDuringLaunch RequestStopDuringLaunch(GlueRecord *record);

// Called by the launching thread once the launch has returned and before it
// settles: true when a stop came before the child's id was known, and the
// launching thread is now the one to send its SIGTERM.
bool TakeRememberedStop(GlueRecord *record);

// Frees every chunk and every record still held. Only for tables that no
// thread uses any more (the tests' own tables).
void DestroyHandleTable(HandleTable &table);

}  // namespace zp
