// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.util.TreeSet;
import java.util.concurrent.TimeUnit;

/**
 * The timers of the watcher thread, ordered by deadline. A cancelled timer leaves the queue at
 * once, so that what its action would have touched (a process, its descriptors) is not kept until
 * its time. Used by the watcher thread only.
 */
final class Timers {
  /** One timer: its action runs on the watcher thread once its deadline has passed. */
  final class Timer implements Comparable<Timer> {
    final long deadline;
    final Runnable action;
    private final long order; // tells apart timers of the same deadline

    private Timer(long deadline, Runnable action, long order) {
      this.deadline = deadline;
      this.action = action;
      this.order = order;
    }

    /** Removes the timer; its action will not run. Nothing happens once it has run. */
    void cancel() {
      queue.remove(this);
    }

    @Override
    public int compareTo(Timer other) {
      int byDeadline = Long.compare(deadline - other.deadline, 0);
      return byDeadline != 0 ? byDeadline : Long.compare(order, other.order);
    }
  }

  private final TreeSet<Timer> queue = new TreeSet<>();
  private long created;

  /** A timer that runs action after delayNanos (at once for 0 or less). */
  Timer schedule(long delayNanos, Runnable action) {
    Timer t = new Timer(System.nanoTime() + Math.max(0, delayNanos), action, created++);
    queue.add(t);
    return t;
  }

  int size() {
    return queue.size();
  }

  /** Milliseconds until the nearest deadline, rounded up; -1 when no timer is pending. */
  int millisToNext() {
    if (queue.isEmpty()) return -1;
    long ms = TimeUnit.NANOSECONDS.toMillis(queue.first().deadline - System.nanoTime() + 999_999);
    return (int) Math.max(0, Math.min(ms, Integer.MAX_VALUE));
  }

  /** Removes and returns the nearest timer whose deadline has passed, or null. */
  Timer nextDue() {
    if (queue.isEmpty() || queue.first().deadline - System.nanoTime() > 0) return null;
    return queue.pollFirst();
  }
}
