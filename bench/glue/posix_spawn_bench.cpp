// Natives of the benchmark class PosixSpawn: posix_spawn + waitpid called from
// the JVM, as the baseline the Java benchmark sets the library against, and the
// descriptor and limit handling the benchmark needs. Only the benchmark loads
// this library.
#include <fcntl.h>
#include <jni.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

#define ZP_BENCH_NATIVE(name) Java_PosixSpawn_##name

namespace {

// A String[] as a null-terminated char * list in one buffer, converted on every
// call the way a launcher from Java has to.
class CList {
 public:
  // False when the JVM ran out of memory (an exception is then pending).
  bool Convert(JNIEnv *env, const char *first, jobjectArray strings) {
    const jsize count = strings == nullptr ? 0 : env->GetArrayLength(strings);
    std::vector<size_t> offsets;
    offsets.reserve(static_cast<size_t>(count) + 1);
    text_.clear();
    if (first != nullptr) Append(first, std::strlen(first), &offsets);
    for (jsize i = 0; i < count; i++) {
      auto item = static_cast<jstring>(env->GetObjectArrayElement(strings, i));
      if (item == nullptr) return false;
      const size_t at = text_.size();
      const auto length = static_cast<size_t>(env->GetStringUTFLength(item));
      text_.resize(at + length + 1);
      env->GetStringUTFRegion(item, 0, env->GetStringLength(item), &text_[at]);
      text_[at + length] = '\0';
      offsets.push_back(at);
      env->DeleteLocalRef(item);
    }
    pointers_.clear();
    for (size_t at : offsets) pointers_.push_back(&text_[at]);
    pointers_.push_back(nullptr);
    return !env->ExceptionCheck();
  }

  char **Pointers() { return pointers_.data(); }

 private:
  void Append(const char *text, size_t length, std::vector<size_t> *offsets) {
    offsets->push_back(text_.size());
    text_.insert(text_.end(), text, text + length + 1);
  }

  std::vector<char> text_;
  std::vector<char *> pointers_;
};

int WaitFor(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ThrowIllegalState(JNIEnv *env, const char *what, int error) {
  jclass type = env->FindClass("java/lang/IllegalStateException");
  if (type == nullptr) return;
  std::string message = std::string(what) + ": " + std::strerror(error);
  env->ThrowNew(type, message.c_str());
}

}  // namespace

extern "C" {

// True when this glibc can close every descriptor from 3 up in the child
// (posix_spawn_file_actions_addclosefrom_np, glibc 2.34 and later).
JNIEXPORT jboolean JNICALL ZP_BENCH_NATIVE(canCloseFrom)(JNIEnv *, jclass) {
#if __GLIBC_PREREQ(2, 34)
  return JNI_TRUE;
#else
  return JNI_FALSE;
#endif
}

// Spawns program with the given arguments after it (null: none) and the given
// complete environment (null: the JVM's), optionally closing descriptors from
// 3 up in the child, waits for it and returns its exit status.
JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(spawnAndWait)(JNIEnv *env, jclass, jstring program,
                                                     jobjectArray arguments,
                                                     jobjectArray environment, jboolean closeFrom) {
  const char *path = env->GetStringUTFChars(program, nullptr);
  if (path == nullptr) return -1;
  CList argv;
  CList envp;
  if (!argv.Convert(env, path, arguments) ||
      (environment != nullptr && !envp.Convert(env, nullptr, environment))) {
    env->ReleaseStringUTFChars(program, path);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#if __GLIBC_PREREQ(2, 34)
  if (closeFrom) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  (void)closeFrom;
#endif
  pid_t pid;
  const int error = posix_spawn(&pid, path, &actions, nullptr, argv.Pointers(),
                                environment == nullptr ? environ : envp.Pointers());
  posix_spawn_file_actions_destroy(&actions);
  env->ReleaseStringUTFChars(program, path);
  if (error != 0) {
    ThrowIllegalState(env, "posix_spawn", error);
    return -1;
  }
  return WaitFor(pid);
}

// Raises the soft descriptor limit to at least wanted. Returns the soft limit
// now in force, or minus the hard limit when that is below wanted.
JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(raiseDescriptorLimit)(JNIEnv *, jclass, jint wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto want = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
    return -static_cast<jint>(limit.rlim_max);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) {
    return limit.rlim_cur > INT32_MAX ? INT32_MAX : static_cast<jint>(limit.rlim_cur);
  }
  limit.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return wanted;
}

// Opens count descriptors of /dev/null without close-on-exec (as the JVM's
// own file streams are opened) and returns them, or throws.
JNIEXPORT jintArray JNICALL ZP_BENCH_NATIVE(openDescriptors)(JNIEnv *env, jclass, jint count) {
  std::vector<jint> fds;
  fds.reserve(static_cast<size_t>(count));
  for (jint i = 0; i < count; i++) {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) {
      const int error = errno;
      for (jint opened : fds) close(opened);
      ThrowIllegalState(env, "open /dev/null", error);
      return nullptr;
    }
    fds.push_back(fd);
  }
  jintArray out = env->NewIntArray(count);
  if (out == nullptr) {
    for (jint opened : fds) close(opened);
    return nullptr;
  }
  env->SetIntArrayRegion(out, 0, count, fds.data());
  return out;
}

JNIEXPORT void JNICALL ZP_BENCH_NATIVE(closeDescriptors)(JNIEnv *env, jclass, jintArray fds) {
  const jsize count = env->GetArrayLength(fds);
  std::vector<jint> values(static_cast<size_t>(count));
  env->GetIntArrayRegion(fds, 0, count, values.data());
  for (jint fd : values) close(fd);
}

}  // extern "C"
