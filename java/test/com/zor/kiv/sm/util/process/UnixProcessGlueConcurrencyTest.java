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

import com.zor.kiv.sm.util.process.GlueTestSupport.Background;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class UnixProcessGlueConcurrencyTest {
  @TempDir Path tmp;

  /** Calls everything but the waits on h until told to stop; stops the process if asked to. */
  private static Background observer(int h, AtomicBoolean over, boolean stopIt) {
    return new Background(
        "observer of " + h,
        () -> {
          while (!over.get()) {
            ping(h);
            String id = id(h);
            assertTrue(id.equals("0") || Long.parseLong(id) > 0, id);
            getLastError(h);
            try {
              getExitCode(h);
            } catch (ProcessStillActiveException running) {
              // expected until the process has ended
            }
            if (stopIt) stop(h);
            Thread.onSpinWait();
          }
        });
  }

  @Test
  void oneThreadWaitsWhileOthersObserveOverManyHandles() throws Throwable {
    final int handles = 16;
    List<Integer> hs = new ArrayList<>();
    List<Background> waiters = new ArrayList<>();
    List<Background> observers = new ArrayList<>();
    AtomicBoolean over = new AtomicBoolean();
    for (int i = 0; i < handles; i++) {
      // Even handles are stopped by an observer; odd ones end by themselves.
      boolean stopped = i % 2 == 0;
      int h = stopped ? create(PROBE, "sleep", "30") : shell("sleep 0.3; exit 3");
      hs.add(h);
      observers.add(observer(h, over, false));
      observers.add(observer(h, over, stopped));
      waiters.add(new Background("waiter of " + h, () -> waitForTermination(h)));
    }
    try {
      for (Background w : waiters) w.finish(20_000);
    } finally {
      over.set(true);
    }
    for (Background o : observers) o.finish(5000);
    for (int i = 0; i < handles; i++) {
      int h = hs.get(i);
      assertFalse(ping(h));
      if (i % 2 == 0) {
        assertEndedByStop(h);
      } else {
        assertEquals(3, getExitCode(h), "handle " + i);
        assertEquals(0, getLastError(h));
      }
      assertTrue(Long.parseLong(id(h)) > 0);
      done(h);
    }
  }

  @Test
  void severalWaitersOnOneUnlaunchedRecordLaunchItOnce() throws Throwable {
    final int waitersPerRecord = 8;
    for (int round = 0; round < 20; round++) {
      Path log = tmp.resolve("log" + round);
      int h = shell("echo launched >> " + log);
      CyclicBarrier start = new CyclicBarrier(waitersPerRecord);
      List<Background> waiters = new ArrayList<>();
      for (int i = 0; i < waitersPerRecord; i++) {
        waiters.add(
            new Background(
                "waiter " + i,
                () -> {
                  start.await();
                  waitForTermination(h);
                  // Every waiter returns only once the program has ended.
                  assertFalse(ping(h));
                  assertEquals(0, getExitCode(h));
                }));
      }
      for (Background w : waiters) w.finish(20_000);
      assertEquals(List.of("launched"), Files.readAllLines(log), "round " + round);
      done(h);
    }
  }

  @ParameterizedTest(name = "{0}")
  @ValueSource(strings = {"program not found", "missing directory"})
  void failedLaunchIsReapedByTheLaunchAloneWhileOthersObserve(String kind) throws Throwable {
    // An observer that reached the failed child before the launch did would
    // record its status 255 in exitCode.
    IntSupplier make =
        kind.equals("program not found")
            ? () -> create("zp-no-such-program")
            : () ->
                UnixProcessGlue.create(
                    "/bin/true", new String[0], null, "/zp/no/such/dir", 20, null, 022, 0, null,
                    null, 0);
    for (int round = 0; round < 200; round++) {
      int h = make.getAsInt();
      AtomicBoolean over = new AtomicBoolean();
      List<Background> observers =
          List.of(
              observer(h, over, true),
              observer(h, over, false),
              // Made before the launch, it follows the launch and returns.
              new Background("timed waiter", () -> waitForTerminationWithTimeout(h, -1)),
              // A limit of 0 checks nothing, and must not wipe the launch's
              // detail either.
              new Background(
                  "timed waiter with a limit of 0",
                  () -> {
                    while (!over.get()) {
                      try {
                        waitForTerminationWithTimeout(h, 0);
                      } catch (ProcessStillActiveException running) {
                        // until the launch has settled
                      }
                    }
                  }));
      try {
        waitForTermination(h);
      } finally {
        over.set(true);
      }
      for (Background o : observers) o.finish(5000);
      // A stop that reached the child before it found out ends the launch.
      int code = getExitCode(h);
      int detail = getLastError(h);
      if (code != 0 || detail != 2) assertEndedByStop(h);
      assertFalse(ping(h));
      done(h);
    }
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
  }

  @Test
  void timedWaitOnAnUnlaunchedRecordFollowsItsLaunch() throws Throwable {
    int h = shell("sleep 0.5; exit 3");
    Background timed = new Background("timed waiter", () -> waitForTerminationWithTimeout(h, 30));
    Thread.sleep(100);
    assertTrue(timed.isAlive());
    waitForTermination(h);
    timed.finish(5000);
    assertEquals(3, getExitCode(h));
    done(h);
  }

  @Test
  void doneWhileAnotherThreadWaitsFreesTheRecordAfterTheWait() throws Throwable {
    int h = create(PROBE, "sleep", "1");
    Background waiter = new Background("waiter", () -> waitForTermination(h));
    awaitFork(h);
    done(h);
    assertThrows(IllegalArgumentException.class, () -> id(h));
    assertThrows(IllegalArgumentException.class, () -> done(h));
    waiter.finish(10_000);
    assertThrows(IllegalArgumentException.class, () -> ping(h));
    assertEquals(List.of(), GlueTestSupport.zombieChildren());
  }
}
