// The natives of com.zor.kiv.sm.util.process.supervise.Native: the launch of
// a Launcher (pipes and files for the standard descriptors, then the one
// launch path of the process core), and the system calls of the watcher
// (epoll over pidfds, an eventfd to wake it, the reap through the pidfd) and
// of a tree stop. Failures are returned as values; the Java side turns them
// into exceptions.
#include <dirent.h>
#include <fcntl.h>
#include <jni.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "java_exceptions.h"
#include "observe_internal.h"
#include "unix_launch.h"
#include "unix_processGlue.h"

#define ZP_SUPERVISE(name) Java_com_zor_kiv_sm_util_process_supervise_Native_##name

namespace {

// How a Launcher asks for one standard descriptor (Native.java keeps the same numbers).
enum Redirect : jint { kPipe = 0, kInherit = 1, kRead = 2, kWrite = 3, kAppend = 4, kMerge = 5 };
// A descriptor of this process, given in the slot 3 after the kind's.
constexpr jint kDescriptor = 6;

// Slots of the int[] that launch returns.
enum Slot { kResult, kDetail, kStream, kPid, kPidfd, kIn, kOut, kErr, kCgroupFd, kSlots };

// Modes of reap (Native.java keeps the same numbers).
enum ReapMode : jint { kReapIfEnded = 0, kReapWaiting = 1, kPeekIfEnded = 2 };

// Flags of launch.
constexpr jint kSetPriority = 1;
constexpr jint kSetFileMask = 2;
constexpr jint kReplaceEnvironment = 4;

// Descriptors made for one launch: the child's end of each standard
// descriptor and the end this process keeps.
struct Ends {
  int child[3] = {-1, -1, -1};
  bool owned[3] = {false, false, false};  // child[d] was made here (not shared or inherited)
  int parent[3] = {-1, -1, -1};

  void CloseChildEnds() {
    for (int d = 0; d < 3; d++) {
      if (owned[d]) close(child[d]);
      child[d] = -1;
      owned[d] = false;
    }
  }
  void CloseParentEnds() {
    for (int &fd : parent) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

// Makes the pipe or opens the file for descriptor d. Returns 0 or errno.
int OpenEnd(int d, jint kind, const char *path, jint given, Ends *ends) {
  switch (kind) {
    case kDescriptor:
      ends->child[d] = given;  // the caller's, so not owned
      return 0;
    case kPipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return errno;
      ends->child[d] = d == 0 ? fds[0] : fds[1];
      ends->owned[d] = true;
      ends->parent[d] = d == 0 ? fds[1] : fds[0];
      return 0;
    }
    case kRead:
    case kWrite:
    case kAppend: {
      int flags = kind == kRead    ? O_RDONLY
                  : kind == kWrite ? O_WRONLY | O_CREAT | O_TRUNC
                                   : O_WRONLY | O_CREAT | O_APPEND;
      int fd = open(path, flags | O_CLOEXEC, 0666);
      if (fd < 0) return errno;
      ends->child[d] = fd;
      ends->owned[d] = true;
      return 0;
    }
    case kMerge:
      ends->child[d] = ends->child[1];
      if (ends->child[d] < 0) ends->child[d] = 1;  // the output is inherited, and so the error
      return 0;
    default:
      return 0;  // kInherit
  }
}

// A byte[] as a malloc'ed NUL-terminated string (null for null). False with
// an exception pending when memory runs out.
bool CopyBytes(JNIEnv *env, jbyteArray bytes, char **out) {
  *out = nullptr;
  if (bytes == nullptr) return true;
  const jsize n = env->GetArrayLength(bytes);
  *out = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (*out == nullptr) {
    zp::ThrowOutOfMemory(env, "native launch settings");
    return false;
  }
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(*out));
  (*out)[n] = '\0';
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
  char *executable = nullptr;
  char *directory = nullptr;
  char *user = nullptr;
  char *group = nullptr;
  CStrArray *arguments = nullptr;
  CStrArray *environment = nullptr;
  CStrArray *paths = nullptr;
  char *cgroupParent = nullptr;
  std::vector<LaunchLimit> limits;
  std::vector<LaunchCgroupLimit> cgroupLimits;

  ~Settings() {
    for (char *s : {executable, directory, user, group, cgroupParent}) std::free(s);
    for (CStrArray *l : {arguments, environment, paths}) {
      if (l != nullptr) ReleaseCStrArray(l);
    }
  }
};

jintArray Answer(JNIEnv *env, const jint (&slots)[kSlots]) {
  jintArray out = env->NewIntArray(kSlots);
  if (out != nullptr) env->SetIntArrayRegion(out, 0, kSlots, slots);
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

// Into `name` (a byte[] of 256): the new group's name after a start, or the
// controller a refused limit needs; NUL-terminated.
void ReturnCgroupName(JNIEnv *env, const LaunchOutcome &outcome, jbyteArray name) {
  const char *text = outcome.result == RESULT_OK ? outcome.cgroupName : outcome.cgroupController;
  if (name == nullptr || text == nullptr) return;
  const jsize room = env->GetArrayLength(name);
  const jsize n = static_cast<jsize>(strnlen(text, static_cast<size_t>(room > 0 ? room - 1 : 0)));
  env->SetByteArrayRegion(name, 0, n, reinterpret_cast<const jbyte *>(text));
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

// The process group of pid as /proc tells it, or -1 when pid names no process.
int GroupInProc(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return -1;
  stat[n] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold anything, even ')'.
  const char *end = std::strrchr(stat, ')');
  char state;
  int ppid, group;
  if (end == nullptr || std::sscanf(end + 1, " %c %d %d", &state, &ppid, &group) != 3) return -1;
  return state == 'Z' || state == 'X' ? -1 : group;
}

// Ends the child of a launch that cannot be supervised (no pidfd).
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

ZP_EXPORT jintArray JNICALL ZP_SUPERVISE(launch)(
    JNIEnv *env, jclass, jbyteArray executable, jobjectArray arguments, jobjectArray environment,
    jbyteArray directory, jint flags, jint priority, jint fileMask, jbyteArray user,
    jbyteArray group, jint groupMode, jint processGroup, jintArray redirects, jobjectArray paths,
    jlongArray limits, jbyteArray cgroupParent, jlongArray cgroupLimits, jbyteArray cgroupName) {
  Settings s;
  if (!CopyBytes(env, executable, &s.executable) || !CopyBytes(env, directory, &s.directory) ||
      !CopyBytes(env, cgroupParent, &s.cgroupParent) || !CopyBytes(env, user, &s.user) ||
      !CopyBytes(env, group, &s.group) || !CopyLists(env, arguments, &s.arguments) ||
      !CopyLists(env, environment, &s.environment) || !CopyLists(env, paths, &s.paths)) {
    return nullptr;
  }
  jint kinds[6] = {kInherit, kInherit, kInherit, -1, -1, -1};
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

  jint answer[kSlots] = {RESULT_OK, 0, -1, 0, -1, -1, -1, -1, -1};
  Ends ends;
  for (int d = 0; d < 3; d++) {
    const char *path = s.paths != nullptr && static_cast<size_t>(d) < s.paths->length
                           ? s.paths->items[d]
                           : nullptr;
    int error = OpenEnd(d, kinds[d], path, kinds[3 + d], &ends);
    if (error != 0) {
      ends.CloseChildEnds();
      ends.CloseParentEnds();
      answer[kResult] = RESULT_OP_FAILED;
      answer[kDetail] = error;
      answer[kStream] = d;
      return Answer(env, answer);
    }
  }

  LaunchRequest request;
  LaunchRequestInit(&request);
  request.executable = s.executable;
  request.arguments = s.arguments;
  request.environment = s.environment;
  request.replaceEnvironment = (flags & kReplaceEnvironment) != 0;
  request.workingDirectory = s.directory;
  request.setPriority = (flags & kSetPriority) != 0;
  request.priority = priority;
  request.setFileMask = (flags & kSetFileMask) != 0;
  request.fileMask = fileMask;
  request.userName = s.user;
  request.groupName = s.group;
  request.groupMode = groupMode;
  request.processGroup = processGroup;
  for (int d = 0; d < 3; d++) request.stdFds[d] = ends.child[d];
  request.limits = s.limits.data();
  request.limitCount = s.limits.size();
  request.cgroupParent = s.cgroupParent;
  request.cgroupLimits = s.cgroupLimits.data();
  request.cgroupLimitCount = s.cgroupLimits.size();

  LaunchOutcome outcome;
  unix_LaunchProcess(&request, &outcome);
  ends.CloseChildEnds();
  if (outcome.result == RESULT_OK && outcome.pidfd < 0) {
    KillAndReap(outcome.pid);
    if (outcome.cgroupFd >= 0) close(outcome.cgroupFd);
    outcome.cgroupFd = -1;
    outcome.result = RESULT_OP_FAILED;
    outcome.detail = ENOSYS;
  }
  if (outcome.result != RESULT_OK) ends.CloseParentEnds();
  answer[kResult] = outcome.result;
  answer[kDetail] = outcome.detail;
  answer[kPid] = outcome.pid;
  answer[kPidfd] = outcome.pidfd;
  answer[kCgroupFd] = outcome.cgroupFd;
  ReturnCgroupName(env, outcome, cgroupName);
  for (int d = 0; d < 3; d++) answer[kIn + d] = ends.parent[d];
  return Answer(env, answer);
}

// ---- The watcher -----------------------------------------------------------

ZP_EXPORT jint JNICALL ZP_SUPERVISE(epollCreate)(JNIEnv *, jclass) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(eventCreate)(JNIEnv *, jclass) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd >= 0 ? fd : -errno;
}

// Watches fd for readability under key; 0 or errno. A one-shot watch reports
// once and is then disabled (rearm enables it again); closing fd ends it, so
// the watcher needs no EPOLL_CTL_DEL for a descriptor it closes after the
// event. Should a launch's child still hold a copy of fd, the disabled entry
// stays quiet until that copy is closed too.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(watch)(JNIEnv *, jclass, jint epfd, jint fd, jlong key,
                                           jboolean oneShot) {
  epoll_event event{};
  event.events = oneShot ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
  event.data.u64 = static_cast<uint64_t>(key);
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(rearm)(JNIEnv *, jclass, jint epfd, jint fd, jlong key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = static_cast<uint64_t>(key);
  return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

// Blocks until watched descriptors are ready or timeoutMs (-1: no limit)
// passes; fills keys and returns their count, 0 after a signal, or -errno.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(await)(JNIEnv *env, jclass, jint epfd, jlongArray keys,
                                           jint timeoutMs) {
  epoll_event events[256];
  jsize room = env->GetArrayLength(keys);
  if (room > 256) room = 256;
  int n = epoll_wait(epfd, events, room, timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  jlong found[256];
  for (int i = 0; i < n; i++) found[i] = static_cast<jlong>(events[i].data.u64);
  env->SetLongArrayRegion(keys, 0, n, found);
  return n;
}

ZP_EXPORT void JNICALL ZP_SUPERVISE(wake)(JNIEnv *, jclass, jint eventFd) {
  uint64_t one = 1;
  while (write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

ZP_EXPORT void JNICALL ZP_SUPERVISE(drain)(JNIEnv *, jclass, jint eventFd) {
  uint64_t count;
  while (read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// ---- One process -----------------------------------------------------------

// Collects an ended child through its pidfd. kReapIfEnded does not block;
// kPeekIfEnded reads the status and leaves the child to be collected later,
// which spares the caller the kernel's release of the process (the costly
// part, under the kernel's global task list lock). Returns 0 while it runs,
// -errno on failure, otherwise 1 << 32 | how << 8 | value, where how is 1
// (exited with value), 2 (killed by signal value) or 3 (killed, core dumped).
// usage (null, or 3 longs) receives the ended child's user and system CPU
// microseconds and its peak resident kilobytes, which the kernel hands over
// with the status.
ZP_EXPORT jlong JNICALL ZP_SUPERVISE(reap)(JNIEnv *env, jclass, jint pidfd, jint mode,
                                           jlongArray usage) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  rusage used;
  std::memset(&used, 0, sizeof used);
  const int options = WEXITED | (mode == kReapWaiting   ? 0
                                 : mode == kPeekIfEnded ? WNOHANG | WNOWAIT
                                                        : WNOHANG);
  for (;;) {
    if (syscall(SYS_waitid, P_PIDFD, pidfd, &info, options, &used) == 0) break;
    if (errno != EINTR) return -errno;
  }
  if (info.si_pid == 0) return 0;
  if (usage != nullptr) {
    const jlong values[3] = {
        static_cast<jlong>(used.ru_utime.tv_sec) * 1000000 + used.ru_utime.tv_usec,
        static_cast<jlong>(used.ru_stime.tv_sec) * 1000000 + used.ru_stime.tv_usec,
        static_cast<jlong>(used.ru_maxrss)};
    env->SetLongArrayRegion(usage, 0, 3, values);
  }
  const jlong how = info.si_code == CLD_EXITED ? 1 : info.si_code == CLD_DUMPED ? 3 : 2;
  return (jlong{1} << 32) | (how << 8) | (info.si_status & 0xff);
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

// The ids of the processes of group pgid that still run (zombies, which only
// wait for their parent to collect them, are left out).
ZP_EXPORT jintArray JNICALL ZP_SUPERVISE(groupMembers)(JNIEnv *env, jclass, jint pgid) {
  std::vector<jint> members;
  if (DIR *proc = opendir("/proc")) {
    while (dirent *e = readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const int pid = std::atoi(e->d_name);
      if (GroupInProc(pid) == pgid) members.push_back(pid);
    }
    closedir(proc);
  }
  jintArray out = env->NewIntArray(static_cast<jsize>(members.size()));
  if (out != nullptr && !members.empty()) {
    env->SetIntArrayRegion(out, 0, static_cast<jsize>(members.size()), members.data());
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
  if (GroupInProc(pid) != pgid || HasEnded(fd)) {
    close(fd);
    return -ESRCH;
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
