// The native methods of com.zor.kiv.sm.util.process.UnixProcessGlue.
//
// Java holds 32-bit handles; handle_table.h maps them to records and keeps a
// record alive while any call on it is in progress. A record made by create is
// launched by the first waitForTermination, in that thread. Other threads may
// use the handle meanwhile, so the launch is coordinated through the record's
// launch word (GlueRecord::launch):
//
//   awaiting --(one waitForTermination)--> running --> settled
//
// Exactly one thread moves it to running and launches; every other
// waitForTermination sleeps on the word (futex) until it is settled, then
// waits for the process. While the launch runs, ping, stop and getExitCode
// answer as for a running process without touching the child: a child whose
// preparation fails must be reaped by the launch itself, or its status 255
// would end up in exitCode. While the record awaits its launch those three do
// call their operation (its process id reads 0, so the operation makes no
// system call); they count themselves in the launch word for that short
// moment, and the launcher waits for the count to reach zero, so no operation
// that began on an unlaunched record can meet the fresh child. A thread that
// sleeps on the word sets a flag that turns later callers away (they answer as
// for a running process), so a stream of pings cannot hold the launch off, and
// that asks whoever settles the launch to wake the sleepers.
// waitForTerminationWithTimeout does not launch; it sleeps on the word, within
// its limit, until the launch has settled, and only then polls the process.
#include "unix_processGlue.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handle_table.h"
#include "record_access.h"

namespace {

using zp::GlueRecord;

constexpr char kRecreateFailed[] = "Error recreating new process. ";
constexpr char kCreateSelfFailed[] = "Error in createSelf. ";
constexpr char kWaitForSelf[] = "Attempt to wait for self to terminate";
constexpr char kWaitFailed[] = "Error waiting for process to terminate. ";
constexpr char kPingFailed[] = "Error pinging process. ";
constexpr char kStopFailed[] = "Error stopping process. ";
constexpr char kExitCodeFailed[] = "Error getting exitcode. ";

constexpr size_t kMessageSize = 256;

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the launch word is used as a futex");

int32_t *FutexWord(std::atomic<int32_t> *word) { return reinterpret_cast<int32_t *>(word); }

// Sleeps while *word == expected, at most for relative (null: no limit).
void FutexWait(std::atomic<int32_t> *word, int32_t expected, const timespec *relative) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<int32_t> *word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int32_t Phase(int32_t word) { return word & zp::kLaunchPhaseMask; }
bool HasObservers(int32_t word) { return (word & ~(zp::kLaunchObserverOne - 1)) != 0; }

// ---- Java exceptions -------------------------------------------------------

void ThrowJava(JNIEnv *env, const char *className, const char *message) {
  jclass cls = env->FindClass(className);
  if (cls != nullptr) env->ThrowNew(cls, message);
  // Otherwise the failed lookup's own error is pending.
}

void ThrowOutOfMemory(JNIEnv *env) {
  ThrowJava(env, "java/lang/OutOfMemoryError", "out of native memory for a process record");
}

void ThrowInvalidHandle(JNIEnv *env, jint handle) {
  char message[64];
  std::snprintf(message, sizeof message, "Invalid process handle %d", static_cast<int>(handle));
  ThrowJava(env, "java/lang/IllegalArgumentException", message);
}

// Raises rc with one of the fixed messages and detail appended.
void Raise(JNIEnv *env, ResultCode rc, const char *message, int32_t detail) {
  char buffer[kMessageSize];
  std::strcpy(buffer, message);
  ThrowException(env, rc, buffer, detail);
}

void RaiseFromRecord(JNIEnv *env, ResultCode rc, const char *message, const ProcessRecord *r) {
  Raise(env, rc, message, zp::LoadLastError(r));
}

// ---- Copies of Java arguments ----------------------------------------------

// Copies a String into *out (left null for a null String). False with an
// exception pending when the characters or the copy cannot be had.
bool CopyString(JNIEnv *env, jstring text, char **out) {
  *out = nullptr;
  if (text == nullptr) return true;
  const char *chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return false;  // the JVM's OutOfMemoryError is pending
  *out = strdup(chars);
  env->ReleaseStringUTFChars(text, chars);
  if (*out == nullptr) {
    ThrowOutOfMemory(env);
    return false;
  }
  return true;
}

bool CopyList(JNIEnv *env, jobjectArray array, CStrArray **out) {
  *out = nullptr;
  if (array == nullptr) return true;
  *out = javaStrArrayToCStrArray(env, array);
  if (*out != nullptr) return true;
  if (!env->ExceptionCheck()) ThrowOutOfMemory(env);
  return false;
}

// ---- Handles ---------------------------------------------------------------

GlueRecord *Acquire(JNIEnv *env, jint handle) {
  GlueRecord *g = zp::AcquireHandle(zp::GlueHandles(), handle);
  if (g == nullptr) ThrowInvalidHandle(env, handle);
  return g;
}

void Release(jint handle) { zp::ReleaseHandle(zp::GlueHandles(), handle); }

// Gives a filled record its handle; on failure frees it and raises.
jint Publish(JNIEnv *env, GlueRecord *g) {
  int32_t handle = zp::PublishHandle(zp::GlueHandles(), g);
  if (handle == 0) {
    zp::FreeGlueRecord(g);
    ThrowOutOfMemory(env);
  }
  return handle;
}

// ---- The launch ------------------------------------------------------------

void Launch(GlueRecord *g) {
  ProcessRecord *r = &g->record;
  if (r->executable != nullptr && r->arguments != nullptr) {
    // The result shows in the record (alive, lastError); it is not raised.
    unix_CreateProcess(r->executable, r->arguments, r->environment, r->workingDirectory,
                       r->priority, r->stdHandles, r->fileMask, r->groupName, r->userName,
                       r->processGroup, r);
  } else {
    zp::StoreLastError(r, EINVAL);
    zp::StoreAlive(r, 0);
  }
  unix_DoneWithProcess(r);
}

// Returns once the record's launch is settled, launching it if no other
// thread does.
void EnsureLaunched(GlueRecord *g) {
  std::atomic<int32_t> &word = g->launch;
  int32_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    if (Phase(seen) == zp::kLaunchSettled) return;
    if (Phase(seen) == zp::kLaunchAwaiting && !HasObservers(seen)) {
      // The flag stays: a timed wait may sleep until the launch settles.
      int32_t running = zp::kLaunchRunning | (seen & zp::kLaunchWaiterFlag);
      if (word.compare_exchange_weak(seen, running, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        Launch(g);
        int32_t before = word.exchange(zp::kLaunchSettled, std::memory_order_acq_rel);
        if ((before & zp::kLaunchWaiterFlag) != 0) FutexWakeAll(&word);
        return;
      }
      continue;
    }
    // Another thread launches, or observers are still inside an operation.
    int32_t flagged = seen | zp::kLaunchWaiterFlag;
    if (flagged != seen && !word.compare_exchange_weak(seen, flagged, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
      continue;
    }
    FutexWait(&word, flagged, nullptr);
    seen = word.load(std::memory_order_acquire);
  }
}

// Waits until the record's launch has settled, at most `seconds` (-1: no
// limit); it launches nothing itself. Returns the whole seconds spent, or -1
// when the launch has not settled in time.
int AwaitSettled(GlueRecord *g, int seconds) {
  std::atomic<int32_t> &word = g->launch;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int32_t seen = word.load(std::memory_order_acquire);
  long long spentNs = 0;
  while (Phase(seen) != zp::kLaunchSettled) {
    long long leftNs = seconds * 1000000000LL - spentNs;
    if (seconds >= 0 && leftNs <= 0) return -1;
    int32_t flagged = seen | zp::kLaunchWaiterFlag;
    if (flagged != seen && !word.compare_exchange_weak(seen, flagged, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
      continue;
    }
    timespec left = {static_cast<time_t>(leftNs / 1000000000LL),
                     static_cast<long>(leftNs % 1000000000LL)};
    FutexWait(&word, flagged, seconds < 0 ? nullptr : &left);
    seen = word.load(std::memory_order_acquire);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    spentNs = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
  }
  return static_cast<int>(spentNs / 1000000000LL);
}

// How ping, stop and getExitCode treat the record right now.
enum class Observe {
  kAsRunning,   // a launch is in progress (or about to start): call nothing
  kDirect,      // launch settled: call the operation
  kRegistered,  // awaiting launch: call the operation, then ObserveEnd
};

Observe ObserveBegin(GlueRecord *g) {
  std::atomic<int32_t> &word = g->launch;
  int32_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    if (Phase(seen) == zp::kLaunchSettled) return Observe::kDirect;
    if (Phase(seen) == zp::kLaunchRunning || (seen & zp::kLaunchWaiterFlag) != 0) {
      return Observe::kAsRunning;
    }
    if (word.compare_exchange_weak(seen, seen + zp::kLaunchObserverOne, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return Observe::kRegistered;
    }
  }
}

void ObserveEnd(GlueRecord *g, Observe how) {
  if (how != Observe::kRegistered) return;
  int32_t after = g->launch.fetch_sub(zp::kLaunchObserverOne, std::memory_order_acq_rel) -
                  zp::kLaunchObserverOne;
  if (!HasObservers(after) && (after & zp::kLaunchWaiterFlag) != 0) FutexWakeAll(&g->launch);
}

// ---- Bodies of the natives that take a handle --------------------------------

// True (with the exception raised) when the record names this very process,
// which no wait could ever see end.
bool RefuseSelfWait(JNIEnv *env, ProcessRecord *r) {
  if (zp::ReadPid(r) != getpid()) return false;
  zp::StoreLastError(r, 0);
  ThrowException(env, RESULT_WAIT_FOR_SELF, const_cast<char *>(kWaitForSelf), 0);
  return true;
}

void WaitBlocking(JNIEnv *env, GlueRecord *g) {
  EnsureLaunched(g);
  ProcessRecord *r = &g->record;
  if (RefuseSelfWait(env, r) || zp::LoadAlive(r) == 0) return;
  ResultCode rc = unix_WaitForProcessTermination(r);
  if (rc != RESULT_OK) RaiseFromRecord(env, rc, kWaitFailed, r);
}

void WaitWithTimeout(JNIEnv *env, GlueRecord *g, int32_t timeoutSeconds) {
  ProcessRecord *r = &g->record;
  // Until its launch has settled a record has nothing the polling wait could
  // learn (its id reads 0), and a liveness check made while the launch runs
  // could collect a child whose preparation failed, or overwrite the launch's
  // detail. So the wait first sleeps on the launch word, within its limit. A
  // limit of 0 (or below, except -1) makes no check at all.
  if (timeoutSeconds == -1 || timeoutSeconds > 0) {
    int spent = AwaitSettled(g, timeoutSeconds);
    if (spent < 0) {
      Raise(env, RESULT_PROCESS_STILL_ACTIVE, kWaitFailed, 0);
      return;
    }
    if (timeoutSeconds > 0 && spent > 0) {
      timeoutSeconds = timeoutSeconds - spent < 1 ? 1 : timeoutSeconds - spent;
    }
  }
  if (RefuseSelfWait(env, r) || zp::LoadAlive(r) == 0) return;
  ResultCode rc = unix_WaitForProcessTerminationWithTimeout(r, timeoutSeconds);
  if (rc != RESULT_OK) RaiseFromRecord(env, rc, kWaitFailed, r);
}

jboolean Ping(JNIEnv *env, GlueRecord *g) {
  ProcessRecord *r = &g->record;
  if (zp::LoadAlive(r) == 0) return JNI_FALSE;
  Observe how = ObserveBegin(g);
  if (how == Observe::kAsRunning) return JNI_TRUE;
  ResultCode rc = unix_PingProcess(r);
  ObserveEnd(g, how);
  if (rc != RESULT_OK) {
    RaiseFromRecord(env, rc, kPingFailed, r);
    return JNI_FALSE;
  }
  return zp::LoadAlive(r) != 0 ? JNI_TRUE : JNI_FALSE;
}

void Stop(JNIEnv *env, GlueRecord *g) {
  ProcessRecord *r = &g->record;
  if (zp::LoadAlive(r) == 0) return;
  Observe how = ObserveBegin(g);
  if (how == Observe::kAsRunning) return;
  ResultCode rc = unix_StopProcess(r);
  ObserveEnd(g, how);
  if (rc != RESULT_OK) RaiseFromRecord(env, rc, kStopFailed, r);
}

jint ExitCode(JNIEnv *env, GlueRecord *g) {
  ProcessRecord *r = &g->record;
  if (zp::LoadAlive(r) != 0) {
    Observe how = ObserveBegin(g);
    if (how == Observe::kAsRunning) {
      Raise(env, RESULT_PROCESS_STILL_ACTIVE, kExitCodeFailed, 0);
      return 0;
    }
    ResultCode rc = unix_GetProcessExitCode(r);
    ObserveEnd(g, how);
    if (rc != RESULT_OK) {
      RaiseFromRecord(env, rc, kExitCodeFailed, r);
      return 0;
    }
  }
  return zp::LoadExitCode(r);
}

// Adopts the process that r->pidText names; on failure frees g and raises.
jint Adopt(JNIEnv *env, GlueRecord *g, const char *message) {
  ProcessRecord *r = &g->record;
  ResultCode rc = unix_AdoptProcess(r);
  if (rc != RESULT_OK) {
    int32_t detail = zp::LoadLastError(r);
    zp::FreeGlueRecord(g);
    Raise(env, rc, message, detail);
    return 0;
  }
  // Adopted: there is nothing to launch. (The adoption refuses an id of 0.)
  g->launch.store(zp::kLaunchSettled, std::memory_order_relaxed);
  return Publish(env, g);
}

// The length of the longest prefix of text that fits pidText: at most 127
// bytes, and not cut inside a multi-byte character, so that id hands Java
// valid modified UTF-8.
size_t PidTextPrefix(const char *text) {
  size_t n = strnlen(text, ZP_PID_TEXT_SIZE);
  if (n < ZP_PID_TEXT_SIZE) return n;
  n = ZP_PID_TEXT_SIZE - 1;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

}  // namespace

extern "C" {

jint ZP_GLUE(create)(JNIEnv *env, jclass, jstring executable, jobjectArray arguments,
                     jobjectArray environment, jstring workingDirectory, jint priority,
                     jobjectArray stdHandles, jint fileMask, jint /*reserved*/, jstring groupName,
                     jstring userName, jint processGroup) {
  GlueRecord *g = zp::NewGlueRecord();
  if (g == nullptr) {
    ThrowOutOfMemory(env);
    return 0;
  }
  ProcessRecord *r = &g->record;
  bool copied =
      CopyString(env, executable, &r->executable) &&
      CopyString(env, workingDirectory, &r->workingDirectory) &&
      CopyList(env, arguments, &r->arguments) && CopyList(env, environment, &r->environment) &&
      CopyList(env, stdHandles, &r->stdHandles) && CopyString(env, groupName, &r->groupName) &&
      CopyString(env, userName, &r->userName);
  if (!copied) {
    zp::FreeGlueRecord(g);
    return 0;
  }
  r->priority = priority;
  r->fileMask = fileMask;
  r->processGroup = processGroup;
  zp::StoreLastError(r, 0);
  zp::StorePidText(r, "0");
  zp::StoreAlive(r, 1);
  return Publish(env, g);
}

jint ZP_GLUE(recreate)(JNIEnv *env, jclass, jstring pidText) {
  if (pidText == nullptr) {
    ThrowJava(env, "java/lang/NullPointerException", "pidText");
    return 0;
  }
  const char *chars = env->GetStringUTFChars(pidText, nullptr);
  if (chars == nullptr) return 0;
  GlueRecord *g = zp::NewGlueRecord();
  if (g == nullptr) {
    env->ReleaseStringUTFChars(pidText, chars);
    ThrowOutOfMemory(env);
    return 0;
  }
  char text[ZP_PID_TEXT_SIZE];
  size_t n = PidTextPrefix(chars);
  std::memcpy(text, chars, n);
  text[n] = '\0';
  env->ReleaseStringUTFChars(pidText, chars);
  zp::StorePidText(&g->record, text);
  return Adopt(env, g, kRecreateFailed);
}

jint ZP_GLUE(createSelf)(JNIEnv *env, jclass) {
  GlueRecord *g = zp::NewGlueRecord();
  if (g == nullptr) {
    ThrowOutOfMemory(env);
    return 0;
  }
  zp::StorePidNumber(&g->record, static_cast<int>(getpid()));
  return Adopt(env, g, kCreateSelfFailed);
}

jstring ZP_GLUE(id)(JNIEnv *env, jclass, jint handle) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return nullptr;
  char text[ZP_PID_TEXT_SIZE];
  zp::LoadPidText(&g->record, text);
  Release(handle);
  return env->NewStringUTF(text);
}

void ZP_GLUE(waitForTermination)(JNIEnv *env, jclass, jint handle) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return;
  WaitBlocking(env, g);
  Release(handle);
}

void ZP_GLUE(waitForTerminationWithTimeout)(JNIEnv *env, jclass, jint handle, jint timeoutSeconds) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return;
  WaitWithTimeout(env, g, timeoutSeconds);
  Release(handle);
}

jboolean ZP_GLUE(ping)(JNIEnv *env, jclass, jint handle) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return JNI_FALSE;
  jboolean alive = Ping(env, g);
  Release(handle);
  return alive;
}

void ZP_GLUE(stop)(JNIEnv *env, jclass, jint handle) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return;
  Stop(env, g);
  Release(handle);
}

jint ZP_GLUE(getLastError)(JNIEnv *env, jclass, jint handle) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return 0;
  jint detail = zp::LoadLastError(&g->record);
  Release(handle);
  return detail;
}

jint ZP_GLUE(getExitCode)(JNIEnv *env, jclass, jint handle) {
  GlueRecord *g = Acquire(env, handle);
  if (g == nullptr) return 0;
  jint code = ExitCode(env, g);
  Release(handle);
  return code;
}

void ZP_GLUE(done)(JNIEnv *env, jclass, jint handle) {
  if (!zp::RetireHandle(zp::GlueHandles(), handle)) ThrowInvalidHandle(env, handle);
}

// The JVM keeps SIGQUIT blocked in its Java threads, so a signal raised in
// this thread would wait there; sent to the process it reaches the JVM's
// signal dispatcher at once.
void ZP_GLUE(pokeVMThreadDump)(JNIEnv *, jclass) { kill(getpid(), SIGQUIT); }

}  // extern "C"
