// SPDX-License-Identifier: Apache-2.0
#include "child_environment.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "process_helper.h"

namespace zp {

namespace {

// The comparison glibc's environment functions make: case-sensitive, the
// variable's name ending at its '='.
inline bool HasName(const char *variable, const char *name, size_t length) {
  return std::strncmp(variable, name, length) == 0 && variable[length] == '=';
}

constexpr const char *kPathLikeNames[] = {"PATH", "LIBPATH", "CLASSPATH", "LD_LIBRARY_PATH"};
constexpr int kPathLikeCount = 4;
constexpr uint32_t kNone = UINT32_MAX;

// Which path-like name an entry's key is, ignoring case as TestKeys does (-1
// for none). Most keys already differ from every name in their first
// character, which is folded once here rather than in each comparison.
class PathLikeNames {
 public:
  PathLikeNames() {
    for (int k = 0; k < kPathLikeCount; k++) firstFolded_[k] = Fold(kPathLikeNames[k][0]);
  }

  int IndexOf(const char *entry) const {
    if (entry[0] == '=') return -1;  // an empty key
    const int first = Fold(entry[0]);
    for (int k = 0; k < kPathLikeCount; k++) {
      if (first == firstFolded_[k] && TestKeys(kPathLikeNames[k], entry) == 0) return k;
    }
    return -1;
  }

 private:
  static int Fold(char c) { return std::tolower(static_cast<unsigned char>(c)); }

  int firstFolded_[kPathLikeCount];
};

// The text after an entry's first '=', or its end when it has none.
const char *ValueOf(const char *entry) {
  const char *eq = std::strchr(entry, '=');
  return eq != nullptr ? eq + 1 : entry + std::strlen(entry);
}

// A value made by a merge: head, ":", then the value the merge found, which is
// plain text or another merge. Merges only prepend, so repeated merges of one
// key share their tails; nothing but the strings that end up in the
// environment is ever written out.
struct MergedValue {
  const char *head;
  size_t headLength;
  const MergedValue *tail;  // null: the tail is tailText
  const char *tailText;
  size_t tailTextLength;
  size_t length;  // of the whole value
};

// One variable of the environment being built. Its position in the vector is
// its place in the environment's order; replacing it keeps the place.
struct Variable {
  const char *text;  // the string itself when not merged
  const char *name;  // its exact name, as its string or entry writes it
  size_t nameLength;
  const MergedValue *merged;  // null: plain
  uint32_t nextSameName;      // the next live variable with this exact name
  bool live;
};

// An index from an exact name to a variable, open-addressed in one array, so
// that a name costs no allocation of its own. A slot holds a variable's
// position (whose name is the key) and the name's hash. The array doubles
// when half of it is taken; a pointer to a slot is valid until the next
// FindOrAdd.
class NameIndex {
 public:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kErased = UINT32_MAX - 1;

  explicit NameIndex(size_t names) {
    size_t size = 16;
    while (size < names * 2) size *= 2;
    slots_.assign(size, Slot{kEmpty, 0});
  }

  // The slot of `name`, or, when absent, the slot it was just entered in
  // holding `position` (then *fresh is true).
  uint32_t *FindOrAdd(std::string_view name, uint32_t position, const std::vector<Variable> &vars,
                      bool *fresh) {
    if ((taken_ + 1) * 2 > slots_.size()) Grow();
    const uint32_t hash = Hash(name);
    const size_t mask = slots_.size() - 1;
    Slot *reusable = nullptr;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot &slot = slots_[i];
      if (slot.position == kEmpty) {
        Slot *chosen = reusable;
        if (chosen == nullptr) {
          chosen = &slot;
          taken_++;
        }
        *chosen = Slot{position, hash};
        *fresh = true;
        return &chosen->position;
      }
      if (slot.position == kErased) {
        if (reusable == nullptr) reusable = &slot;
      } else if (slot.hash == hash && NameOf(vars[slot.position]) == name) {
        *fresh = false;
        return &slot.position;
      }
    }
  }

  // The slot of `name`, or null.
  uint32_t *Find(std::string_view name, const std::vector<Variable> &vars) {
    const uint32_t hash = Hash(name);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot &slot = slots_[i];
      if (slot.position == kEmpty) return nullptr;
      if (slot.position != kErased && slot.hash == hash && NameOf(vars[slot.position]) == name) {
        return &slot.position;
      }
    }
  }

  // Takes a slot that Find or FindOrAdd returned out of the index; it stays
  // taken until the array grows.
  static void Erase(uint32_t *slot) { *slot = kErased; }

 private:
  struct Slot {
    uint32_t position;
    uint32_t hash;
  };

  static std::string_view NameOf(const Variable &v) { return {v.name, v.nameLength}; }
  static uint32_t Hash(std::string_view name) {
    const size_t h = std::hash<std::string_view>{}(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // Twice the size, without the erased slots.
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    taken_ = 0;
    for (const Slot &slot : old) {
      if (slot.position >= kErased) continue;
      size_t i = slot.hash & mask;
      while (slots_[i].position != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
      taken_++;
    }
  }

  std::vector<Slot> slots_;
  size_t taken_ = 0;  // slots not empty, erased ones included
};

// What successive putenv calls would make of the environment, built with an
// index from each exact name to its first variable, so that every entry costs
// a lookup instead of a scan. Merges look for the first variable whose name
// matches a path-like name ignoring case; such a variable is never removed
// (only a bare entry of exactly its name would remove it, and that entry is
// itself path-like and merges instead), so that first one is known for good
// once there is one.
class EnvironmentBuilder {
 public:
  EnvironmentBuilder(char *const *inherited, size_t inheritedCount, size_t entryCount)
      : byName_(inheritedCount) {
    vars_.reserve(inheritedCount + entryCount);
    merges_.reserve(entryCount);
    for (size_t i = 0; i < inheritedCount; i++) {
      const char *text = inherited[i];
      const char *eq = std::strchr(text, '=');
      // A string without '=' has no name any entry can meet.
      const size_t nameLength = eq != nullptr ? static_cast<size_t>(eq - text) : 0;
      vars_.push_back(Variable{text, text, nameLength, nullptr, kNone, true});
    }
    // From the last to the first, so that each name's chain runs in
    // environment order and the index holds its first variable.
    for (size_t i = inheritedCount; i-- > 0;) {
      const char *text = inherited[i];
      if (std::strchr(text, '=') != nullptr) {
        bool fresh;
        uint32_t *slot = byName_.FindOrAdd(std::string_view(text, vars_[i].nameLength),
                                           static_cast<uint32_t>(i), vars_, &fresh);
        if (!fresh) {
          vars_[i].nextSameName = *slot;
          *slot = static_cast<uint32_t>(i);
        }
      }
      int k = pathLike_.IndexOf(text);
      if (k >= 0) firstPathLike_[k] = static_cast<uint32_t>(i);
    }
  }

  void Apply(char *entry) {
    const int k = pathLike_.IndexOf(entry);
    if (k < 0) {
      PutPlain(entry, -1);
      return;
    }
    // The entries are applied in list order, so the first one of a key seen
    // here is the list's first one, whose value every merge of the key takes.
    if (recordValue_[k] == nullptr) recordValue_[k] = ValueOf(entry);
    if (firstPathLike_[k] == kNone) {
      PutPlain(entry, k);
      return;
    }
    const Variable &current = vars_[firstPathLike_[k]];
    MergedValue merged{
        recordValue_[k], std::strlen(recordValue_[k]), current.merged, nullptr, 0, 0};
    if (current.merged == nullptr) {
      merged.tailText = ValueOf(current.text);
      merged.tailTextLength = std::strlen(merged.tailText);
    }
    merged.length = merged.headLength + 1 +
                    (current.merged != nullptr ? current.merged->length : merged.tailTextLength);
    merges_.push_back(merged);
    const size_t nameLength = std::strcspn(entry, "=");
    Put(std::string_view(entry, nameLength),
        Variable{nullptr, entry, nameLength, &merges_.back(), kNone, true}, k);
  }

  // Writes the result into one block: the envp array, then the merged strings.
  int Finish(ChildEnvironment *out) const {
    size_t live = 0;
    size_t textBytes = 0;
    for (const Variable &v : vars_) {
      if (!v.live) continue;
      live++;
      if (v.merged != nullptr) textBytes += v.nameLength + 1 + v.merged->length + 1;
    }
    const size_t pointerBytes = (live + 1) * sizeof(char *);
    auto *block = static_cast<char *>(std::malloc(pointerBytes + textBytes));
    if (block == nullptr) return ENOMEM;
    auto **envp = reinterpret_cast<char **>(block);
    char *text = block + pointerBytes;
    size_t n = 0;
    for (const Variable &v : vars_) {
      if (!v.live) continue;
      if (v.merged == nullptr) {
        envp[n++] = const_cast<char *>(v.text);
        continue;
      }
      envp[n++] = text;
      text = WriteMerged(v, text);
    }
    envp[n] = nullptr;
    out->envp = envp;
    out->storage = block;
    return 0;
  }

 private:
  // Writes "name=value" and its NUL; returns the byte after the NUL.
  static char *WriteMerged(const Variable &v, char *out) {
    std::memcpy(out, v.name, v.nameLength);
    out += v.nameLength;
    *out++ = '=';
    const MergedValue *m = v.merged;
    for (;;) {
      std::memcpy(out, m->head, m->headLength);
      out += m->headLength;
      *out++ = ':';
      if (m->tail == nullptr) break;
      m = m->tail;
    }
    std::memcpy(out, m->tailText, m->tailTextLength);
    out += m->tailTextLength;
    *out++ = '\0';
    return out;
  }

  // putenv of a plain entry; k is its path-like index (-1 for none).
  void PutPlain(char *entry, int k) {
    const char *eq = std::strchr(entry, '=');
    if (eq == nullptr) {
      Unset(entry);
      return;
    }
    const auto nameLength = static_cast<size_t>(eq - entry);
    Put(std::string_view(entry, nameLength),
        Variable{entry, entry, nameLength, nullptr, kNone, true}, k);
  }

  // The variable takes the place of the first one of its name, or is appended.
  // Its name is the one the index holds, so the index stays as it is.
  void Put(std::string_view name, const Variable &v, int k) {
    bool fresh;
    const uint32_t *slot =
        byName_.FindOrAdd(name, static_cast<uint32_t>(vars_.size()), vars_, &fresh);
    if (!fresh) {
      Variable &old = vars_[*slot];
      old.text = v.text;
      old.name = v.name;
      old.nameLength = v.nameLength;
      old.merged = v.merged;
      return;
    }
    if (k >= 0 && firstPathLike_[k] == kNone)
      firstPathLike_[k] = static_cast<uint32_t>(vars_.size());
    vars_.push_back(v);
  }

  // unsetenv: every variable of that name goes; an empty name is refused.
  void Unset(const char *name) {
    if (name[0] == '\0') return;
    uint32_t *slot = byName_.Find(std::string_view(name), vars_);
    if (slot == nullptr) return;
    for (uint32_t i = *slot; i != kNone; i = vars_[i].nextSameName) vars_[i].live = false;
    NameIndex::Erase(slot);
  }

  std::vector<Variable> vars_;
  std::vector<MergedValue> merges_;  // reserved up front: the pointers stay valid
  NameIndex byName_;
  const PathLikeNames pathLike_;
  uint32_t firstPathLike_[kPathLikeCount] = {kNone, kNone, kNone, kNone};
  const char *recordValue_[kPathLikeCount] = {};
};

}  // namespace

size_t CountUntilNull(char *const *list) {
  size_t n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) n++;
  }
  return n;
}

int BuildChildEnvironment(char *const *inherited, const CStrArray *entries, ChildEnvironment *out) {
  *out = ChildEnvironment{};
  const size_t inheritedCount = CountUntilNull(inherited);
  char *const *items = entries != nullptr ? entries->items : nullptr;
  const size_t entryCount = CountUntilNull(items);
  if (inheritedCount + entryCount >= kNone) return ENOMEM;
  if (entryCount == 0) {
    // Nothing to apply: the inherited list itself, without an index.
    auto **envp = static_cast<char **>(std::malloc((inheritedCount + 1) * sizeof(char *)));
    if (envp == nullptr) return ENOMEM;
    for (size_t i = 0; i < inheritedCount; i++) envp[i] = inherited[i];
    envp[inheritedCount] = nullptr;
    *out = ChildEnvironment{envp, envp};
    return 0;
  }
  try {
    EnvironmentBuilder builder(inherited, inheritedCount, entryCount);
    for (size_t i = 0; i < entryCount; i++) builder.Apply(items[i]);
    return builder.Finish(out);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

void ReleaseChildEnvironment(ChildEnvironment *env) {
  std::free(env->storage);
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
