// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.CompletableFuture;

/**
 * The control group of one started process, with everything its processes start. The watcher
 * thread follows it through the notices of changes of its {@code cgroup.events} ({@link
 * CgroupNotices}; no polling, no scan of /proc): once the file reports no process left, the group's usage is read, the group is removed
 * and {@link #ended()} completes. Every use of the group's descriptors happens on the watcher
 * thread, so none is used after it was closed.
 */
final class CgroupTree {
  private static final int SIGTERM = 15;
  private static final long LEADER_LEFT_NANOS = 1_000_000;

  private final Watcher watcher;
  private final Path path;
  private final CompletableFuture<ResourceUsage> ended = new CompletableFuture<>();
  private final CgroupNotices notices;
  private int groupFd; // watcher thread only once followed; -1 once the group is gone
  private int watch; // written before this tree is sent any change or task
  private Timers.Timer kill;
  private final List<Transition> transitions = new ArrayList<>(); // freezes and thaws under way

  /** A freeze or thaw that completes when cgroup.events shows it done. */
  private static final class Transition {
    final boolean frozen;
    final CompletableFuture<Void> done = new CompletableFuture<>();

    Transition(boolean frozen) {
      this.frozen = frozen;
    }
  }

  private CgroupTree(Watcher watcher, CgroupNotices notices, Path path, int groupFd) {
    this.watcher = watcher;
    this.notices = notices;
    this.path = path;
    this.groupFd = groupFd;
  }

  /**
   * Starts following the group whose directory groupFd names (the tree owns it from here on; when
   * this fails, it kills the group's processes and closes it).
   */
  static CgroupTree follow(Watcher watcher, Path path, int groupFd) throws IOException {
    try {
      CgroupNotices notices = CgroupNotices.get(watcher);
      CgroupTree tree = new CgroupTree(watcher, notices, path, groupFd);
      notices.watch(groupFd, tree);
      // The group may have emptied before the watch began.
      watcher.execute(tree::look);
      return tree;
    } catch (IOException e) {
      // A tree that cannot be followed cannot be stopped either: what it started goes with it.
      Native.cgroupKill(groupFd);
      Native.close(groupFd);
      throw new IOException("watching " + path + ": " + e.getMessage(), e);
    }
  }

  /** The number of the watch of this group's changes, before any change is sent. */
  void watched(int watch) {
    this.watch = watch;
  }

  Path path() {
    return path;
  }

  /** Completes with the group's usage once no process belongs to it and it has been removed. */
  CompletableFuture<ResourceUsage> ended() {
    return ended;
  }

  /**
   * On the watcher thread, once the leader has ended. The kernel spaces the notices of one file by
   * 20 ms, so the notice that a group started a moment ago is empty again comes late; a tree of the
   * leader alone is therefore looked at now, and once more a millisecond later, since the ended
   * leader leaves its group only after its end has been reported.
   */
  void leaderEnded() {
    look();
    if (groupFd >= 0) watcher.schedule(LEADER_LEFT_NANOS, this::look);
  }

  /** On the watcher thread, after a change of cgroup.events. */
  void changed() {
    look();
  }

  /** On the watcher thread: reads the group's state and acts on it. */
  private void look() {
    if (groupFd < 0) return;
    int state = Native.cgroupState(groupFd);
    if (state < 0 || (state & Native.CGROUP_POPULATED) == 0) {
      finish();
      return;
    }
    boolean frozen = (state & Native.CGROUP_FROZEN) != 0;
    for (Iterator<Transition> it = transitions.iterator(); it.hasNext(); ) {
      Transition t = it.next();
      if (t.frozen == frozen) {
        it.remove();
        t.done.complete(null);
      }
    }
  }

  /** On the watcher thread: how many members the memory limit has killed so far (-1: unknown). */
  long memoryKills() {
    if (groupFd < 0) return -1;
    long[] u = new long[6];
    Native.cgroupUsage(groupFd, u);
    return u[5];
  }

  private void finish() {
    long[] u = new long[6];
    Native.cgroupUsage(groupFd, u);
    if (kill != null) kill.cancel();
    notices.unwatch(watch);
    Native.close(groupFd);
    groupFd = -1;
    Native.cgroupRemove(path.toString().getBytes(Launcher.NativeCharset.CHARSET));
    for (Transition t : transitions) {
      t.done.completeExceptionally(new IllegalStateException("the tree in " + path + " has ended"));
    }
    transitions.clear();
    ended.complete(new ResourceUsage(u[1], u[2], u[3], u[4], u[5]));
  }

  /**
   * SIGTERM to every process of the group at once, and after graceNanos the kill of all that are
   * left (cgroup.kill, or freeze, SIGKILL and thaw on kernels without it). Any thread.
   */
  void stop(long graceNanos) {
    watcher.execute(
        () -> {
          if (groupFd < 0) return;
          Native.cgroupSignal(groupFd, SIGTERM);
          if (kill != null) kill.cancel();
          kill = watcher.schedule(graceNanos, this::killAll);
        });
  }

  private void killAll() {
    if (groupFd >= 0) Native.cgroupKill(groupFd);
  }

  /**
   * Freezes (or thaws) every process of the group; the future completes when the kernel reports the
   * group frozen (or thawed). Any thread.
   */
  CompletableFuture<Void> freeze(boolean frozen) {
    Transition t = new Transition(frozen);
    watcher.execute(
        () -> {
          if (groupFd < 0) {
            t.done.completeExceptionally(
                new IllegalStateException("the tree in " + path + " has ended"));
            return;
          }
          int rc = Native.cgroupFreeze(groupFd, frozen);
          if (rc != 0) {
            t.done.completeExceptionally(
                new IOException("cgroup.freeze of " + path + ": " + LaunchException.nameOf(rc)));
            return;
          }
          transitions.add(t);
          look();
        });
    return t.done;
  }
}
