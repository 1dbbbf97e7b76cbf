package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.CompletableFuture;

/**
 * One stop of a process group, run on the watcher thread: SIGTERM to the group, SIGKILL to what is
 * left of it after the grace. The group's running members are found in /proc and watched by pidfds;
 * when all of them have ended the group is looked at again, since a member may have started others
 * meanwhile, until none runs and the leader has ended.
 */
final class TreeStop {
  private static final int SIGKILL = 9;
  private static final int SIGTERM = 15;

  private final Watcher watcher;
  private final SupervisedProcess leader;
  private final CompletableFuture<SupervisedProcess> leaderExit;
  private final int group;
  private final long graceNanos;
  private final CompletableFuture<SupervisedProcess> done = new CompletableFuture<>();
  private final Map<Long, Integer> members = new HashMap<>(); // watch key to pidfd
  private Watcher.Timer kill;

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

  /** On the watcher thread. */
  void begin() {
    Native.signalGroup(group, SIGTERM);
    kill = watcher.schedule(graceNanos, () -> Native.signalGroup(group, SIGKILL));
    leaderExit.whenComplete((p, t) -> scan()); // the watcher completes it, so this stays on it
    scan();
  }

  private void scan() {
    if (done.isDone() || !members.isEmpty()) return;
    for (int member : Native.groupMembers(group)) {
      int fd = Native.pidfdOpen(member);
      if (fd < 0) continue; // ended since the scan
      try {
        members.put(watcher.watch(fd, memberKey -> memberEnded(memberKey, fd)), fd);
      } catch (IOException e) {
        Native.close(fd);
      }
    }
    if (members.isEmpty() && leaderExit.isDone()) {
      kill.cancelled = true;
      done.complete(leader);
    }
  }

  private void memberEnded(long memberKey, int fd) {
    watcher.forget(memberKey);
    Native.close(fd);
    members.remove(memberKey);
    scan();
  }
}
