#include "unix_processGlue.h"

// TODO(natives): placeholders.
extern "C" {
jint ZP_GLUE(create)(JNIEnv *, jclass, jstring, jobjectArray, jobjectArray, jstring, jint,
                     jobjectArray, jint, jint, jstring, jstring, jint) {
  return 0;
}
jint ZP_GLUE(recreate)(JNIEnv *, jclass, jstring) { return 0; }
jint ZP_GLUE(createSelf)(JNIEnv *, jclass) { return 0; }
jstring ZP_GLUE(id)(JNIEnv *, jclass, jint) { return nullptr; }
void ZP_GLUE(waitForTermination)(JNIEnv *, jclass, jint) {}
void ZP_GLUE(waitForTerminationWithTimeout)(JNIEnv *, jclass, jint, jint) {}
jboolean ZP_GLUE(ping)(JNIEnv *, jclass, jint) { return JNI_FALSE; }
void ZP_GLUE(stop)(JNIEnv *, jclass, jint) {}
jint ZP_GLUE(getLastError)(JNIEnv *, jclass, jint) { return 0; }
jint ZP_GLUE(getExitCode)(JNIEnv *, jclass, jint) { return 0; }
void ZP_GLUE(done)(JNIEnv *, jclass, jint) {}
void ZP_GLUE(pokeVMThreadDump)(JNIEnv *, jclass) {}
}
