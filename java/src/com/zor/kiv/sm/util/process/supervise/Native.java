package com.zor.kiv.sm.util.process.supervise;

import com.zor.kiv.sm.util.process.internal.NativeLibraries;
import java.io.FileDescriptor;

/**
 * The natives of {@code libZpProcessSupervision.so}. Every failure comes back as a value: an errno,
 * or a negated one where the call otherwise returns a descriptor.
 */
final class Native {
  static {
    NativeLibraries.load("ZpProcessSupervision");
  }

  private Native() {}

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
      long[] limits);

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

  /** The status of an ended child (see supervise_natives.cpp). */
  static native long reap(int pidfd, int mode);

  static native int sendSignal(int pidfd, int signal);

  static native int signalGroup(int pgid, int signal);

  static native int pidfdOpen(int pid);

  static native void close(int fd);

  static native int processGroupOf(int pid);

  static native int[] groupMembers(int pgid);

  static native FileDescriptor descriptor(int fd);

  static native String errnoName(int errno);

  static native String errnoText(int errno);
}
