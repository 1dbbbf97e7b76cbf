// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.GlueTestSupport.PROBE;
import static com.zor.kiv.sm.util.process.GlueTestSupport.assertEndedByStop;
import static com.zor.kiv.sm.util.process.GlueTestSupport.awaitFork;
import static com.zor.kiv.sm.util.process.GlueTestSupport.create;
import static com.zor.kiv.sm.util.process.GlueTestSupport.shell;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.done;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getExitCode;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getLastError;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.id;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.ping;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.stop;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.waitForTermination;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.waitForTerminationWithTimeout;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.zor.kiv.sm.util.process.GlueTestSupport.Background;
import com.zor.kiv.sm.util.process.GlueTestSupport.ChildResult;
import com.zor.kiv.sm.util.process.exception.ProcessHasExitedException;
import com.zor.kiv.sm.util.process.exception.ProcessOpException;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
import com.zor.kiv.sm.util.process.exception.WaitForSelfTerminationException;
import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.function.IntSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class UnixProcessGlueTest {
  private static final String WAIT_FAILED = "Error waiting for process to terminate. ";
  private static final String EXIT_CODE_FAILED = "Error getting exitcode. ";
  private static final String RECREATE_FAILED = "Error recreating new process. ";
  private static final String WAIT_FOR_SELF = "Attempt to wait for self to terminate";

  @TempDir Path tmp;

  @Test
  void createStartsNothingUntilTheFirstWait() throws Exception {
    Path marker = tmp.resolve("ran");
    int never = shell("echo ran > " + marker);
    assertEquals("0", id(never));
    assertEquals(0, getLastError(never));
    // A timed wait launches nothing; its limit runs out.
    var timedOut =
        assertThrows(
            ProcessStillActiveException.class, () -> waitForTerminationWithTimeout(never, 1));
    assertEquals(WAIT_FAILED, timedOut.getMessage());
    assertEquals("0", id(never));
    done(never);

    int later = shell("echo ran > " + marker);
    Thread.sleep(200);
    assertFalse(Files.exists(marker), "started before its wait");
    waitForTermination(later);
    assertTrue(Files.exists(marker));
    done(later);
  }

  @Test
  void exitStatusReachesGetExitCodeAndASecondWaitReturnsAtOnce() throws Exception {
    int h = shell("exit 3");
    waitForTermination(h);
    assertEquals(3, getExitCode(h));
    assertEquals(0, getLastError(h));
    assertFalse(ping(h));
    long pid = Long.parseLong(id(h));
    assertTrue(pid > 0 && pid != ProcessHandle.current().pid(), "id " + pid);

    long start = System.nanoTime();
    waitForTermination(h);
    waitForTerminationWithTimeout(h, 5);
    assertTrue(System.nanoTime() - start < 1_000_000_000L, "a wait on an ended process blocked");
    assertEquals(3, getExitCode(h));
    assertEquals(String.valueOf(pid), id(h));
    done(h);
  }

  @Test
  void settingsReachTheProgram() throws Exception {
    Path report = tmp.resolve("state");
    Path dir = Files.createDirectory(tmp.resolve("work"));
    int h =
        UnixProcessGlue.create(
            PROBE,
            new String[] {"state", report.toString(), "two words"},
            new String[] {"ZP_GREETING=hello", "PATH=/zp/extra"},
            dir.toString(),
            25,
            new String[] {null, "out.log", "!err.log"},
            027,
            0,
            null,
            null,
            0);
    waitForTermination(h);
    assertEquals(0, getExitCode(h));
    done(h);

    Map<String, List<String>> state = GlueTestSupport.readProbe(report);
    assertEquals(List.of(PROBE, "state", report.toString(), "two words"), state.get("argv"));
    assertTrue(state.get("env").contains("ZP_GREETING=hello"), state.get("env").toString());
    assertTrue(
        state.get("env").stream().anyMatch(e -> e.startsWith("PATH=") && e.contains("/zp/extra")),
        "PATH not merged: " + state.get("env"));
    assertEquals(List.of(dir.toString()), state.get("cwd"));
    assertEquals(List.of("5"), state.get("nice"));
    assertEquals(List.of("0027"), state.get("umask"));
    assertEquals(state.get("pid"), state.get("pgid"), "not the leader of a new group");
    assertEquals(List.of("0,1,2"), state.get("fds"));
    assertTrue(Files.exists(dir.resolve("out.log")));
    assertTrue(Files.exists(dir.resolve("err.log")));
  }

  @Test
  void textsReachTheProgramAsUtf8() throws Exception {
    // A character outside the Basic Multilingual Plane is four bytes of UTF-8
    // (the JVM's own modified UTF-8 would make it six); an unpaired surrogate
    // becomes '?'.
    String wide = "\u00e9\u20ac\ud83d\ude00";
    Path dir = Files.createDirectory(tmp.resolve("work-" + wide));
    Path program = Files.createSymbolicLink(tmp.resolve("probe-" + wide), Path.of(PROBE));
    Path report = tmp.resolve("state-" + wide);
    int h =
        UnixProcessGlue.create(
            program.toString(),
            new String[] {"state", report.toString(), wide, "lone \ud800 high", "lone \udc00 low"},
            new String[] {"ZP_TEXT=" + wide},
            dir.toString(),
            20,
            new String[] {null, "out-" + wide},
            022,
            0,
            null,
            null,
            0);
    waitForTermination(h);
    assertEquals(0, getLastError(h));
    assertEquals(0, getExitCode(h));
    done(h);

    Map<String, List<String>> state = GlueTestSupport.readProbe(report);
    assertEquals(
        List.of(program.toString(), "state", report.toString(), wide, "lone ? high", "lone ? low"),
        state.get("argv"));
    assertTrue(state.get("env").contains("ZP_TEXT=" + wide), state.get("env").toString());
    assertEquals(List.of(dir.toString()), state.get("cwd"));
    assertTrue(Files.exists(dir.resolve("out-" + wide)));
  }

  record FailedLaunch(String name, IntSupplier make, int detail) {
    @Override
    public String toString() {
      return name;
    }
  }

  static Stream<FailedLaunch> failedLaunches() {
    return Stream.of(
        new FailedLaunch("program not found", () -> create("zp-no-such-program"), 2),
        new FailedLaunch(
            "missing working directory",
            () ->
                UnixProcessGlue.create(
                    "/bin/true", new String[0], null, "/zp/no/such/dir", 20, null, 022, 0, null,
                    null, 0),
            2),
        new FailedLaunch(
            "no executable",
            () ->
                UnixProcessGlue.create(
                    null, new String[0], null, null, 20, null, 022, 0, null, null, 0),
            22),
        new FailedLaunch(
            "no arguments",
            () ->
                UnixProcessGlue.create(
                    "/bin/true", null, null, null, 20, null, 022, 0, null, null, 0),
            22));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("failedLaunches")
  void failedLaunchRaisesNothingAndShowsInTheRecord(FailedLaunch c) throws Exception {
    int h = c.make().getAsInt();
    waitForTermination(h);
    assertEquals(c.detail(), getLastError(h));
    assertFalse(ping(h));
    assertEquals(0, getExitCode(h));
    stop(h);
    // Nothing is launched again.
    String id = id(h);
    waitForTermination(h);
    assertEquals(id, id(h));
    assertEquals(c.detail(), getLastError(h));
    done(h);
  }

  @Test
  void userWithoutEntryLooksLikeAnExitWithStatusZero() throws Exception {
    assumeTrue(GlueTestSupport.isRoot(), "needs root");
    Path marker = tmp.resolve("ran");
    int h =
        UnixProcessGlue.create(
            "/bin/sh",
            new String[] {"-c", "echo ran > " + marker},
            null,
            null,
            20,
            null,
            022,
            0,
            null,
            "zp-no-such-user",
            0);
    waitForTermination(h);
    assertEquals(0, getLastError(h));
    assertEquals(0, getExitCode(h));
    assertFalse(ping(h));
    assertFalse(Files.exists(marker));
    done(h);
  }

  @Test
  void stopFromAnotherThreadEndsTheWaitWithSignal15() throws Throwable {
    int h = create(PROBE, "sleep", "30");
    Background waiter = new Background("waiter", () -> waitForTermination(h));
    awaitFork(h);
    // Stops that land while the launch is still in progress count as well.
    long deadline = System.currentTimeMillis() + 10_000;
    while (waiter.isAlive() && System.currentTimeMillis() < deadline) {
      stop(h);
      Thread.sleep(20);
    }
    waiter.finish(5000);
    assertEndedByStop(h);
    assertFalse(ping(h));
    done(h);
  }

  @Test
  void stopWhileTheChildPreparesItselfEndsIt() throws Throwable {
    // Standard input is a FIFO that nobody opens for writing, so the child
    // waits in its preparation with its id already known.
    Path fifo = tmp.resolve("fifo");
    assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
    Path marker = tmp.resolve("ran");
    int h =
        UnixProcessGlue.create(
            "/bin/sh",
            new String[] {"-c", "echo ran > " + marker + "; sleep 30"},
            null,
            null,
            20,
            new String[] {fifo.toString()},
            022,
            0,
            null,
            null,
            0);
    Background waiter = new Background("waiter", () -> waitForTermination(h));
    try {
      awaitFork(h);
      stop(h);
      waiter.finish(10_000);
    } finally {
      if (waiter.isAlive()) {
        // The stop was lost: let the child run, and end it.
        new FileOutputStream(fifo.toFile()).close();
        waiter.finish(10_000);
        stop(h);
      }
    }
    assertEndedByStop(h);
    assertFalse(Files.exists(marker), "the program ran");
    assertFalse(ping(h));
    done(h);
  }

  @Test
  void runningProcessAnswersStillActive() throws Throwable {
    int h = create(PROBE, "sleep", "30");
    Background waiter = new Background("waiter", () -> waitForTermination(h));
    awaitFork(h);
    // Returns once the launch has settled; then the process is still running.
    assertThrows(ProcessStillActiveException.class, () -> waitForTerminationWithTimeout(h, 1));

    long start = System.nanoTime();
    var timedOut =
        assertThrows(ProcessStillActiveException.class, () -> waitForTerminationWithTimeout(h, 0));
    assertTrue(System.nanoTime() - start < 500_000_000L, "a limit of 0 waited");
    assertEquals(WAIT_FAILED, timedOut.getMessage());
    var running = assertThrows(ProcessStillActiveException.class, () -> getExitCode(h));
    assertEquals(EXIT_CODE_FAILED, running.getMessage());
    assertTrue(ping(h));
    assertEquals(0, getLastError(h));

    stop(h);
    waiter.finish(5000);
    start = System.nanoTime();
    waitForTerminationWithTimeout(h, 0);
    waitForTerminationWithTimeout(h, 10);
    assertTrue(System.nanoTime() - start < 1_000_000_000L, "a wait on an ended process blocked");
    done(h);
  }

  @Test
  void ownProcessCanBeAdoptedButNotWaitedFor() throws Exception {
    int h = UnixProcessGlue.createSelf();
    assertEquals(String.valueOf(ProcessHandle.current().pid()), id(h));
    assertTrue(ping(h));
    var blocking = assertThrows(WaitForSelfTerminationException.class, () -> waitForTermination(h));
    assertEquals(WAIT_FOR_SELF, blocking.getMessage());
    assertEquals(0, getLastError(h));
    var timed =
        assertThrows(
            WaitForSelfTerminationException.class, () -> waitForTerminationWithTimeout(h, 1));
    assertEquals(WAIT_FOR_SELF, timed.getMessage());
    assertEquals(0, getLastError(h));
    assertTrue(ping(h));
    done(h);
  }

  @Test
  void adoptedProcessThatIsNoChildIsWaitedForUntilGone() throws Exception {
    // The probe's child is not ours; the probe reaps it once its stdin closes.
    Process parent = new ProcessBuilder(PROBE, "grandchild", "3").start();
    String pid;
    try (var out =
        new BufferedReader(new InputStreamReader(parent.getInputStream(), StandardCharsets.UTF_8))) {
      pid = out.readLine();
      parent.getOutputStream().close();
      int h = UnixProcessGlue.recreate(pid);
      assertEquals(pid, id(h));
      assertTrue(ping(h));
      long start = System.nanoTime();
      waitForTermination(h);
      assertTrue(System.nanoTime() - start > 1_000_000_000L, "returned before the process ended");
      assertFalse(Files.exists(Path.of("/proc", pid)), "returned while the process still exists");
      assertFalse(ping(h));
      assertEquals(0, getExitCode(h));
      done(h);
    }
    assertEquals(0, parent.waitFor());
  }

  @Test
  void recreateOfAnIdNoProcessHolds() {
    var e =
        assertThrows(ProcessHasExitedException.class, () -> UnixProcessGlue.recreate("2147483647"));
    assertEquals(RECREATE_FAILED, e.getMessage());
    assertThrows(NullPointerException.class, () -> UnixProcessGlue.recreate(null));
  }

  @Test
  void adoptedChildOfTheJvmKeepsItsExitStatusForTheJvm() throws Exception {
    // Every ping races the JVM's own reaper for the status; over the rounds a
    // ping that collected the child would show in waitFor or getExitCode.
    for (int round = 0; round < 30; round++) {
      Process p = new ProcessBuilder("/bin/sh", "-c", "read x; exit 7").start();
      int h = UnixProcessGlue.recreate(String.valueOf(p.pid()));
      p.getOutputStream().close();
      while (ping(h)) Thread.onSpinWait();
      assertEquals(7, p.waitFor(), "round " + round);
      assertEquals(0, getExitCode(h), "round " + round);
      done(h);
    }
  }

  @Test
  void recreateOfAThreadIdOfTheJvmIsRefused() throws Exception {
    String own = String.valueOf(ProcessHandle.current().pid());
    String thread;
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      thread =
          tasks
              .map(t -> t.getFileName().toString())
              .filter(t -> !t.equals(own))
              .findFirst()
              .orElseThrow();
    }
    var e = assertThrows(ProcessHasExitedException.class, () -> UnixProcessGlue.recreate(thread));
    assertEquals(RECREATE_FAILED, e.getMessage());
  }

  @Test
  void recreateKeepsTheFirst127BytesOfItsText() throws Exception {
    String own = String.valueOf(ProcessHandle.current().pid());
    String text = own + "x".repeat(200 - own.length());
    int h = UnixProcessGlue.recreate(text);
    assertEquals(text.substring(0, 127), id(h));
    assertTrue(ping(h));
    done(h);

    // Characters of two and of four bytes: the cut falls before a character
    // it would split, and id gives back the characters kept.
    for (String c : List.of("\u00e9", "\ud83d\ude00")) {
      String wide = own + c.repeat(100);
      h = UnixProcessGlue.recreate(wide);
      String kept = id(h);
      int bytes = kept.getBytes(StandardCharsets.UTF_8).length;
      int size = c.getBytes(StandardCharsets.UTF_8).length;
      assertTrue(wide.startsWith(kept) && bytes <= 127 && bytes > 127 - size, kept);
      done(h);
    }
  }

  @Test
  void recreateOfAProcessWeMayNotSignal() throws Exception {
    String expected = RECREATE_FAILED + "001: Operation not permitted";
    if (!GlueTestSupport.isRoot()) {
      var e = assertThrows(ProcessOpException.class, () -> UnixProcessGlue.recreate("1"));
      assertEquals(expected, e.getMessage());
      return;
    }
    // Root may signal anything: adopt this JVM from a JVM that runs as nobody.
    List<String> asNobody =
        List.of("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--");
    ChildResult r =
        GlueTestSupport.runChildJvmAsAnotherUser(
            asNobody, "recreate", String.valueOf(ProcessHandle.current().pid()));
    assertEquals(0, r.status(), r.output());
    assertTrue(
        r.output().contains("raised " + ProcessOpException.class.getName() + "|" + expected),
        r.output());
  }

  static Stream<Arguments> handleCalls() {
    return Stream.<Arguments>of(
        Arguments.of("id", (HandleCall) UnixProcessGlue::id),
        Arguments.of("waitForTermination", (HandleCall) UnixProcessGlue::waitForTermination),
        Arguments.of("waitForTerminationWithTimeout", (HandleCall) h -> waitForTerminationWithTimeout(h, 1)),
        Arguments.of("ping", (HandleCall) UnixProcessGlue::ping),
        Arguments.of("stop", (HandleCall) UnixProcessGlue::stop),
        Arguments.of("getLastError", (HandleCall) UnixProcessGlue::getLastError),
        Arguments.of("getExitCode", (HandleCall) UnixProcessGlue::getExitCode),
        Arguments.of("done", (HandleCall) UnixProcessGlue::done));
  }

  @FunctionalInterface
  interface HandleCall {
    void call(int handle) throws Exception;
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("handleCalls")
  void handlesNeverMadeOrAlreadyDoneAreRefused(String name, HandleCall call) throws Exception {
    int launched = create("/bin/true");
    waitForTermination(launched);
    done(launched);
    int unlaunched = create("/bin/true");
    done(unlaunched);
    int adopted = UnixProcessGlue.createSelf();
    done(adopted);
    int[] invalid = {0, -1, 1, 12345, Integer.MIN_VALUE, Integer.MAX_VALUE, launched, unlaunched,
        adopted};
    for (int h : invalid) {
      assertThrows(IllegalArgumentException.class, () -> call.call(h), name + "(" + h + ")");
    }
  }

  @Test
  void threadDumpAppearsWhileTheCallerStillRuns() throws Exception {
    ChildResult r = GlueTestSupport.runChildJvm(List.of(), "thread-dump");
    assertEquals(0, r.status(), r.output());
    int dump = r.output().indexOf("Full thread dump");
    int end = r.output().indexOf("caller still running");
    assertTrue(dump >= 0, r.output());
    assertTrue(end > dump, "the dump came only after the caller went on");
  }

  @Test
  void threadDumpAskedOfAJvmWithoutSignalHandlersDoesNothing() throws Exception {
    // With -Xrs SIGQUIT keeps its default action, which would end that JVM. It
    // is started through the library: a child of ProcessBuilder would inherit
    // this JVM's blocked SIGQUIT, which would hide the fault.
    Path out = tmp.resolve("out");
    List<String> command =
        GlueTestSupport.childJvmCommand(List.of("-Xrs"), null, null, "thread-dump");
    int h =
        UnixProcessGlue.create(
            command.get(0),
            command.subList(1, command.size()).toArray(new String[0]),
            null,
            null,
            20,
            new String[] {null, out.toString(), out.toString()},
            022,
            0,
            null,
            null,
            0);
    waitForTermination(h);
    String output = Files.readString(out);
    assertEquals(0, getExitCode(h), output);
    done(h);
    assertTrue(output.contains("caller still running"), output);
    assertFalse(output.contains("Full thread dump"), output);
  }
}
