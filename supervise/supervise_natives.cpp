// SPDX-License-Identifier: Apache-2.0
// The natives of com.zor.kiv.sm.util.process.supervise.Native: Java's data
// copied in and out around the work of supervision.cpp (the launch of a
// Launcher, the reap, the watcher's epoll), and the system calls of a tree
// stop and of the streams. Failures are returned as values; the Java side
// turns them into exceptions.
#include <dirent.h>
#include <fcntl.h>
#include <jni.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "java_exceptions.h"
#include "launch_steps.h"
#include "observe_internal.h"
#include "supervision.h"
#include "unix_launch.h"
#include "unix_processGlue.h"

#define ZP_SUPERVISE(name) Java_com_zor_kiv_sm_util_process_supervise_Native_##name

namespace {

namespace sv = zp::supervise;

// The low descriptor numbers that launches with given descriptors (every
// Launcher's) use are reserved as the JVM loads this library, before its
// first launch and before anyone counts what the JVM holds.
__attribute__((constructor)) void ReserveLaunchSlots() { zp::ReserveDescriptorSlots(); }

// A byte[] as a malloc'ed NUL-terminated string (null for null). False with
// an exception pending when memory runs out.
bool CopyBytes(JNIEnv *env, jbyteArray bytes, const char **out) {
  *out = nullptr;
  if (bytes == nullptr) return true;
  const jsize n = env->GetArrayLength(bytes);
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (copy == nullptr) {
    zp::ThrowOutOfMemory(env, "native launch settings");
    return false;
  }
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(copy));
  copy[n] = '\0';
  *out = copy;
  return true;
}

bool CopyLists(JNIEnv *env, jobjectArray array, CStrArray **out) {
  *out = nullptr;
  if (array == nullptr) return true;
  *out = jByteArrArrayToCStrArray(env, array);
  return *out != nullptr;
}

// The launch settings copied out of Java, released on every path.
struct Settings {
  sv::LaunchSettings launch;  // points at the copies it owns and below
  std::vector<LaunchLimit> limits;
  std::vector<LaunchCgroupLimit> cgroupLimits;

  ~Settings() {
    for (const char *s :
         {launch.executable, launch.directory, launch.user, launch.group, launch.cgroupParent}) {
      std::free(const_cast<char *>(s));
    }
    for (CStrArray *l : {launch.arguments, launch.environment, launch.paths}) {
      if (l != nullptr) ReleaseCStrArray(l);
    }
  }
};

jintArray Answer(JNIEnv *env, const sv::LaunchAnswer &answer) {
  jintArray out = env->NewIntArray(sv::kSlots);
  if (out != nullptr) env->SetIntArrayRegion(out, 0, sv::kSlots, answer.slots.data());
  return out;
}

// The control-group limits of a launch, as kind, value, period triples.
void CopyCgroupLimits(JNIEnv *env, jlongArray limits, std::vector<LaunchCgroupLimit> *out) {
  const jsize n = limits != nullptr ? env->GetArrayLength(limits) : 0;
  std::vector<jlong> words(static_cast<size_t>(n));
  if (n > 0) env->GetLongArrayRegion(limits, 0, n, words.data());
  for (size_t i = 0; i + 2 < words.size(); i += 3) {
    out->push_back({static_cast<int32_t>(words[i]), static_cast<int64_t>(words[i + 1]),
                    static_cast<int64_t>(words[i + 2])});
  }
}

// Into `name` (a byte[] of 256): the answer's cgroupText, NUL-terminated.
void ReturnCgroupName(JNIEnv *env, const sv::LaunchAnswer &answer, jbyteArray name) {
  if (name == nullptr) return;
  const jsize room = env->GetArrayLength(name);
  const jsize n =
      static_cast<jsize>(strnlen(answer.cgroupText, static_cast<size_t>(room > 0 ? room - 1 : 0)));
  env->SetByteArrayRegion(name, 0, n, reinterpret_cast<const jbyte *>(answer.cgroupText));
}

// Whether the process of pidfd has ended (a pidfd turns readable then, whether
// the process waits to be collected or is gone).
bool HasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

// The process group of pid as /proc tells it: the group, kGone when pid
// names no running process (a zombie included), or -errno when /proc could
// not be read (no descriptor left), which tells nothing about the process.
constexpr int kGone = -ESRCH;
int GroupInProc(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? kGone : -errno;
  char stat[512];
  ssize_t n = read(fd, stat, sizeof stat - 1);
  const int error = errno;
  close(fd);
  if (n < 0) return error == ESRCH ? kGone : -error;
  if (n == 0) return kGone;
  stat[n] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold anything, even ')'.
  const char *end = std::strrchr(stat, ')');
  char state;
  int ppid, group;
  if (end == nullptr || std::sscanf(end + 1, " %c %d %d", &state, &ppid, &group) != 3) return kGone;
  return state == 'Z' || state == 'X' ? kGone : group;
}

}  // namespace

extern "C" {

ZP_EXPORT jintArray JNICALL ZP_SUPERVISE(launch)(
    JNIEnv *env, jclass, jbyteArray executable, jobjectArray arguments, jobjectArray environment,
    jbyteArray directory, jint flags, jint priority, jint fileMask, jbyteArray user,
    jbyteArray group, jint groupMode, jint processGroup, jintArray redirects, jobjectArray paths,
    jlongArray limits, jbyteArray cgroupParent, jlongArray cgroupLimits, jbyteArray cgroupName) {
  Settings s;
  sv::LaunchSettings &l = s.launch;
  if (!CopyBytes(env, executable, &l.executable) || !CopyBytes(env, directory, &l.directory) ||
      !CopyBytes(env, cgroupParent, &l.cgroupParent) || !CopyBytes(env, user, &l.user) ||
      !CopyBytes(env, group, &l.group) || !CopyLists(env, arguments, &l.arguments) ||
      !CopyLists(env, environment, &l.environment) || !CopyLists(env, paths, &l.paths)) {
    return nullptr;
  }
  jint kinds[6] = {sv::kInherit, sv::kInherit, sv::kInherit, -1, -1, -1};
  env->GetIntArrayRegion(redirects, 0, std::min<jsize>(env->GetArrayLength(redirects), 6), kinds);
  const jsize limitWords = limits != nullptr ? env->GetArrayLength(limits) : 0;
  std::vector<jlong> words(static_cast<size_t>(limitWords));
  if (limitWords > 0) env->GetLongArrayRegion(limits, 0, limitWords, words.data());
  for (size_t i = 0; i + 2 < words.size(); i += 3) {
    s.limits.push_back({static_cast<int32_t>(words[i]), static_cast<uint64_t>(words[i + 1]),
                        static_cast<uint64_t>(words[i + 2])});
  }
  CopyCgroupLimits(env, cgroupLimits, &s.cgroupLimits);
  if (env->ExceptionCheck()) return nullptr;

  for (int d = 0; d < 3; d++) {
    l.redirects[d] = kinds[d];
    l.givenFds[d] = kinds[3 + d];
  }
  l.flags = flags;
  l.priority = priority;
  l.fileMask = fileMask;
  l.groupMode = groupMode;
  l.processGroup = processGroup;
  l.limits = s.limits.data();
  l.limitCount = s.limits.size();
  l.cgroupLimits = s.cgroupLimits.data();
  l.cgroupLimitCount = s.cgroupLimits.size();
  const sv::LaunchAnswer answer = sv::Launch(l);
  ReturnCgroupName(env, answer, cgroupName);
  return Answer(env, answer);
}

// ---- The watcher -----------------------------------------------------------

ZP_EXPORT jint JNICALL ZP_SUPERVISE(epollCreate)(JNIEnv *, jclass) { return sv::EpollCreate(); }

ZP_EXPORT jint JNICALL ZP_SUPERVISE(eventCreate)(JNIEnv *, jclass) { return sv::EventCreate(); }

ZP_EXPORT jint JNICALL ZP_SUPERVISE(watch)(JNIEnv *, jclass, jint epfd, jint fd, jlong key,
                                           jboolean oneShot) {
  return sv::Watch(epfd, fd, static_cast<uint64_t>(key), oneShot != JNI_FALSE);
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(rearm)(JNIEnv *, jclass, jint epfd, jint fd, jlong key) {
  return sv::Rearm(epfd, fd, static_cast<uint64_t>(key));
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(await)(JNIEnv *env, jclass, jint epfd, jlongArray keys,
                                           jint timeoutMs) {
  uint64_t found[sv::kAwaitRoom];
  const int n = sv::Await(epfd, found, env->GetArrayLength(keys), timeoutMs);
  if (n > 0) env->SetLongArrayRegion(keys, 0, n, reinterpret_cast<const jlong *>(found));
  return n;
}

ZP_EXPORT void JNICALL ZP_SUPERVISE(wake)(JNIEnv *, jclass, jint eventFd) { sv::Wake(eventFd); }

ZP_EXPORT void JNICALL ZP_SUPERVISE(drain)(JNIEnv *, jclass, jint eventFd) { sv::Drain(eventFd); }

// ---- One process -----------------------------------------------------------

// usage (null, or 3 longs): see sv::Reap.
ZP_EXPORT jlong JNICALL ZP_SUPERVISE(reap)(JNIEnv *env, jclass, jint pidfd, jint mode,
                                           jlongArray usage) {
  int64_t used[3];
  const int64_t result = sv::Reap(pidfd, mode, usage != nullptr ? used : nullptr);
  if (usage != nullptr && (result >> 32) == 1) {
    env->SetLongArrayRegion(usage, 0, 3, reinterpret_cast<const jlong *>(used));
  }
  return result;
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(sendSignal)(JNIEnv *, jclass, jint pidfd, jint sig) {
  return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(signalGroup)(JNIEnv *, jclass, jint pgid, jint sig) {
  if (pgid <= 1) return EINVAL;
  return kill(-pgid, sig) == 0 ? 0 : errno;
}

// A pidfd for a running process; -errno when there is none (a thread id gives EINVAL).
ZP_EXPORT jint JNICALL ZP_SUPERVISE(pidfdOpen)(JNIEnv *, jclass, jint pid) {
  return pid > 0 ? zp::OpenProcessPidfd(pid) : -ESRCH;
}

ZP_EXPORT void JNICALL ZP_SUPERVISE(close)(JNIEnv *, jclass, jint fd) {
  if (fd >= 0) ::close(fd);
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(processGroupOf)(JNIEnv *, jclass, jint pid) {
  pid_t pgid = getpgid(pid);
  return pgid >= 0 ? pgid : -errno;
}

// The process group of the process of pidfd, whose id is pid; -ESRCH once it
// has ended, since the id may then name another process.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(groupOfPidfd)(JNIEnv *, jclass, jint pidfd, jint pid) {
  const pid_t pgid = getpgid(pid);
  if (pgid < 0) return -errno;
  return HasEnded(pidfd) ? -ESRCH : pgid;
}

ZP_EXPORT jboolean JNICALL ZP_SUPERVISE(hasEnded)(JNIEnv *, jclass, jint pidfd) {
  return HasEnded(pidfd) ? JNI_TRUE : JNI_FALSE;
}

// A child's status is kept for its parent to collect only while SIGCHLD is
// not ignored (nor SA_NOCLDWAIT set on its default action): otherwise the
// kernel discards every child at its end. A starter may leave SIGCHLD ignored
// for the virtual machine, as the JDK also knows when it first launches, so
// the default action comes back; a handler someone installed stays. 0 or errno.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(keepChildStatuses)(JNIEnv *, jclass) {
  struct sigaction old;
  if (sigaction(SIGCHLD, nullptr, &old) != 0) return errno;
  const bool ignored = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN;
  const bool discarded = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL &&
                         (old.sa_flags & SA_NOCLDWAIT) != 0;
  if (!ignored && !discarded) return 0;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  return sigaction(SIGCHLD, &dfl, nullptr) == 0 ? 0 : errno;
}

// One pass over /proc for every group in `groups` (ascending): the processes
// of those groups that still run (zombies, which only wait for their parent
// to collect them, are left out), as pid, group pairs; null when /proc could
// not be read whole, since a member may then be missing.
ZP_EXPORT jintArray JNICALL ZP_SUPERVISE(scanGroups)(JNIEnv *env, jclass, jintArray groups) {
  std::vector<jint> wanted(static_cast<size_t>(env->GetArrayLength(groups)));
  if (!wanted.empty()) {
    env->GetIntArrayRegion(groups, 0, static_cast<jsize>(wanted.size()), wanted.data());
  }
  std::vector<jint> pairs;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return nullptr;
  bool whole = true;
  while (dirent *e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    const int group = GroupInProc(pid);
    if (group < 0 && group != kGone) whole = false;
    if (group > 0 && std::binary_search(wanted.begin(), wanted.end(), group)) {
      pairs.push_back(pid);
      pairs.push_back(group);
    }
  }
  closedir(proc);
  if (!whole) return nullptr;
  jintArray out = env->NewIntArray(static_cast<jsize>(pairs.size()));
  if (out != nullptr && !pairs.empty()) {
    env->SetIntArrayRegion(out, 0, static_cast<jsize>(pairs.size()), pairs.data());
  }
  return out;
}

// A pidfd for process pid while it is a running member of group pgid; -ESRCH
// when it is not (it ended, or left the group), another -errno when no pidfd
// could be had. The group is read after the pidfd is open and the process is
// checked to be running after that, so the id read was still the pidfd's
// process and not a later one that took the same id.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(openMember)(JNIEnv *, jclass, jint pid, jint pgid) {
  if (pid <= 0) return -ESRCH;
  const int fd = zp::OpenProcessPidfd(pid);
  if (fd < 0) return fd;
  const int group = GroupInProc(pid);
  if (group != pgid || HasEnded(fd)) {
    close(fd);
    return group < 0 && group != kGone ? group : -ESRCH;
  }
  return fd;
}

// ---- Streams and error texts ---------------------------------------------------

// A java.io.FileDescriptor for fd, which the stream built on it then owns.
ZP_EXPORT jobject JNICALL ZP_SUPERVISE(descriptor)(JNIEnv *env, jclass, jint fd) {
  jclass cls = env->FindClass("java/io/FileDescriptor");
  if (cls == nullptr) return nullptr;
  jmethodID init = env->GetMethodID(cls, "<init>", "()V");
  jfieldID field = env->GetFieldID(cls, "fd", "I");
  if (init == nullptr || field == nullptr) return nullptr;
  jobject out = env->NewObject(cls, init);
  if (out != nullptr) env->SetIntField(out, field, fd);
  return out;
}

ZP_EXPORT jstring JNICALL ZP_SUPERVISE(errnoName)(JNIEnv *env, jclass, jint error) {
  const char *name = strerrorname_np(error);
  return name != nullptr ? env->NewStringUTF(name) : nullptr;
}

ZP_EXPORT jstring JNICALL ZP_SUPERVISE(errnoText)(JNIEnv *env, jclass, jint error) {
  const char *text = strerrordesc_np(error);
  return text != nullptr ? env->NewStringUTF(text) : nullptr;
}

}  // extern "C"
