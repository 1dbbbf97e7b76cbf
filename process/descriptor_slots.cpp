// SPDX-License-Identifier: Apache-2.0
// Low descriptor numbers this process keeps for launches in progress.
//
// A launch's child shares this process's descriptor table at the clone and
// takes a private copy of only its lowest numbers as its first step
// (close_range with CLOSE_RANGE_UNSHARE): the copy then costs the same
// whatever the process holds. A descriptor given for 0 to 2 is open at any
// number, often far above the copied ones, so the launch first puts a
// duplicate of it onto one of these slots. Each slot holds a placeholder (the
// read end of a pipe no one writes to) while it is free, so that nothing else
// in the process is given its number; a launch swaps its descriptor in with
// dup3 and the placeholder back once its child has executed the program or
// is gone. Slots are reserved once, at the lowest numbers free then: when the
// supervision library is loaded (ReserveDescriptorSlots), or else the first
// time a launch needs them; a bit a slot marks it free.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "launch_steps.h"

namespace zp {

namespace {

// Three for each of sixteen launches side by side; a launch that finds too
// few free falls back to a copy of the whole table.
constexpr int kSlotCount = 48;
// Slots above this number would make the child's copy as costly as the copy
// of a full table that they are there to spare.
constexpr int kSlotCeiling = 1024;

std::once_flag reserveOnce;
int placeholder = -1;
dev_t placeholderDevice = 0;
ino_t placeholderInode = 0;
int slotFds[kSlotCount];
std::atomic<uint64_t> freeSlots{0};

void ReserveSlots() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  close(ends[1]);
  struct stat st;
  if (fstat(ends[0], &st) != 0) {
    close(ends[0]);
    return;
  }
  placeholder = ends[0];
  placeholderDevice = st.st_dev;
  placeholderInode = st.st_ino;
  uint64_t reserved = 0;
  for (int i = 0; i < kSlotCount; i++) {
    const int fd = fcntl(placeholder, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) break;
    if (fd >= kSlotCeiling) {
      close(fd);
      break;
    }
    slotFds[i] = fd;
    reserved |= uint64_t{1} << i;
  }
  freeSlots.store(reserved, std::memory_order_release);
}

// Whether the slot still holds the placeholder: a caller that closed
// descriptors it did not open may have given its number to something else,
// which dup3 onto it would silently close.
bool HoldsPlaceholder(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == placeholderDevice && st.st_ino == placeholderInode;
}

// Takes `count` free slots, lowest first; false when too few are free.
bool Claim(int count, int *indexes) {
  uint64_t seen = freeSlots.load(std::memory_order_acquire);
  for (;;) {
    uint64_t want = 0;
    uint64_t rest = seen;
    for (int i = 0; i < count; i++) {
      if (rest == 0) return false;
      const uint64_t lowest = rest & (~rest + 1);
      want |= lowest;
      rest &= rest - 1;
      indexes[i] = __builtin_ctzll(lowest);
    }
    if (freeSlots.compare_exchange_weak(seen, seen & ~want, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

void Unclaim(int index) { freeSlots.fetch_or(uint64_t{1} << index, std::memory_order_release); }

}  // namespace

void ReserveDescriptorSlots() { std::call_once(reserveOnce, ReserveSlots); }

bool PlaceInSlots(const int *fds, int count, DescriptorSlots *slots) {
  slots->count = 0;
  if (count == 0) return true;
  ReserveDescriptorSlots();
  int indexes[3];
  if (count > 3 || !Claim(count, indexes)) return false;
  for (int i = 0; i < count; i++) {
    const int slot = slotFds[indexes[i]];
    const bool intact = HoldsPlaceholder(slot);
    if (!intact || dup3(fds[i], slot, O_CLOEXEC) < 0) {
      // A slot that lost its placeholder is dropped for good.
      if (intact) Unclaim(indexes[i]);
      for (int j = i + 1; j < count; j++) Unclaim(indexes[j]);
      ReturnSlots(slots);
      return false;
    }
    slots->index[i] = indexes[i];
    slots->fd[i] = slot;
    slots->count = i + 1;
  }
  return true;
}

void ReturnSlots(DescriptorSlots *slots) {
  for (int i = 0; i < slots->count; i++) {
    if (dup3(placeholder, slots->fd[i], O_CLOEXEC) >= 0) {
      Unclaim(slots->index[i]);
    } else {
      // The launch's duplicate goes in any case, so that the caller's close
      // of its own descriptor still ends the file; the number is dropped.
      close(slots->fd[i]);
    }
  }
  slots->count = 0;
}

}  // namespace zp
