/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Java binding of libZpProcessManagement: the exception raiser, the array
 * converters and the native methods of com.zor.kiv.sm.util.process.UnixProcessGlue.
 *
 * The Java declarations these natives implement (all static):
 *   int     create(String executable, String[] arguments, String[] environment,
 *                  String workingDirectory, int priority, String[] stdHandles,
 *                  int fileMask, int reserved, String groupName, String userName,
 *                  int processGroup)
 *   int     recreate(String pidText)
 *   int     createSelf()
 *   String  id(int handle)
 *   void    waitForTermination(int handle)
 *   void    waitForTerminationWithTimeout(int handle, int timeoutSeconds)
 *   boolean ping(int handle)
 *   void    stop(int handle)
 *   int     getLastError(int handle)
 *   int     getExitCode(int handle)
 *   void    done(int handle)
 *   void    pokeVMThreadDump()
 */
#ifndef ZP_UNIX_PROCESS_GLUE_H
#define ZP_UNIX_PROCESS_GLUE_H

#include <jni.h>
#include <stdint.h>

#include "unix_process.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Raises the exception class that resultCode maps to, with the detail (and
 * the system's text for it) appended to message. message is a writable buffer
 * of at least 256 bytes; with detail 0 it is not written and may be constant.
 */
ZP_EXPORT int32_t ThrowException(JNIEnv *env, int32_t resultCode, char *message, int32_t detail);

/* Copies a String[] into a new list, each element as standard UTF-8; null with an exception
 * pending on failure. */
ZP_EXPORT CStrArray *javaStrArrayToCStrArray(JNIEnv *env, jobjectArray array);

/* Copies a byte[][] into a new list; null with an exception pending on failure. */
ZP_EXPORT CStrArray *jByteArrArrayToCStrArray(JNIEnv *env, jobjectArray array);

#define ZP_GLUE(name) Java_com_zor_kiv_sm_util_process_UnixProcessGlue_##name

ZP_EXPORT jint JNICALL ZP_GLUE(create)(JNIEnv *env, jclass cls, jstring executable,
                                       jobjectArray arguments, jobjectArray environment,
                                       jstring workingDirectory, jint priority,
                                       jobjectArray stdHandles, jint fileMask, jint reserved,
                                       jstring groupName, jstring userName, jint processGroup);
ZP_EXPORT jint JNICALL ZP_GLUE(recreate)(JNIEnv *env, jclass cls, jstring pidText);
ZP_EXPORT jint JNICALL ZP_GLUE(createSelf)(JNIEnv *env, jclass cls);
ZP_EXPORT jstring JNICALL ZP_GLUE(id)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT void JNICALL ZP_GLUE(waitForTermination)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT void JNICALL ZP_GLUE(waitForTerminationWithTimeout)(JNIEnv *env, jclass cls, jint handle,
                                                              jint timeoutSeconds);
ZP_EXPORT jboolean JNICALL ZP_GLUE(ping)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT void JNICALL ZP_GLUE(stop)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT jint JNICALL ZP_GLUE(getLastError)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT jint JNICALL ZP_GLUE(getExitCode)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT void JNICALL ZP_GLUE(done)(JNIEnv *env, jclass cls, jint handle);
ZP_EXPORT void JNICALL ZP_GLUE(pokeVMThreadDump)(JNIEnv *env, jclass cls);

#ifdef __cplusplus
}
#endif

#endif /* ZP_UNIX_PROCESS_GLUE_H */
