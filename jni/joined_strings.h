/* SPDX-License-Identifier: Apache-2.0 */
// Copying a long String[] into a native string list with a few calls into
// Java for the whole array, instead of several JNI calls per element.
#pragma once

#include <jni.h>

#include "unix_process.h"

namespace zp {

enum class JoinedCopy {
  kCopied,       // the list holds every string
  kNotThisWay,   // the list is still empty and nothing is pending
  kOutOfMemory,  // the list holds those copied so far; OutOfMemoryError is pending
};

// Fills list, empty and with room for the array's n strings, with the UTF-8
// copy of each, as String.getBytes(UTF_8) gives it. This way does not apply
// to a short array, to one with a null element or a U+0000 in an element,
// or when a call into Java fails (the failure is then cleared): the caller
// copies element by element instead.
JoinedCopy CopyJoinedStrings(JNIEnv *env, jobjectArray array, jsize n, CStrArray *list);

}  // namespace zp
