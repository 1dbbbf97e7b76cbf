// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The notices of changes of every followed control group, through one inotify descriptor that the
 * watcher thread waits on: the kernel allows a user few inotify instances, and closing one waits
 * for a grace period of the kernel's, which would hold up the watcher at each tree's end.
 */
final class CgroupNotices {
  private static final Object START_LOCK = new Object();
  private static volatile CgroupNotices instance;

  private final Watcher watcher;
  private final int notifyFd;
  private final ConcurrentHashMap<Integer, CgroupTree> trees = new ConcurrentHashMap<>();
  private final int[] changed = new int[256]; // watcher thread only

  private CgroupNotices(Watcher watcher, int notifyFd) {
    this.watcher = watcher;
    this.notifyFd = notifyFd;
  }

  /** The notices of this virtual machine's watcher, opened on first use. */
  static CgroupNotices get(Watcher watcher) throws IOException {
    CgroupNotices n = instance;
    if (n != null) return n;
    synchronized (START_LOCK) {
      if (instance == null) {
        int fd = Native.cgroupNotices();
        if (fd < 0) throw new IOException("inotify: " + LaunchException.nameOf(-fd));
        CgroupNotices created = new CgroupNotices(watcher, fd);
        try {
          watcher.watch(fd, created::ready);
        } catch (IOException e) {
          Native.close(fd);
          throw e;
        }
        instance = created;
      }
      return instance;
    }
  }

  /**
   * Sends the changes of the group groupFd names to tree, which learns the watch's number before
   * its first change. Any thread.
   */
  void watch(int groupFd, CgroupTree tree) throws IOException {
    int watch = Native.cgroupWatch(notifyFd, groupFd);
    if (watch < 0) throw new IOException("inotify watch: " + LaunchException.nameOf(-watch));
    tree.watched(watch);
    trees.put(watch, tree);
  }

  /** On the watcher thread: the group's changes are no longer sent. */
  void unwatch(int watch) {
    trees.remove(watch);
    Native.cgroupUnwatch(notifyFd, watch);
  }

  /** On the watcher thread, once the descriptor is readable. */
  private void ready(long key) {
    int n = Native.cgroupNoticed(notifyFd, changed);
    for (int i = 0; i < n; i++) {
      CgroupTree tree = trees.get(changed[i]);
      if (tree != null) tree.changed();
    }
    watcher.rearm(key, notifyFd);
  }
}
