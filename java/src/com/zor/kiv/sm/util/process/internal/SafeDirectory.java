// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.internal;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

/**
 * Whether a directory is one where no other user can change what lies in it: the library's copy is
 * loaded by its path, so whoever may rename the private directory that holds it could put a library
 * of theirs in its place between the check and the load.
 */
final class SafeDirectory {
  private static final int WRITABLE_BY_OTHERS = 0022; // group or others
  private static final int STICKY = 01000;

  private SafeDirectory() {}

  /**
   * Checks dir and every directory above it: each must belong to root or to this process's user,
   * and one that its group or others may write to must have the sticky bit.
   *
   * @return the directory's real path, without symbolic links, which the caller uses from then on
   *     (a link could be pointed elsewhere after the check)
   * @throws IOException naming the first directory that fails, and why
   */
  static Path check(Path dir) throws IOException {
    int self = (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
    Path real = dir.toRealPath();
    for (Path p = real; p != null; p = p.getParent()) {
      Map<String, Object> attributes = Files.readAttributes(p, "unix:mode,uid");
      int mode = (Integer) attributes.get("mode");
      int owner = (Integer) attributes.get("uid");
      if (owner != 0 && owner != self) {
        throw unsafe(p + " belongs to another user (uid " + owner + ")");
      }
      if ((mode & WRITABLE_BY_OTHERS) != 0 && (mode & STICKY) == 0) {
        throw unsafe(p + " may be written by other users and has no sticky bit");
      }
    }
    return real;
  }

  private static IOException unsafe(String why) {
    return new IOException(
        why
            + ", who could replace the library's copy before it is loaded: set -D"
            + NativeLibraries.TMPDIR_PROPERTY
            + " to a directory that only this user and root may change");
  }
}
