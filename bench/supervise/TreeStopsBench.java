// SPDX-License-Identifier: Apache-2.0
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * Many tree stops at once: N sleepers, each leading a process group of its own, are stopped with
 * stopTree at the same moment, while an unrelated process ends 0.1 s in. Prints how long the last
 * stop took, against its grace, and how late that other end was seen. With {@code --ignore-term}
 * the sleepers ignore SIGTERM, so that each stop lasts until its SIGKILL after the grace.
 *
 * <pre>bench/supervise/tree-stops.sh [--stops N] [--grace-ms N] [--rounds N] [--ignore-term]</pre>
 */
public final class TreeStopsBench {
  private TreeStopsBench() {}

  public static void main(String[] args) throws Exception {
    int stops = 1000;
    long graceMs = 1000;
    int rounds = 3;
    boolean ignoreTerm = false;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--stops" -> stops = Integer.parseInt(args[++i]);
        case "--grace-ms" -> graceMs = Long.parseLong(args[++i]);
        case "--rounds" -> rounds = Integer.parseInt(args[++i]);
        case "--ignore-term" -> ignoreTerm = true;
        default -> throw new IllegalArgumentException(args[i]);
      }
    }
    System.out.printf(
        "== %d simultaneous stopTree of sleepers that %s SIGTERM, grace %d ms%n",
        stops, ignoreTerm ? "ignore" : "end on", graceMs);
    for (int r = 0; r < rounds; r++) round(stops, Duration.ofMillis(graceMs), ignoreTerm);
  }

  private static void round(int n, Duration grace, boolean ignoreTerm) throws Exception {
    List<SupervisedProcess> all = new ArrayList<>();
    for (int i = 0; i < n; i++) {
      SupervisedProcess p =
          (ignoreTerm
                  ? new Launcher("/bin/sh", "-c", "trap '' TERM; exec sleep 60")
                  : new Launcher("/bin/sleep", "60"))
              .start();
      p.getOutputStream().close();
      all.add(p);
    }
    long t0 = System.nanoTime();
    SupervisedProcess other = new Launcher("/bin/sleep", "0.1").start();
    CompletableFuture<Long> seen = other.onExit().thenApply(p -> System.nanoTime());
    List<CompletableFuture<SupervisedProcess>> done = new ArrayList<>();
    for (SupervisedProcess p : all) done.add(p.stopTree(grace));
    CompletableFuture.allOf(done.toArray(new CompletableFuture<?>[0])).get(300, TimeUnit.SECONDS);
    long allDone = System.nanoTime() - t0;
    long otherSeen = seen.get(60, TimeUnit.SECONDS) - t0;
    System.out.printf(
        "all stopped after %.0f ms (grace %d ms); the 0.1 s process seen ended after %.0f ms%n",
        allDone / 1e6, grace.toMillis(), otherSeen / 1e6);
  }
}
