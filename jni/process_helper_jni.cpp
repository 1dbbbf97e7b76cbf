// SPDX-License-Identifier: Apache-2.0
// The Java-facing helpers of process_helper: raising an exception for a
// result code, and copying Java arrays into native string lists.
#include <jni.h>

#include <cstdlib>
#include <cstring>

#include "exception_message.h"
#include "java_exceptions.h"
#include "joined_strings.h"
#include "unix_processGlue.h"

namespace {

constexpr char kListMemory[] = "native string list";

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

// A list with room for n strings and the null slot. Its length counts the
// slots filled so far, so that ReleaseCStrArray frees exactly what was built
// when a conversion stops half-way.
CStrArray *NewList(JNIEnv *env, jsize n) {
  const size_t slots = static_cast<size_t>(n) + 1;
  auto *list = static_cast<CStrArray *>(std::malloc(sizeof(CStrArray) + slots * sizeof(char *)));
  if (list == nullptr) {
    zp::ThrowOutOfMemory(env, kListMemory);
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

// ---- UTF-16 to UTF-8 ----

inline bool IsHighSurrogate(jchar c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(jchar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Bytes of the UTF-8 form of units.
size_t Utf8Size(const jchar *units, size_t count) {
  size_t i = 0;
  while (i < count && units[i] < 0x80) i++;  // the common case, one byte each
  size_t size = i;
  for (; i < count; i++) {
    const jchar c = units[i];
    if (c < 0x80) {
      size += 1;
    } else if (c < 0x800) {
      size += 2;
    } else if (IsHighSurrogate(c) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      size += 4;
      i++;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      size += 1;  // '?'
    } else {
      size += 3;
    }
  }
  return size;
}

// Writes the UTF-8 form of units (Utf8Size bytes) and returns its end.
char *PutUtf8(const jchar *units, size_t count, char *out) {
  auto put = [&out](uint32_t byte) { *out++ = static_cast<char>(byte); };
  size_t i = 0;
  for (; i < count && units[i] < 0x80; i++) out[i] = static_cast<char>(units[i]);
  out += i;
  for (; i < count; i++) {
    const uint32_t c = units[i];
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | c >> 6);
      put(0x80 | (c & 0x3F));
    } else if (IsHighSurrogate(static_cast<jchar>(c)) && i + 1 < count &&
               IsLowSurrogate(units[i + 1])) {
      const uint32_t code = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
      put(0xF0 | code >> 18);
      put(0x80 | (code >> 12 & 0x3F));
      put(0x80 | (code >> 6 & 0x3F));
      put(0x80 | (code & 0x3F));
    } else if (IsHighSurrogate(static_cast<jchar>(c)) || IsLowSurrogate(static_cast<jchar>(c))) {
      put('?');
    } else {
      put(0xE0 | c >> 12);
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Room for the UTF-16 units of one string at a time, reused across the
// elements of an array.
class UnitBuffer {
 public:
  UnitBuffer() = default;
  UnitBuffer(const UnitBuffer &) = delete;
  UnitBuffer &operator=(const UnitBuffer &) = delete;
  ~UnitBuffer() {
    if (units_ != local_) std::free(units_);
  }

  // Room for count units; null when out of memory.
  jchar *Reserve(size_t count) {
    if (count <= capacity_) return units_;
    auto *bigger = static_cast<jchar *>(std::malloc(count * sizeof(jchar)));
    if (bigger == nullptr) return nullptr;
    if (units_ != local_) std::free(units_);
    units_ = bigger;
    capacity_ = count;
    return units_;
  }

 private:
  jchar local_[256];
  jchar *units_ = local_;
  size_t capacity_ = sizeof local_ / sizeof local_[0];
};

// The UTF-8 copy of a non-null string, read with GetStringRegion (no call
// into Java); null with an exception pending. *size, when given, receives
// the copy's length in bytes, zero bytes from U+0000 included.
char *Utf8Of(JNIEnv *env, jstring text, UnitBuffer &buffer, size_t *size = nullptr) {
  const jsize length = env->GetStringLength(text);
  jchar *units = buffer.Reserve(static_cast<size_t>(length));
  if (units == nullptr) {
    zp::ThrowOutOfMemory(env, kListMemory);
    return nullptr;
  }
  // The region is the whole string, so it cannot be out of bounds.
  env->GetStringRegion(text, 0, length, units);
  const size_t bytesNeeded = Utf8Size(units, static_cast<size_t>(length));
  auto *bytes = static_cast<char *>(std::malloc(bytesNeeded + 1));
  if (bytes == nullptr) {
    zp::ThrowOutOfMemory(env, kListMemory);
    return nullptr;
  }
  *PutUtf8(units, static_cast<size_t>(length), bytes) = '\0';
  if (size != nullptr) *size = bytesNeeded;
  return bytes;
}

// ---- UTF-8 to UTF-16 ----

// Decodes the character at text[0] (n bytes left); returns its length in
// bytes, or 0 for a byte that starts no valid character.
size_t DecodeUtf8(const unsigned char *text, size_t n, uint32_t *code) {
  const unsigned char lead = text[0];
  size_t length;
  uint32_t min;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, *code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, *code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, *code = lead & 0x07;
  } else {
    return 0;
  }
  if (length > n) return 0;
  for (size_t i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    *code = *code << 6 | (text[i] & 0x3F);
  }
  const bool surrogate = *code >= 0xD800 && *code <= 0xDFFF;
  return *code < min || *code > 0x10FFFF || surrogate ? 0 : length;
}

}  // namespace

namespace zp {

char *CopyJavaText(JNIEnv *env, jstring text, bool *whole) {
  UnitBuffer buffer;
  size_t size = 0;
  char *bytes = Utf8Of(env, text, buffer, &size);
  if (bytes != nullptr && whole != nullptr) *whole = std::strlen(bytes) == size;
  return bytes;
}

jstring NewJavaText(JNIEnv *env, const char *text) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  const size_t n = std::strlen(text);
  // Every byte gives at most one unit: a four-byte character gives two.
  UnitBuffer buffer;
  jchar *units = buffer.Reserve(n);
  if (units == nullptr) {
    zp::ThrowOutOfMemory(env, kListMemory);
    return nullptr;
  }
  size_t count = 0;
  for (size_t i = 0; i < n;) {
    uint32_t code;
    const size_t length = DecodeUtf8(bytes + i, n - i, &code);
    if (length == 0) {
      units[count++] = 0xFFFD;
      i++;
      continue;
    }
    if (code >= 0x10000) {
      units[count++] = static_cast<jchar>(0xD800 + ((code - 0x10000) >> 10));
      units[count++] = static_cast<jchar>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      units[count++] = static_cast<jchar>(code);
    }
    i += length;
  }
  return env->NewString(units, static_cast<jsize>(count));
}

}  // namespace zp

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
  CStrArray *list = NewList(env, n);
  if (list == nullptr) return nullptr;
  switch (zp::CopyJoinedStrings(env, array, n, list)) {
    case zp::JoinedCopy::kCopied:
      return list;
    case zp::JoinedCopy::kOutOfMemory:
      return Abandon(list);
    case zp::JoinedCopy::kNotThisWay:
      break;
  }
  UnitBuffer buffer;
  for (jsize i = 0; i < n; i++) {
    // Every index is in range, so the access cannot throw. Each reference is
    // dropped before the next, so an array of any length needs only a few.
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    if (element == nullptr) {
      PutSlot(list, nullptr);
      continue;
    }
    char *text = Utf8Of(env, element, buffer);
    env->DeleteLocalRef(element);
    if (text == nullptr) return Abandon(list);
    PutSlot(list, text);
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
      zp::ThrowOutOfMemory(env, kListMemory);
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
