// SPDX-License-Identifier: Apache-2.0
package hello;

import com.zor.kiv.sm.util.process.UnixProcessGlue;

/** Runs {@code sh -c 'exit 3'} through the library and prints its exit code. */
public final class Hello {
  private Hello() {}

  public static void main(String[] args) throws Exception {
    int handle =
        UnixProcessGlue.create(
            "/bin/sh", new String[] {"-c", "exit 3"}, null, null, 20, null, 022, 0, null, null, 0);
    try {
      UnixProcessGlue.waitForTermination(handle); // launches, then waits
      if (UnixProcessGlue.getLastError(handle) != 0) {
        throw new IllegalStateException("launch failed: " + UnixProcessGlue.getLastError(handle));
      }
      System.out.println("pid " + UnixProcessGlue.id(handle) + " exited with "
          + UnixProcessGlue.getExitCode(handle));
    } finally {
      UnixProcessGlue.done(handle);
    }
  }
}
