// SPDX-License-Identifier: Apache-2.0
// Natives of the benchmark class PosixSpawn: posix_spawn + waitpid called from
// the JVM, as the baseline the Java benchmark sets the library against, and the
// descriptor and limit handling the benchmark needs. Only the benchmark loads
// this library.
#include <fcntl.h>
#include <jni.h>
#include <sched.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unix_process.h"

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

long long NowNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// 0 or the error number.
int MakeThisThreadIdle() {
  sched_param none{};
  return sched_setscheduler(0, SCHED_IDLE, &none) == 0 ? 0 : errno;
}

// Sleeping children started with posix_spawn and watched by pidfds in one
// epoll set, with nothing else in the way: how soon the kernel reports each
// end after its kill, and, for a supervisor's floor, what reading each status
// and collecting each child adds.
class Sleepers {
 public:
  ~Sleepers() {
    for (size_t i = 0; i < pidfds_.size(); i++) {
      if (pidfds_[i] < 0) continue;  // collected during the storm
      syscall(SYS_pidfd_send_signal, pidfds_[i], SIGKILL, nullptr, 0);
      siginfo_t info{};
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfds_[i]), &info, WEXITED);
      close(pidfds_[i]);
    }
    if (epfd_ >= 0) close(epfd_);
  }

  // 0 or the error number of the step that failed.
  int Start(const char *program, int count) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return errno;
    std::string path = program, forever = "1000";
    char *args[] = {path.data(), forever.data(), nullptr};
    for (int i = 0; i < count; i++) {
      pid_t pid;
      const int error = posix_spawn(&pid, args[0], nullptr, nullptr, args, environ);
      if (error != 0) return error;
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) {
        const int open_error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return open_error;
      }
      pidfds_.push_back(fd);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = static_cast<uint64_t>(i);
      if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
    }
    return 0;
  }

  // Kills them all from another thread (SCHED_IDLE when paced) and records,
  // per child, when its kill was sent and when its end was known: when its
  // pidfd became readable, or with readStatus once its status and resource
  // usage were read as well. With readStatus each turn's children are then
  // collected and their pidfds closed, the least a supervisor does for an end.
  int KillAndWatch(bool paced, bool readStatus, std::vector<long long> *killed,
                   std::vector<long long> *seen) {
    const size_t count = pidfds_.size();
    killed->assign(count, 0);
    seen->assign(count, 0);
    std::thread killer([&] {
      if (paced) MakeThisThreadIdle();
      for (size_t i = 0; i < count; i++) {
        (*killed)[i] = NowNanos();
        syscall(SYS_pidfd_send_signal, pidfds_[i], SIGKILL, nullptr, 0);
      }
    });
    size_t got = 0;
    int error = 0;
    epoll_event events[256];
    while (got < count) {
      const int n = epoll_wait(epfd_, events, 256, 60000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n == 0 ? ETIMEDOUT : errno;
        break;
      }
      const long long now = NowNanos();
      for (int j = 0; j < n; j++) {
        const size_t i = events[j].data.u64;
        if (readStatus) ReadStatus(pidfds_[i]);
        (*seen)[i] = readStatus ? NowNanos() : now;
      }
      if (readStatus)
        for (int j = 0; j < n; j++) Collect(&pidfds_[events[j].data.u64]);
      got += static_cast<size_t>(n);
    }
    killer.join();
    return error;
  }

 private:
  static void ReadStatus(int pidfd) {
    siginfo_t info{};
    rusage used{};
    syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG | WNOWAIT, &used);
  }

  static void Collect(int *pidfd) {
    siginfo_t info{};
    syscall(SYS_waitid, P_PIDFD, *pidfd, &info, WEXITED | WNOHANG, nullptr);
    close(*pidfd);
    *pidfd = -1;
  }

  int epfd_ = -1;
  std::vector<int> pidfds_;
};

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

// posix_spawn of program without arguments, not waited for: its process id,
// for waitPid, or throws.
JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(spawn)(JNIEnv *env, jclass, jstring program) {
  const char *path = env->GetStringUTFChars(program, nullptr);
  if (path == nullptr) return -1;
  char *argv[] = {const_cast<char *>(path), nullptr};
  pid_t pid;
  const int error = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
  env->ReleaseStringUTFChars(program, path);
  if (error != 0) {
    ThrowIllegalState(env, "posix_spawn", error);
    return -1;
  }
  return pid;
}

JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(waitPid)(JNIEnv *, jclass, jint pid) { return WaitFor(pid); }

// The library's C layer from the same JVM, with no Java conversion in the way:
// unix_CreateProcess of program without arguments into *record. False, with
// an IllegalStateException thrown, when it fails or the name cannot be had.
static bool CreateWithLibrary(JNIEnv *env, jstring program, ProcessRecord *record) {
  const char *path = env->GetStringUTFChars(program, nullptr);
  if (path == nullptr) return false;
  // An empty list still ends in a null item, which the launch reads.
  alignas(CStrArray) char noArguments[sizeof(CStrArray) + sizeof(char *)] = {};
  *record = ProcessRecord{};
  record->pidText[0] = '0';
  const ResultCode rc =
      unix_CreateProcess(path, reinterpret_cast<CStrArray *>(noArguments), nullptr, nullptr, 20,
                         nullptr, 022, nullptr, nullptr, 0, record);
  env->ReleaseStringUTFChars(program, path);
  if (rc != RESULT_OK) {
    if (record->pidfd > 0) close(record->pidfd);
    ThrowIllegalState(env, "unix_CreateProcess", record->lastError);
    return false;
  }
  return true;
}

// unix_CreateProcess + unix_WaitForProcessTermination: the exit status, or
// throws.
JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(launchAndWait)(JNIEnv *env, jclass, jstring program) {
  ProcessRecord record;
  if (!CreateWithLibrary(env, program, &record)) return -1;
  unix_WaitForProcessTermination(&record);
  if (record.pidfd > 0) close(record.pidfd);
  return record.exitCode;
}

// unix_CreateProcess alone, not waited for: the child's process id, for
// waitPid (its pidfd closed, as its owner would), or throws.
JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(launch)(JNIEnv *env, jclass, jstring program) {
  ProcessRecord record;
  if (!CreateWithLibrary(env, program, &record)) return -1;
  if (record.pidfd > 0) close(record.pidfd);
  return std::atoi(record.pidText);
}

// CPU time of the whole process so far (every thread, no child), in ns.
JNIEXPORT jlong JNICALL ZP_BENCH_NATIVE(processCpuNanos)(JNIEnv *, jclass) {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<jlong>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

// The floor for a supervisor: count sleeping children of program started with
// posix_spawn, killed all in one loop (on a SCHED_IDLE thread when paced) and
// watched by pidfds in one epoll set; with readStatus each end also reads the
// status and collects the child. Returns {start all s, kill loop s, kill to last end
// s, then per child from its kill to its end: p50, p99, max ms}, or throws.
JNIEXPORT jdoubleArray JNICALL ZP_BENCH_NATIVE(sleepersKilled)(JNIEnv *env, jclass, jstring program,
                                                               jint count, jboolean paced,
                                                               jboolean readStatus) {
  if (count <= 0) {
    ThrowIllegalState(env, "sleeping children", EINVAL);
    return nullptr;
  }
  const char *chars = env->GetStringUTFChars(program, nullptr);
  if (chars == nullptr) return nullptr;
  const std::string path = chars;
  env->ReleaseStringUTFChars(program, chars);
  std::vector<long long> killed, seen;
  double figures[6];
  {
    Sleepers sleepers;
    const long long t0 = NowNanos();
    int error = sleepers.Start(path.c_str(), count);
    const long long started = NowNanos() - t0;
    if (error == 0) {
      usleep(500000);
      error = sleepers.KillAndWatch(paced, readStatus, &killed, &seen);
    }
    if (error != 0) {
      ThrowIllegalState(env, "sleeping children", error);
      return nullptr;
    }
    const long long k0 = *std::min_element(killed.begin(), killed.end());
    std::vector<double> lags(killed.size());
    for (size_t i = 0; i < lags.size(); i++) lags[i] = (seen[i] - killed[i]) / 1e6;
    std::sort(lags.begin(), lags.end());
    auto at = [&](double p) {
      const size_t i = static_cast<size_t>(p / 100.0 * lags.size() + 0.999999);
      return lags[std::min(lags.size() - 1, i == 0 ? 0 : i - 1)];
    };
    figures[0] = started / 1e9;
    figures[1] = (*std::max_element(killed.begin(), killed.end()) - k0) / 1e9;
    figures[2] = (*std::max_element(seen.begin(), seen.end()) - k0) / 1e9;
    figures[3] = at(50);
    figures[4] = at(99);
    figures[5] = lags.back();
  }
  jdoubleArray out = env->NewDoubleArray(6);
  if (out != nullptr) env->SetDoubleArrayRegion(out, 0, 6, figures);
  return out;
}

// Moves the calling thread to SCHED_IDLE, so that any other runnable task on
// its CPU runs first. Returns 0 or the error number.
JNIEXPORT jint JNICALL ZP_BENCH_NATIVE(idleThisThread)(JNIEnv *, jclass) {
  return MakeThisThreadIdle();
}

}  // extern "C"
