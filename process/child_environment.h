/* SPDX-License-Identifier: Apache-2.0 */
// What the parent computes about the environment and program search of a
// child before the child exists: the final environment after the launch's
// entries are applied, and the paths the exec will try, in order.
#pragma once

#include <cstddef>

#include "unix_process.h"

namespace zp {

// The entries of a null-terminated list before its null (0 for a null list).
size_t CountUntilNull(char *const *list);

// A null-terminated environment array and the storage it points into.
struct ChildEnvironment {
  char **envp = nullptr;    // null-terminated; the child executes with it
  void *storage = nullptr;  // whatever BuildChildEnvironment allocated
};

// Applies `entries` (walked up to their first null) to a copy of `inherited`
// the way successive putenv calls in the child would, with the path-like keys
// PATH, LIBPATH, CLASSPATH and LD_LIBRARY_PATH merged with the then-current
// value (GenerateAdditiveString). An entry without '=' removes the variable.
// With entries null the result is a copy of `inherited`.
// The result's envp points at the strings of `inherited` and of `entries`
// directly, so both must outlive it; merged strings belong to the result.
// Time and memory grow as n log n or better in the number of variables and
// entries, and linearly in the size of the result.
// Returns 0, or an errno value (ENOMEM) with *out left empty.
int BuildChildEnvironment(char *const *inherited, const CStrArray *entries, ChildEnvironment *out);
// Frees what the result owns and leaves it empty; an empty one is fine.
void ReleaseChildEnvironment(ChildEnvironment *env);

// The paths execvp would try for `file` under the PATH of `envp`: `file`
// itself when it holds a slash; otherwise one candidate per PATH element (an
// empty element meaning the current directory, i.e. `file` alone), with the
// system default path when envp has no PATH. An empty `file` yields no
// candidate (the exec then fails with ENOENT). An element whose candidate
// would not fit in PATH_MAX is skipped rather than tried.
struct SearchCandidates {
  char **paths = nullptr;  // `count` paths followed by a null slot
  size_t count = 0;
  void *storage = nullptr;
};

int BuildSearchCandidates(const char *file, char *const *envp, SearchCandidates *out);
void ReleaseSearchCandidates(SearchCandidates *candidates);

}  // namespace zp
