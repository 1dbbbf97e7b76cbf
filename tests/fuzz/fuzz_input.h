/* SPDX-License-Identifier: Apache-2.0 */
// Turns a fuzz input into the texts and lists the targets feed to the code:
// lines (at '\n', each cut at its first NUL as a C string would be), grouped
// into lists at lines that read "--". A line "(null)" stands for a null
// pointer where a target allows one.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "unix_process.h"

namespace zpfuzz {

using Text = std::optional<std::string>;  // nullopt: a null pointer
using List = std::vector<Text>;

inline Text ToText(const std::string &line) {
  if (line == "(null)") return std::nullopt;
  return std::string(line.c_str());
}

inline std::vector<List> Groups(const uint8_t *data, size_t size) {
  std::vector<List> groups(1);
  std::string line;
  auto finish = [&] {
    if (line == "--") {
      groups.emplace_back();
    } else {
      groups.back().push_back(ToText(line));
    }
    line.clear();
  };
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      finish();
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  finish();
  return groups;
}

// A null-terminated array over the texts of `list`, valid while `list` lives.
// A null text ends the array there, as it ends every walk of such a list.
inline std::vector<char *> Pointers(List &list) {
  std::vector<char *> out;
  for (auto &text : list) {
    if (!text) break;
    out.push_back(text->data());
  }
  out.push_back(nullptr);
  return out;
}

// A CStrArray holding copies of `list`, null texts included; release with
// ReleaseCStrArray.
inline CStrArray *ToCStrArray(const List &list) {
  auto *out =
      static_cast<CStrArray *>(std::malloc(sizeof(CStrArray) + (list.size() + 1) * sizeof(char *)));
  out->length = list.size();
  for (size_t i = 0; i < list.size(); i++) {
    out->items[i] = list[i] ? strdup(list[i]->c_str()) : nullptr;
  }
  out->items[list.size()] = nullptr;
  return out;
}

// The key of an entry: the text before its first '=', or all of it.
inline std::string KeyOf(const std::string &entry) { return entry.substr(0, entry.find('=')); }

inline bool SameKey(const std::string &a, const std::string &b) {
  return strcasecmp(KeyOf(a).c_str(), KeyOf(b).c_str()) == 0;
}

// Stops the fuzzer with a message when a property does not hold.
#define ZP_FUZZ_CHECK(condition)                                                            \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

}  // namespace zpfuzz
