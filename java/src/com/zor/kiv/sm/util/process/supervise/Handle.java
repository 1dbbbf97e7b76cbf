// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.time.Duration;
import java.time.Instant;
import java.util.Optional;
import java.util.concurrent.CompletableFuture;
import java.util.stream.Stream;

/**
 * The {@link ProcessHandle} of a {@link SupervisedProcess}: {@code onExit}, {@code isAlive} and
 * {@code destroy} go through the watcher and the process's pidfd; {@code info}, {@code parent},
 * {@code children} and {@code descendants} come from the system's handle of the same id while the
 * process runs, and are empty once it has ended.
 */
final class Handle implements ProcessHandle {
  private static final int SIGKILL = 9;
  private static final int SIGTERM = 15;

  /** What is known of a process that has ended: nothing. */
  private static final Info NO_INFO =
      new Info() {
        @Override
        public Optional<String> command() {
          return Optional.empty();
        }

        @Override
        public Optional<String> commandLine() {
          return Optional.empty();
        }

        @Override
        public Optional<String[]> arguments() {
          return Optional.empty();
        }

        @Override
        public Optional<Instant> startInstant() {
          return Optional.empty();
        }

        @Override
        public Optional<Duration> totalCpuDuration() {
          return Optional.empty();
        }

        @Override
        public Optional<String> user() {
          return Optional.empty();
        }
      };

  private final SupervisedProcess process;
  private final CompletableFuture<SupervisedProcess> exit;
  private final Watcher watcher;

  Handle(SupervisedProcess process, CompletableFuture<SupervisedProcess> exit, Watcher watcher) {
    this.process = process;
    this.exit = exit;
    this.watcher = watcher;
  }

  private Optional<ProcessHandle> system() {
    return isAlive() ? ProcessHandle.of(process.pid()) : Optional.empty();
  }

  @Override
  public long pid() {
    return process.pid();
  }

  @Override
  public Optional<ProcessHandle> parent() {
    return system().flatMap(ProcessHandle::parent);
  }

  @Override
  public Stream<ProcessHandle> children() {
    return system().map(ProcessHandle::children).orElseGet(Stream::empty);
  }

  @Override
  public Stream<ProcessHandle> descendants() {
    return system().map(ProcessHandle::descendants).orElseGet(Stream::empty);
  }

  @Override
  public Info info() {
    return system().map(ProcessHandle::info).orElse(NO_INFO);
  }

  @Override
  public CompletableFuture<ProcessHandle> onExit() {
    return watcher.follow(exit, p -> this);
  }

  @Override
  public boolean supportsNormalTermination() {
    return true;
  }

  /**
   * Whether the request went out: the process had not ended when it was sent. What the signal does
   * is not waited for: a process it ends quickly may read as ended the moment after.
   */
  @Override
  public boolean destroy() {
    return isAlive() && process.signal(SIGTERM) == 0;
  }

  /** As {@link #destroy()}, with SIGKILL. */
  @Override
  public boolean destroyForcibly() {
    return isAlive() && process.signal(SIGKILL) == 0;
  }

  @Override
  public boolean isAlive() {
    return process.isAlive();
  }

  @Override
  public int compareTo(ProcessHandle other) {
    return Long.compare(pid(), other.pid());
  }

  @Override
  public boolean equals(Object other) {
    return other instanceof Handle && ((Handle) other).process == process;
  }

  @Override
  public int hashCode() {
    return Long.hashCode(pid());
  }

  @Override
  public String toString() {
    return Long.toString(pid());
  }
}
