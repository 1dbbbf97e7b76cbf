// SPDX-License-Identifier: Apache-2.0
// The native methods of com.zor.kiv.sm.util.process.UnixProcessGlue.
//
// Java holds 32-bit handles; handle_table.h maps them to records and keeps a
// record alive while any call on it is in progress. A record made by create is
// launched by the first waitForTermination, in that thread, while other
// threads may use the handle; the record's launch word (handle_table.h)
// makes that launch happen once and keeps ping, getExitCode and the timed
// wait away from a child whose launch is still in progress: a child whose
// preparation fails must be reaped by the launch itself, or its status 255
// would end up in exitCode. A stop in that time sends SIGTERM and nothing
// else, once the child exists.
#include "unix_processGlue.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handle_table.h"
#include "java_exceptions.h"
#include "java_text.h"
#include "observe_internal.h"
#include "record_access.h"

namespace {

using zp::GlueRecord;
using zp::ThrowJava;
using zp::ThrowOutOfMemory;

constexpr char kRecreateFailed[] = "Error recreating new process. ";
constexpr char kCreateSelfFailed[] = "Error in createSelf. ";
constexpr char kWaitForSelf[] = "Attempt to wait for self to terminate";
constexpr char kWaitFailed[] = "Error waiting for process to terminate. ";
constexpr char kPingFailed[] = "Error pinging process. ";
constexpr char kStopFailed[] = "Error stopping process. ";
constexpr char kExitCodeFailed[] = "Error getting exitcode. ";

constexpr char kNoRecordMemory[] = "out of native memory for a process record";

constexpr size_t kMessageSize = 256;

// ---- Java exceptions -------------------------------------------------------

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
// exception pending when the characters or the copy cannot be had. *whole
// turns false when a U+0000 cut the copy short.
bool CopyString(JNIEnv *env, jstring text, char **out, bool *whole) {
  *out = nullptr;
  if (text == nullptr) return true;
  bool all = true;
  *out = zp::CopyJavaText(env, text, &all);
  if (!all) *whole = false;
  return *out != nullptr;
}

bool CopyList(JNIEnv *env, jobjectArray array, CStrArray **out) {
  *out = nullptr;
  if (array == nullptr) return true;
  *out = javaStrArrayToCStrArray(env, array);
  if (*out != nullptr) return true;
  if (!env->ExceptionCheck()) ThrowOutOfMemory(env, kNoRecordMemory);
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
    ThrowOutOfMemory(env, "no free process handle (too many live handles, or out of memory)");
  }
  return handle;
}

// ---- The launch ------------------------------------------------------------

// SIGTERM for a child whose launch has not settled. Only the launch reaps such
// a child, so its id still names it; its pidfd, when the launch has one, names
// it in any case. The record's fields stay the launch's: a child that is gone
// already needs no signal, and the launch reports what became of it.
void TerminateLaunchedChild(ProcessRecord *r) { zp::SignalProcess(r, SIGTERM); }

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
  // A stop that came before the child's id was known is this thread's to send.
  if (zp::TakeRememberedStop(g) && zp::LoadAlive(r) != 0) TerminateLaunchedChild(r);
  unix_DoneWithProcess(r);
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
  zp::RunLaunchOnce(g, Launch);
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
    int spent = zp::AwaitLaunchSettled(g, timeoutSeconds);
    if (spent < 0) {
      Raise(env, RESULT_PROCESS_STILL_ACTIVE, kWaitFailed, 0);
      return;
    }
    if (timeoutSeconds > 0 && spent > 0) {
      timeoutSeconds = timeoutSeconds - spent < 1 ? 1 : timeoutSeconds - spent;
    }
  } else if (!zp::LaunchSettled(g)) {
    // The polling wait would clear lastError, and the launch may be storing
    // its detail right now.
    Raise(env, RESULT_PROCESS_STILL_ACTIVE, kWaitFailed, 0);
    return;
  }
  if (RefuseSelfWait(env, r) || zp::LoadAlive(r) == 0) return;
  ResultCode rc = unix_WaitForProcessTerminationWithTimeout(r, timeoutSeconds);
  if (rc != RESULT_OK) RaiseFromRecord(env, rc, kWaitFailed, r);
}

jboolean Ping(JNIEnv *env, GlueRecord *g) {
  ProcessRecord *r = &g->record;
  switch (zp::ObserveRecord(g)) {
    case zp::Observed::kLaunching:
      return JNI_TRUE;
    case zp::Observed::kEnded:
      return JNI_FALSE;
    case zp::Observed::kAlive:
      break;
  }
  ResultCode rc = unix_PingProcess(r);
  if (rc != RESULT_OK) {
    RaiseFromRecord(env, rc, kPingFailed, r);
    return JNI_FALSE;
  }
  return zp::LoadAlive(r) != 0 ? JNI_TRUE : JNI_FALSE;
}

void Stop(JNIEnv *env, GlueRecord *g) {
  ProcessRecord *r = &g->record;
  switch (zp::RequestStopDuringLaunch(g)) {
    case zp::StopDuringLaunch::kNothing:
      return;
    case zp::StopDuringLaunch::kSignal:
      TerminateLaunchedChild(r);
      return;
    case zp::StopDuringLaunch::kSettled:
      break;
  }
  if (zp::ObserveRecord(g) != zp::Observed::kAlive) return;
  ResultCode rc = unix_StopProcess(r);
  if (rc != RESULT_OK) RaiseFromRecord(env, rc, kStopFailed, r);
}

jint ExitCode(JNIEnv *env, GlueRecord *g) {
  ProcessRecord *r = &g->record;
  switch (zp::ObserveRecord(g)) {
    case zp::Observed::kLaunching:
      Raise(env, RESULT_PROCESS_STILL_ACTIVE, kExitCodeFailed, 0);
      return 0;
    case zp::Observed::kEnded:
      break;
    case zp::Observed::kAlive: {
      ResultCode rc = unix_GetProcessExitCode(r);
      if (rc != RESULT_OK) {
        RaiseFromRecord(env, rc, kExitCodeFailed, r);
        return 0;
      }
      break;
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
// whole characters.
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
    ThrowOutOfMemory(env, kNoRecordMemory);
    return 0;
  }
  ProcessRecord *r = &g->record;
  bool whole = true;
  bool copied = CopyString(env, executable, &r->executable, &whole) &&
                CopyString(env, workingDirectory, &r->workingDirectory, &whole) &&
                CopyList(env, arguments, &r->arguments) &&
                CopyList(env, environment, &r->environment) &&
                CopyList(env, stdHandles, &r->stdHandles) &&
                CopyString(env, groupName, &r->groupName, &whole) &&
                CopyString(env, userName, &r->userName, &whole);
  if (!copied) {
    zp::FreeGlueRecord(g);
    return 0;
  }
  if (!whole) {
    // Cut at a U+0000, the program, directory, user or group would be another
    // than the caller named (a prefix of it). Such a record launches nothing
    // and reports EINVAL, as one without a program does.
    std::free(r->executable);
    r->executable = nullptr;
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
  char *chars = zp::CopyJavaText(env, pidText);
  if (chars == nullptr) return 0;
  GlueRecord *g = zp::NewGlueRecord();
  if (g == nullptr) {
    std::free(chars);
    ThrowOutOfMemory(env, kNoRecordMemory);
    return 0;
  }
  char text[ZP_PID_TEXT_SIZE];
  size_t n = PidTextPrefix(chars);
  std::memcpy(text, chars, n);
  text[n] = '\0';
  std::free(chars);
  zp::StorePidText(&g->record, text);
  return Adopt(env, g, kRecreateFailed);
}

jint ZP_GLUE(createSelf)(JNIEnv *env, jclass) {
  GlueRecord *g = zp::NewGlueRecord();
  if (g == nullptr) {
    ThrowOutOfMemory(env, kNoRecordMemory);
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
  return zp::NewJavaText(env, text);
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
// signal dispatcher at once. A JVM that handles no signals (-Xrs, or one
// embedded with reduced signal use) leaves SIGQUIT's default action, which
// would end the process: then there is nobody to print a dump, and nothing is
// sent.
void ZP_GLUE(pokeVMThreadDump)(JNIEnv *, jclass) {
  struct sigaction current;
  if (sigaction(SIGQUIT, nullptr, &current) != 0) return;
  bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                 (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
  if (handled) kill(getpid(), SIGQUIT);
}

}  // extern "C"
