// SPDX-License-Identifier: Apache-2.0
// The natives of com.zor.kiv.sm.util.process.supervise.Native for the control
// group of a process: its state and change notices for the watcher, signals,
// kill, freeze, usage and removal. Failures come back as values.
#include <jni.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cgroup_control.h"
#include "cgroup_place.h"
#include "unix_processGlue.h"

#define ZP_SUPERVISE(name) Java_com_zor_kiv_sm_util_process_supervise_Native_##name

namespace {

// Bits of cgroupState.
constexpr jint kPopulated = 1;
constexpr jint kFrozen = 2;

// Slots of cgroupUsage.
enum UsageSlot { kCpu, kUser, kSystem, kMemoryPeak, kPidsPeak, kOomKills, kUsageSlots };

}  // namespace

extern "C" {

// The mount point of the cgroup v2 hierarchy, or null when none is mounted.
ZP_EXPORT jbyteArray JNICALL ZP_SUPERVISE(cgroupMount)(JNIEnv *env, jclass) {
  char mount[4096], root[4096];
  if (zp::FindCgroup2Mount(mount, sizeof mount, root, sizeof root) != 0) return nullptr;
  const jsize n = static_cast<jsize>(std::strlen(mount));
  jbyteArray out = env->NewByteArray(n);
  if (out != nullptr) env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte *>(mount));
  return out;
}

// The descriptor of the notices of every group, or -errno.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupNotices)(JNIEnv *, jclass) {
  int fd = -1;
  const int error = zp::OpenCgroupNotices(&fd);
  return error == 0 ? fd : -error;
}

// The number of the new watch of the group's changes, or -errno.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupWatch)(JNIEnv *, jclass, jint notifyFd, jint groupFd) {
  return zp::WatchCgroupEvents(notifyFd, groupFd);
}

ZP_EXPORT void JNICALL ZP_SUPERVISE(cgroupUnwatch)(JNIEnv *, jclass, jint notifyFd, jint watch) {
  zp::UnwatchCgroupEvents(notifyFd, watch);
}

// Fills watches with the numbers of the watches that have changed; their count.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupNoticed)(JNIEnv *env, jclass, jint notifyFd,
                                                   jintArray watches) {
  int found[256];
  jsize room = env->GetArrayLength(watches);
  if (room > 256) room = 256;
  const int n = zp::ReadCgroupNotices(notifyFd, found, room);
  if (n > 0) env->SetIntArrayRegion(watches, 0, n, reinterpret_cast<const jint *>(found));
  return n;
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupState)(JNIEnv *, jclass, jint groupFd) {
  zp::CgroupState state;
  const int error = zp::ReadCgroupState(groupFd, &state);
  if (error != 0) return -error;
  return (state.populated ? kPopulated : 0) | (state.frozen ? kFrozen : 0);
}

// The number of processes signalled, or -errno.
ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupSignal)(JNIEnv *, jclass, jint groupFd, jint sig) {
  int signalled = 0;
  const int error = zp::SignalCgroupMembers(groupFd, sig, &signalled);
  return error == 0 ? signalled : -error;
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupKill)(JNIEnv *, jclass, jint groupFd) {
  return zp::KillCgroup(groupFd);
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupFreeze)(JNIEnv *, jclass, jint groupFd, jboolean frozen) {
  return zp::FreezeCgroup(groupFd, frozen != JNI_FALSE);
}

// Fills out (6 longs: CPU, user and system microseconds, memory peak, pids
// peak, OOM kills; -1 where unknown).
ZP_EXPORT void JNICALL ZP_SUPERVISE(cgroupUsage)(JNIEnv *env, jclass, jint groupFd,
                                                 jlongArray out) {
  zp::CgroupUsage usage;
  zp::ReadCgroupUsage(groupFd, &usage);
  const jlong values[kUsageSlots] = {usage.cpuMicros,  usage.userMicros, usage.systemMicros,
                                     usage.memoryPeak, usage.pidsPeak,   usage.oomKills};
  env->SetLongArrayRegion(out, 0, kUsageSlots, values);
}

ZP_EXPORT jint JNICALL ZP_SUPERVISE(cgroupRemove)(JNIEnv *env, jclass, jbyteArray path) {
  const jsize n = env->GetArrayLength(path);
  char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (text == nullptr) return ENOMEM;
  env->GetByteArrayRegion(path, 0, n, reinterpret_cast<jbyte *>(text));
  text[n] = '\0';
  const int error = zp::RemoveCgroupTree(text);
  std::free(text);
  return error;
}

}  // extern "C"
