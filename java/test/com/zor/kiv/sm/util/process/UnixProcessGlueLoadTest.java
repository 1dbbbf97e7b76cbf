// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.GlueTestSupport.PROBE;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.done;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getExitCode;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getLastError;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.id;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.ping;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.stop;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.waitForTermination;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.waitForTerminationWithTimeout;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.GlueTestSupport.Background;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Load through the natives: OWNERS threads each make, launch, ping, stop and release {@code
 * zp.stress.handles} handles (default 2000) of four kinds of program, while HARASSERS threads ping,
 * stop, read and time-wait on the same handles, live and released. Runs in a JVM of its own (see
 * java/glue.cmake) so that its thread and descriptor counts are its own.
 */
class UnixProcessGlueLoadTest {
  private static final int OWNERS = 16;
  private static final int HARASSERS = 4;
  private static final int RING = 8;
  private static final int EXIT_ZERO = 0;
  private static final int EXIT_SEVEN = 1;
  private static final int MISSING = 2;
  private static final int SLEEPER = 3;

  @TempDir Path tmp;

  /** The handles each owner made last (0: none yet), RING per owner, and their kinds. */
  private final AtomicIntegerArray recent = new AtomicIntegerArray(OWNERS * RING);

  private final AtomicIntegerArray recentKind = new AtomicIntegerArray(OWNERS * RING);

  /** The sleeper each owner now waits for (0: none); a stopper thread ends it. */
  private final AtomicIntegerArray sleeping = new AtomicIntegerArray(OWNERS);

  private final Queue<String> failures = new ConcurrentLinkedQueue<>();
  private final AtomicLong releasedHits = new AtomicLong();

  private int make(int kind, String missing) {
    return switch (kind) {
      case EXIT_ZERO -> GlueTestSupport.create(PROBE, "exit", "0");
      case EXIT_SEVEN -> GlueTestSupport.create(PROBE, "exit", "7");
      case MISSING -> GlueTestSupport.create(missing, "exit", "0");
      default -> GlueTestSupport.create(PROBE, "sleep", "600");
    };
  }

  private void own(int owner, int perOwner, String missing) throws Exception {
    for (int i = 0; i < perOwner; i++) {
      int kind = i % 4;
      int h = make(kind, missing);
      recentKind.set(owner * RING + i % RING, kind);
      recent.set(owner * RING + i % RING, h);
      if (kind == SLEEPER) sleeping.set(owner, h);
      waitForTermination(h);
      sleeping.set(owner, 0);
      boolean alive = ping(h);
      stop(h);
      int code = getExitCode(h);
      int detail = getLastError(h);
      // A stop may also come while the sleeper prepares itself: then it never runs, which
      // is a failed launch with a detail.
      boolean right =
          switch (kind) {
            case EXIT_ZERO -> code == 0 && detail == 0;
            case EXIT_SEVEN -> code == 7 && detail == 0;
            case MISSING -> code == 0 && detail == 2;
            default -> (code == 15 && detail == 0) || (code == 0 && detail != 0);
          };
      if (alive || !right) {
        failures.add(
            "owner " + owner + " handle " + i + " kind " + kind + ": alive " + alive + " exit "
                + code + " detail " + detail);
      }
      done(h);
    }
  }

  /** Stops every sleeper until its owner's wait has returned. */
  private void stopSleepers(AtomicBoolean over) throws Exception {
    while (!over.get()) {
      for (int o = 0; o < OWNERS; o++) {
        int h = sleeping.get(o);
        if (h == 0) continue;
        try {
          if (ping(h)) stop(h);
        } catch (IllegalArgumentException released) {
          // its owner was quicker
        }
      }
      Thread.sleep(1);
    }
  }

  private void harass(AtomicBoolean over) throws Exception {
    ThreadLocalRandom random = ThreadLocalRandom.current();
    while (!over.get()) {
      int slot = random.nextInt(OWNERS * RING);
      int h = recent.get(slot);
      if (h == 0) continue;
      try {
        switch (random.nextInt(5)) {
          case 0 -> ping(h);
          case 1 -> {
            // A stop anywhere else would change the result its owner expects.
            if (recentKind.get(slot) == SLEEPER) stop(h);
          }
          case 2 -> {
            String text = id(h);
            assertTrue(text.equals("0") || Long.parseLong(text) > 0, text);
            getLastError(h);
          }
          case 3 -> getExitCode(h);
          default -> waitForTerminationWithTimeout(h, random.nextInt(64) == 0 ? 1 : 0);
        }
      } catch (ProcessStillActiveException running) {
        // expected while it runs
      } catch (IllegalArgumentException released) {
        releasedHits.incrementAndGet();
      }
    }
  }

  @Test
  void manyThreadsLaunchAndObserveTheSameHandlesAndLeaveNothingBehind() throws Throwable {
    int perOwner = Integer.getInteger("zp.stress.handles", 2000);
    String missing = tmp.resolve("no-such-program").toString();
    run(8, missing); // settles thread stacks, class loading and allocator caches
    failures.clear();
    int fds = GlueTestSupport.openDescriptors();
    int threads = GlueTestSupport.threads();
    long malloc = JniTestSupport.mallocInUse();
    long rss = residentKb();

    long start = System.nanoTime();
    run(perOwner, missing);
    double seconds = (System.nanoTime() - start) / 1e9;
    System.out.printf(
        "%d launches from %d threads in %.2f s: %.0f launches/s; %d calls met a released handle%n",
        OWNERS * perOwner, OWNERS, seconds, OWNERS * perOwner / seconds, releasedHits.get());

    assertEquals(List.of(), new ArrayList<>(failures).subList(0, Math.min(failures.size(), 20)));
    assertEquals(fds, GlueTestSupport.openDescriptors(), "open descriptors");
    assertEquals(List.of(), GlueTestSupport.zombieChildren(), "zombie children");
    assertEquals(threads, GlueTestSupport.threads(), "threads");
    long grown = JniTestSupport.mallocInUse() - malloc;
    assertTrue(grown < 1_000_000, "malloc in use grew by " + grown + " bytes");
    long rssGrown = residentKb() - rss;
    assertTrue(rssGrown < 64 * 1024, "resident memory grew by " + rssGrown + " kB");
  }

  private void run(int perOwner, String missing) throws Throwable {
    AtomicBoolean over = new AtomicBoolean();
    List<Background> helpers = new ArrayList<>();
    helpers.add(new Background("stopper", () -> stopSleepers(over)));
    for (int t = 0; t < HARASSERS; t++) {
      helpers.add(new Background("harasser " + t, () -> harass(over)));
    }
    List<Background> owners = new ArrayList<>();
    for (int o = 0; o < OWNERS; o++) {
      int owner = o;
      owners.add(new Background("owner " + o, () -> own(owner, perOwner, missing)));
    }
    try {
      for (Background w : owners) w.finish(600_000);
    } finally {
      over.set(true);
    }
    for (Background h : helpers) h.finish(10_000);
    for (int i = 0; i < recent.length(); i++) recent.set(i, 0);
  }

  private static long residentKb() throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    return 0;
  }
}
