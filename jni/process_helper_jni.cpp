// The Java-facing helpers of process_helper: raising an exception for a
// result code, and copying Java arrays into native string lists.
#include <jni.h>

#include <cstdlib>
#include <cstring>

#include "exception_message.h"
#include "unix_processGlue.h"

namespace {

const char *ExceptionClassFor(int32_t resultCode) {
  switch (resultCode) {
    case RESULT_INVALID_PRIORITY:
      return "com/zor/kiv/sm/util/process/exception/InvalidPriorityException";
    case RESULT_INVALID_GROUP:
      return "com/zor/kiv/sm/util/process/exception/InvalidGroupException";
    case RESULT_INVALID_USERNAME:
      return "com/zor/kiv/sm/util/process/exception/InvalidUsernameException";
    case RESULT_INVALID_DIRECTORY:
      return "com/zor/kiv/sm/util/process/exception/InvalidDirectoryException";
    case RESULT_INVALID_PROCESS_GROUP:
      return "com/zor/kiv/sm/util/process/exception/InvalidProcessGroupException";
    case RESULT_PROCESS_HAS_EXITED:
      return "com/zor/kiv/sm/util/process/exception/ProcessHasExitedException";
    case RESULT_PROCESS_STILL_ACTIVE:
      return "com/zor/kiv/sm/util/process/exception/ProcessStillActiveException";
    case RESULT_WAIT_FOR_SELF:
      return "com/zor/kiv/sm/util/process/exception/WaitForSelfTerminationException";
    default:
      // RESULT_STD_HANDLE_FAILED, RESULT_OP_FAILED and anything unexpected.
      return "com/zor/kiv/sm/util/process/exception/ProcessOpException";
  }
}

// Raises java.lang.OutOfMemoryError; when even its class cannot be found, the
// error of that lookup is what stays pending.
void ThrowOutOfMemory(JNIEnv *env) {
  jclass oom = env->FindClass("java/lang/OutOfMemoryError");
  if (oom == nullptr) return;
  env->ThrowNew(oom, "native string list");
  env->DeleteLocalRef(oom);
}

// A list with room for n strings and the null slot. Its length counts the
// slots filled so far, so that ReleaseCStrArray frees exactly what was built
// when a conversion stops half-way.
CStrArray *NewList(JNIEnv *env, jsize n) {
  const size_t slots = static_cast<size_t>(n) + 1;
  auto *list = static_cast<CStrArray *>(std::malloc(sizeof(CStrArray) + slots * sizeof(char *)));
  if (list == nullptr) {
    ThrowOutOfMemory(env);
    return nullptr;
  }
  list->length = 0;
  list->items[0] = nullptr;
  return list;
}

void PutSlot(CStrArray *list, char *item) {
  list->items[list->length++] = item;
  list->items[list->length] = nullptr;
}

CStrArray *Abandon(CStrArray *list) {
  ReleaseCStrArray(list);
  return nullptr;
}

}  // namespace

extern "C" int32_t ThrowException(JNIEnv *env, int32_t resultCode, char *message, int32_t detail) {
  zp::AppendDetail(message, detail);
  jclass cls = env->FindClass(ExceptionClassFor(resultCode));
  if (cls == nullptr) {
    // The failed lookup left NoClassDefFoundError pending, and FindClass may
    // not be called with an exception pending.
    env->ExceptionClear();
    cls = env->FindClass("java/lang/Exception");
    if (cls == nullptr) return 0;
  }
  const jint result = env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
  return result;
}

extern "C" CStrArray *javaStrArrayToCStrArray(JNIEnv *env, jobjectArray array) {
  const jsize n = env->GetArrayLength(array);
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return nullptr;
  // java.lang.String is never unloaded, so the method id outlives the reference.
  jmethodID getBytes = env->GetMethodID(stringClass, "getBytes", "()[B");
  env->DeleteLocalRef(stringClass);
  if (getBytes == nullptr) return nullptr;

  CStrArray *list = NewList(env, n);
  if (list == nullptr) return nullptr;
  for (jsize i = 0; i < n; i++) {
    // Every reference taken here is dropped before the next element, so an
    // array of any length needs only a few local references.
    jobject element = env->GetObjectArrayElement(array, i);
    if (env->ExceptionCheck()) return Abandon(list);
    if (element == nullptr) {
      PutSlot(list, nullptr);
      continue;
    }
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(element, getBytes));
    env->DeleteLocalRef(element);
    if (env->ExceptionCheck()) return Abandon(list);
    if (bytes == nullptr) {
      PutSlot(list, nullptr);
      continue;
    }
    const jsize m = env->GetArrayLength(bytes);
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(m) + 1));
    if (text == nullptr) {
      env->DeleteLocalRef(bytes);
      ThrowOutOfMemory(env);
      return Abandon(list);
    }
    env->GetByteArrayRegion(bytes, 0, m, reinterpret_cast<jbyte *>(text));
    env->DeleteLocalRef(bytes);
    text[m] = '\0';
    PutSlot(list, text);
    if (env->ExceptionCheck()) return Abandon(list);
  }
  return list;
}

extern "C" CStrArray *jByteArrArrayToCStrArray(JNIEnv *env, jobjectArray array) {
  const jsize n = env->GetArrayLength(array);
  CStrArray *list = NewList(env, n);
  if (list == nullptr) return nullptr;
  for (jsize i = 0; i < n; i++) {
    auto element = static_cast<jbyteArray>(env->GetObjectArrayElement(array, i));
    if (env->ExceptionCheck()) return Abandon(list);
    if (element == nullptr) {
      PutSlot(list, nullptr);
      continue;
    }
    const jsize m = env->GetArrayLength(element);
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(m) + 1));
    if (text == nullptr) {
      env->DeleteLocalRef(element);
      ThrowOutOfMemory(env);
      return Abandon(list);
    }
    // A region copy needs no pinned or copied-out buffer from the JVM.
    env->GetByteArrayRegion(element, 0, m, reinterpret_cast<jbyte *>(text));
    env->DeleteLocalRef(element);
    // The string ends at the first zero byte; everything behind it is zeroed.
    const auto *zero = static_cast<char *>(std::memchr(text, '\0', static_cast<size_t>(m)));
    const size_t kept = zero == nullptr ? static_cast<size_t>(m) : static_cast<size_t>(zero - text);
    std::memset(text + kept, 0, static_cast<size_t>(m) - kept + 1);
    PutSlot(list, text);
    if (env->ExceptionCheck()) return Abandon(list);
  }
  return list;
}
