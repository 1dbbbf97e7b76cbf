// Observation, stop and wait.
//
// A child of this process is observed through its wait status; any other
// process only through the existence check (kill with signal 0), so its exit
// code is never learned.
//
// Several threads may use one record at once: one blocked in a wait while
// others ping, stop or ask for the exit code. Two rules keep them consistent
// without a lock:
//  - A status query only peeks (WNOWAIT). Whoever sees the ended status
//    publishes exitCode and then alive 0, and only after that reaps. Every
//    thread that peeks the same zombie decodes the same status, and a thread
//    that meets ECHILD (someone else reaped) can only do so after exitCode was
//    stored, so no reader sees alive 0 with an exitCode not yet written.
//  - An end is final: outside the adoption a liveness check never raises
//    alive from 0 back to 1. A process found later under the same id is
//    another process, or the child itself in the instant after a sibling
//    thread collected it and before the kernel dropped its id, when the
//    existence check still succeeds.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "observe_internal.h"
#include "record_access.h"
#include "unix_process.h"

namespace zp {

namespace {

// Repetitions of the liveness check's status query after EINTR.
constexpr int kQueryRetries = 5;
constexpr int64_t kPollIntervalSeconds = 2;
constexpr int32_t kNoLimit = -1;

enum class Status { kNone, kEnded, kStopped };

// Reads a status report as the bit tests on a wait status would: an exit
// gives its status (0 to 255), a death by signal the signal number without
// the core-dump flag, a stop counts as alive.
Status Decode(const siginfo_t &info, int32_t *exitCode) {
  switch (info.si_code) {
    case CLD_EXITED:
      *exitCode = info.si_status & 0xff;
      return Status::kEnded;
    case CLD_KILLED:
    case CLD_DUMPED:
      *exitCode = info.si_status & 0x7f;
      return Status::kEnded;
    case CLD_STOPPED:
    case CLD_TRAPPED:
      return Status::kStopped;
    default:
      return Status::kNone;
  }
}

// Collects the zombie whose status was already published. ECHILD means that
// another thread collected it, having published the same status first.
void Reap(int pid) {
  int status;
  while (waitpid(pid, &status, WNOHANG) == -1 && errno == EINTR) {
  }
}

// Only the adoption may turn alive from 0 to 1; for every other caller a
// record found alive already says so.
enum class Found { kKeepAlive, kSetAlive };

void MarkFound(ProcessRecord *record, Found found) {
  if (found == Found::kSetAlive) StoreAlive(record, 1);
}

ResultCode ExistenceCheck(ProcessRecord *record, Found found) {
  int pid = ReadPid(record);
  if (pid <= 0) {
    StoreLastError(record, 0);
    return RESULT_OK;
  }
  if (kill(pid, 0) == 0) {
    MarkFound(record, found);
    StoreLastError(record, 0);
    return RESULT_OK;
  }
  int err = errno;
  if (err == ESRCH) {
    StoreAlive(record, 0);
    StoreLastError(record, 0);
    return RESULT_OK;
  }
  StoreLastError(record, err);
  return RESULT_OP_FAILED;
}

ResultCode LivenessCheck(ProcessRecord *record, Found found) {
  int pid = ReadPid(record);
  if (pid <= 0) {
    // Awaiting launch, or a launch that failed: nothing to ask the system.
    StoreLastError(record, 0);
    return RESULT_OK;
  }
  siginfo_t info;
  int rc;
  int retries = 0;
  do {
    std::memset(&info, 0, sizeof info);
    errno = 0;
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc == -1 && errno == EINTR && retries++ < kQueryRetries);
  int err = errno;
  StoreLastError(record, err);

  if (rc == 0 && info.si_pid == pid) {
    int32_t exitCode = 0;
    switch (Decode(info, &exitCode)) {
      case Status::kStopped:
        MarkFound(record, found);
        StoreLastError(record, 0);
        return RESULT_OK;
      case Status::kEnded:
        StoreExitCode(record, exitCode);
        StoreAlive(record, 0);
        StoreLastError(record, 0);
        Reap(pid);
        return RESULT_OK;
      case Status::kNone:
        break;
    }
  }
  if (rc == -1 && err != ECHILD) return RESULT_OP_FAILED;
  return ExistenceCheck(record, found);
}

// Follows the pidfd of the process the record names. The record's id may
// change while a wait runs (another thread launches the process), so it is
// re-read before every pause.
class PidWatch {
 public:
  explicit PidWatch(const WaitHooks &hooks) : hooks_(hooks) {}
  ~PidWatch() { Close(); }
  PidWatch(const PidWatch &) = delete;
  PidWatch &operator=(const PidWatch &) = delete;

  void Follow(int pid) {
    if (pid == pid_) return;
    Close();
    pid_ = pid;
    ended_ = spent_ = false;
    if (pid <= 0) return;
    int fd = hooks_.openPidfd(pid);
    if (fd >= 0) {
      fd_ = fd;
    } else if (fd == -ESRCH) {
      ended_ = true;  // gone between the check and the open
    }
  }

  // Whether the pause can end early on the process's end. Once a wake has
  // been acted on the pidfd stays readable, so a process still found then (a
  // zombie its parent has not reaped) is paused for with plain sleeps.
  bool Armed() const { return !spent_ && (fd_ >= 0 || ended_); }

  bool WaitForEnd(int64_t ms) { return ended_ || hooks_.pause(fd_, ms); }
  void Spend() { spent_ = true; }

 private:
  void Close() {
    if (fd_ >= 0) hooks_.closeFd(fd_);
    fd_ = -1;
  }

  const WaitHooks &hooks_;
  int pid_ = 0;
  int fd_ = -1;
  bool ended_ = false;
  bool spent_ = false;
};

// One pause of the polling wait. Sets *gone when the process was found ended
// during the pause; the pause still counts in full towards the elapsed time.
ResultCode Pause(ProcessRecord *record, PidWatch &watch, int64_t ms, const WaitHooks &hooks,
                 bool *gone) {
  int64_t deadline = hooks.nowMs() + ms;
  watch.Follow(ReadPid(record));
  if (!watch.Armed()) {
    hooks.pause(-1, ms);
    return RESULT_OK;
  }
  if (!watch.WaitForEnd(ms)) return RESULT_OK;
  watch.Spend();
  // The pidfd turns readable when the process ends, a moment before its
  // parent reaps it; until then the existence check still finds it.
  for (int64_t delay : kRecheckDelaysMs) {
    if (delay > 0) hooks.pause(-1, delay);
    ResultCode rc = hooks.check(record);
    if (rc != RESULT_OK) return rc;
    if (LoadAlive(record) == 0) {
      *gone = true;
      return RESULT_OK;
    }
  }
  int64_t left = deadline - hooks.nowMs();
  if (left > 0) hooks.pause(-1, left);
  return RESULT_OK;
}

ResultCode Ping(ProcessRecord *record) { return LivenessCheck(record, Found::kKeepAlive); }

int OpenPidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
#else
  (void)pid;
  return -ENOSYS;
#endif
}

void CloseFd(int fd) { close(fd); }

bool PauseOnFd(int fd, int64_t ms) {
  if (fd < 0) {
    poll(nullptr, 0, static_cast<int>(ms));
    return false;
  }
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return poll(&p, 1, static_cast<int>(ms)) > 0;
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr WaitHooks kSystemHooks = {Ping, OpenPidfd, CloseFd, PauseOnFd, MonotonicMs};

}  // namespace

const WaitHooks &SystemWaitHooks() { return kSystemHooks; }

ResultCode PollingWait(ProcessRecord *record, int32_t timeoutSeconds, const WaitHooks &hooks) {
  StoreLastError(record, 0);
  const bool unlimited = timeoutSeconds == kNoLimit;
  if (!unlimited && timeoutSeconds <= 0) return RESULT_PROCESS_STILL_ACTIVE;
  PidWatch watch(hooks);
  int64_t elapsed = 0;
  bool running = true;
  for (;;) {
    ResultCode rc = hooks.check(record);
    if (rc != RESULT_OK) return rc;
    running = LoadAlive(record) != 0;
    if (!running) break;
    // A check follows the last pause too, so that a process that ended
    // during it is not reported as still active.
    if (!unlimited && elapsed >= timeoutSeconds) break;
    int64_t pause = kPollIntervalSeconds;
    if (!unlimited && timeoutSeconds - elapsed <= 1) pause = timeoutSeconds - elapsed;
    bool gone = false;
    rc = Pause(record, watch, pause * 1000, hooks, &gone);
    if (rc != RESULT_OK) return rc;
    if (gone) {
      running = false;
      break;
    }
    elapsed += pause;
  }
  return running ? RESULT_PROCESS_STILL_ACTIVE : RESULT_OK;
}

}  // namespace zp

extern "C" ResultCode unix_PingProcess(ProcessRecord *record) { return zp::Ping(record); }

extern "C" ResultCode unix_StopProcess(ProcessRecord *record) {
  int pid = zp::ReadPid(record);
  if (pid <= 0 || kill(pid, SIGTERM) == 0) {
    zp::StoreLastError(record, 0);
    return RESULT_OK;
  }
  int err = errno;
  if (err == ESRCH) {
    zp::StoreLastError(record, 0);
    return RESULT_OK;
  }
  if (zp::Ping(record) == RESULT_OK && zp::LoadAlive(record) == 1) {
    zp::StoreLastError(record, err);
    return RESULT_OP_FAILED;
  }
  zp::StoreLastError(record, 0);
  return RESULT_OK;
}

extern "C" ResultCode unix_AdoptProcess(ProcessRecord *record) {
  if (zp::ReadPid(record) <= 0) {
    zp::StoreAlive(record, 0);
    zp::StoreLastError(record, 0);
    return RESULT_PROCESS_HAS_EXITED;
  }
  ResultCode rc = zp::LivenessCheck(record, zp::Found::kSetAlive);
  if (rc != RESULT_OK) return rc;
  zp::StoreLastError(record, 0);
  return zp::LoadAlive(record) == 1 ? RESULT_OK : RESULT_PROCESS_HAS_EXITED;
}

extern "C" ResultCode unix_GetProcessExitCode(ProcessRecord *record) {
  ResultCode rc = zp::Ping(record);
  if (rc != RESULT_OK) return rc;
  zp::StoreLastError(record, 0);
  return zp::LoadAlive(record) == 1 ? RESULT_PROCESS_STILL_ACTIVE : RESULT_OK;
}

extern "C" ResultCode unix_WaitForProcessTerminationWithTimeout(ProcessRecord *record,
                                                                int32_t timeoutSeconds) {
  return zp::PollingWait(record, timeoutSeconds, zp::SystemWaitHooks());
}

extern "C" ResultCode unix_WaitForProcessTermination(ProcessRecord *record) {
  int pid = zp::ReadPid(record);
  // Not launched yet, or its launch failed: poll the record, which follows the
  // process once another thread has launched it.
  if (pid <= 0) return zp::PollingWait(record, -1, zp::SystemWaitHooks());
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1) {
      int err = errno;
      if (err == EINTR) continue;
      // Not a child, or another thread reaped it first.
      if (err == ECHILD) return zp::PollingWait(record, -1, zp::SystemWaitHooks());
      zp::StoreLastError(record, err);
      return RESULT_OP_FAILED;
    }
    if (info.si_pid != pid) continue;
    int32_t exitCode = 0;
    switch (zp::Decode(info, &exitCode)) {
      case zp::Status::kEnded:
        zp::StoreExitCode(record, exitCode);
        zp::StoreLastError(record, 0);
        zp::StoreAlive(record, 0);
        zp::Reap(pid);
        return RESULT_OK;
      case zp::Status::kStopped: {
        // Only a tracing parent hears of stops without asking; the report
        // would come back at once if it stayed, so take it (and only it).
        siginfo_t stop;
        std::memset(&stop, 0, sizeof stop);
        waitid(P_PID, static_cast<id_t>(pid), &stop, WSTOPPED | WNOHANG);
        break;
      }
      case zp::Status::kNone:
        break;
    }
  }
}
