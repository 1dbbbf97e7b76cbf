/* SPDX-License-Identifier: Apache-2.0 */
// The parent's side of a launch, one section for each file that carries a
// step: the draft, the plan's block, the child stacks, the exec outcome, the
// failed children and the start. Nothing here is read by the child; what the
// child reads is in launch_plan.h.
//
// The library runs inside a virtual machine with many threads and a large
// heap. Copying its address space (fork) costs time in proportion to the heap
// and may fail where overcommit is strict, so the child is started with
// clone(CLONE_VM): it shares the parent's memory until it executes the
// program. Such a child may not allocate, lock or look anything up, so the
// parent computes all of it first into a LaunchPlan; the child walks the plan
// with raw system calls (unix_process_child.cpp). Without CLONE_VFORK the
// parent is not suspended and keeps its own time limit on the child's exec
// (a word in the plan that the kernel clears at the exec or the exit); the
// child's stack and its plan therefore stay allocated until the child has
// executed the program or has been reaped. The child also starts on the
// parent's descriptor table (CLONE_FILES), of which it copies only the lowest
// numbers, so a launch costs the same however many descriptors are open. A child that does not go
// at once when it is killed (uninterruptible sleep, a frozen cgroup) is not
// waited for: it joins a short list of deferred children, which later launches
// collect without blocking, and only then are its stack and plan freed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "child_environment.h"
#include "launch_plan.h"
#include "process_target.h"
#include "unix_launch.h"
#include "unix_process.h"

namespace zp {

// --- The draft (launch_draft.cpp) ---

// What the parent allocates while it works out a plan, before the plan's
// own block is laid out; freed as soon as the block holds copies.
struct DraftStorage {
  ChildEnvironment environment;
  SearchCandidates candidates;
  char *joinedPaths[3] = {nullptr, nullptr, nullptr};
  gid_t *userGroups = nullptr;
};

// The launch's own copies of the descriptors given for 0 to 2 (-1: none
// given), at 3 or above and close-on-exec, open until the launch ends.
struct LiftedDescriptors {
  int fds[3] = {-1, -1, -1};
};

// Copies the given descriptors before anything else of the launch needs a
// descriptor. A given number that is not open fails here (EBADF) rather than
// naming, in the child, whatever the launch itself opened under that number
// since (its report pipe). Returns 0 or an errno value, with nothing copied.
int CopyGivenDescriptors(const LaunchRequest &request, LiftedDescriptors *lifted);
void CloseLifted(LiftedDescriptors *lifted);
void ReleaseDraft(DraftStorage *storage);

// Computes everything the child needs, pointing into the caller's parameters
// and into `storage`. Returns 0 or an errno value (ENOMEM).
int BuildDraft(char **cmdLine, const LaunchRequest &request, DraftStorage *storage,
               LiftedDescriptors *lifted, LaunchPlan *plan);

// Decides what the child does with standard descriptor d (0 to 2) for the
// entry `entry` (null: inherit): the "!" prefix, the access flags, the join
// with a working directory and the length limit. A joined path is allocated
// and handed out in *joinedPath (the caller frees it); out->path points into
// it or into `entry`. Returns 0 or ENOMEM.
int PlanStdHandle(int d, const char *entry, const char *workingDirectory, char **joinedPath,
                  StdHandlePlan *out);

// --- The child stacks (child_stacks.cpp) ---

// A stack for the child, with an inaccessible page below it.
struct ChildStack {
  void *base = nullptr;
  size_t size = 0;
  void *top = nullptr;
};

// A stack from the pool, or a new one. Returns 0 or an errno value.
int AcquireChildStack(ChildStack *stack);
// Only for a stack no child runs on any more.
void ReleaseChildStack(ChildStack *stack);

// --- The plan's block (launch_layout.cpp) ---

// The block that owns a plan and everything it points at. The fields after
// the plan, which the child never reads, keep the block among the deferred
// children while its child may still use it and the stack.
struct PlanBlock {
  LaunchPlan plan;
  ChildStack stack;
  ProcessTarget child;  // with the launch's own copy of the pidfd, -1 for none
  bool changesIdentity;
  PlanBlock *next;
};

// The plan of a launch in one block of its own, freed with std::free (see
// ReleaseBlock). Returns 0 or an errno value.
int BuildPlan(const LaunchRequest &request, LiftedDescriptors *lifted, PlanBlock **out);

// --- The exec outcome (exec_outcome.cpp) ---

// Waits at most 120 s for the child to execute its program or to end, then
// reads its report: none after an exec is RESULT_OK; a report gives its
// result and detail; a child gone before the exec without one was killed
// (RESULT_OP_FAILED, ECANCELED); no outcome in time is ETIMEDOUT.
ResultCode AwaitExecOutcome(LaunchPlan *plan, int32_t *detail);

// --- The descriptor slots (descriptor_slots.cpp) ---

// Low descriptor numbers holding duplicates of a launch's given descriptors
// while its child may still copy them.
struct DescriptorSlots {
  int count = 0;
  int index[3];
  int fd[3];
};

// Reserves the slots now, if they are not yet: where a library loads, so that
// no launch shows them as new descriptors.
void ReserveDescriptorSlots();
// Puts a duplicate (close-on-exec) of each of the `count` descriptors (at
// most 3) onto a free slot, slots->fd[i] for fds[i]. False, with nothing
// held, when too few slots are free or they cannot be reserved.
bool PlaceInSlots(const int *fds, int count, DescriptorSlots *slots);
// Puts the placeholders back and frees the slots; only once no child can
// copy them any more.
void ReturnSlots(DescriptorSlots *slots);

// After an end-of-file: whether the child really executed the program, from
// evidence only a successful exec leaves (kUnexecutedName), not collecting
// the child. False for a child that ended before or inside a failing exec.
bool ExecHappened(const ProcessTarget &child, const LaunchPlan &plan);

// --- The failed children (failed_children.cpp) ---

// Waits at most `ms` for the killed child to end and collects it.
bool ReapWithin(const ProcessTarget &child, int64_t ms);
// Frees what a child no longer uses once it has executed its program or has
// been collected.
void ReleaseBlock(PlanBlock *block);
// Keeps a block whose killed child has not ended yet until a later launch
// finds it collected.
void Defer(PlanBlock *block);
// Collects the deferred children that have ended since, and frees what they
// used. Skipped when another thread is at it.
void CollectDeferredChildren();

// --- The start (launch_start.cpp) ---

// Brackets a launch whose child changes its user or group id.
void BeginIdentityChange();
void EndIdentityChange();

// The launch of unix_CreateProcess and unix_LaunchProcess. record (may be
// null) receives the child's pidfd and then its id the moment it exists; a
// successful launch without a record hands out a pidfd in outcome->pidfd.
ResultCode Launch(const LaunchRequest &request, ProcessRecord *record, LaunchOutcome *outcome);

}  // namespace zp
