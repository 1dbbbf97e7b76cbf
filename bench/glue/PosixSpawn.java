// SPDX-License-Identifier: Apache-2.0
/**
 * posix_spawn + waitpid from the JVM through the benchmark's own small native library
 * (libZpGlueBenchNative.so), and the descriptor handling the benchmark needs.
 */
final class PosixSpawn {
  static {
    System.loadLibrary("ZpGlueBenchNative");
  }

  private PosixSpawn() {}

  /** Whether {@link #spawnAndWait} can close the descriptors from 3 up in the child. */
  static native boolean canCloseFrom();

  /**
   * Spawns {@code program} with {@code arguments} after it (null: none) and {@code environment} as
   * its whole environment (null: the JVM's), waits for it and returns its exit status.
   */
  static native int spawnAndWait(
      String program, String[] arguments, String[] environment, boolean closeFrom);

  /** Spawns {@code program} without arguments and returns its process id, not waiting for it. */
  static native int spawn(String program);

  /**
   * The library's C layer alone: unix_CreateProcess of {@code program} without arguments; returns
   * the child's process id, not waiting for it.
   */
  static native int launch(String program);

  /** The CPU time of this whole process so far (all its threads, none of its children), in ns. */
  static native long processCpuNanos();

  /** Waits for the child pid and returns its exit status. */
  static native int waitPid(int pid);

  /**
   * The library's C layer with nothing between: unix_CreateProcess + unix_WaitForProcessTermination
   * of {@code program} without arguments; returns its exit status.
   */
  static native int launchAndWait(String program);

  /**
   * The soft descriptor limit after raising it to at least {@code wanted}, or minus the hard one.
   */
  static native int raiseDescriptorLimit(int wanted);

  /** Opens {@code count} inheritable descriptors of /dev/null. */
  static native int[] openDescriptors(int count);

  static native void closeDescriptors(int[] fds);

  /**
   * Moves the calling thread to SCHED_IDLE (0 or the error number): a kill loop on it then lets
   * each killed process run its exit before the next kill is sent.
   */
  static native int idleThisThread();

  /**
   * {@code count} sleeping children of {@code program} (run with the one argument 1000) started
   * with posix_spawn, killed in one loop (on a SCHED_IDLE thread when {@code paced}) and watched by
   * pidfds in one epoll set, all in C: {start all s, kill loop s, kill to the last end s, then per
   * child from its kill to its end p50, p99 and max ms}. With {@code readStatus} an end counts once
   * the child's status and resource usage are read, and each child is collected after.
   */
  static native double[] sleepersKilled(
      String program, int count, boolean paced, boolean readStatus);
}
