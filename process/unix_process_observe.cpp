#include <cerrno>

#include "record_access.h"
#include "unix_process.h"

// TODO(observe): placeholders.
namespace {
ResultCode NotYet(ProcessRecord *record) {
  zp::StoreLastError(record, ENOSYS);
  return RESULT_OP_FAILED;
}
}  // namespace

extern "C" ResultCode unix_PingProcess(ProcessRecord *record) { return NotYet(record); }
extern "C" ResultCode unix_StopProcess(ProcessRecord *record) { return NotYet(record); }
extern "C" ResultCode unix_AdoptProcess(ProcessRecord *record) { return NotYet(record); }
extern "C" ResultCode unix_WaitForProcessTermination(ProcessRecord *record) {
  return NotYet(record);
}
extern "C" ResultCode unix_WaitForProcessTerminationWithTimeout(ProcessRecord *record, int32_t) {
  return NotYet(record);
}
extern "C" ResultCode unix_GetProcessExitCode(ProcessRecord *record) { return NotYet(record); }
