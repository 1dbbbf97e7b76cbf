// SPDX-License-Identifier: Apache-2.0
#include "record_access.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace zp {

namespace {

// One acquire load of the first two bytes, paired with the release store in StorePidText.
uint16_t LoadHead(const ProcessRecord *r) {
  return __atomic_load_n(reinterpret_cast<const uint16_t *>(r->pidText), __ATOMIC_ACQUIRE);
}

}  // namespace

void LoadPidText(const ProcessRecord *r, char out[ZP_PID_TEXT_SIZE]) {
  uint16_t head = LoadHead(r);
  std::memcpy(out, &head, sizeof head);
  // A text of at most one character lies whole in the head; reading on could pick up tail bytes a
  // writer is still filling.
  if (out[0] == '\0' || out[1] == '\0') return;
  for (int i = 2; i < ZP_PID_TEXT_SIZE; i++) {
    out[i] = __atomic_load_n(&r->pidText[i], __ATOMIC_RELAXED);
    if (out[i] == '\0') return;
  }
  out[ZP_PID_TEXT_SIZE - 1] = '\0';
}

void StorePidText(ProcessRecord *r, const char *text) {
  size_t n = strnlen(text, ZP_PID_TEXT_SIZE - 1);
  char head[2] = {n > 0 ? text[0] : '\0', n > 1 ? text[1] : '\0'};
  // For "4242" this writes '4', '2' and the NUL at indexes 2 to 4 while readers still stop at the
  // old head; the release store below then publishes "42".
  for (size_t i = 2; i <= n && n > 1; i++) {
    __atomic_store_n(&r->pidText[i], i < n ? text[i] : '\0', __ATOMIC_RELAXED);
  }
  uint16_t packed;
  std::memcpy(&packed, head, sizeof packed);
  __atomic_store_n(reinterpret_cast<uint16_t *>(r->pidText), packed, __ATOMIC_RELEASE);
}

void StorePidNumber(ProcessRecord *r, int value) {
  char text[24];
  std::snprintf(text, sizeof text, "%d", value);
  StorePidText(r, text);
}

int ParsePidText(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    // Checked at each digit, so value cannot overflow however long the text is. The extra 1 lets
    // "-2147483648" through; without its minus the number passes here but reads as 0 below.
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

RecordCall::RecordCall(ProcessRecord *r) : record_(r) {
  __atomic_fetch_add(&r->calls, 1, __ATOMIC_ACQ_REL);
}

RecordCall::~RecordCall() {
  // While the process is not known to have ended, the pidfd stays open for later calls.
  if (__atomic_sub_fetch(&record_->calls, 1, __ATOMIC_ACQ_REL) != 0 || !Ended(record_)) return;
  // Several calls may find the count at 0 one after another; one takes the
  // descriptor.
  const int32_t fd = __atomic_exchange_n(&record_->pidfd, 0, __ATOMIC_ACQ_REL);
  if (fd > 0) close(fd);
}

int ReadPid(const ProcessRecord *r) {
  char text[ZP_PID_TEXT_SIZE];
  LoadPidText(r, text);
  return ParsePidText(text);
}

}  // namespace zp
