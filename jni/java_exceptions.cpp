// SPDX-License-Identifier: Apache-2.0
// Raising Java exceptions from the natives (java_exceptions.h). Keeps no state.
#include "java_exceptions.h"

namespace zp {

void ThrowJava(JNIEnv *env, const char *className, const char *message) {
  jclass cls = env->FindClass(className);
  if (cls == nullptr) return;
  env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
}

void ThrowOutOfMemory(JNIEnv *env, const char *what) {
  ThrowJava(env, "java/lang/OutOfMemoryError", what);
}

}  // namespace zp
