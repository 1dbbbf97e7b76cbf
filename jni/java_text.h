/* SPDX-License-Identifier: Apache-2.0 */
// Java texts to and from the bytes the system takes: standard UTF-8, as
// String.getBytes(UTF_8) gives it (a character outside the Basic Multilingual
// Plane as four bytes, an unpaired surrogate as '?'), not the JVM's modified
// UTF-8. A U+0000 is a zero byte, so the C string ends there.
#pragma once

#include <jni.h>

namespace zp {

// A malloc'd NUL-terminated UTF-8 copy of text (non-null); null with an
// exception pending when the JVM or the allocation fails. *whole, when
// given, tells whether the copy holds all of text (false: a U+0000 cut it).
char *CopyJavaText(JNIEnv *env, jstring text, bool *whole = nullptr);

// A Java string of NUL-terminated UTF-8 bytes; a byte that starts no valid
// character becomes U+FFFD.
jstring NewJavaText(JNIEnv *env, const char *text);

}  // namespace zp
