// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>

#include "unix_process.h"

namespace {

template <typename T>
void FreeField(T **field) {
  if (*field != nullptr) {
    std::free(*field);
    *field = nullptr;
  }
}

// A list goes back through ReleaseCStrArray, not a plain free.
void ReleaseListField(CStrArray **field) {
  if (*field != nullptr) {
    ReleaseCStrArray(*field);
    *field = nullptr;
  }
}

}  // namespace

// Releases what the record's fields point at, not the record itself. Each field is null
// afterwards, so a second call finds nothing to release.
extern "C" void unix_DoneWithProcess(ProcessRecord *record) {
  FreeField(&record->executable);
  FreeField(&record->workingDirectory);
  FreeField(&record->userName);
  FreeField(&record->groupName);
  ReleaseListField(&record->arguments);
  ReleaseListField(&record->environment);
  ReleaseListField(&record->stdHandles);
}
