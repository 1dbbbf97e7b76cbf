// SPDX-License-Identifier: Apache-2.0
// Observation, stop and wait.
//
// A child of this process is observed through its wait status; any other
// process only through the existence check (signal 0), so its exit code is
// never learned. An adopted process is never asked for its status, even when
// it is a child of this process: its status belongs to whoever started it
// (a JVM's own child waited for elsewhere), and a peek could lead to a reap.
//
// Process ids are reused, so where the record has a pidfd every signal and
// status query goes through it and can reach only the process it names, never
// a stranger that took the id later. Without one (a kernel without pidfds)
// they go by id. The pidfd stays open while the process may still be asked
// about: every exported call counts itself in the record (RecordCall), and
// the last to leave a record whose end is known closes it.
//
// An end is final. Once alive is 0 (the process ended, or its launch failed
// and its child may not even be collected yet) no call asks the system about
// the process, signals it or waits for it: each answers from the record, and
// lastError keeps the detail the end left.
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
//  - A child can also be gone with nobody having collected it: with SIGCHLD
//    ignored (SIG_IGN or SA_NOCLDWAIT) the kernel drops its status as it
//    ends. A query that meets ECHILD while alive still reads 1 knows that no
//    thread published an end, so the end is recorded as one whose status is
//    unknown: alive 0 beside lastError ECHILD, exitCode untouched. What the
//    end's observer stored in lastError is left alone by later checks that
//    only find the process gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monotonic_clock.h"
#include "observe_internal.h"
#include "process_target.h"
#include "record_access.h"
#include "unix_process.h"

namespace zp {

namespace {

// Repetitions of the liveness check's status query after EINTR.
constexpr int kQueryRetries = 5;
constexpr int64_t kPollIntervalSeconds = 2;
constexpr int32_t kNoLimit = -1;
constexpr int kFirstFreeFd = 3;

// The record's process, with 0 for no pidfd as the record marks it.
ProcessTarget ReadTarget(const ProcessRecord *record) {
  // The id first: a launch stores the pidfd before it publishes the id.
  int pid = ReadPid(record);
  return {pid, pid > 0 ? LoadPidfd(record) : 0};
}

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
void Reap(const ProcessTarget &t) {
  siginfo_t info;
  while (QueryStatus(t, &info, WEXITED | WNOHANG) == -1 && errno == EINTR) {
  }
}

// Publishes the end of a child: the status, then the detail, then alive 0, so
// that a thread that sees alive 0 also sees both.
void PublishEnd(ProcessRecord *record, int32_t exitCode) {
  StoreExitCode(record, exitCode);
  StoreLastError(record, 0);
  StoreAlive(record, 0);
}

// Only the adoption may turn alive from 0 to 1; for every other caller a
// record found alive already says so.
enum class Found { kKeepAlive, kSetAlive };

void MarkFound(ProcessRecord *record, Found found) {
  if (found == Found::kSetAlive) StoreAlive(record, 1);
}

ResultCode ExistenceCheck(ProcessRecord *record, const ProcessTarget &t, Found found) {
  if (SignalTarget(t, 0) == 0) {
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

// The status query of a child found none to give (ECHILD): either another
// thread collected the child, and published its end before, or nobody could
// (see the top of the file).
ResultCode NoStatusLeft(ProcessRecord *record, const ProcessTarget &t) {
  const bool published = LoadAlive(record) == 0;  // read after the query
  if (SignalTarget(t, 0) == 0) {
    // Not a child of ours at all, or the id of one already collected.
    if (!published) StoreLastError(record, 0);
    return RESULT_OK;
  }
  int err = errno;
  if (err != ESRCH) {
    StoreLastError(record, err);
    return RESULT_OP_FAILED;
  }
  if (!published) {
    StoreLastError(record, ECHILD);
    StoreAlive(record, 0);
  }
  return RESULT_OK;
}

ResultCode LivenessCheck(ProcessRecord *record, Found found) {
  ProcessTarget t = ReadTarget(record);
  if (t.pid <= 0) {
    // Awaiting launch, or a launch that failed: nothing to ask the system.
    StoreLastError(record, 0);
    return RESULT_OK;
  }
  if (IsAdopted(record)) return ExistenceCheck(record, t, found);
  siginfo_t info;
  int rc;
  int retries = 0;
  do {
    rc = QueryStatus(t, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc == -1 && errno == EINTR && retries++ < kQueryRetries);
  if (rc == -1) {
    int err = errno;
    if (err == ECHILD) return NoStatusLeft(record, t);
    StoreLastError(record, err);
    return RESULT_OP_FAILED;
  }
  if (info.si_pid == t.pid) {
    int32_t exitCode = 0;
    switch (Decode(info, &exitCode)) {
      case Status::kStopped:
        MarkFound(record, found);
        StoreLastError(record, 0);
        return RESULT_OK;
      case Status::kEnded:
        PublishEnd(record, exitCode);
        Reap(t);
        return RESULT_OK;
      case Status::kNone:
        break;
    }
  }
  return ExistenceCheck(record, t, found);
}

// Follows the pidfd of the process the record names: the record's own, or,
// for a record without one, one opened for the wait. The record's id may
// change while a wait runs (another thread launches the process), so it is
// re-read before every pause.
class PidWatch {
 public:
  explicit PidWatch(const WaitHooks &hooks) : hooks_(hooks) {}
  ~PidWatch() { Close(); }
  PidWatch(const PidWatch &) = delete;
  PidWatch &operator=(const PidWatch &) = delete;

  void Follow(const ProcessRecord *record) {
    ProcessTarget t = ReadTarget(record);
    if (t.pid == pid_) return;
    Close();
    pid_ = t.pid;
    ended_ = spent_ = false;
    if (t.pid <= 0) return;
    if (t.pidfd > 0) {
      fd_ = t.pidfd;
      return;
    }
    int fd = hooks_.openPidfd(t.pid);
    if (fd >= 0) {
      fd_ = fd;
      owned_ = true;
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
    if (owned_) hooks_.closeFd(fd_);
    fd_ = -1;
    owned_ = false;
  }

  const WaitHooks &hooks_;
  int pid_ = 0;
  int fd_ = -1;
  bool owned_ = false;  // opened here, not the record's
  bool ended_ = false;
  bool spent_ = false;
};

// One pause of the polling wait. Sets *gone when the process was found ended
// during the pause; the pause still counts in full towards the elapsed time.
ResultCode Pause(ProcessRecord *record, PidWatch &watch, int64_t ms, const WaitHooks &hooks,
                 bool *gone) {
  int64_t deadline = hooks.nowMs() + ms;
  watch.Follow(record);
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

ResultCode Ping(ProcessRecord *record) {
  if (Ended(record)) return RESULT_OK;
  return LivenessCheck(record, Found::kKeepAlive);
}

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

constexpr WaitHooks kSystemHooks = {Ping, OpenPidfd, CloseFd, PauseOnFd, MonotonicMillis};

// Moves a fresh close-on-exec descriptor to 3 or above, so that it can never
// be taken for a standard one (or for "none").
int AboveStandardFds(int fd) {
  if (fd >= kFirstFreeFd) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
  int err = errno;
  close(fd);
  return moved >= 0 ? moved : -err;
}

// Without pidfds: whether the id names a process (its main thread) rather
// than one of the other threads of a process. tgkill with the id as both
// process and thread finds only a main thread.
bool NamesAProcess(int pid) { return syscall(SYS_tgkill, pid, pid, 0) == 0 || errno != ESRCH; }

ResultCode AdoptionFindsNothing(ProcessRecord *record) {
  StoreAlive(record, 0);
  StoreLastError(record, 0);
  return RESULT_PROCESS_HAS_EXITED;
}

enum class Naming { kNamed, kNoProcess, kFailed };

// Gives the record of a process being adopted its pidfd, which *opened is
// set to; without pidfds the record goes on by id. kNoProcess also for the
// id of a thread that is not its process's main thread; kFailed with the
// detail in lastError.
Naming NameAdoptedProcess(ProcessRecord *record, int pid, int (*openPidfd)(int), int *opened) {
  int fd = openPidfd(pid);
  if (fd >= 0) fd = AboveStandardFds(fd);
  if (fd >= 0) {
    *opened = fd;
    StorePidfd(record, fd);
    return Naming::kNamed;
  }
  switch (-fd) {
    case ESRCH:
    case EINVAL:  // a thread's id (ENOENT on newer kernels)
    case ENOENT:
      return Naming::kNoProcess;
    case ENOSYS:  // no pidfds here, or a filter that forbids them
    case EPERM:
      return NamesAProcess(pid) ? Naming::kNamed : Naming::kNoProcess;
    default:
      StoreLastError(record, -fd);
      return Naming::kFailed;
  }
}

}  // namespace

const WaitHooks &SystemWaitHooks() { return kSystemHooks; }

int OpenProcessPidfd(int pid) {
  const int fd = OpenPidfd(pid);
  return fd >= 0 ? AboveStandardFds(fd) : fd;
}

int SignalProcess(ProcessRecord *record, int sig) {
  RecordCall call(record);
  if (Ended(record)) return 0;
  ProcessTarget t = ReadTarget(record);
  return t.pid > 0 ? SignalTarget(t, sig) : 0;
}

ResultCode AdoptWith(ProcessRecord *record, int (*openPidfd)(int pid)) {
  StoreAdopted(record);
  int pid = ReadPid(record);
  if (pid <= 0) return AdoptionFindsNothing(record);
  int opened = 0;
  if (LoadPidfd(record) == 0) {
    Naming naming = NameAdoptedProcess(record, pid, openPidfd, &opened);
    if (naming == Naming::kNoProcess) return AdoptionFindsNothing(record);
    if (naming == Naming::kFailed) return RESULT_OP_FAILED;
  }
  ResultCode rc = LivenessCheck(record, Found::kSetAlive);
  if (rc == RESULT_OK) StoreLastError(record, 0);
  const bool running = rc == RESULT_OK && LoadAlive(record) == 1;
  if (!running && opened > 0) {
    // A failed adoption leaves no descriptor behind; nobody else has the
    // record yet.
    StorePidfd(record, 0);
    close(opened);
  }
  if (rc != RESULT_OK) return rc;
  return running ? RESULT_OK : RESULT_PROCESS_HAS_EXITED;
}

ResultCode PollingWait(ProcessRecord *record, int32_t timeoutSeconds, const WaitHooks &hooks) {
  const bool unlimited = timeoutSeconds == kNoLimit;
  if (!unlimited && timeoutSeconds <= 0) {
    StoreLastError(record, 0);
    return RESULT_PROCESS_STILL_ACTIVE;
  }
  // No clearing of lastError here: every check writes it, except one that
  // finds an end already recorded, whose detail stays.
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

extern "C" ResultCode unix_PingProcess(ProcessRecord *record) {
  zp::RecordCall call(record);
  return zp::Ping(record);
}

extern "C" ResultCode unix_StopProcess(ProcessRecord *record) {
  zp::RecordCall call(record);
  if (zp::Ended(record)) return RESULT_OK;
  zp::ProcessTarget t = zp::ReadTarget(record);
  if (t.pid <= 0 || zp::SignalTarget(t, SIGTERM) == 0) {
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
  zp::RecordCall call(record);
  return zp::AdoptWith(record, zp::SystemWaitHooks().openPidfd);
}

extern "C" ResultCode unix_GetProcessExitCode(ProcessRecord *record) {
  zp::RecordCall call(record);
  ResultCode rc = zp::Ping(record);
  if (rc != RESULT_OK) return rc;
  if (zp::LoadAlive(record) == 1) {
    zp::StoreLastError(record, 0);
    return RESULT_PROCESS_STILL_ACTIVE;
  }
  // Ended: lastError is 0, ECHILD for a status nobody could collect, or the
  // detail of a failed launch.
  return RESULT_OK;
}

extern "C" ResultCode unix_WaitForProcessTerminationWithTimeout(ProcessRecord *record,
                                                                int32_t timeoutSeconds) {
  zp::RecordCall call(record);
  return zp::PollingWait(record, timeoutSeconds, zp::SystemWaitHooks());
}

extern "C" ResultCode unix_WaitForProcessTermination(ProcessRecord *record) {
  zp::RecordCall call(record);
  if (zp::Ended(record)) return RESULT_OK;
  zp::ProcessTarget t = zp::ReadTarget(record);
  // Not launched yet, or its launch failed: poll the record, which follows the
  // process once another thread has launched it. An adopted process is only
  // watched, never waited for.
  if (t.pid <= 0 || zp::IsAdopted(record)) {
    return zp::PollingWait(record, -1, zp::SystemWaitHooks());
  }
  for (;;) {
    siginfo_t info;
    if (zp::QueryStatus(t, &info, WEXITED | WNOWAIT) == -1) {
      int err = errno;
      if (err == EINTR) continue;
      // Not a child, another thread reaped it first, or its status was lost.
      if (err == ECHILD) return zp::PollingWait(record, -1, zp::SystemWaitHooks());
      zp::StoreLastError(record, err);
      return RESULT_OP_FAILED;
    }
    if (info.si_pid != t.pid) continue;
    int32_t exitCode = 0;
    switch (zp::Decode(info, &exitCode)) {
      case zp::Status::kEnded:
        zp::PublishEnd(record, exitCode);
        zp::Reap(t);
        return RESULT_OK;
      case zp::Status::kStopped: {
        // Only a tracing parent hears of stops without asking; the report
        // would come back at once if it stayed, so take it (and only it).
        siginfo_t stop;
        zp::QueryStatus(t, &stop, WSTOPPED | WNOHANG);
        break;
      }
      case zp::Status::kNone:
        break;
    }
  }
}
