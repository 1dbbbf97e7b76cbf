/* SPDX-License-Identifier: Apache-2.0 */
// The message of an exception the natives raise: a fixed text with the
// detail of the failure appended. Kept free of JNI so that it can be tested
// and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zp {

// The message buffer holds 256 bytes: at most 255 characters and the NUL.
constexpr size_t kMessageLimit = 255;

// Appends "DDD: text" to `message` (at most kMessageLimit characters), or
// "DDD" alone where the text does not fit, keeping it within kMessageLimit.
// Appends nothing when the detail is outside 1 to 999 or the system has no
// text for it, or when message is null.
void AppendDetail(char *message, int32_t detail);

}  // namespace zp
