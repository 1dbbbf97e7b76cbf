// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.util.Objects;

/**
 * How a process ended: with an exit code, or killed by a signal (and whether by its control
 * group's memory limit), and what it used. The status of an adopted process (one this virtual
 * machine did not start) is never learned: {@link #known()} is {@code false}.
 *
 * <pre>{@code
 * ExitStatus s = p.onExit().thenApply(ended -> p.status()).join();
 * if (s.signalled()) {
 *   System.out.println("killed by signal " + s.signal() + (s.coreDumped() ? ", core dumped" : ""));
 * } else if (s.known()) {
 *   System.out.println("exited with " + s.code());
 * }
 * }</pre>
 */
public final class ExitStatus {
  /** The end of an adopted process, whose parent collects it. */
  static final ExitStatus ADOPTED =
      new ExitStatus(false, -1, 0, false, false, null, "adopted process");

  /**
   * The end of a child whose status something else in this virtual machine took first: a wait for
   * any child in other native code, or SIGCHLD set to be ignored after supervision began.
   */
  static final ExitStatus COLLECTED_ELSEWHERE =
      new ExitStatus(false, -1, 0, false, false, null, "collected elsewhere");

  private final boolean known;
  private final int code;
  private final int signal;
  private final boolean coreDumped;
  private final boolean memoryKilled;
  private final ResourceUsage usage;
  private final String unknownWhy; // null when known

  private ExitStatus(
      boolean known,
      int code,
      int signal,
      boolean coreDumped,
      boolean memoryKilled,
      ResourceUsage usage,
      String unknownWhy) {
    this.known = known;
    this.code = code;
    this.signal = signal;
    this.coreDumped = coreDumped;
    this.memoryKilled = memoryKilled;
    this.usage = usage;
    this.unknownWhy = unknownWhy;
  }

  static ExitStatus exited(int code, ResourceUsage usage) {
    return new ExitStatus(true, code, 0, false, false, usage, null);
  }

  static ExitStatus killed(
      int signal, boolean coreDumped, boolean memoryKilled, ResourceUsage usage) {
    return new ExitStatus(true, -1, signal, coreDumped, memoryKilled, usage, null);
  }

  /**
   * Whether the status is known: {@code false} for an adopted process, whose parent (not this
   * virtual machine) collects it. A process this virtual machine started has a known status, even
   * when SIGCHLD was ignored as the virtual machine started (supervision restores its default
   * action); only one whose status other native code in this virtual machine collected first (a
   * wait for any child) has none.
   *
   * @return {@code true} when {@link #code()} and {@link #signal()} tell how the process ended
   */
  public boolean known() {
    return known;
  }

  /**
   * Whether a signal ended the process.
   *
   * @return {@code true} when the process was killed by {@link #signal()}
   */
  public boolean signalled() {
    return signal != 0;
  }

  /**
   * The exit code.
   *
   * @return the code the process passed to {@code exit} (0 to 255), or -1 after a signal or when the
   *     status is not known
   */
  public int code() {
    return code;
  }

  /**
   * The signal that ended the process.
   *
   * @return its number, or 0 when the process exited by itself or the status is not known
   */
  public int signal() {
    return signal;
  }

  /**
   * Whether the process left a core dump.
   *
   * @return {@code true} when the killing signal's action wrote one
   */
  public boolean coreDumped() {
    return coreDumped;
  }

  /**
   * Whether the kernel killed the process because its control group ran out of memory: a SIGKILL
   * while the group ({@link Launcher#memoryMax(long)}) reported a kill for memory in {@code
   * memory.events}.
   *
   * @return {@code true} for such a kill
   */
  public boolean killedForMemory() {
    return memoryKilled;
  }

  /**
   * What the process used until it ended, as the kernel accounted it when the process was
   * collected: its CPU time and peak resident size (with those of the children it collected
   * itself). For a whole control group see {@link SupervisedProcess#treeUsage()}.
   *
   * @return the usage, or {@code null} when the status is not known
   */
  public ResourceUsage usage() {
    return usage;
  }

  /** The value {@link Process#exitValue()} reports: the code, or 128 plus the signal. */
  int exitValue() {
    return signalled() ? 128 + signal : code;
  }

  @Override
  public String toString() {
    if (!known) return "unknown (" + unknownWhy + ")";
    if (!signalled()) return "exit code " + code;
    return "signal "
        + signal
        + (coreDumped ? " (core dumped)" : "")
        + (memoryKilled ? " (out of memory)" : "");
  }

  @Override
  public boolean equals(Object other) {
    if (!(other instanceof ExitStatus)) return false;
    ExitStatus o = (ExitStatus) other;
    return known == o.known
        && code == o.code
        && signal == o.signal
        && coreDumped == o.coreDumped
        && memoryKilled == o.memoryKilled
        && Objects.equals(unknownWhy, o.unknownWhy);
  }

  @Override
  public int hashCode() {
    return ((known ? 1 : 0) * 31 + code) * 31 + signal * 2 + (coreDumped ? 1 : 0);
  }
}
