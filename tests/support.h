/* SPDX-License-Identifier: Apache-2.0 */
// Helpers shared by the native tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unix_process.h"

namespace zptest {

inline const char *ProbePath() { return ZP_PROBE_PATH; }

// A CStrArray owned by the caller (release with ReleaseCStrArray); a nullopt
// element becomes a null entry.
inline CStrArray *MakeList(const std::vector<std::optional<std::string>> &items) {
  auto *list = static_cast<CStrArray *>(
      std::malloc(sizeof(CStrArray) + (items.size() + 1) * sizeof(char *)));
  list->length = items.size();
  size_t i = 0;
  for (const auto &item : items) list->items[i++] = item ? strdup(item->c_str()) : nullptr;
  list->items[i] = nullptr;
  return list;
}

inline CStrArray *MakeList(std::initializer_list<std::optional<std::string>> items) {
  return MakeList(std::vector<std::optional<std::string>>(items));
}

inline CStrArray *MakeList(const std::vector<std::string> &items) {
  auto *list = static_cast<CStrArray *>(
      std::malloc(sizeof(CStrArray) + (items.size() + 1) * sizeof(char *)));
  list->length = items.size();
  for (size_t i = 0; i < items.size(); i++) list->items[i] = strdup(items[i].c_str());
  list->items[items.size()] = nullptr;
  return list;
}

// A record as `create` leaves it: awaiting launch, pidText "0", alive 1.
inline ProcessRecord NewRecord() {
  ProcessRecord r;
  std::memset(&r, 0, sizeof r);
  r.pidText[0] = '0';
  r.alive = 1;
  return r;
}

// Closes the pidfd a launch or an adoption left in the record, as whoever
// frees a record does.
inline void ClosePidfd(ProcessRecord *r) {
  if (r->pidfd > 0) close(r->pidfd);
  r->pidfd = 0;
}

// A zero-filled record with the given pidText, as adoption receives it.
inline ProcessRecord AdoptedRecord(const std::string &pidText) {
  ProcessRecord r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.pidText, pidText.c_str(), sizeof r.pidText - 1);
  return r;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the probe's "key=value" lines; repeated keys (argv, env) are joined
// with '\n' in order.
inline std::multimap<std::string, std::string> ParseProbe(const std::string &text) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

inline std::vector<std::string> Values(const std::multimap<std::string, std::string> &m,
                                       const std::string &key) {
  std::vector<std::string> v;
  auto range = m.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) v.push_back(it->second);
  return v;
}

inline std::string Value(const std::multimap<std::string, std::string> &m, const std::string &key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A fresh directory under /tmp (mode 0700), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zp-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What a test runs as another user (nobody) must be reachable by that user,
// but the checkout, and with it the build tree, may sit in a directory only
// its owner can enter. A SharedDir is a fresh directory under /tmp that every
// user may enter, holding copies of such files; it is removed with them on
// destruction:
//   SharedDir shared;
//   spec.executable = shared.Copy(ProbePath());
class SharedDir : public TempDir {
 public:
  SharedDir() {
    if (chmod(path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + path() + " failed");
  }

  // Copies `file` into the directory, readable by everyone and executable by
  // everyone when it was executable, and returns the copy's path.
  std::string Copy(const std::string &file) const {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file);
    const std::string copy = *this / file.substr(file.rfind('/') + 1);
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
    if (!in || !out || chmod(copy.c_str(), mode) != 0) {
      throw std::runtime_error("cannot copy " + file + " to " + copy);
    }
    return copy;
  }
};

}  // namespace zptest
