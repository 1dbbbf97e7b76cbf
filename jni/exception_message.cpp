// SPDX-License-Identifier: Apache-2.0
#include "exception_message.h"

#include <cstring>

namespace zp {

namespace {

// Writes detail (1 to 999) as exactly three digits.
char *PutThreeDigits(char *out, int32_t detail) {
  out[0] = static_cast<char>('0' + detail / 100);
  out[1] = static_cast<char>('0' + detail / 10 % 10);
  out[2] = static_cast<char>('0' + detail % 10);
  return out + 3;
}

}  // namespace

// A detail out of range writes nothing, so a constant message can pass
// through with such a detail.
void AppendDetail(char *message, int32_t detail) {
  if (message == nullptr || detail < 1 || detail > 999) return;
  // strerrordesc_np, unlike strerror, is thread-safe and gives NULL for a
  // number that has no text of its own rather than an "Unknown error" string.
  const char *text = strerrordesc_np(detail);
  if (text == nullptr) return;
  const size_t length = std::strlen(message);
  const size_t textLength = std::strlen(text);
  char *end = message + length;
  if (length + textLength + 4 <= kMessageLimit - 1) {
    end = PutThreeDigits(end, detail);
    *end++ = ':';
    *end++ = ' ';
    std::memcpy(end, text, textLength);
    end[textLength] = '\0';
  } else if (length + 4 <= kMessageLimit - 1) {
    end = PutThreeDigits(end, detail);
    *end = '\0';
  }
}

}  // namespace zp
