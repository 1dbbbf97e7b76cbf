// SPDX-License-Identifier: Apache-2.0
#include "process_helper.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" void ReleaseCStrArray(CStrArray *list) {
  // The length travels with the list, so strings behind a null entry are
  // released as well.
  for (size_t i = 0; i < list->length; i++) std::free(list->items[i]);
  std::free(list);
}

namespace {

// One character of an entry's key as strcasecmp would see it, with the '='
// that ends the key read as the end of the string.
inline int KeyChar(const char *p) {
  const unsigned char c = static_cast<unsigned char>(*p);
  return c == '=' ? 0 : std::tolower(c);
}

// The first entry of a null-terminated list whose key equals `key` ignoring
// case, or null.
const char *FindKey(const char *key, char *const *list) {
  for (; *list != nullptr; list++) {
    if (TestKeys(key, *list) == 0) return *list;
  }
  return nullptr;
}

}  // namespace

extern "C" void GetKey(const char *entry, char *key) {
  const size_t n = std::strcspn(entry, "=");
  std::memcpy(key, entry, n);
  key[n] = '\0';
}

extern "C" int32_t TestKeys(const char *first, const char *second) {
  if (first == nullptr) return second == nullptr ? 0 : 1;
  if (second == nullptr) return -1;
  // Compared in place: the keys may be of any length, so they are not copied.
  for (;; first++, second++) {
    const int a = KeyChar(first);
    const int b = KeyChar(second);
    if (a != b || a == 0) return a - b;
  }
}

extern "C" int32_t GenerateAdditiveString(const char *key, char *const *first, char *const *second,
                                          char *const *third, char **result) {
  if (result == nullptr) return 0;
  *result = nullptr;
  if (key == nullptr) return 1;

  char *const *lists[] = {first, second, third};
  const char *values[3];
  size_t lengths[3];
  size_t matched = 0;
  for (char *const *list : lists) {
    if (list == nullptr) continue;
    const char *entry = FindKey(key, list);
    if (entry == nullptr) continue;
    // A bare entry has an empty value; its terminating NUL is the last byte read.
    const char *eq = std::strchr(entry, '=');
    values[matched] = eq != nullptr ? eq + 1 : entry + std::strlen(entry);
    lengths[matched] = std::strlen(values[matched]);
    matched++;
  }
  if (matched < 2) return 1;

  const size_t key_length = std::strlen(key);
  size_t total = key_length + 1 + (matched - 1) + 1;  // "=", separators, NUL
  for (size_t i = 0; i < matched; i++) total += lengths[i];
  char *text = static_cast<char *>(std::malloc(total));
  if (text == nullptr) return 0;

  char *p = text;
  std::memcpy(p, key, key_length);
  p += key_length;
  *p++ = '=';
  for (size_t i = 0; i < matched; i++) {
    if (i > 0) *p++ = ':';
    std::memcpy(p, values[i], lengths[i]);
    p += lengths[i];
  }
  *p = '\0';
  *result = text;
  return 1;
}
