// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.GlueTestSupport.idsUpToUp;
import static com.zor.kiv.sm.util.process.GlueTestSupport.runs;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.zor.kiv.sm.util.process.supervise.Cgroups;
import com.zor.kiv.sm.util.process.supervise.LaunchException;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.ResourceUsage;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.UnaryOperator;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Processes started in control groups of their own: placement, a stop and an end of the whole tree
 * that no detached member escapes, freezing, what the processes used, limits, and launches refused
 * before anything starts. Every group the tests make lies beneath one parent, which must be empty
 * again at the end.
 */
class SupervisedCgroupTest {
  private static final String PROBE = GlueTestSupport.PROBE;
  private static Path parent;

  @BeforeAll
  static void makeParent() throws IOException {
    Path hierarchy = Cgroups.hierarchy().orElse(null);
    if (hierarchy == null || !GlueTestSupport.isRoot()) return;
    parent = hierarchy.resolve("zp-java-test-" + ProcessHandle.current().pid());
    Files.createDirectory(parent);
  }

  @AfterAll
  static void removeParent() throws IOException {
    if (parent == null) return;
    List<Path> left = groupsIn(parent);
    for (Path group : left) Files.deleteIfExists(group);
    Files.delete(parent);
    assertEquals(List.of(), left, "groups the tests left behind");
  }

  /** The processes a test started, whose pipes it closes at its end. */
  private final List<SupervisedProcess> started = new ArrayList<>();

  @AfterEach
  void closePipes() throws IOException {
    for (SupervisedProcess p : started) {
      p.getOutputStream().close();
      p.getInputStream().close();
      p.getErrorStream().close();
    }
  }

  private SupervisedProcess start(Launcher launcher) throws IOException {
    SupervisedProcess p = launcher.start();
    started.add(p);
    return p;
  }

  private static void assumeCgroups() {
    assumeTrue(parent != null, "needs root and a mounted cgroup v2 hierarchy");
  }

  private static List<Path> groupsIn(Path dir) throws IOException {
    try (Stream<Path> entries = Files.list(dir)) {
      return entries.filter(Files::isDirectory).collect(Collectors.toList());
    }
  }

  @Test
  void childThatExitsAtOnceRanInsideItsGroup() throws Exception {
    assumeCgroups();
    Path out = Files.createTempFile("zp-cgroup", ".state");
    try {
      SupervisedProcess p = start(new Launcher(PROBE, "state", out.toString()).cgroup(parent));
      Path group = p.cgroup().orElseThrow();
      assertEquals(parent, group.getParent());
      assertTrue(group.getFileName().toString().startsWith("zp_probe-"), group.toString());
      assertSame(p, p.onTreeExit().get(30, TimeUnit.SECONDS));
      assertEquals(0, p.exitValue());
      String seen = GlueTestSupport.readProbe(out).get("cgroup").get(0);
      assertTrue(seen.endsWith("/" + parent.getFileName() + "/" + group.getFileName()), seen);
      assertFalse(Files.exists(group), "removed once the tree ended");
    } finally {
      Files.deleteIfExists(out);
    }
  }

  @Test
  void stopTreeEndsMembersThatLeftTheSessionOrWereOrphaned() throws Exception {
    assumeCgroups();
    // Every member ignores SIGTERM: one leads a new session, one was started by a subshell that
    // has ended (a double fork), so that neither is the shell's child nor in its group.
    String script =
        "trap '' TERM; setsid sleep 60 & echo $!; (sleep 60 & echo $!) ; echo up; wait";
    SupervisedProcess shell = start(new Launcher("/bin/sh", "-c", script).cgroup(parent));
    List<Long> detached = idsUpToUp(shell);
    Path group = shell.cgroup().orElseThrow();
    for (long pid : detached) assertTrue(runs(pid), "member " + pid + " runs");
    assertSame(shell, shell.stopTree(Duration.ofMillis(200)).get(30, TimeUnit.SECONDS));
    assertEquals(9, shell.status().signal());
    for (long pid : detached) assertFalse(runs(pid), "member " + pid + " still runs");
    assertFalse(Files.exists(group), "the group is removed");
    assertTrue(shell.treeUsage().isPresent());
  }

  @Test
  void onTreeExitWaitsForTheLastMemberNotTheLeader() throws Exception {
    assumeCgroups();
    // The member holds none of the leader's pipes, which close when the leader ends.
    SupervisedProcess shell =
        start(
            new Launcher(
                    "/bin/sh",
                    "-c",
                    "setsid " + PROBE + " sleep 60 >/dev/null 2>&1 & echo $!; echo up")
                .cgroup(parent));
    long member = idsUpToUp(shell).get(0);
    CompletableFuture<SupervisedProcess> tree = shell.onTreeExit();
    assertEquals(0, shell.waitFor());
    assertTrue(runs(member));
    assertFalse(tree.isDone(), "the member still runs");
    ProcessHandle.of(member).orElseThrow().destroy();
    assertSame(shell, tree.get(30, TimeUnit.SECONDS));
    assertFalse(runs(member));
  }

  @Test
  void freezeStopsTheTreeAndThawLetsItRun() throws Exception {
    assumeCgroups();
    SupervisedProcess p = start(new Launcher(PROBE, "sleep", "60").cgroup(parent));
    Path events = p.cgroup().orElseThrow().resolve("cgroup.events");
    assertSame(p, p.freeze().get(30, TimeUnit.SECONDS));
    assertTrue(Files.readString(events).contains("frozen 1"));
    assertSame(p, p.thaw().get(30, TimeUnit.SECONDS));
    assertTrue(Files.readString(events).contains("frozen 0"));
    p.stopTree(Duration.ZERO).get(30, TimeUnit.SECONDS);
  }

  @Test
  void treeOperationsNeedAGroupOfItsOwn() throws Exception {
    SupervisedProcess p = start(new Launcher(PROBE, "exit", "0"));
    assertTrue(p.cgroup().isEmpty());
    assertThrows(IllegalStateException.class, p::onTreeExit);
    assertThrows(IllegalStateException.class, p::freeze);
    p.waitFor();
    assertThrows(IllegalStateException.class, () -> new Launcher(PROBE).pidsMax(5).start());
  }

  /** 0.3 s of CPU time, read from the collected child and, in a group, from the group. */
  @Test
  void cpuTimeOfASpinnerIsWhatItSpent() throws Exception {
    SupervisedProcess alone = start(new Launcher(PROBE, "spin", "300"));
    alone.waitFor();
    assertBetween(alone.status().usage(), 250, 350);
    assertTrue(alone.status().usage().peakMemoryBytes().getAsLong() > 0);

    assumeCgroups();
    SupervisedProcess grouped = start(new Launcher(PROBE, "spin", "300").cgroup(parent));
    grouped.onTreeExit().get(30, TimeUnit.SECONDS);
    assertBetween(grouped.status().usage(), 250, 350);
    assertBetween(grouped.treeUsage().orElseThrow(), 250, 350);
  }

  private static void assertBetween(ResourceUsage usage, long fromMs, long toMs) {
    long ms = usage.cpuTime().toMillis();
    assertTrue(ms >= fromMs && ms <= toMs, "CPU time " + usage);
  }

  /** Launches refused before anything starts, each with its errno; none leaves a group. */
  @Test
  void parentsThatAreNoCgroupV2DirectoryAreRefused() throws Exception {
    assumeCgroups();
    Path plain = Files.createTempDirectory("zp-not-a-cgroup");
    try {
      refused(parent.resolve("no-such-group"), l -> l, "ENOENT", "control group in ");
      refused(plain, l -> l, "EOPNOTSUPP", "control group in ");
      String enabled = Files.readString(parent.resolve("cgroup.subtree_control"));
      if (!enabled.contains("memory")) {
        refused(parent, l -> l.memoryMax(1 << 26), "ENOENT", "controller memory not enabled");
      }
      if (!enabled.contains("pids")) {
        refused(parent, l -> l.pidsMax(10), "ENOENT", "controller pids not enabled");
      }
    } finally {
      Files.delete(plain);
    }
    assertEquals(List.of(), groupsIn(parent));
  }

  private static void refused(
      Path where, UnaryOperator<Launcher> settings, String errno, String message) {
    LaunchException e =
        assertThrows(
            LaunchException.class,
            () -> settings.apply(new Launcher(PROBE, "exit", "0").cgroup(where)).start());
    assertEquals(LaunchException.Step.CGROUP_FAILED, e.step(), e.getMessage());
    assertEquals(errno, e.errnoName(), e.getMessage());
    assertTrue(e.getMessage().contains(message), e.getMessage());
  }

  /** Enables the controllers in the test's parent, or skips where the hierarchy lacks them. */
  private static void assumeControllers(String... names) throws IOException {
    assumeCgroups();
    String available = Files.readString(parent.resolve("cgroup.controllers"));
    for (String name : names) {
      assumeTrue(
          available.contains(name),
          "the cgroup v2 hierarchy offers no " + name + " controller here");
      Files.writeString(parent.resolve("cgroup.subtree_control"), "+" + name);
    }
  }

  @Test
  void limitsReachTheGroupWhereTheControllersExist() throws Exception {
    assumeControllers("memory", "pids", "cpu");
    SupervisedProcess p =
        start(
            new Launcher(PROBE, "sleep", "60")
                .cgroup(parent)
                .memoryMax(64 << 20)
                .pidsMax(7)
                .cpuMax(1.5)
                .cpuWeight(50));
    Path group = p.cgroup().orElseThrow();
    assertEquals("67108864", Files.readString(group.resolve("memory.max")).trim());
    assertEquals("7", Files.readString(group.resolve("pids.max")).trim());
    assertEquals("150000 100000", Files.readString(group.resolve("cpu.max")).trim());
    assertEquals("50", Files.readString(group.resolve("cpu.weight")).trim());
    p.stopTree(Duration.ZERO).get(30, TimeUnit.SECONDS);
  }

  @Test
  void memoryLimitKillIsNamed() throws Exception {
    assumeControllers("memory");
    SupervisedProcess p =
        start(
            new Launcher(
                    "/bin/sh", "-c", "x=$(head -c 268435456 /dev/zero | tr '\\0' a); echo ${#x}")
                .cgroup(parent)
                .memoryMax(32 << 20)
                .memorySwapMax(0));
    p.onTreeExit().get(60, TimeUnit.SECONDS);
    ResourceUsage tree = p.treeUsage().orElseThrow();
    assertTrue(tree.oomKills().orElse(0) > 0, tree.toString());
  }
}
