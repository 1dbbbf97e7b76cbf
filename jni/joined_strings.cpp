// SPDX-License-Identifier: Apache-2.0
// A long String[] copied with one String.join and one getBytes: each element
// read from native code costs four JNI calls, which is most of the time a
// launch with thousands of arguments spends before the clone.
#include "joined_strings.h"

#include <cstdlib>
#include <cstring>

#include "java_exceptions.h"

namespace zp {
namespace {

// Below this many elements the calls into Java save little, and they cost
// more than the per-element calls until the JIT has compiled String.join and
// getBytes: after thousands of conversions of a few hundred elements, but
// from about the first for a thousand or more.
constexpr jsize kShortestJoined = 1000;

// Local references made here, dropped when it goes out of scope.
class LocalRefs {
 public:
  explicit LocalRefs(JNIEnv *env) : env_(env) {}
  LocalRefs(const LocalRefs &) = delete;
  LocalRefs &operator=(const LocalRefs &) = delete;
  ~LocalRefs() {
    for (int i = 0; i < count_; i++) env_->DeleteLocalRef(refs_[i]);
  }

  // A reference beyond the room here stays until the native method returns.
  template <typename T>
  T Keep(T ref) {
    if (ref != nullptr && count_ < kRoom) refs_[count_++] = ref;
    return ref;
  }

 private:
  static constexpr int kRoom = 12;
  JNIEnv *env_;
  jobject refs_[kRoom];
  int count_ = 0;
};

// A pending exception from a call into Java: cleared, so that the caller can
// take the element-by-element way, which needs nothing from the Java heap.
bool JavaFailed(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Arrays.asList(array).contains(null); true also when the question fails.
bool HoldsNull(JNIEnv *env, LocalRefs &refs, jobjectArray array) {
  jclass arrays = refs.Keep(env->FindClass("java/util/Arrays"));
  if (arrays == nullptr) return JavaFailed(env), true;
  jmethodID asList =
      env->GetStaticMethodID(arrays, "asList", "([Ljava/lang/Object;)Ljava/util/List;");
  if (asList == nullptr) return JavaFailed(env), true;
  jobject list = refs.Keep(env->CallStaticObjectMethod(arrays, asList, array));
  if (JavaFailed(env) || list == nullptr) return true;
  jclass listType = refs.Keep(env->GetObjectClass(list));
  jmethodID contains = env->GetMethodID(listType, "contains", "(Ljava/lang/Object;)Z");
  if (contains == nullptr) return JavaFailed(env), true;
  const jboolean found = env->CallBooleanMethod(list, contains, nullptr);
  return JavaFailed(env) || found != JNI_FALSE;
}

// String.join("\0", array).getBytes(UTF_8) as a byte[]; null when a call
// failed.
jbyteArray JoinedUtf8(JNIEnv *env, LocalRefs &refs, jobjectArray array) {
  const jchar zero = 0;
  jstring separator = refs.Keep(env->NewString(&zero, 1));
  if (separator == nullptr) return JavaFailed(env), nullptr;
  jclass string = refs.Keep(env->GetObjectClass(separator));
  jmethodID join = env->GetStaticMethodID(
      string, "join", "(Ljava/lang/CharSequence;[Ljava/lang/CharSequence;)Ljava/lang/String;");
  if (join == nullptr) return JavaFailed(env), nullptr;
  jobject joined = refs.Keep(env->CallStaticObjectMethod(string, join, separator, array));
  if (JavaFailed(env) || joined == nullptr) return nullptr;
  jclass charsets = refs.Keep(env->FindClass("java/nio/charset/StandardCharsets"));
  if (charsets == nullptr) return JavaFailed(env), nullptr;
  jfieldID utf8Field = env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
  if (utf8Field == nullptr) return JavaFailed(env), nullptr;
  jobject utf8 = refs.Keep(env->GetStaticObjectField(charsets, utf8Field));
  jmethodID getBytes = env->GetMethodID(string, "getBytes", "(Ljava/nio/charset/Charset;)[B");
  if (utf8 == nullptr || getBytes == nullptr) return JavaFailed(env), nullptr;
  auto bytes = static_cast<jbyteArray>(refs.Keep(env->CallObjectMethod(joined, getBytes, utf8)));
  if (JavaFailed(env)) return nullptr;
  return bytes;
}

enum class Split { kExact, kOtherCount, kOutOfMemory };

// Puts a malloc'd copy of each zero-separated piece of text into list, which
// has room for n.
Split SplitInto(const char *text, size_t size, jsize n, CStrArray *list) {
  const char *end = text + size;
  const char *p = text;
  for (jsize i = 0; i < n; i++) {
    const auto *zero =
        static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    const char *stop = zero == nullptr ? end : zero;
    if ((stop == end) != (i == n - 1)) return Split::kOtherCount;
    const auto length = static_cast<size_t>(stop - p);
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) return Split::kOutOfMemory;
    std::memcpy(copy, p, length);
    copy[length] = '\0';
    list->items[list->length++] = copy;
    list->items[list->length] = nullptr;
    p = stop + 1;
  }
  return Split::kExact;
}

void Empty(CStrArray *list) {
  for (size_t i = 0; i < list->length; i++) std::free(list->items[i]);
  list->length = 0;
  list->items[0] = nullptr;
}

}  // namespace

JoinedCopy CopyJoinedStrings(JNIEnv *env, jobjectArray array, jsize n, CStrArray *list) {
  if (n < kShortestJoined) return JoinedCopy::kNotThisWay;
  LocalRefs refs(env);
  // String.join writes a null element as "null".
  if (HoldsNull(env, refs, array)) return JoinedCopy::kNotThisWay;
  jbyteArray bytes = JoinedUtf8(env, refs, array);
  if (bytes == nullptr) return JoinedCopy::kNotThisWay;
  const auto size = static_cast<size_t>(env->GetArrayLength(bytes));
  auto *text = static_cast<char *>(std::malloc(size + 1));
  if (text == nullptr) {
    ThrowOutOfMemory(env, "native string list");
    return JoinedCopy::kOutOfMemory;
  }
  // The region is the whole array, so it cannot be out of bounds.
  env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(size), reinterpret_cast<jbyte *>(text));
  // An element that holds U+0000 gives one piece too many: unless the pieces
  // are exactly the elements, the caller reads them one by one.
  JoinedCopy outcome = JoinedCopy::kCopied;
  switch (SplitInto(text, size, n, list)) {
    case Split::kExact:
      break;
    case Split::kOtherCount:
      Empty(list);
      outcome = JoinedCopy::kNotThisWay;
      break;
    case Split::kOutOfMemory:
      ThrowOutOfMemory(env, "native string list");
      outcome = JoinedCopy::kOutOfMemory;
      break;
  }
  std::free(text);
  return outcome;
}

}  // namespace zp
