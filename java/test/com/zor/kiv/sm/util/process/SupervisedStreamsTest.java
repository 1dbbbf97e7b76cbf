// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The streams of a SupervisedProcess across its end and its destroy, as those of a Process. */
class SupervisedStreamsTest {
  private static final String PROBE = GlueTestSupport.PROBE;
  private static final Duration PROMPTLY = Duration.ofSeconds(10);

  private static String read(InputStream in) throws IOException {
    return new String(in.readAllBytes(), StandardCharsets.UTF_8);
  }

  @Test
  void endedProcessesKeepNoDescriptorAndTheirOutputStaysReadable() throws Exception {
    new Launcher(PROBE, "exit", "0").start().waitFor(); // the watcher and its descriptors exist
    int before = GlueTestSupport.openDescriptors();
    List<SupervisedProcess> ended = new ArrayList<>();
    for (int i = 0; i < 50; i++) {
      SupervisedProcess p = new Launcher(PROBE, "echo", "n" + i).start();
      p.waitFor();
      ended.add(p);
    }
    // Fewer is possible: earlier tests' streams may be collected meanwhile. One more for a moment
    // is too, where the JVM reads a file of its own just then; a pipe kept stays.
    int after = GlueTestSupport.openDescriptors();
    for (int tries = 0; after > before && tries < 50; tries++) {
      Thread.sleep(20);
      after = GlueTestSupport.openDescriptors();
    }
    assertTrue(after <= before, "no pipe is kept after the end: " + before + " before, " + after);
    for (int i = 0; i < ended.size(); i++) {
      SupervisedProcess p = ended.get(i);
      assertEquals("n" + i + "\n", read(p.getInputStream()));
      assertEquals(-1, p.getInputStream().read(), "the end stays");
      assertEquals("err:n" + i + "\n", read(p.getErrorStream()));
      assertThrows(IOException.class, () -> p.getOutputStream().write(1), "input closed");
    }
  }

  /**
   * A shell that prints "out", leaves a sleeper running that holds its pipes, and ends at once
   * ("end") or waits for it until it is destroyed ("destroy"). A read that follows does not wait
   * for the sleeper: after the end it returns what the shell wrote, then the end; after destroy
   * the stream is closed.
   */
  @ParameterizedTest
  @ValueSource(strings = {"end", "destroy"})
  void aProcessLeftRunningDoesNotHoldUpReads(String how) throws Exception {
    boolean destroy = how.equals("destroy");
    String script = PROBE + " sleep 60 & echo $!; echo out; " + (destroy ? "wait" : "exit 0");
    SupervisedProcess shell = new Launcher("/bin/sh", "-c", script).start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(shell.getInputStream(), StandardCharsets.UTF_8));
    ProcessHandle sleeper = ProcessHandle.of(Long.parseLong(out.readLine())).orElseThrow();
    try {
      assertEquals("out", out.readLine());
      if (destroy) {
        shell.destroy();
        assertThrows(IOException.class, () -> assertTimeoutPreemptively(PROMPTLY, () -> out.read()));
        InputStream err = shell.getErrorStream();
        assertThrows(IOException.class, () -> assertTimeoutPreemptively(PROMPTLY, () -> read(err)));
        assertEquals(128 + 15, shell.waitFor());
      } else {
        assertEquals(0, shell.waitFor());
        assertEquals(-1, (int) assertTimeoutPreemptively(PROMPTLY, () -> out.read()), "the end");
        assertEquals("", assertTimeoutPreemptively(PROMPTLY, () -> read(shell.getErrorStream())));
      }
    } finally {
      sleeper.destroyForcibly();
    }
  }
}
