// SPDX-License-Identifier: Apache-2.0
// Natives of the test class com.zor.kiv.sm.util.process.JniTestSupport: they
// hand the exported exception raiser and array converters of
// libZpProcessManagement.so to the Java tests, and hand the converted lists
// back as byte[][] so that every slot can be checked from Java.
#include <jni.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "unix_processGlue.h"

#define ZP_TEST_NATIVE(name) Java_com_zor_kiv_sm_util_process_JniTestSupport_##name

namespace {

// The list as byte[][] of length + 1 slots, the null slot included, so that a
// missing terminator or a wrong length shows in Java.
jobjectArray ListToJava(JNIEnv *env, const CStrArray *list) {
  jclass byteArrayClass = env->FindClass("[B");
  if (byteArrayClass == nullptr) return nullptr;
  const auto slots = static_cast<jsize>(list->length + 1);
  jobjectArray out = env->NewObjectArray(slots, byteArrayClass, nullptr);
  env->DeleteLocalRef(byteArrayClass);
  if (out == nullptr) return nullptr;
  for (jsize i = 0; i < slots; i++) {
    const char *item = list->items[i];
    if (item == nullptr) continue;
    const auto length = static_cast<jsize>(std::strlen(item));
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes == nullptr) return nullptr;
    env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte *>(item));
    env->SetObjectArrayElement(out, i, bytes);
    env->DeleteLocalRef(bytes);
    if (env->ExceptionCheck()) return nullptr;
  }
  return out;
}

}  // namespace

extern "C" {

// The message in a writable 256-byte buffer, as the natives pass it.
JNIEXPORT void JNICALL ZP_TEST_NATIVE(throwWithBuffer)(JNIEnv *env, jclass, jint resultCode,
                                                       jstring message, jint detail) {
  char buffer[256];
  const jsize length = env->GetStringUTFLength(message);
  if (length > 255) return;
  env->GetStringUTFRegion(message, 0, env->GetStringLength(message), buffer);
  buffer[length] = '\0';
  ThrowException(env, resultCode, buffer, detail);
}

// The message in a read-only page: any write to it kills the JVM with SIGSEGV.
JNIEXPORT void JNICALL ZP_TEST_NATIVE(throwWithReadOnlyMessage)(JNIEnv *env, jclass,
                                                                jint resultCode, jstring message,
                                                                jint detail) {
  const auto pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  const jsize length = env->GetStringUTFLength(message);
  if (length < 256) {
    env->GetStringUTFRegion(message, 0, env->GetStringLength(message), static_cast<char *>(page));
    static_cast<char *>(page)[length] = '\0';
    if (mprotect(page, pageSize, PROT_READ) == 0) {
      ThrowException(env, resultCode, static_cast<char *>(page), detail);
    }
  }
  munmap(page, pageSize);
}

JNIEXPORT jobjectArray JNICALL ZP_TEST_NATIVE(convertStrings)(JNIEnv *env, jclass,
                                                              jobjectArray array) {
  CStrArray *list = javaStrArrayToCStrArray(env, array);
  if (list == nullptr) return nullptr;
  jobjectArray out = ListToJava(env, list);
  ReleaseCStrArray(list);
  return out;
}

JNIEXPORT jobjectArray JNICALL ZP_TEST_NATIVE(convertByteArrays)(JNIEnv *env, jclass,
                                                                 jobjectArray array) {
  CStrArray *list = jByteArrArrayToCStrArray(env, array);
  if (list == nullptr) return nullptr;
  jobjectArray out = ListToJava(env, list);
  ReleaseCStrArray(list);
  return out;
}

// Converts and releases `times` times in one native call; returns the sum of
// the list lengths so the work cannot be skipped.
JNIEXPORT jlong JNICALL ZP_TEST_NATIVE(convertRepeatedly)(JNIEnv *env, jclass, jobjectArray array,
                                                          jboolean byteArrays, jint times) {
  jlong total = 0;
  for (jint t = 0; t < times; t++) {
    CStrArray *list =
        byteArrays ? jByteArrArrayToCStrArray(env, array) : javaStrArrayToCStrArray(env, array);
    if (list == nullptr) return -1;
    total += static_cast<jlong>(list->length);
    ReleaseCStrArray(list);
  }
  return total;
}

// Bytes the system allocator has handed out and not yet taken back, over all
// arenas; unlike the resident set it does not move with the Java heap.
JNIEXPORT jlong JNICALL ZP_TEST_NATIVE(mallocInUse)(JNIEnv *, jclass) {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<jlong>(info.uordblks + info.hblkhd);
}

}  // extern "C"
