// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Optional;

/**
 * Where this system keeps its control groups, for {@link Launcher#cgroup(Path)}.
 *
 * <pre>{@code
 * // a group beneath which this virtual machine may make groups
 * Path parent = Cgroups.hierarchy().orElseThrow().resolve("jobs");
 * SupervisedProcess job = new Launcher("./build.sh").cgroup(parent).memoryMax(2L << 30).start();
 * job.onTreeExit().thenRun(() -> System.out.println("the job and all it started have ended"));
 * }</pre>
 */
public final class Cgroups {
  private Cgroups() {}

  /**
   * The mount point of the cgroup v2 hierarchy, from this process's mount table. On a host that
   * also mounts the older (v1) hierarchies it is not the top of the control-group file system but
   * a directory beside them (such as {@code /sys/fs/cgroup/unified}).
   *
   * @return the directory, or empty where no cgroup v2 hierarchy is mounted
   * @throws IOException if the library's natives cannot be loaded
   */
  public static Optional<Path> hierarchy() throws IOException {
    Native.load();
    byte[] mount = Native.cgroupMount();
    if (mount == null) return Optional.empty();
    return Optional.of(Path.of(new String(mount, Launcher.NativeCharset.CHARSET)));
  }
}
