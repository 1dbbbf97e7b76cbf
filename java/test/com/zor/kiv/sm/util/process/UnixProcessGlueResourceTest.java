// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.UnixProcessGlue.done;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getExitCode;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.waitForTermination;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.GlueTestSupport.Background;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Makes, launches and releases many handles and checks that nothing stays behind. Runs in a JVM of
 * its own with a fixed number of JVM threads (see java/glue.cmake).
 */
class UnixProcessGlueResourceTest {
  private static final int THREADS = 4;

  /** Each of THREADS threads makes, launches, waits for and releases {@code perThread} handles. */
  private static void churn(int perThread) throws Throwable {
    List<Background> workers = new ArrayList<>();
    for (int t = 0; t < THREADS; t++) {
      workers.add(
          new Background(
              "worker " + t,
              () -> {
                for (int i = 0; i < perThread; i++) {
                  int h =
                      UnixProcessGlue.create(
                          "/bin/true",
                          new String[] {"an argument"},
                          new String[] {"ZP_ENTRY=value"},
                          "/",
                          20,
                          new String[] {"/dev/null"},
                          022,
                          0,
                          null,
                          null,
                          0);
                  waitForTermination(h);
                  assertEquals(0, getExitCode(h));
                  done(h);
                  // Some handles are never launched: done releases their settings.
                  done(GlueTestSupport.create("/bin/true", "unused"));
                }
              }));
    }
    for (Background w : workers) w.finish(300_000);
  }

  @Test
  void tenThousandHandlesLeaveNothingBehind() throws Throwable {
    churn(500);
    int fds = GlueTestSupport.openDescriptors();
    int threads = GlueTestSupport.threads();
    long malloc = JniTestSupport.mallocInUse();

    churn(10_000 / THREADS);

    assertEquals(fds, GlueTestSupport.openDescriptors(), "open descriptors");
    assertEquals(List.of(), GlueTestSupport.zombieChildren(), "zombie children");
    assertEquals(threads, GlueTestSupport.threads(), "threads");
    long grown = JniTestSupport.mallocInUse() - malloc;
    // 20000 handles: a leaked record, or the settings of the unlaunched ones,
    // would add well over 20 bytes each; the JVM's own noise is about 60 kB.
    assertTrue(grown < 400_000, "malloc in use grew by " + grown + " bytes");
  }
}
