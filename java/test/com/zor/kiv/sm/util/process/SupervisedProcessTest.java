// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.zor.kiv.sm.util.process.supervise.ExitStatus;
import com.zor.kiv.sm.util.process.supervise.LaunchException;
import com.zor.kiv.sm.util.process.supervise.LaunchException.Step;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.Limit;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** SupervisedProcess as a java.lang.Process, a failed launch by its step, and adoption. */
class SupervisedProcessTest {
  private static final String PROBE = GlueTestSupport.PROBE;

  private static String read(InputStream in) throws IOException {
    return new String(in.readAllBytes(), StandardCharsets.UTF_8);
  }

  // ---- The contract of java.lang.Process --------------------------------------------------------

  static Stream<Arguments> endings() {
    return Stream.of(
        Arguments.of(List.of("exit", "0"), 0, 0, 0),
        Arguments.of(List.of("exit", "7"), 7, 7, 0),
        Arguments.of(List.of("exit", "255"), 255, 255, 0),
        Arguments.of(List.of("kill", "15"), 128 + 15, -1, 15),
        Arguments.of(List.of("kill", "9"), 128 + 9, -1, 9));
  }

  @ParameterizedTest
  @MethodSource("endings")
  void exitValueAndStatusTellCodeFromSignal(
      List<String> args, int exitValue, int code, int signal) throws Exception {
    Launcher launcher = new Launcher(PROBE);
    launcher.command().addAll(args);
    SupervisedProcess p = launcher.start();
    assertEquals(exitValue, p.waitFor());
    assertEquals(exitValue, p.exitValue());
    ExitStatus s = p.status();
    assertTrue(s.known());
    assertEquals(code, s.code());
    assertEquals(signal, s.signal());
    assertEquals(signal != 0, s.signalled());
    assertFalse(s.coreDumped());
    assertFalse(p.isAlive());
  }

  @Test
  void runningProcessRefusesItsExitValueAndTimesOut() throws Exception {
    SupervisedProcess p = new Launcher(PROBE, "sleep", "30").start();
    assertTrue(p.isAlive());
    assertNull(p.status());
    assertThrows(IllegalThreadStateException.class, p::exitValue);
    assertFalse(p.waitFor(0, TimeUnit.SECONDS));
    assertFalse(p.waitFor(-1, TimeUnit.SECONDS));
    long t0 = System.nanoTime();
    assertFalse(p.waitFor(200, TimeUnit.MILLISECONDS));
    assertTrue(System.nanoTime() - t0 >= TimeUnit.MILLISECONDS.toNanos(200));
    assertTrue(p.supportsNormalTermination());
    p.destroy();
    assertTrue(p.waitFor(30, TimeUnit.SECONDS));
    assertEquals(128 + 15, p.exitValue());
    assertEquals(15, p.status().signal());
    assertTrue(p.waitFor(0, TimeUnit.SECONDS), "an ended process needs no time");
    p.destroy(); // no effect once ended
    p.destroyForcibly();
    assertEquals(128 + 15, p.exitValue());
  }

  @Test
  void destroyForciblyKillsAProcessThatIgnoresTerm() throws Exception {
    SupervisedProcess p = new Launcher("/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30").start();
    assertEquals('r', p.getInputStream().read(), "the trap is set");
    p.destroy();
    assertFalse(p.waitFor(300, TimeUnit.MILLISECONDS));
    assertSame(p, p.destroyForcibly());
    assertEquals(128 + 9, p.waitFor());
  }

  @Test
  void waitForAnswersAnInterruptWithInterruptedException() throws Exception {
    SupervisedProcess p = new Launcher(PROBE, "sleep", "30").start();
    Thread.currentThread().interrupt();
    assertThrows(InterruptedException.class, p::waitFor);
    Thread.currentThread().interrupt();
    assertThrows(InterruptedException.class, () -> p.waitFor(10, TimeUnit.SECONDS));
    p.destroyForcibly().waitFor();
  }

  @Test
  void onExitCompletesOnceWithTheProcessForEveryCaller() throws Exception {
    SupervisedProcess p = new Launcher(PROBE, "sleep", "1").start();
    CompletableFuture<Process> a = p.onExit();
    CompletableFuture<Process> b = p.onExit();
    assertFalse(a.isDone());
    AtomicInteger runs = new AtomicInteger();
    a.thenRun(runs::incrementAndGet);
    assertSame(p, a.get(30, TimeUnit.SECONDS));
    assertSame(p, b.get(30, TimeUnit.SECONDS));
    assertFalse(p.isAlive());
    assertSame(p, p.onExit().get(30, TimeUnit.SECONDS), "after the end too");
    b.cancel(true); // one caller's future does not touch another's
    assertSame(p, p.onExit().get(30, TimeUnit.SECONDS));
    assertEquals(p.pid(), p.toHandle().onExit().get(30, TimeUnit.SECONDS).pid());
    Thread.sleep(50);
    assertEquals(1, runs.get());
  }

  @Test
  void aBlockedOnExitActionHoldsUpNoOtherProcess() throws Exception {
    CountDownLatch release = new CountDownLatch(1);
    // It ends only once its input is closed, after the action is in place: an action added to a
    // future that is already complete would run, and block, on this thread.
    SupervisedProcess first = new Launcher("/bin/sh", "-c", "read line; exit 1").start();
    CompletableFuture<Void> stuck =
        first.onExit().thenRun(() -> {
          try {
            release.await();
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
          }
        });
    first.getOutputStream().close();
    assertEquals(1, first.waitFor());
    SupervisedProcess second = new Launcher(PROBE, "exit", "2").start();
    assertTrue(second.waitFor(30, TimeUnit.SECONDS), "the watcher runs no user action");
    assertEquals(2, second.exitValue());
    assertSame(second, second.onExit().get(30, TimeUnit.SECONDS));
    release.countDown();
    stuck.get(30, TimeUnit.SECONDS);
  }

  @Test
  void pipesCarryInputOutputAndErrorToTheirEnd() throws Exception {
    SupervisedProcess cat = new Launcher(PROBE, "cat").start();
    try (OutputStream in = cat.getOutputStream()) {
      in.write("through the pipe\n".getBytes(StandardCharsets.UTF_8));
    }
    assertEquals("through the pipe\n", read(cat.getInputStream()));
    assertEquals(-1, cat.getInputStream().read(), "end-of-file stays");
    assertEquals("", read(cat.getErrorStream()));
    assertEquals(0, cat.waitFor());

    SupervisedProcess echo = new Launcher(PROBE, "echo", "hi").start();
    assertEquals("hi\n", read(echo.getInputStream()));
    assertEquals("err:hi\n", read(echo.getErrorStream()));
    echo.getOutputStream().close();
    echo.getInputStream().close();
    echo.getInputStream().close(); // a second close does nothing
    assertEquals(0, echo.waitFor());
  }

  @Test
  void redirectionsToFilesMergedAndDiscarded(@TempDir Path dir) throws Exception {
    File out = dir.resolve("out").toFile();
    Files.writeString(out.toPath(), "old\n");
    Launcher l =
        new Launcher(PROBE, "echo", "one")
            .redirectInput(Redirect.INHERIT)
            .redirectOutput(Redirect.appendTo(out));
    SupervisedProcess p = l.redirectErrorStream(true).start();
    assertEquals(-1, p.getInputStream().read(), "no pipe: nothing to read");
    assertEquals(-1, p.getErrorStream().read());
    assertThrows(IOException.class, () -> p.getOutputStream().write(1));
    assertEquals(0, p.waitFor());
    assertEquals("old\none\nerr:one\n", Files.readString(out.toPath()));

    new Launcher(PROBE, "echo", "two").redirectOutput(Redirect.to(out)).start().waitFor();
    assertEquals("two\n", Files.readString(out.toPath()), "to() truncates");

    SupervisedProcess merged = new Launcher(PROBE, "echo", "m").redirectErrorStream(true).start();
    assertEquals("m\nerr:m\n", read(merged.getInputStream()));
    assertEquals(0, merged.waitFor());

    SupervisedProcess discarded =
        new Launcher(PROBE, "echo", "d")
            .redirectOutput(Redirect.DISCARD)
            .redirectError(Redirect.DISCARD)
            .start();
    assertEquals(0, discarded.waitFor());

    Files.writeString(dir.resolve("in"), "from a file");
    SupervisedProcess cat =
        new Launcher(PROBE, "cat").redirectInput(Redirect.from(dir.resolve("in").toFile())).start();
    assertEquals("from a file", read(cat.getInputStream()));
    assertEquals(0, cat.waitFor());

    Launcher check = new Launcher(PROBE);
    assertThrows(IllegalArgumentException.class, () -> check.redirectInput(Redirect.DISCARD));
    assertThrows(IllegalArgumentException.class, () -> check.redirectOutput(Redirect.from(out)));
  }

  @Test
  void processHandleFollowsTheProcess() throws Exception {
    SupervisedProcess p = new Launcher(PROBE, "sleep", "30").start();
    ProcessHandle h = p.toHandle();
    assertEquals(p.pid(), h.pid());
    assertTrue(h.isAlive());
    assertEquals(ProcessHandle.current().pid(), h.parent().orElseThrow().pid());
    assertTrue(h.destroyForcibly());
    h.onExit().get(30, TimeUnit.SECONDS);
    assertFalse(h.isAlive());
    assertEquals(128 + 9, p.exitValue());
  }

  // ---- A failed launch names its step -----------------------------------------------------------

  static Stream<Arguments> failures() {
    return Stream.of(
        Arguments.of(
            "missing directory",
            (Consumer<Launcher>) l -> l.directory(new File("/no/such")),
            Step.INVALID_DIRECTORY,
            2,
            "working directory /no/such: ENOENT (No such file or directory)"),
        Arguments.of(
            "missing program",
            (Consumer<Launcher>) l -> l.command("/no/such/program"),
            Step.EXEC,
            2,
            "program /no/such/program: ENOENT (No such file or directory)"),
        Arguments.of(
            "program that may not be executed",
            (Consumer<Launcher>) l -> l.command("/etc/passwd"),
            Step.EXEC,
            13,
            "program /etc/passwd: EACCES (Permission denied)"),
        Arguments.of(
            "missing input file",
            (Consumer<Launcher>) l -> l.redirectInput(Redirect.from(new File("/no/such/in"))),
            Step.OP_FAILED,
            2,
            "standard input /no/such/in: ENOENT (No such file or directory)"),
        Arguments.of(
            "soft limit above the hard one",
            (Consumer<Launcher>) l -> l.limit(Limit.NOFILE, 200, 100),
            Step.RESOURCE_LIMIT_FAILED,
            22,
            "resource limit NOFILE 200/100: EINVAL (Invalid argument)"),
        Arguments.of(
            "no room for the standard descriptors",
            (Consumer<Launcher>) l -> l.limit(Limit.NOFILE, 0, 0),
            Step.STD_HANDLE_FAILED,
            9,
            "standard descriptors under resource limit NOFILE 0/0: EBADF (Bad file descriptor)"),
        Arguments.of(
            "process group that does not exist",
            (Consumer<Launcher>) l -> l.processGroup(Integer.MAX_VALUE),
            Step.INVALID_PROCESS_GROUP,
            -1,
            "process group " + Integer.MAX_VALUE + ": E"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("failures")
  void failedLaunchNamesStepAndErrno(
      String name, Consumer<Launcher> setting, Step step, int errno, String message)
      throws Exception {
    Launcher l = new Launcher(PROBE, "exit", "0");
    setting.accept(l);
    LaunchException e = assertThrows(LaunchException.class, l::start);
    assertEquals(step, e.step());
    if (errno >= 0) {
      assertEquals(errno, e.errno());
      assertEquals(message, e.getMessage());
    } else {
      assertTrue(e.getMessage().startsWith(message), e.getMessage());
    }
    assertTrue(e.errnoName().startsWith("E"), e.errnoName());
    assertEquals(step == Step.RESOURCE_LIMIT_FAILED ? Limit.NOFILE : null, e.limit());
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
  }

  @Test
  void unknownUserAndGroupAreNamed() throws Exception {
    assumeTrue(GlueTestSupport.isRoot(), "needs root");
    LaunchException user =
        assertThrows(
            LaunchException.class, () -> new Launcher(PROBE).user("zp-no-such-user").start());
    assertEquals(Step.INVALID_USERNAME, user.step());
    assertEquals(0, user.errno());
    assertEquals("", user.errnoName());
    assertEquals("user zp-no-such-user: no such user", user.getMessage());
    LaunchException group =
        assertThrows(
            LaunchException.class, () -> new Launcher(PROBE).group("zp-no-such-group").start());
    assertEquals(Step.INVALID_GROUP, group.step());
    assertEquals("group zp-no-such-group: no such group", group.getMessage());
  }

  @Test
  void changingIdentityWithoutPrivilegeIsRefusedByItsStep() throws Exception {
    assumeTrue(!GlueTestSupport.isRoot(), "runs as an ordinary user only");
    LaunchException e =
        assertThrows(LaunchException.class, () -> new Launcher(PROBE).group("root").start());
    assertEquals(Step.INVALID_GROUP, e.step());
    assertEquals("EPERM", e.errnoName());
  }

  @Test
  void failedLaunchLeavesNoDescriptorBehind() throws Exception {
    new Launcher(PROBE, "exit", "0").start().waitFor(); // the watcher and its descriptors exist
    int before = GlueTestSupport.openDescriptors();
    for (int i = 0; i < 50; i++) {
      assertThrows(LaunchException.class, () -> new Launcher("/no/such/program").start());
    }
    assertEquals(before, GlueTestSupport.openDescriptors());
  }

  // ---- What the started program received ------------------------------------------------------

  private static Map<String, List<String>> probe(Launcher l, Path out) throws Exception {
    l.command().addAll(0, List.of(PROBE, "state", out.toString()));
    SupervisedProcess p = l.start();
    assertEquals(0, p.waitFor());
    return GlueTestSupport.readProbe(out);
  }

  @Test
  void programSeesItsContextAndOnlyThreeDescriptors(@TempDir Path dir) throws Exception {
    Launcher l = new Launcher().directory(dir.toFile()).umask(027).niceness(5);
    l.environment().clear();
    l.environment().put("ZP_ONLY", "1");
    l.limit(Limit.NOFILE, 77, 99);
    Map<String, List<String>> state = probe(l, dir.resolve("state"));
    assertEquals(List.of("ZP_ONLY=1"), state.get("env"));
    assertEquals(dir.toRealPath().toString(), state.get("cwd").get(0));
    assertEquals("0027", state.get("umask").get(0));
    assertEquals("5", state.get("nice").get(0));
    assertEquals("77:99", state.get("nofile").get(0));
    // The highest niceness stays within the range rather than wrapping round to the lowest.
    Launcher highest = new Launcher().niceness(Integer.MAX_VALUE);
    assertEquals("19", probe(highest, dir.resolve("clamped")).get("nice").get(0));
    assertEquals("0,1,2", state.get("fds").get(0));
    String pid = state.get("pid").get(0);
    assertEquals(pid, state.get("pgid").get(0), "a new process group by default");
    assertNotEquals(pid, state.get("sid").get(0));
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void terminalSignalsAreIgnoredOnlyWhenAsked(boolean ignore, @TempDir Path dir)
      throws Exception {
    Map<String, List<String>> state =
        probe(new Launcher().ignoreTerminalSignals(ignore), dir.resolve("s"));
    String expected = ignore ? "ign" : "dfl";
    assertEquals(List.of(expected), state.get("sigttou"));
    assertEquals(List.of(expected), state.get("sigttin"));
  }

  @Test
  void newSessionAndInheritedDefaults(@TempDir Path dir) throws Exception {
    Map<String, List<String>> session = probe(new Launcher().newSession(), dir.resolve("s"));
    assertEquals(session.get("pid"), session.get("sid"));
    assertEquals(session.get("pid"), session.get("pgid"));

    Map<String, List<String>> plain = probe(new Launcher(), dir.resolve("p"));
    assertEquals(System.getenv().size(), plain.get("env").size(), "the environment is a copy");
    assertEquals(System.getProperty("user.dir"), plain.get("cwd").get(0));
  }

  @Test
  void anEmptyVariableNameReachesTheProgramAsWithProcessBuilder(@TempDir Path dir)
      throws Exception {
    Launcher l = new Launcher();
    l.environment().clear();
    l.environment().put("", "no name");
    Map<String, List<String>> state = probe(l, dir.resolve("s"));
    assertEquals(List.of("=no name"), state.get("env"));

    ProcessBuilder pb = new ProcessBuilder(PROBE, "state", dir.resolve("pb").toString());
    pb.environment().clear();
    pb.environment().put("", "no name");
    assertEquals(0, pb.start().waitFor());
    assertEquals(state.get("env"), GlueTestSupport.readProbe(dir.resolve("pb")).get("env"));
  }

  @Test
  void aChildHasItsStatusWhenTheVirtualMachineStartedWithChildSignalsIgnored() throws Exception {
    // A starter that ignores SIGCHLD leaves it ignored for the JVM; without the default action
    // back, the kernel discards each child's status at its end.
    GlueTestSupport.ChildResult r =
        GlueTestSupport.runChildJvm(List.of(PROBE, "ignore", "17"), "supervised-exit", PROBE);
    assertEquals(0, r.status(), r.output());
    assertTrue(r.output().contains("waitFor=3 status=exit code 3"), r.output());
  }

  @Test
  void programRunsAsTheUserAndGroupAsked(@TempDir Path unused) throws Exception {
    assumeTrue(GlueTestSupport.isRoot(), "needs root");
    try (GlueTestSupport.SharedDir shared = new GlueTestSupport.SharedDir()) {
      Path probe = shared.copy(Path.of(PROBE), "bin");
      Path out = Files.createDirectories(shared.path().resolve("out"));
      Files.setPosixFilePermissions(out, PosixFilePermissions.fromString("rwxrwxrwx"));
      Launcher l = new Launcher(probe.toString(), "state", out.resolve("state").toString());
      SupervisedProcess p = l.user("nobody").start();
      assertEquals(0, p.waitFor());
      Map<String, List<String>> state = GlueTestSupport.readProbe(out.resolve("state"));
      String nobody = uid("nobody");
      assertEquals(nobody, state.get("uid").get(0));
      assertEquals(nobody, state.get("euid").get(0));
      assertNotEquals("0", state.get("gid").get(0), "the user's own group, not root's");
    }
  }

  private static String uid(String user) throws IOException {
    for (String line : Files.readAllLines(Path.of("/etc/passwd"))) {
      String[] f = line.split(":");
      if (f[0].equals(user)) return f[2];
    }
    throw new IOException("no user " + user);
  }

  // ---- Adoption --------------------------------------------------------------------------------

  @Test
  void adoptedProcessIsWatchedButNeverReaped() throws Exception {
    // A child of this JVM that ProcessBuilder owns: adopting it must not take its status.
    Process child = new ProcessBuilder("/bin/sh", "-c", "read line; exit 7").start();
    SupervisedProcess adopted = SupervisedProcess.adopt(child.pid());
    assertTrue(adopted.isAlive());
    CompletableFuture<Process> end = adopted.onExit();
    child.getOutputStream().close();
    assertSame(adopted, end.get(30, TimeUnit.SECONDS));
    assertFalse(adopted.isAlive());
    assertFalse(adopted.status().known());
    assertThrows(UnsupportedOperationException.class, adopted::exitValue);
    assertThrows(UnsupportedOperationException.class, adopted::waitFor);
    assertTrue(adopted.waitFor(1, TimeUnit.SECONDS));
    assertEquals(7, child.waitFor(), "ProcessBuilder still collects its own child");
  }

  @Test
  void adoptedProcessCanBeDestroyed() throws Exception {
    Process child = new ProcessBuilder(PROBE, "sleep", "30").start();
    SupervisedProcess adopted = SupervisedProcess.adopt(child.pid());
    adopted.destroy();
    adopted.onExit().get(30, TimeUnit.SECONDS);
    assertEquals(128 + 15, child.waitFor());
    adopted.destroyForcibly(); // after the end: nothing to signal
  }

  @Test
  void adoptionRefusesWhatNamesNoProcess() throws Exception {
    IOException gone = assertThrows(IOException.class, () -> SupervisedProcess.adopt(999_999_999));
    assertTrue(gone.getMessage().contains("ESRCH"), gone.getMessage());
    long thread = threadIdOtherThanMain();
    // A thread is no process (kernels answer EINVAL or ENOENT).
    IOException notProcess = assertThrows(IOException.class, () -> SupervisedProcess.adopt(thread));
    assertTrue(notProcess.getMessage().startsWith("process " + thread + ": E"), notProcess.getMessage());
    assertThrows(
        IllegalArgumentException.class,
        () -> SupervisedProcess.adopt(ProcessHandle.current().pid()));
  }

  /** The kernel id of a thread of this JVM that is not its main thread. */
  private static long threadIdOtherThanMain() throws IOException {
    long self = ProcessHandle.current().pid();
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      return tasks
          .map(p -> Long.parseLong(p.getFileName().toString()))
          .filter(t -> t != self)
          .findFirst()
          .orElseThrow();
    }
  }

  @Test
  void startedByteForByte() throws Exception {
    String text = "π ≠ 3 \uD83D\uDE00";
    SupervisedProcess p = new Launcher(PROBE, "echo", text).start();
    assertArrayEquals(
        (text + "\n").getBytes(StandardCharsets.UTF_8), p.getInputStream().readAllBytes());
    assertEquals(0, p.waitFor());
  }
}
