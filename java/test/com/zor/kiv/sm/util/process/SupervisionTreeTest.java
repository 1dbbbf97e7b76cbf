// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.GlueTestSupport.idsUpToUp;
import static com.zor.kiv.sm.util.process.GlueTestSupport.runs;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** stopTree on shells with children of their own, and the one watcher under many processes. */
class SupervisionTreeTest {
  private static final String PROBE = GlueTestSupport.PROBE;

  static Stream<Arguments> trees() {
    return Stream.of(
        // Everything ends on SIGTERM: done long before the grace runs out.
        Arguments.of(
            "sleep 60 & echo $!; sleep 60 & echo $!; echo up; wait", Duration.ofSeconds(60), 15),
        // The shell ends on SIGTERM, its child ignores it until SIGKILL. The child reports its own
        // id (its child's parent) once it ignores SIGTERM.
        Arguments.of(
            "(trap '' TERM; sh -c 'echo $PPID'; echo up; exec sleep 60) & wait",
            Duration.ofMillis(300),
            15),
        // Nothing ends on SIGTERM.
        Arguments.of(
            "trap '' TERM; sleep 60 & echo $!; sleep 60 & echo $!; echo up; wait",
            Duration.ofMillis(300),
            9));
  }

  @ParameterizedTest
  @MethodSource("trees")
  void stopTreeEndsTheShellAndEveryChildItStarted(String script, Duration grace, int signal)
      throws Exception {
    SupervisedProcess shell = new Launcher("/bin/sh", "-c", script).start();
    List<Long> kids = idsUpToUp(shell);
    for (long kid : kids) assertTrue(runs(kid));
    long t0 = System.nanoTime();
    CompletableFuture<SupervisedProcess> stopped = shell.stopTree(grace);
    assertSame(shell, stopped.get(60, TimeUnit.SECONDS));
    long elapsed = System.nanoTime() - t0;
    assertFalse(shell.isAlive());
    assertEquals(signal, shell.status().signal());
    for (long kid : kids) assertFalse(runs(kid), "child " + kid + " still runs");
    if (grace.toSeconds() >= 60) {
      assertTrue(elapsed < TimeUnit.SECONDS.toNanos(30), "SIGTERM was enough");
    } else {
      assertTrue(elapsed >= grace.toNanos(), "SIGKILL only after the grace");
    }
  }

  @Test
  void stopTreeOfAnEndedProcessCompletesAndOneWithoutItsOwnGroupIsRefused() throws Exception {
    SupervisedProcess done = new Launcher(PROBE, "exit", "3").start();
    done.waitFor();
    assertSame(done, done.stopTree(Duration.ZERO).get(30, TimeUnit.SECONDS));

    int ownGroup = Integer.parseInt(
        Files.readString(Path.of("/proc/self/stat")).replaceFirst("^.*\\) \\S+ \\S+ (\\d+) .*$", "$1").trim());
    SupervisedProcess inGroup = new Launcher(PROBE, "sleep", "30").processGroup(ownGroup).start();
    assertThrows(IllegalStateException.class, () -> inGroup.stopTree(Duration.ZERO));
    inGroup.destroyForcibly().waitFor();
  }

  /**
   * Once the leader has been collected (by waitFor, or, for an adopted one, by its parent), the
   * group's id may name another group: stopTree then completes and signals nothing, not even a
   * member the shell left running.
   */
  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void stopTreeAfterTheLeaderWasCollectedSignalsNothing(boolean adopt) throws Exception {
    SupervisedProcess shell =
        new Launcher("/bin/sh", "-c", PROBE + " sleep 60 & echo $!; echo up; read x; exit 0").start();
    long kid = idsUpToUp(shell).get(0);
    try {
      SupervisedProcess leader = adopt ? SupervisedProcess.adopt(shell.pid()) : shell;
      shell.getOutputStream().close();
      assertEquals(0, shell.waitFor());
      leader.onExit().get(30, TimeUnit.SECONDS);
      assertSame(leader, leader.stopTree(Duration.ZERO).get(30, TimeUnit.SECONDS));
      assertTrue(runs(kid), "the member left running was not signalled");
    } finally {
      ProcessHandle.of(kid).ifPresent(ProcessHandle::destroyForcibly);
    }
  }

  @Test
  void theLeaderStaysUncollectedUntilItsTreeStopIsDone() throws Exception {
    // The shell ends on SIGTERM; its child ignores it until SIGKILL, which must still go to the
    // group: the shell's id, and so the group's, stays taken while it waits uncollected.
    SupervisedProcess shell =
        new Launcher(
                "/bin/sh", "-c", "(trap '' TERM; sh -c 'echo $PPID'; echo up; exec sleep 60) & wait")
            .start();
    long kid = idsUpToUp(shell).get(0);
    CompletableFuture<SupervisedProcess> stopped = shell.stopTree(Duration.ofSeconds(2));
    assertEquals(128 + 15, shell.waitFor());
    // Other children of this JVM may be zombies for a moment too (ProcessBuilder's reaper).
    assertTrue(GlueTestSupport.zombieChildren().contains(shell.pid()), "held for the stop");
    assertSame(shell, stopped.get(30, TimeUnit.SECONDS));
    assertFalse(runs(kid));
    assertFalse(GlueTestSupport.zombieChildren().contains(shell.pid()), "collected after it");
  }

  @Test
  void aMemberThatCannotBeOpenedForWantOfDescriptorsIsStillStopped() throws Exception {
    // A JVM of its own with a low descriptor limit, which it uses up before the stop.
    GlueTestSupport.ChildResult r =
        GlueTestSupport.runChildJvm(
            List.of("/bin/sh", "-c", "ulimit -n 512 && exec \"$@\"", "sh"),
            "tree-stop-without-descriptors");
    assertEquals(0, r.status(), r.output());
    assertTrue(r.output().contains("stopped, member ended"), r.output());
  }

  /** Threads of this JVM whose name the supervision library gave them. */
  private static long libraryThreads() {
    return Thread.getAllStackTraces().keySet().stream()
        .filter(t -> t.getName().startsWith("zp-process-"))
        .count();
  }

  @Test
  void oneWatcherSeesManyProcessesEndAtOnce() throws Exception {
    new Launcher(PROBE, "exit", "0").start().waitFor(); // the watcher runs
    int threadsBefore = GlueTestSupport.threads();
    int n = 300;
    List<SupervisedProcess> all = new ArrayList<>();
    List<CompletableFuture<Process>> ends = new ArrayList<>();
    for (int i = 0; i < n; i++) {
      SupervisedProcess p = new Launcher(PROBE, "sleep", "60").start();
      p.getOutputStream().close();
      all.add(p);
      ends.add(p.onExit());
    }
    assertTrue(GlueTestSupport.threads() - threadsBefore <= 4, "no thread per process");
    for (SupervisedProcess p : all) p.destroyForcibly();
    CompletableFuture.allOf(ends.toArray(new CompletableFuture<?>[0])).get(60, TimeUnit.SECONDS);
    for (SupervisedProcess p : all) {
      assertEquals(128 + 9, p.waitFor());
      assertEquals(9, p.status().signal());
      p.getInputStream().close();
      p.getErrorStream().close();
    }
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
    // A pool thread added while the others were held up (a busy machine) leaves once idle.
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (libraryThreads() > 4 && System.nanoTime() < deadline) Thread.sleep(50);
    assertTrue(libraryThreads() <= 4, "the watcher and a few others: " + libraryThreads());
  }
}
