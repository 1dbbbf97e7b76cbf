/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Process control: the process record, result codes, string lists and the
 * exported process operations of libZpProcessManagement.
 *
 * This header compiles as plain C so that other native code can use the
 * library without the Java binding.
 */
#ifndef ZP_UNIX_PROCESS_H
#define ZP_UNIX_PROCESS_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZP_EXPORT __attribute__((visibility("default")))
#else
#define ZP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every process operation; the detail goes to the record's lastError. */
typedef int32_t ResultCode;
enum {
  RESULT_OK = 0,
  RESULT_INVALID_PRIORITY = 1,
  RESULT_INVALID_GROUP = 2,
  RESULT_INVALID_USERNAME = 3,
  RESULT_INVALID_DIRECTORY = 4,
  RESULT_INVALID_PROCESS_GROUP = 5,
  RESULT_STD_HANDLE_FAILED = 6,
  RESULT_PROCESS_HAS_EXITED = 7,
  RESULT_PROCESS_STILL_ACTIVE = 8,
  RESULT_WAIT_FOR_SELF = 9,
  RESULT_OP_FAILED = 10
};

/*
 * A list of `length` owned NUL-terminated byte strings (each may be null)
 * followed by one null slot: items[length] is always null. The list and every
 * string in it are separate malloc allocations. Most readers walk items up to
 * the first null; the standard-handle reader reads by position, which is why
 * the length travels with the list.
 */
typedef struct CStrArray {
  size_t length;
  char *items[];
} CStrArray;

#define ZP_PID_TEXT_SIZE 128

/*
 * Everything the library knows about one process. The state fields
 * (exitCode, lastError, pidText, alive, pidfd) may be read and written by
 * several threads at once; the library's own code accesses them atomically.
 *
 * pidfd: a descriptor (always 3 or above, close-on-exec) that names the
 * process itself, so that a signal or a status query cannot reach another
 * process that took the id after it ended; 0 while the record has none (not
 * launched or adopted yet, or a kernel without pidfds). The library closes it
 * and sets 0 once the record's end is known (alive 0) and no call of the
 * library on the record is in progress, so that a caller who only launches
 * and waits keeps no descriptor of an ended process; whoever frees a record
 * whose pidfd is still above 0 closes it, once no call on the record is in
 * progress. An adoption that fails leaves 0. adopted: 1 for a record made by
 * the adoption (which sets it), whose process the library only watches: it
 * never reaps it nor asks for its status, whoever its parent is. calls: the
 * number of the library's calls on the record in progress, the library's own
 * to change. A zero-filled record has none of these.
 *
 * Once alive is 0 the record is ended for good (the adoption aside): no call
 * asks the system about its process, signals it or waits for it, and
 * lastError keeps the detail of the end (of a failed launch, say).
 */
typedef struct ProcessRecord {
  int32_t exitCode;
  int32_t lastError;
  char pidText[ZP_PID_TEXT_SIZE];
  int32_t alive;
  char *executable;
  CStrArray *arguments;
  CStrArray *environment;
  char *workingDirectory;
  int32_t priority;
  CStrArray *stdHandles;
  int32_t fileMask;
  char *groupName;
  char *userName;
  int32_t processGroup;
  int32_t pidfd;
  int32_t adopted;
  int32_t calls;
} ProcessRecord;

/* Releases every string of the list (those behind a null entry too) and the list. */
ZP_EXPORT void ReleaseCStrArray(CStrArray *list);

/* Releases the launch parameters a record still holds and sets them to null. */
ZP_EXPORT void unix_DoneWithProcess(ProcessRecord *record);

/*
 * Launches a program and learns whether it started (exec happened) or which
 * step failed. RESULT_OK only when the program really runs: a child killed
 * before or inside a failing exec reports RESULT_OP_FAILED with ECANCELED.
 *
 * stdHandles, read by position, names a file for descriptor 0, 1 and 2 (a
 * null entry or a missing position: the descriptor stays as inherited). The
 * file for 0 is opened read-only, those for 1 and 2 read-write, created with
 * mode 0666 less the mask when missing and appended to. A path that begins
 * with "!" is the rest of the text, opened without appending: an output file
 * is truncated, the input is read as it is. A relative path is taken relative
 * to workingDirectory when one is given.
 */
ZP_EXPORT ResultCode unix_CreateProcess(const char *executable, CStrArray *arguments,
                                        CStrArray *environment, const char *workingDirectory,
                                        int32_t priority, CStrArray *stdHandles, int32_t fileMask,
                                        const char *groupName, const char *userName,
                                        int32_t processGroup, ProcessRecord *record);

ZP_EXPORT ResultCode unix_PingProcess(ProcessRecord *record);
ZP_EXPORT ResultCode unix_StopProcess(ProcessRecord *record);
ZP_EXPORT ResultCode unix_AdoptProcess(ProcessRecord *record);
ZP_EXPORT ResultCode unix_WaitForProcessTermination(ProcessRecord *record);
ZP_EXPORT ResultCode unix_WaitForProcessTerminationWithTimeout(ProcessRecord *record,
                                                               int32_t timeoutSeconds);
ZP_EXPORT ResultCode unix_GetProcessExitCode(ProcessRecord *record);

#ifdef __cplusplus
}
#endif

#endif /* ZP_UNIX_PROCESS_H */
