#include <cerrno>

#include "record_access.h"
#include "unix_process.h"

// TODO(launch): placeholder.
extern "C" ResultCode unix_CreateProcess(const char *, CStrArray *, CStrArray *, const char *,
                                         int32_t, CStrArray *, int32_t, const char *,
                                         const char *, int32_t, ProcessRecord *record) {
  zp::StoreLastError(record, ENOSYS);
  zp::StoreAlive(record, 0);
  return RESULT_OP_FAILED;
}
