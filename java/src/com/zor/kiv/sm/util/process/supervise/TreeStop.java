// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.CompletableFuture;

/**
 * One stop of a process group, run on the watcher thread: SIGTERM to the group, SIGKILL to what is
 * left of it after the grace. The group's running members are found in /proc (by {@link
 * GroupScan}, off this thread, one pass for all stops waiting) and watched by pidfds; when all of
 * them have ended the group is looked at again, since a member may have started others meanwhile,
 * until none runs and the leader has ended. The leader holds its collection until then
 * (see {@link SupervisedProcess#holdForTreeStop()}), so that the group's id stays its group's.
 */
final class TreeStop {
  private static final int SIGKILL = 9;
  private static final int SIGTERM = 15;
  // How soon a member that runs but could not be watched (no descriptor to be had) is looked for
  // again: it must not be taken for ended.
  private static final long RESCAN_NANOS = 50_000_000;

  private final Watcher watcher;
  private final SupervisedProcess leader;
  private final CompletableFuture<SupervisedProcess> leaderExit;
  private final int group;
  private final long graceNanos;
  private final CompletableFuture<SupervisedProcess> done = new CompletableFuture<>();
  private final Map<Long, Integer> members = new HashMap<>(); // watch key to pidfd
  private Timers.Timer kill;
  private Timers.Timer rescan;
  private boolean scanning; // a scan was asked for and has not answered yet

  TreeStop(
      Watcher watcher,
      SupervisedProcess leader,
      CompletableFuture<SupervisedProcess> leaderExit,
      int group,
      long graceNanos) {
    this.watcher = watcher;
    this.leader = leader;
    this.leaderExit = leaderExit;
    this.group = group;
    this.graceNanos = graceNanos;
  }

  /** Completes with the leader once the group has been stopped. */
  CompletableFuture<SupervisedProcess> done() {
    return done;
  }

  /** On the watcher thread, with the leader held uncollected for this stop. */
  void begin() {
    leader.signalGroup(group, SIGTERM);
    kill = watcher.schedule(graceNanos, this::killRest);
    // A pool thread completes it: the scan that follows runs back on the watcher thread.
    leaderExit.whenComplete((p, t) -> watcher.execute(this::scan));
    scan();
  }

  /** The group, and each member watched, by its pidfd: a member is still signalled that way. */
  private void killRest() {
    leader.signalGroup(group, SIGKILL);
    for (int fd : members.values()) Native.sendSignal(fd, SIGKILL);
  }

  /** Asks for the group's members unless a scan is under way or members are still watched. */
  private void scan() {
    if (done.isDone() || !members.isEmpty() || rescan != null || scanning) return;
    scanning = true;
    GroupScan.request(watcher, group, this::scanned);
  }

  /** On the watcher thread: the pidfds of the members a scan found. */
  private void scanned(int[] pidfds, boolean incomplete) {
    scanning = false;
    boolean unwatched = incomplete;
    for (int fd : pidfds) {
      try {
        members.put(watcher.watch(fd, memberKey -> memberEnded(memberKey, fd)), fd);
      } catch (IOException e) {
        Native.close(fd);
        unwatched = true;
      }
    }
    if (!members.isEmpty()) return;
    if (unwatched) {
      rescan = watcher.schedule(RESCAN_NANOS, this::rescan);
    } else if (leaderExit.isDone()) {
      finish();
    }
  }

  private void rescan() {
    rescan = null;
    scan();
  }

  private void finish() {
    kill.cancel();
    leader.endTreeStop();
    done.complete(leader);
  }

  private void memberEnded(long memberKey, int fd) {
    watcher.forget(memberKey);
    Native.close(fd);
    members.remove(memberKey);
    scan();
  }
}
