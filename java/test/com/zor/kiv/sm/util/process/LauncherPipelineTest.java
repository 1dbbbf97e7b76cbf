// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.supervise.LaunchException;
import com.zor.kiv.sm.util.process.supervise.LaunchException.Step;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.File;
import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The parts of Launcher that mirror ProcessBuilder (the redirection getters and File overloads,
 * inheritIO, startPipeline), each held against what ProcessBuilder itself does.
 */
class LauncherPipelineTest {
  private static final String PROBE = GlueTestSupport.PROBE;

  @TempDir Path dir;

  /** One setting, applied the same way to a ProcessBuilder and to a Launcher. */
  private record Setting(UnaryOperator<ProcessBuilder> builder, UnaryOperator<Launcher> launcher) {}

  static Stream<Arguments> settings() {
    File f = new File("/tmp/zp-some-file");
    return Stream.of(
        Arguments.of("defaults", new Setting(b -> b, l -> l)),
        Arguments.of("inheritIO", new Setting(ProcessBuilder::inheritIO, Launcher::inheritIO)),
        Arguments.of(
            "File overloads",
            new Setting(
                b -> b.redirectInput(f).redirectOutput(f).redirectError(f),
                l -> l.redirectInput(f).redirectOutput(f).redirectError(f))),
        Arguments.of(
            "inheritIO, then a file and the error stream merged",
            new Setting(
                b -> b.inheritIO().redirectOutput(f).redirectErrorStream(true),
                l -> l.inheritIO().redirectOutput(f).redirectErrorStream(true))));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("settings")
  void settingsReadBackAsProcessBuilderReadsThem(String name, Setting setting) {
    ProcessBuilder b = setting.builder().apply(new ProcessBuilder("x").directory(dir.toFile()));
    Launcher l = setting.launcher().apply(new Launcher("x").directory(dir.toFile()));
    assertEquals(b.command(), l.command());
    assertEquals(b.directory(), l.directory());
    assertEquals(b.redirectInput(), l.redirectInput());
    assertEquals(b.redirectOutput(), l.redirectOutput());
    assertEquals(b.redirectError(), l.redirectError());
    assertEquals(b.redirectErrorStream(), l.redirectErrorStream());
  }

  @Test
  void fileOverloadsReachTheProgram() throws Exception {
    Path in = Files.writeString(dir.resolve("in"), "from a file\n");
    for (String who : List.of("pb", "launcher")) {
      File out = dir.resolve(who + ".out").toFile();
      File err = dir.resolve(who + ".err").toFile();
      Files.writeString(out.toPath(), "old content that must go");
      int status =
          who.equals("pb")
              ? new ProcessBuilder(PROBE, "echo", "hi")
                  .redirectOutput(out)
                  .redirectError(err)
                  .start()
                  .waitFor()
              : new Launcher(PROBE, "echo", "hi")
                  .redirectOutput(out)
                  .redirectError(err)
                  .start()
                  .waitFor();
      assertEquals(0, status);
      File copy = dir.resolve(who + ".copy").toFile();
      Launcher cat = new Launcher(PROBE, "cat").redirectInput(in.toFile()).redirectOutput(copy);
      assertEquals(0, cat.start().waitFor());
      assertEquals("from a file\n", Files.readString(copy.toPath()));
    }
    for (String stream : List.of(".out", ".err")) {
      assertEquals(
          Files.readString(dir.resolve("pb" + stream)),
          Files.readString(dir.resolve("launcher" + stream)));
    }
    assertEquals("hi\n", Files.readString(dir.resolve("launcher.out")));
  }

  // ---- startPipeline ---------------------------------------------------------------------------

  /** A pipeline of commands, the first one's error stream merged into its output or not. */
  private record Pipeline(List<List<String>> commands, boolean mergeFirst) {
    List<ProcessBuilder> builders() {
      List<ProcessBuilder> out = new ArrayList<>();
      for (List<String> command : commands) out.add(new ProcessBuilder(command));
      out.get(0).redirectErrorStream(mergeFirst);
      return out;
    }

    List<Launcher> launchers() {
      List<Launcher> out = new ArrayList<>();
      for (List<String> command : commands) out.add(new Launcher(new ArrayList<>(command)));
      out.get(0).redirectErrorStream(mergeFirst);
      return out;
    }
  }

  static Stream<Arguments> pipelines() {
    List<String> echo = List.of(PROBE, "echo", "through");
    List<String> cat = List.of(PROBE, "cat");
    return Stream.of(
        Arguments.of("three programs", new Pipeline(List.of(echo, cat, cat), false)),
        Arguments.of("error stream merged into the pipe", new Pipeline(List.of(echo, cat), true)),
        Arguments.of("one program", new Pipeline(List.of(echo), false)));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("pipelines")
  void pipelineFeedsEachOutputToTheNextInputAsProcessBuilderDoes(String name, Pipeline pipeline)
      throws Exception {
    List<Process> expected = ProcessBuilder.startPipeline(pipeline.builders());
    List<SupervisedProcess> got = Launcher.startPipeline(pipeline.launchers());
    assertEquals(expected.size(), got.size());
    Process lastExpected = expected.get(expected.size() - 1);
    SupervisedProcess last = got.get(got.size() - 1);
    lastExpected.getOutputStream().close();
    got.get(0).getOutputStream().close();
    assertEquals(read(lastExpected), read(last));
    for (int i = 0; i < got.size(); i++) {
      assertEquals(0, got.get(i).waitFor(), "exit value of program " + i);
      assertEquals(0, expected.get(i).waitFor());
      if (i < got.size() - 1) {
        assertEquals(-1, got.get(i).getInputStream().read(), "output of program " + i);
      }
      if (i > 0) {
        SupervisedProcess p = got.get(i);
        assertThrows(IOException.class, () -> p.getOutputStream().write('x'), "input " + i);
      }
    }
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
  }

  @Test
  void pipelineInputFromAFileAndOutputToAFile() throws Exception {
    Path in = Files.writeString(dir.resolve("in"), "one\ntwo\n");
    File out = dir.resolve("out").toFile();
    List<SupervisedProcess> got =
        Launcher.startPipeline(
            List.of(
                new Launcher(PROBE, "cat").redirectInput(in.toFile()),
                new Launcher(PROBE, "cat"),
                new Launcher(PROBE, "cat").redirectOutput(out)));
    for (SupervisedProcess p : got) assertEquals(0, p.waitFor());
    assertEquals("one\ntwo\n", Files.readString(out.toPath()));
    assertEquals(-1, got.get(2).getInputStream().read());
  }

  @Test
  void emptyPipelineStartsNothing() throws Exception {
    assertEquals(List.of(), Launcher.startPipeline(List.of()));
    assertEquals(List.of(), ProcessBuilder.startPipeline(List.of()));
  }

  static Stream<Arguments> refusedLinks() {
    File f = new File("/dev/null");
    return Stream.of(
        Arguments.of(
            "output of the first to a file",
            new Setting(b -> b.redirectOutput(f), l -> l.redirectOutput(f)),
            0),
        Arguments.of(
            "input of the last inherited",
            new Setting(
                b -> b.redirectInput(Redirect.INHERIT), l -> l.redirectInput(Redirect.INHERIT)),
            1));
  }

  /** The refusal comes once the first program may already run: it must not be left behind. */
  @ParameterizedTest(name = "{0}")
  @MethodSource("refusedLinks")
  void pipelineRefusesALinkThatIsNoPipe(String name, Setting setting, int at) throws Exception {
    List<ProcessBuilder> builders =
        List.of(new ProcessBuilder(PROBE, "sleep", "30"), new ProcessBuilder(PROBE, "cat"));
    List<Launcher> launchers =
        List.of(new Launcher(PROBE, "sleep", "30"), new Launcher(PROBE, "cat"));
    setting.builder().apply(builders.get(at));
    setting.launcher().apply(launchers.get(at));
    assertThrows(IllegalArgumentException.class, () -> ProcessBuilder.startPipeline(builders));
    Set<String> pipes = openPipes();
    List<Long> before = runningProbes();
    IllegalArgumentException e =
        assertThrows(IllegalArgumentException.class, () -> Launcher.startPipeline(launchers));
    assertTrue(e.getMessage().contains("must be PIPE"), e.getMessage());
    assertTrue(before.containsAll(runningProbes()), "left running");
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
    assertEquals(Set.of(), added(pipes), "pipes kept");
  }

  @Test
  void failedLaunchInAPipelineEndsTheProgramsBeforeIt() throws Exception {
    Set<String> pipes = openPipes();
    List<Long> before = runningProbes();
    List<Launcher> launchers =
        List.of(
            new Launcher(PROBE, "sleep", "30"),
            new Launcher(PROBE, "cat"),
            new Launcher("/no/such/program"),
            new Launcher(PROBE, "cat"));
    LaunchException e =
        assertThrows(LaunchException.class, () -> Launcher.startPipeline(launchers));
    assertEquals(Step.EXEC, e.step());
    assertTrue(before.containsAll(runningProbes()), "left running");
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
    assertEquals(Set.of(), added(pipes), "pipes kept");
  }

  /**
   * The pipes this JVM holds open, as "pipe:[inode]". Compared as sets rather than counted, since
   * the streams of earlier tests' processes may be closed by the collector at any time.
   */
  private static Set<String> openPipes() throws IOException {
    Set<String> pipes = new HashSet<>();
    try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
      for (Path fd : fds) {
        try {
          String target = Files.readSymbolicLink(fd).toString();
          if (target.startsWith("pipe:")) pipes.add(target);
        } catch (IOException e) {
          // closed meanwhile
        }
      }
    }
    return pipes;
  }

  private static Set<String> added(Set<String> before) throws IOException {
    Set<String> now = openPipes();
    now.removeAll(before);
    return now;
  }

  /** Children of this JVM that run the probe. */
  private static List<Long> runningProbes() {
    return ProcessHandle.current()
        .children()
        .filter(h -> h.info().command().map(c -> c.endsWith("zp_probe")).orElse(false))
        .map(ProcessHandle::pid)
        .toList();
  }

  private static String read(Process p) throws IOException {
    return new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
  }
}
