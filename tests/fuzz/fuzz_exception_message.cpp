// SPDX-License-Identifier: Apache-2.0
// The message of a raised exception: the first four input bytes are the
// detail, the rest the fixed message (cut at its first NUL and to 255
// characters). The detail is appended as three digits with the system's text,
// or the digits alone where the text does not fit, or not at all; the message
// never exceeds 255 characters and its fixed part never changes.
#include <cstring>

#include "exception_message.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  int32_t detail;
  std::memcpy(&detail, data, sizeof detail);
  std::string fixed(reinterpret_cast<const char *>(data + 4), size - 4);
  fixed = std::string(fixed.c_str()).substr(0, zp::kMessageLimit);

  // Exactly the 256 bytes the natives give it, so ASan sees any overrun.
  auto *message = static_cast<char *>(std::malloc(zp::kMessageLimit + 1));
  std::memcpy(message, fixed.c_str(), fixed.size() + 1);
  zp::AppendDetail(message, detail);
  const std::string out = message;
  std::free(message);

  ZP_FUZZ_CHECK(out.size() <= zp::kMessageLimit);
  ZP_FUZZ_CHECK(out.compare(0, fixed.size(), fixed) == 0);
  const std::string added = out.substr(fixed.size());
  const char *text = detail >= 1 && detail <= 999 ? strerrordesc_np(detail) : nullptr;
  if (text == nullptr) {
    ZP_FUZZ_CHECK(added.empty());
    return 0;
  }
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", detail);
  const std::string full = std::string(digits) + ": " + text;
  if (fixed.size() + full.size() <= zp::kMessageLimit) {
    ZP_FUZZ_CHECK(added == full);
  } else {
    // The digits alone, where they fit with a character to spare.
    ZP_FUZZ_CHECK(added == (fixed.size() + 4 < zp::kMessageLimit ? digits : ""));
  }
  return 0;
}
