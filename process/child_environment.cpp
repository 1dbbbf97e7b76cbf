#include "child_environment.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "process_helper.h"

namespace zp {

namespace {

// The block behind ChildEnvironment::storage: this header, then room for one
// merged string per entry, then the envp array. One allocation keeps failure
// handling trivial and the release a loop and a free.
struct EnvironmentBlock {
  size_t owned_count;
  char **owned;
};

size_t CountUntilNull(char *const *list) {
  size_t n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) n++;
  }
  return n;
}

// The comparison glibc's environment functions make: case-sensitive, the
// variable's name ending at its '='.
inline bool HasName(const char *variable, const char *name, size_t length) {
  return std::strncmp(variable, name, length) == 0 && variable[length] == '=';
}

// The environment under construction; vars[count] is always null so that it
// can be searched as an entry list at any moment.
struct Environment {
  char **vars;
  size_t count;
};

// What putenv does to `env` with `entry`. The array has room for one more
// variable per entry, so appending never reallocates.
void Put(Environment &env, char *entry) {
  const char *eq = std::strchr(entry, '=');
  if (eq == nullptr) {
    // unsetenv: every variable of that name goes; an empty name is refused.
    const size_t length = std::strlen(entry);
    if (length == 0) return;
    size_t kept = 0;
    for (size_t i = 0; i < env.count; i++) {
      if (!HasName(env.vars[i], entry, length)) env.vars[kept++] = env.vars[i];
    }
    env.count = kept;
    env.vars[kept] = nullptr;
    return;
  }
  const size_t length = static_cast<size_t>(eq - entry);
  for (size_t i = 0; i < env.count; i++) {
    if (HasName(env.vars[i], entry, length)) {
      env.vars[i] = entry;
      return;
    }
  }
  env.vars[env.count++] = entry;
  env.vars[env.count] = nullptr;
}

bool IsPathLike(const char *entry) {
  static const char *const kNames[] = {"PATH", "LIBPATH", "CLASSPATH", "LD_LIBRARY_PATH"};
  for (const char *name : kNames) {
    if (TestKeys(name, entry) == 0) return true;
  }
  return false;
}

}  // namespace

int BuildChildEnvironment(char *const *inherited, const CStrArray *entries, ChildEnvironment *out) {
  *out = ChildEnvironment{};
  const size_t inherited_count = CountUntilNull(inherited);
  char *const *items = entries != nullptr ? entries->items : nullptr;
  const size_t entry_count = CountUntilNull(items);

  // Room for every inherited variable plus one appended per entry; both
  // counts come from arrays already in memory, so the size cannot overflow.
  const size_t slots = inherited_count + entry_count + 1;
  auto *block = static_cast<EnvironmentBlock *>(
      std::malloc(sizeof(EnvironmentBlock) + (entry_count + slots) * sizeof(char *)));
  if (block == nullptr) return ENOMEM;
  block->owned_count = 0;
  block->owned = reinterpret_cast<char **>(block + 1);

  Environment env{block->owned + entry_count, inherited_count};
  if (inherited_count > 0) std::memcpy(env.vars, inherited, inherited_count * sizeof(char *));
  env.vars[inherited_count] = nullptr;

  for (size_t i = 0; i < entry_count; i++) {
    char *entry = items[i];
    if (!IsPathLike(entry)) {
      Put(env, entry);
      continue;
    }
    // The key is one of the path-like names, so 15 characters at most.
    char key[256];
    GetKey(entry, key);
    char *merged = nullptr;
    if (GenerateAdditiveString(key, items, env.vars, nullptr, &merged) == 0) {
      continue;  // no memory for the merge: the inherited value stays
    }
    if (merged == nullptr) {
      Put(env, entry);
    } else {
      // Kept until release even if a later entry replaces it.
      block->owned[block->owned_count++] = merged;
      Put(env, merged);
    }
  }

  out->envp = env.vars;
  out->storage = block;
  return 0;
}

void ReleaseChildEnvironment(ChildEnvironment *env) {
  auto *block = static_cast<EnvironmentBlock *>(env->storage);
  if (block != nullptr) {
    for (size_t i = 0; i < block->owned_count; i++) std::free(block->owned[i]);
    std::free(block);
  }
  *env = ChildEnvironment{};
}

namespace {

// The candidate for one PATH element: "dir/file", or `file` alone for an empty
// element. Returns its size with the NUL, or 0 when it is too long to exec
// and the element is skipped as the system library's search skips it.
size_t CandidateSize(size_t element_length, size_t file_length) {
  if (element_length == 0) return file_length + 1;
  const size_t size = element_length + 1 + file_length + 1;
  return size > PATH_MAX ? 0 : size;
}

}  // namespace

int BuildSearchCandidates(const char *file, char *const *envp, SearchCandidates *out) {
  *out = SearchCandidates{};
  if (file == nullptr || file[0] == '\0') return 0;
  const size_t file_length = std::strlen(file);

  if (std::strchr(file, '/') != nullptr) {
    auto **paths = static_cast<char **>(std::malloc(2 * sizeof(char *) + file_length + 1));
    if (paths == nullptr) return ENOMEM;
    char *text = reinterpret_cast<char *>(paths + 2);
    std::memcpy(text, file, file_length + 1);
    paths[0] = text;
    paths[1] = nullptr;
    *out = SearchCandidates{paths, 1, paths};
    return 0;
  }

  const char *path = nullptr;
  if (envp != nullptr) {
    for (char *const *e = envp; *e != nullptr; e++) {
      if (HasName(*e, "PATH", 4)) {
        path = *e + 5;
        break;
      }
    }
  }
  char default_path[256];
  if (path == nullptr) {
    const size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n > 0 && n <= sizeof default_path && confstr(_CS_PATH, default_path, n) == n) {
      path = default_path;
    } else {
      path = "/bin:/usr/bin";
    }
  }

  // First pass sizes the block, second fills it.
  size_t count = 0;
  size_t bytes = 0;
  for (const char *p = path;;) {
    const char *end = std::strchr(p, ':');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    const size_t size = CandidateSize(length, file_length);
    if (size != 0) {
      count++;
      bytes += size;
    }
    if (end == nullptr) break;
    p = end + 1;
  }

  auto **paths = static_cast<char **>(std::malloc((count + 1) * sizeof(char *) + bytes));
  if (paths == nullptr) return ENOMEM;
  char *text = reinterpret_cast<char *>(paths + count + 1);
  size_t index = 0;
  for (const char *p = path;;) {
    const char *end = std::strchr(p, ':');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    const size_t size = CandidateSize(length, file_length);
    if (size != 0) {
      paths[index++] = text;
      if (length > 0) {
        std::memcpy(text, p, length);
        text[length] = '/';
        text += length + 1;
      }
      std::memcpy(text, file, file_length + 1);
      text += file_length + 1;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  paths[count] = nullptr;
  *out = SearchCandidates{paths, count, paths};
  return 0;
}

void ReleaseSearchCandidates(SearchCandidates *candidates) {
  std::free(candidates->storage);
  *candidates = SearchCandidates{};
}

}  // namespace zp
