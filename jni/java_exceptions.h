/* SPDX-License-Identifier: Apache-2.0 */
// Raising Java exceptions from the natives, for both native libraries.
#pragma once

#include <jni.h>

namespace zp {

// Raises an exception of className (a JNI class name) with message. Where
// the class cannot be found, the error of that lookup is what stays pending.
void ThrowJava(JNIEnv *env, const char *className, const char *message);

// Raises java.lang.OutOfMemoryError saying what the memory was for.
void ThrowOutOfMemory(JNIEnv *env, const char *what);

}  // namespace zp
