// SPDX-License-Identifier: Apache-2.0
// The process-id text: parsed as strtol would read it in base 10, with a
// number outside the range of int read as 0 and never wrapped; stored into a
// record and read back, the text is cut to 127 bytes and parsed the same.
#include <cerrno>
#include <climits>

#include "fuzz_input.h"
#include "record_access.h"

namespace {

int Reference(const char *text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *c = text.c_str();
  ZP_FUZZ_CHECK(zp::ParsePidText(c) == Reference(c));

  ProcessRecord record;
  std::memset(&record, 0, sizeof record);
  record.pidText[0] = '0';
  zp::StorePidText(&record, c);
  char loaded[ZP_PID_TEXT_SIZE];
  zp::LoadPidText(&record, loaded);
  const std::string cut = std::string(c).substr(0, ZP_PID_TEXT_SIZE - 1);
  ZP_FUZZ_CHECK(cut == loaded);
  ZP_FUZZ_CHECK(zp::ReadPid(&record) == Reference(cut.c_str()));
  return 0;
}
