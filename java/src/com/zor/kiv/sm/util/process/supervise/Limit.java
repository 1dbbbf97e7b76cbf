// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

/**
 * A resource limit a started program receives, set with {@link Launcher#limit}. Each constant
 * stands for the Linux resource of the same name ({@code RLIMIT_NOFILE} for {@link #NOFILE}, and so
 * on); see {@code setrlimit(2)} for what each one limits and in which unit.
 *
 * <pre>{@code
 * new Launcher("/usr/bin/server")
 *     .limit(Limit.NOFILE, 65536, 65536) // descriptors
 *     .limit(Limit.CORE, 0, 0) // no core files
 *     .limit(Limit.AS, 4L << 30, Limit.INFINITY) // 4 GiB of address space, soft
 *     .start();
 * }</pre>
 */
public enum Limit {
  /** CPU time in seconds ({@code RLIMIT_CPU}). */
  CPU(0),
  /** Largest file the process may create, in bytes ({@code RLIMIT_FSIZE}). */
  FSIZE(1),
  /** Size of the data segment, in bytes ({@code RLIMIT_DATA}). */
  DATA(2),
  /** Size of the main thread's stack, in bytes ({@code RLIMIT_STACK}). */
  STACK(3),
  /** Largest core dump, in bytes; 0 writes none ({@code RLIMIT_CORE}). */
  CORE(4),
  /** Resident set size, in bytes; not enforced by current kernels ({@code RLIMIT_RSS}). */
  RSS(5),
  /** Processes of the real user ({@code RLIMIT_NPROC}). */
  NPROC(6),
  /** One more than the highest descriptor number the process may open ({@code RLIMIT_NOFILE}). */
  NOFILE(7),
  /** Memory that may be locked into RAM, in bytes ({@code RLIMIT_MEMLOCK}). */
  MEMLOCK(8),
  /** Size of the address space, in bytes ({@code RLIMIT_AS}). */
  AS(9),
  /** File locks ({@code RLIMIT_LOCKS}). */
  LOCKS(10),
  /** Signals that may be queued ({@code RLIMIT_SIGPENDING}). */
  SIGPENDING(11),
  /** Bytes in POSIX message queues ({@code RLIMIT_MSGQUEUE}). */
  MSGQUEUE(12),
  /** Ceiling of the niceness, as 20 minus the niceness ({@code RLIMIT_NICE}). */
  NICE(13),
  /** Ceiling of the real-time priority ({@code RLIMIT_RTPRIO}). */
  RTPRIO(14),
  /** Real-time CPU time without a blocking call, in microseconds ({@code RLIMIT_RTTIME}). */
  RTTIME(15);

  /** The value that stands for no limit ({@code RLIM_INFINITY}). */
  public static final long INFINITY = -1L;

  private final int resource;

  Limit(int resource) {
    this.resource = resource;
  }

  /**
   * The kernel's number of this resource.
   *
   * @return the {@code RLIMIT_*} value
   */
  public int resource() {
    return resource;
  }

  static Limit ofResource(int resource) {
    for (Limit limit : values()) {
      if (limit.resource == resource) return limit;
    }
    return null;
  }
}
