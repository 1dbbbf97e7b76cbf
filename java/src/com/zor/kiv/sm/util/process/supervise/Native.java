// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import com.zor.kiv.sm.util.process.internal.NativeLibraries;
import java.io.FileDescriptor;
import java.io.IOException;

/**
 * The natives of {@code libZpProcessSupervision.so}. Every failure comes back as a value: an errno,
 * or a negated one where the call otherwise returns a descriptor.
 */
final class Native {
  private Native() {}

  /**
   * Loads the library of these natives, before the first of them is called. A failure throws, and
   * the next call tries again.
   *
   * @throws IOException naming the paths tried and the reason
   */
  static void load() throws IOException {
    NativeLibraries.load("ZpProcessSupervision");
    keepChildStatuses();
  }

  // How a standard descriptor is set up (the numbers of supervise_natives.cpp).
  static final int PIPE = 0;
  static final int INHERIT = 1;
  static final int READ = 2;
  static final int WRITE = 3;
  static final int APPEND = 4;
  static final int MERGE = 5;

  /** A descriptor of this process, given in the slot after the three kinds (kind index + 3). */
  static final int DESCRIPTOR = 6;

  // Flags of launch.
  static final int SET_PRIORITY = 1;
  static final int SET_FILE_MASK = 2;
  static final int REPLACE_ENVIRONMENT = 4;
  static final int IGNORE_TERMINAL_SIGNALS = 8;

  // Process group modes.
  static final int GROUP_INHERIT = 0;
  static final int GROUP_SET = 1;
  static final int GROUP_SESSION = 2;

  // Slots of the answer of launch.
  static final int RESULT = 0;
  static final int DETAIL = 1;
  static final int STREAM = 2;
  static final int PID = 3;
  static final int PIDFD = 4;
  static final int STDIN = 5;
  static final int CGROUP_FD = 8;

  /** Room for the name of a new control group, or the controller a refused limit needs. */
  static final int CGROUP_NAME_SIZE = 256;

  // Limits of a control group (the kinds of unix_launch.h).
  static final int CGROUP_MEMORY_MAX = 1;
  static final int CGROUP_MEMORY_SWAP_MAX = 2;
  static final int CGROUP_PIDS_MAX = 3;
  static final int CGROUP_CPU_MAX = 4;
  static final int CGROUP_CPU_WEIGHT = 5;
  static final long CGROUP_UNLIMITED = -1;

  // Bits of cgroupState.
  static final int CGROUP_POPULATED = 1;
  static final int CGROUP_FROZEN = 2;

  static native int[] launch(
      byte[] executable,
      byte[][] arguments,
      byte[][] environment,
      byte[] directory,
      int flags,
      int priority,
      int fileMask,
      byte[] user,
      byte[] group,
      int groupMode,
      int processGroup,
      int[] redirects,
      byte[][] paths,
      long[] limits,
      byte[] cgroupParent,
      long[] cgroupLimits,
      byte[] cgroupName);

  static native int epollCreate();

  static native int eventCreate();

  static native int watch(int epfd, int fd, long key, boolean oneShot);

  static native int rearm(int epfd, int fd, long key);

  static native int await(int epfd, long[] keys, int timeoutMs);

  static native void wake(int eventFd);

  static native void drain(int eventFd);

  /** How {@link #reap} collects (the numbers of supervise_natives.cpp). */
  static final int REAP_IF_ENDED = 0;

  static final int REAP_WAITING = 1;

  /** Reads the status of an ended child and leaves it to be collected later. */
  static final int PEEK_IF_ENDED = 2;

  /**
   * The status of an ended child (see supervise_natives.cpp); usage (null, or 3 longs) gets its user
   * and system CPU microseconds and peak resident kilobytes.
   */
  static native long reap(int pidfd, int mode, long[] usage);

  static native int sendSignal(int pidfd, int signal);

  static native int signalGroup(int pgid, int signal);

  static native int pidfdOpen(int pid);

  static native void close(int fd);

  static native int processGroupOf(int pid);

  /** The group of the process of pidfd (whose id is pid), or -ESRCH once it has ended. */
  static native int groupOfPidfd(int pidfd, int pid);

  /** Whether the process of pidfd has ended (it may still wait to be collected). */
  static native boolean hasEnded(int pidfd);

  /** Puts SIGCHLD back to its default action when it is ignored, so that children keep a status. */
  static native int keepChildStatuses();

  /**
   * One pass over /proc: the running processes of the groups given (ascending), as pid, group
   * pairs, or null when /proc could not be read whole.
   */
  static native int[] scanGroups(int[] groups);

  /** The mount point of the cgroup v2 hierarchy, or null. */
  static native byte[] cgroupMount();

  /** A descriptor for the notices of changes of any number of groups, or -errno. */
  static native int cgroupNotices();

  /** Watches the group's cgroup.events through notifyFd: the watch's number, or -errno. */
  static native int cgroupWatch(int notifyFd, int groupFd);

  static native void cgroupUnwatch(int notifyFd, int watch);

  /** The numbers of the watches with changes, into watches; their count. */
  static native int cgroupNoticed(int notifyFd, int[] watches);

  /** {@link #CGROUP_POPULATED} and {@link #CGROUP_FROZEN} bits, or -errno. */
  static native int cgroupState(int groupFd);

  /** The number of members signalled, or -errno. */
  static native int cgroupSignal(int groupFd, int signal);

  static native int cgroupKill(int groupFd);

  static native int cgroupFreeze(int groupFd, boolean frozen);

  /** CPU, user and system microseconds, memory peak, pids peak, OOM kills; -1 where unknown. */
  static native void cgroupUsage(int groupFd, long[] out);

  /** Removes the group with the groups beneath it; 0 or errno. */
  static native int cgroupRemove(byte[] path);

  /** A pidfd for pid while it runs in group pgid; -ESRCH when it does not, else -errno. */
  static native int openMember(int pid, int pgid);

  static native FileDescriptor descriptor(int fd);

  static native String errnoName(int errno);

  static native String errnoText(int errno);
}
