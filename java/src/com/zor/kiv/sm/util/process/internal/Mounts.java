// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.internal;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/** What /proc/self/mountinfo tells about the file system a path lies on. */
final class Mounts {
  private Mounts() {}

  /**
   * Whether path lies on a file system mounted noexec, where a library cannot be mapped.
   *
   * @return false also when that cannot be told
   */
  static boolean isNoexec(Path path) {
    List<String> lines;
    Path real;
    try {
      real = path.toRealPath();
      lines = Files.readAllLines(Path.of("/proc/self/mountinfo"));
    } catch (IOException e) {
      return false;
    }
    // Fields: id, parent, device, root, mount point, mount options, ...; the deepest mount point
    // that holds the path is its file system (a later line of the same point covers an earlier).
    Path best = null;
    boolean noexec = false;
    for (String line : lines) {
      String[] fields = line.split(" ");
      if (fields.length < 6) continue;
      Path point = Path.of(unescape(fields[4]));
      if (!real.startsWith(point)) continue;
      if (best == null || point.getNameCount() >= best.getNameCount()) {
        best = point;
        noexec = List.of(fields[5].split(",")).contains("noexec");
      }
    }
    return noexec;
  }

  /** The kernel writes a blank, tab, newline or backslash of a path as \ and three octal digits. */
  private static String unescape(String field) {
    StringBuilder out = new StringBuilder(field.length());
    for (int i = 0; i < field.length(); i++) {
      char c = field.charAt(i);
      String code = i + 3 < field.length() ? field.substring(i + 1, i + 4) : "";
      if (c == '\\' && code.matches("[0-7]{3}")) {
        out.append((char) Integer.parseInt(code, 8));
        i += 3;
      } else {
        out.append(c);
      }
    }
    return out.toString();
  }
}
