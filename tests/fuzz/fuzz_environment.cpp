// SPDX-License-Identifier: Apache-2.0
// The child's environment and program search, computed in the parent:
// input groups are the inherited environment, the launch's entries and the
// program name. Both results are checked against a plain model of what
// successive putenv calls with the path-like merge, and execvp's search,
// would give.
#include <unistd.h>

#include <climits>

#include "child_environment.h"
#include "fuzz_input.h"
#include "process_helper.h"

namespace {

using zpfuzz::KeyOf;
using zpfuzz::List;
using zpfuzz::SameKey;

bool IsPathLike(const std::string &entry) {
  for (const char *name : {"PATH", "LIBPATH", "CLASSPATH", "LD_LIBRARY_PATH"}) {
    if (SameKey(name, entry)) return true;
  }
  return false;
}

bool HasName(const std::string &variable, const std::string &name) {
  return variable.compare(0, name.size(), name) == 0 && variable.size() > name.size() &&
         variable[name.size()] == '=';
}

// glibc's putenv, and unsetenv for an entry without '='.
void Put(std::vector<std::string> &env, const std::string &entry) {
  const size_t eq = entry.find('=');
  const std::string name = entry.substr(0, eq);
  if (eq == std::string::npos) {
    if (name.empty()) return;
    std::erase_if(env, [&](const std::string &v) { return HasName(v, name); });
    return;
  }
  for (auto &v : env) {
    if (HasName(v, name)) {
      v = entry;
      return;
    }
  }
  env.push_back(entry);
}

std::string ValueOf(const std::string &entry) {
  const size_t eq = entry.find('=');
  return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

// A path-like entry is merged: the value of the first entry with its key,
// then ':', then the current value, under the entry's own spelling of the key.
std::vector<std::string> ModelEnvironment(const std::vector<std::string> &inherited,
                                          const std::vector<std::string> &entries) {
  std::vector<std::string> env = inherited;
  for (const auto &entry : entries) {
    if (!IsPathLike(entry)) {
      Put(env, entry);
      continue;
    }
    const std::string *first = nullptr;
    for (const auto &e : entries) {
      if (SameKey(e, entry)) {
        first = &e;
        break;
      }
    }
    const std::string *current = nullptr;
    for (const auto &v : env) {
      if (SameKey(v, entry)) {
        current = &v;
        break;
      }
    }
    if (current == nullptr) {
      Put(env, entry);
    } else {
      Put(env, KeyOf(entry) + "=" + ValueOf(*first) + ":" + ValueOf(*current));
    }
  }
  return env;
}

std::vector<std::string> ModelCandidates(const std::string &file,
                                         const std::vector<std::string> &env) {
  if (file.empty()) return {};
  if (file.find('/') != std::string::npos) return {file};
  std::string path;
  bool found = false;
  for (const auto &v : env) {
    if (HasName(v, "PATH")) {
      path = v.substr(5);
      found = true;
      break;
    }
  }
  if (!found) {
    char buffer[256];
    const size_t n = confstr(_CS_PATH, buffer, sizeof buffer);
    path = n > 0 && n <= sizeof buffer ? buffer : "/bin:/usr/bin";
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    const std::string element = path.substr(start, end - start);
    if (element.empty()) {
      out.push_back(file);
    } else if (element.size() + 1 + file.size() + 1 <= PATH_MAX) {
      out.push_back(element + "/" + file);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> Strings(const List &list) {
  std::vector<std::string> out;
  for (const auto &text : list) {
    if (!text) break;
    out.push_back(*text);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto groups = zpfuzz::Groups(data, size);
  groups.resize(3);
  List &inheritedList = groups[0];
  const List &entryList = groups[1];
  // A null entry list means "no entries"; "(null)" as its only line gives it.
  const bool noEntries = entryList.size() == 1 && !entryList[0];
  std::string file = groups[2].empty() || !groups[2][0] ? std::string() : *groups[2][0];

  auto inherited = zpfuzz::Pointers(inheritedList);
  CStrArray *entries = noEntries ? nullptr : zpfuzz::ToCStrArray(entryList);

  zp::ChildEnvironment env;
  ZP_FUZZ_CHECK(zp::BuildChildEnvironment(inherited.data(), entries, &env) == 0);
  std::vector<std::string> built;
  for (char **e = env.envp; *e != nullptr; e++) built.push_back(*e);
  const auto expected = ModelEnvironment(
      Strings(inheritedList), noEntries ? std::vector<std::string>{} : Strings(entryList));
  ZP_FUZZ_CHECK(built == expected);

  zp::SearchCandidates candidates;
  ZP_FUZZ_CHECK(zp::BuildSearchCandidates(file.c_str(), env.envp, &candidates) == 0);
  std::vector<std::string> paths;
  for (size_t i = 0; i < candidates.count; i++) {
    ZP_FUZZ_CHECK(candidates.paths[i] != nullptr);
    paths.push_back(candidates.paths[i]);
  }
  ZP_FUZZ_CHECK(candidates.count == 0 || candidates.paths[candidates.count] == nullptr);
  ZP_FUZZ_CHECK(paths == ModelCandidates(file, built));

  zp::ReleaseSearchCandidates(&candidates);
  zp::ReleaseChildEnvironment(&env);
  if (entries != nullptr) ReleaseCStrArray(entries);
  return 0;
}
