// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.GlueTestSupport.PROBE;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.done;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getExitCode;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.getLastError;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.id;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.ping;
import static com.zor.kiv.sm.util.process.UnixProcessGlue.waitForTermination;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.exception.ProcessHasExitedException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.IntSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** Input no caller should send, through the natives: a clear result or exception, never a crash. */
class UnixProcessGlueHostileInputTest {
  @TempDir Path tmp;

  private static final String LONG = "x".repeat(1 << 20);

  private static int create(String executable, String[] arguments, String[] environment,
      String directory, String[] stdHandles, String group, String user) {
    return UnixProcessGlue.create(
        executable, arguments, environment, directory, 20, stdHandles, 022, 0, group, user, 0);
  }

  /** A launch that cannot start, and the detail it must leave. */
  record Refused(String name, IntSupplier make, int detail) {
    @Override
    public String toString() {
      return name;
    }
  }

  static Stream<Refused> refusedLaunches() {
    String[] noArgs = new String[0];
    String[] longStdout = {null, "/" + LONG};
    return Stream.of(
        new Refused(
            "a 1 MiB program name", () -> create(LONG, noArgs, null, null, null, null, null), 36),
        new Refused(
            "a 1 MiB program path",
            () -> create("/" + LONG, noArgs, null, null, null, null, null),
            36),
        new Refused(
            "a 1 MiB working directory",
            () -> create(PROBE, noArgs, null, "/" + LONG, null, null, null),
            36),
        new Refused(
            "a 1 MiB standard-output path",
            () -> create(PROBE, noArgs, null, null, longStdout, null, null),
            36),
        // One argument, or one variable, longer than the kernel takes.
        new Refused(
            "a 1 MiB argument",
            () -> create(PROBE, new String[] {LONG}, null, null, null, null, null),
            7),
        new Refused(
            "a 1 MiB environment value",
            () -> create(PROBE, noArgs, new String[] {"ZP=" + LONG}, null, null, null, null),
            7),
        // A single text cut at U+0000 would name a prefix of what was asked
        // for: another program, directory or identity. Nothing starts.
        new Refused(
            "a program name of nothing but NUL",
            () -> create("\0", noArgs, null, null, null, null, null),
            22),
        new Refused(
            "a program path with a NUL inside",
            () -> create(PROBE + "\0.d", noArgs, null, null, null, null, null),
            22),
        new Refused(
            "a working directory with a NUL inside",
            () -> create(PROBE, noArgs, null, "/\0no/such", null, null, null),
            22),
        new Refused(
            "a group name with a NUL inside",
            () -> create(PROBE, noArgs, null, null, null, "root\0x", null),
            22),
        new Refused(
            "a user name with a NUL inside",
            () -> create(PROBE, noArgs, null, null, null, null, "root\0x"),
            22),
        new Refused("no program", () -> create(null, noArgs, null, null, null, null, null), 22),
        new Refused(
            "no arguments", () -> create(PROBE, null, null, null, null, null, null), 22));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("refusedLaunches")
  void launchThatCannotStartLeavesItsDetail(Refused c) throws Exception {
    int h = c.make().getAsInt();
    waitForTermination(h);
    assertEquals(c.detail(), getLastError(h));
    assertFalse(ping(h));
    assertEquals(0, getExitCode(h));
    done(h);
  }

  @Test
  void longUserAndGroupNamesAreNamesNobodyHas() throws Exception {
    for (String[] names : new String[][] {{LONG, null}, {null, LONG}}) {
      int h = create(PROBE, new String[] {"exit", "3"}, null, null, null, names[0], names[1]);
      waitForTermination(h);
      assertFalse(ping(h));
      assertEquals(0, getExitCode(h), "the program never ran");
      done(h);
    }
  }

  @Test
  void recreateOfHostileTextNamesNoProcess() {
    for (String text : new String[] {LONG, "\uD800", "\u00001", "99999999999999999999", "-1"}) {
      assertThrows(ProcessHasExitedException.class, () -> UnixProcessGlue.recreate(text), text);
    }
    assertThrows(NullPointerException.class, () -> UnixProcessGlue.recreate(null));
  }

  private Map<String, List<String>> probe(String[] environment, String... arguments)
      throws Exception {
    Path out = tmp.resolve("state");
    String[] args = new String[arguments.length + 2];
    args[0] = "state";
    args[1] = out.toString();
    System.arraycopy(arguments, 0, args, 2, arguments.length);
    int h = create(PROBE, args, environment, null, null, null, null);
    waitForTermination(h);
    assertEquals(0, getLastError(h), "launch detail");
    assertEquals(0, getExitCode(h));
    done(h);
    return GlueTestSupport.readProbe(out);
  }

  @Test
  void hundredThousandEnvironmentEntriesReachTheProgram() throws Exception {
    // 10,000 names set ten times each (the last setting stays), and a PATH
    // every hundredth entry, which is merged rather than replaced.
    List<String> entries = new ArrayList<>();
    for (int i = 0; i < 100_000; i++) {
      entries.add(i % 100 == 0 ? "PATH=/zp-" + i : "ZP_" + i % 10_000 + "=" + i);
    }
    Map<String, List<String>> state = probe(entries.toArray(new String[0]));
    List<String> env = state.get("env");
    // Only the names set here: the caller's environment may hold other ZP_ names.
    List<String> ours = env.stream().filter(e -> e.matches("ZP_[0-9]+=.*")).toList();
    assertEquals(9_900, ours.size());
    assertTrue(ours.contains("ZP_1=90001"), "the last setting of a name");
    List<String> paths = env.stream().filter(e -> e.startsWith("PATH=")).toList();
    assertEquals(1, paths.size());
    // The first PATH entry's value, then the inherited value.
    assertTrue(paths.get(0).startsWith("PATH=/zp-0:"), paths.get(0));
  }

  @Test
  void textsWithNulEqualsSignsAndCharactersOutsideAsciiArriveAsUtf8() throws Exception {
    String[] environment = {
      "ZP_EQ=a=b==c",
      "=no-name",
      "ZP_NUL=before\0after",
      "ZP_GONE\0=never",
      "ZP_LATIN=\u00e9\u00ff",
      "ZP_ASTRAL=\uD83D\uDE00",
      "ZP_LONE=\uD800!",
    };
    Map<String, List<String>> state = probe(environment, "arg\0cut", "\u00e9", "\uDFFF");
    List<String> env = state.get("env");
    assertTrue(env.contains("ZP_EQ=a=b==c"), "embedded =");
    assertTrue(env.contains("ZP_NUL=before"), "cut at NUL");
    assertFalse(env.stream().anyMatch(e -> e.startsWith("ZP_GONE")), "a name cut at NUL");
    assertTrue(env.contains("ZP_LATIN=\u00e9\u00ff"));
    assertTrue(env.contains("ZP_ASTRAL=\uD83D\uDE00"));
    // A lone surrogate has no UTF-8 form; the encoder puts '?' in its place.
    assertTrue(env.contains("ZP_LONE=?!"), env.toString());
    List<String> argv = state.get("argv");
    assertEquals(List.of(PROBE, "state", argv.get(2), "arg", "\u00e9", "?"), argv);
  }

  @Test
  void nullElementsEndTheirListOrLeaveTheirSettingAlone() throws Exception {
    Path out = tmp.resolve("state");
    int h =
        create(
            PROBE,
            new String[] {"state", out.toString(), null, "never"},
            new String[] {"ZP_SEEN=1", null, "ZP_NEVER=1"},
            null,
            new String[] {null, null, null},
            null,
            null);
    waitForTermination(h);
    assertEquals(0, getExitCode(h));
    assertEquals(0, getLastError(h));
    assertTrue(Long.parseLong(id(h)) > 0);
    done(h);
    Map<String, List<String>> state = GlueTestSupport.readProbe(out);
    assertEquals(List.of(PROBE, "state", out.toString()), state.get("argv"));
    assertTrue(state.get("env").contains("ZP_SEEN=1"));
    assertFalse(state.get("env").contains("ZP_NEVER=1"));

    // Arrays of nothing but null.
    int empty =
        create(PROBE, new String[] {null}, new String[] {null}, null, new String[3], null, null);
    waitForTermination(empty);
    assertEquals(0, getLastError(empty));
    done(empty);
  }
}
