// SPDX-License-Identifier: Apache-2.0
// The plan's layout: the draft copied into one block that owns the plan and
// everything it points at (PlanBlock), measured and then filled by the same
// walk. Parent side only; calls the draft (launch_draft.cpp). Keeps no state.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "child_environment.h"
#include "launch_plan.h"
#include "launch_steps.h"
#include "unix_process.h"

namespace zp {

namespace {

// Lays out the plan's own block, run twice over the same draft: once without
// a base to measure it, once to fill it.
class Bump {
 public:
  explicit Bump(char *base) : base_(base) {}
  bool Filling() const { return base_ != nullptr; }
  size_t Used() const { return used_; }

  template <typename T>
  T *Take(size_t count) {
    used_ = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
    T *at = base_ != nullptr ? reinterpret_cast<T *>(base_ + used_) : nullptr;
    used_ += count * sizeof(T);
    return at;
  }

  char *Copy(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char *at = Take<char>(size);
    if (at != nullptr) std::memcpy(at, text, size);
    return at;
  }

  char **CopyList(char *const *items, size_t count) {
    char **list = Take<char *>(count + 1);
    for (size_t i = 0; i < count; i++) {
      char *copy = Copy(items[i]);
      if (list != nullptr) list[i] = copy;
    }
    if (list != nullptr) list[count] = nullptr;
    return list;
  }

 private:
  char *base_;
  size_t used_ = 0;
};

PlanBlock *LayOutPlan(Bump &bump, const LaunchPlan &draft) {
  auto *block = bump.Take<PlanBlock>(1);
  const size_t argc = CountUntilNull(draft.argv);
  char **argv = bump.CopyList(draft.argv, argc);
  char **envp = bump.CopyList(draft.envp, CountUntilNull(draft.envp));
  char **candidates = bump.CopyList(draft.candidates, draft.candidateCount);
  char **shellArgv = bump.Take<char *>(argc + 2);
  const char *workingDirectory = bump.Copy(draft.workingDirectory);
  const char *paths[3];
  for (int d = 0; d < 3; d++) paths[d] = bump.Copy(draft.stdHandles[d].path);
  auto *groups = bump.Take<gid_t>(draft.userGroupCount);
  auto *limits = bump.Take<LaunchLimit>(draft.limitCount);
  if (!bump.Filling()) return nullptr;

  LaunchPlan &plan = block->plan;
  plan = draft;
  plan.argv = argv;
  plan.envp = envp;
  plan.candidates = candidates;
  // "/bin/sh", the candidate (set in the child), then the arguments.
  shellArgv[0] = const_cast<char *>("/bin/sh");
  shellArgv[1] = argv[0];
  for (size_t i = 1; i <= argc; i++) shellArgv[i + 1] = argv[i];
  plan.shellArgv = shellArgv;
  plan.workingDirectory = workingDirectory;
  for (int d = 0; d < 3; d++) plan.stdHandles[d].path = paths[d];
  if (draft.userGroupCount > 0) {
    std::memcpy(groups, draft.userGroups, draft.userGroupCount * sizeof(gid_t));
  }
  plan.userGroups = groups;
  if (draft.limitCount > 0) {
    std::memcpy(limits, draft.limits, draft.limitCount * sizeof(LaunchLimit));
  }
  plan.limits = limits;
  block->stack = ChildStack{};
  block->child = ProcessTarget{-1, -1};
  block->changesIdentity = false;
  block->next = nullptr;
  return block;
}

}  // namespace

int BuildPlan(const LaunchRequest &request, LiftedDescriptors *lifted, PlanBlock **out) {
  *out = nullptr;
  // The command line: the program name exactly as passed, then the arguments
  // up to their first null.
  const size_t argc = CountUntilNull(request.arguments->items);
  auto **cmdLine = static_cast<char **>(std::malloc((argc + 2) * sizeof(char *)));
  if (cmdLine == nullptr) return ENOMEM;
  cmdLine[0] = const_cast<char *>(request.executable);
  for (size_t i = 0; i < argc; i++) cmdLine[i + 1] = request.arguments->items[i];
  cmdLine[argc + 1] = nullptr;

  DraftStorage storage;
  LaunchPlan draft;
  int error = BuildDraft(cmdLine, request, &storage, lifted, &draft);
  if (error == 0) {
    Bump measure(nullptr);
    LayOutPlan(measure, draft);
    char *base = static_cast<char *>(std::malloc(measure.Used()));
    if (base == nullptr) {
      error = ENOMEM;
    } else {
      Bump fill(base);
      *out = LayOutPlan(fill, draft);
    }
  }
  ReleaseDraft(&storage);
  std::free(cmdLine);
  return error;
}

}  // namespace zp
