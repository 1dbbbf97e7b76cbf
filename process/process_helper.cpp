#include "process_helper.h"

#include <cstdlib>

extern "C" void ReleaseCStrArray(CStrArray *list) {
  // The length travels with the list, so strings behind a null entry are
  // released as well.
  for (size_t i = 0; i < list->length; i++) std::free(list->items[i]);
  std::free(list);
}

// TODO(env): GetKey, TestKeys, GenerateAdditiveString.
extern "C" void GetKey(const char *, char *key) { key[0] = '\0'; }
extern "C" int32_t TestKeys(const char *, const char *) { return 0; }
extern "C" int32_t GenerateAdditiveString(const char *, char *const *, char *const *,
                                          char *const *, char **) {
  return 0;
}
