// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.time.Duration;
import java.util.OptionalLong;

/**
 * What a process, or the whole control group of one, used until it ended: CPU time as the kernel
 * accounted it, and, where the kernel keeps them, the peak of its memory, the most processes it
 * held at once and how many of them the kernel's memory limit killed. A process's own usage ({@link
 * ExitStatus#usage()}) comes from the kernel's resource usage of the collected child, and covers
 * the children it collected itself; a control group's ({@link SupervisedProcess#treeUsage()}) covers
 * every process that ever belonged to it.
 *
 * <pre>{@code
 * SupervisedProcess p = new Launcher("make", "-j8").start();
 * p.waitFor();
 * ResourceUsage used = p.status().usage();
 * System.out.println("CPU " + used.cpuTime() + ", peak memory "
 *     + used.peakMemoryBytes().orElse(-1) + " bytes");
 * }</pre>
 */
public final class ResourceUsage {
  private final long userMicros;
  private final long systemMicros;
  private final long peakMemoryBytes;
  private final long peakProcesses;
  private final long oomKills;

  ResourceUsage(
      long userMicros, long systemMicros, long peakMemoryBytes, long peakProcesses, long oomKills) {
    this.userMicros = Math.max(userMicros, 0);
    this.systemMicros = Math.max(systemMicros, 0);
    this.peakMemoryBytes = peakMemoryBytes;
    this.peakProcesses = peakProcesses;
    this.oomKills = oomKills;
  }

  /**
   * CPU time spent running the program's own code.
   *
   * @return the time
   */
  public Duration userTime() {
    return Duration.ofNanos(userMicros * 1000);
  }

  /**
   * CPU time the kernel spent on the program's behalf.
   *
   * @return the time
   */
  public Duration systemTime() {
    return Duration.ofNanos(systemMicros * 1000);
  }

  /**
   * User and system CPU time together.
   *
   * @return the time
   */
  public Duration cpuTime() {
    return Duration.ofNanos((userMicros + systemMicros) * 1000);
  }

  /**
   * The peak of the memory in use: a process's peak resident size, or a control group's peak
   * charge ({@code memory.peak}, which counts the page cache its processes caused too).
   *
   * @return bytes, or empty where the kernel does not keep the figure
   */
  public OptionalLong peakMemoryBytes() {
    return peakMemoryBytes >= 0 ? OptionalLong.of(peakMemoryBytes) : OptionalLong.empty();
  }

  /**
   * The most processes and threads a control group held at once ({@code pids.peak}).
   *
   * @return the count, or empty for a single process or without the pids controller
   */
  public OptionalLong peakProcesses() {
    return peakProcesses >= 0 ? OptionalLong.of(peakProcesses) : OptionalLong.empty();
  }

  /**
   * How many processes of a control group its memory limit killed ({@code memory.events}).
   *
   * @return the count, or empty for a single process or without the memory controller
   */
  public OptionalLong oomKills() {
    return oomKills >= 0 ? OptionalLong.of(oomKills) : OptionalLong.empty();
  }

  @Override
  public String toString() {
    return "cpu "
        + cpuTime().toMillis()
        + " ms (user "
        + userTime().toMillis()
        + " ms)"
        + (peakMemoryBytes >= 0 ? ", peak memory " + peakMemoryBytes + " bytes" : "")
        + (peakProcesses >= 0 ? ", peak processes " + peakProcesses : "")
        + (oomKills > 0 ? ", " + oomKills + " killed for memory" : "");
  }
}
