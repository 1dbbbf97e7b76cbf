// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static com.zor.kiv.sm.util.process.GlueTestSupport.PROBE;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The library in JVMs that run the way some services run them: without signal handlers of their
 * own, with a huge descriptor limit, started with SIGPIPE and SIGHUP ignored. Each must launch,
 * report a failed launch, stop, and leave the program only descriptors 0 to 2.
 */
class UnixProcessGlueJvmSettingsTest {
  @TempDir Path tmp;

  @ParameterizedTest(name = "{0}")
  @CsvSource(
      delimiter = '|',
      value = {
        "-Xrs                        | -Xrs | :",
        "a soft descriptor limit of 1,048,576 | -Dzp.none | ulimit -n 1048576 || exit 77",
        "SIGPIPE and SIGHUP ignored  | -Dzp.none | trap '' PIPE HUP",
      })
  void launchesWork(String name, String jvmArg, String shellSetup) throws Exception {
    Path state = tmp.resolve("state");
    List<String> command =
        new ArrayList<>(List.of("/bin/sh", "-c", shellSetup + "; exec \"$@\"", "sh"));
    command.addAll(
        GlueTestSupport.childJvmCommand(
            List.of(jvmArg), null, null, "launch-report", PROBE, state.toString()));
    Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    int status = child.waitFor();
    assumeTrue(status != 77, "the hard descriptor limit cannot be raised to 1,048,576");
    assertEquals(0, status, output);
    for (String line : List.of("probe exit=0 detail=0", "missing detail=2", "still running")) {
      assertTrue(output.contains(line), line + " in:\n" + output);
    }
    // A stop that comes while the sleeper still prepares itself means it never runs: a failed
    // launch with a detail. Otherwise it ends by SIGTERM.
    assertTrue(
        Pattern.compile("stopped (exit=15 detail=0|exit=0 detail=[1-9][0-9]*)\n")
            .matcher(output)
            .find(),
        output);
    Map<String, List<String>> probe = GlueTestSupport.readProbe(state);
    assertEquals(List.of("0,1,2"), probe.get("fds"), name);
  }
}
