// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The /proc scans of tree stops, made on a thread of their own: one pass over /proc serves every
 * stop waiting for one at that moment, and the watcher thread, which must see each end within
 * milliseconds, never reads /proc. The members found are opened by pidfd here as well; each stop
 * gets its pidfds back on the watcher thread.
 *
 * <p>The thread runs while scans are wanted and ends once none is; a request starts it again. Where
 * no thread can be started, the requesting thread scans itself. A failed round answers its stops
 * as incomplete, so that they ask again, and the thread goes on.
 */
final class GroupScan {
  private static final int ESRCH = 3;

  /** A stop's answer, run on the watcher thread: its members' pidfds, and whether some may lack. */
  interface Answer {
    void scanned(int[] pidfds, boolean incomplete);
  }

  private static final class Request {
    final Watcher watcher;
    final int group;
    final Answer answer;

    Request(Watcher watcher, int group, Answer answer) {
      this.watcher = watcher;
      this.group = group;
      this.answer = answer;
    }

    void deliver(int[] pidfds, boolean incomplete) {
      watcher.execute(() -> answer.scanned(pidfds, incomplete));
    }
  }

  private static final Object LOCK = new Object();
  private static final List<Request> waiting = new ArrayList<>(); // guarded by LOCK
  private static boolean scanning; // guarded by LOCK: the thread runs

  private GroupScan() {}

  /** Scans for group's running members soon and answers on the watcher thread. */
  static void request(Watcher watcher, int group, Answer answer) {
    synchronized (LOCK) {
      waiting.add(new Request(watcher, group, answer));
      if (scanning) return;
      scanning = true;
    }
    try {
      Thread t = new Thread(null, GroupScan::run, "zp-process-group-scan", 256 * 1024);
      t.setDaemon(true);
      t.start();
    } catch (Throwable noThread) {
      run(); // the caller scans: late, but not lost
    }
  }

  private static void run() {
    try {
      for (List<Request> batch; (batch = takeAll()) != null; ) scanSafely(batch);
    } catch (Throwable e) {
      // Not even an answer could be queued (no memory): this round ends, and the next request
      // starts a scan again rather than finding one marked as running for good.
      synchronized (LOCK) {
        scanning = false;
      }
    }
  }

  private static List<Request> takeAll() {
    synchronized (LOCK) {
      if (waiting.isEmpty()) {
        scanning = false;
        return null;
      }
      List<Request> batch = new ArrayList<>(waiting);
      waiting.clear();
      return batch;
    }
  }

  private static void scanSafely(List<Request> batch) {
    try {
      scan(batch);
    } catch (RuntimeException | Error e) {
      for (Request r : batch) r.deliver(new int[0], true);
    }
  }

  private static void scan(List<Request> batch) {
    int[] groups = batch.stream().mapToInt(r -> r.group).distinct().sorted().toArray();
    int[] pairs = Native.scanGroups(groups);
    for (Request r : batch) {
      boolean incomplete = pairs == null; // /proc could not be read whole (EMFILE)
      int[] fds = new int[0];
      int n = 0;
      for (int i = 0; pairs != null && i + 1 < pairs.length; i += 2) {
        if (pairs[i + 1] != r.group) continue;
        int fd = Native.openMember(pairs[i], r.group);
        if (fd == -ESRCH) continue; // ended, or left the group, since the pass
        if (fd < 0) {
          incomplete = true; // it may run, but no pidfd is to be had now (EMFILE)
          continue;
        }
        if (n == fds.length) fds = Arrays.copyOf(fds, Math.max(4, n * 2));
        fds[n++] = fd;
      }
      r.deliver(Arrays.copyOf(fds, n), incomplete);
    }
  }
}
