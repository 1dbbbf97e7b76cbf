#include "unix_processGlue.h"

// TODO(binding): placeholders.
extern "C" int32_t ThrowException(JNIEnv *, int32_t, char *, int32_t) { return 0; }
extern "C" CStrArray *javaStrArrayToCStrArray(JNIEnv *, jobjectArray) { return nullptr; }
extern "C" CStrArray *jByteArrArrayToCStrArray(JNIEnv *, jobjectArray) { return nullptr; }
