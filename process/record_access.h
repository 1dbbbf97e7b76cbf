/* SPDX-License-Identifier: Apache-2.0 */
// Data-race-free access to the state fields of a ProcessRecord.
//
// Several Java threads use one record at once: one blocked in a wait, others
// pinging or stopping it. The 32-bit fields are read and written with atomic
// operations. pidText changes at most once after the record is shared (the
// launch replaces "0" with the child's id), so it needs no lock: the writer
// fills the tail first and then publishes the first two bytes with a single
// 16-bit release store, and a reader that loads those two bytes either sees the
// old one-character text whole or, through the acquire, the new text whole.
#pragma once

#include <cstdint>

#include "unix_process.h"

namespace zp {

inline int32_t Load(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
inline void Store(int32_t *field, int32_t value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

inline int32_t LoadExitCode(const ProcessRecord *r) { return Load(&r->exitCode); }
inline int32_t LoadLastError(const ProcessRecord *r) { return Load(&r->lastError); }
inline int32_t LoadAlive(const ProcessRecord *r) { return Load(&r->alive); }
inline void StoreExitCode(ProcessRecord *r, int32_t v) { Store(&r->exitCode, v); }
inline void StoreLastError(ProcessRecord *r, int32_t v) { Store(&r->lastError, v); }
inline void StoreAlive(ProcessRecord *r, int32_t v) { Store(&r->alive, v); }
// The record's pidfd (0: none). It is set once, before or while the process
// becomes known to other threads, and closed by the last call on the record
// to leave once its end is known (RecordCall).
inline int32_t LoadPidfd(const ProcessRecord *r) { return Load(&r->pidfd); }
inline void StorePidfd(ProcessRecord *r, int32_t fd) { Store(&r->pidfd, fd); }
inline bool IsAdopted(const ProcessRecord *r) { return Load(&r->adopted) != 0; }
inline void StoreAdopted(ProcessRecord *r) { Store(&r->adopted, 1); }

// A record's end is known once alive is 0: outside the adoption that is
// final, so no call on such a record touches its pidfd or its process.
inline bool Ended(const ProcessRecord *r) { return LoadAlive(r) == 0; }

// Brackets every call of the library on a record: the call count says when
// no call is in progress. The last call to leave a record whose end is known
// closes the record's pidfd. That is safe: alive falls to 0 only inside a
// call, and a call that enters after the count fell to 0 sees, through the
// count, every store made before, alive 0 among them, and so never loads the
// pidfd; a call that loaded it before the end holds the count up.
class RecordCall {
 public:
  explicit RecordCall(ProcessRecord *r);
  ~RecordCall();
  RecordCall(const RecordCall &) = delete;
  RecordCall &operator=(const RecordCall &) = delete;

 private:
  ProcessRecord *record_;
};

// Copies the current pidText (always NUL-terminated) into out.
void LoadPidText(const ProcessRecord *r, char out[ZP_PID_TEXT_SIZE]);

// Replaces pidText with text, cut to 127 bytes. On a record that other threads
// may already see, the old text must be at most one character long.
void StorePidText(ProcessRecord *r, const char *text);

// Formats value with "%d" and stores it as pidText.
void StorePidNumber(ProcessRecord *r, int value);

// The process id that pidText names, read with atoi's rules (leading white
// space, optional sign, decimal digits up to the first other character), except
// that a number outside the range of int reads as 0 rather than wrapping.
int ReadPid(const ProcessRecord *r);

// The same parse applied to a plain text.
int ParsePidText(const char *text);

}  // namespace zp
