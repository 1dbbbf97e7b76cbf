// SPDX-License-Identifier: Apache-2.0
import com.zor.kiv.sm.util.process.supervise.Cgroups;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;

/**
 * What control groups cost and gain, as root on a host with a cgroup v2 hierarchy:
 *
 * <ol>
 *   <li>the launch of /bin/true with and without placement in a new group (start() alone, and
 *       start() to the end of the tree, which includes the group's removal), rounds interleaved;
 *   <li>stopTree of a tree of N processes that all ignore SIGTERM, by process group and by control
 *       group: the time from the call to the completed future beyond the grace.
 * </ol>
 *
 * <pre>CgroupBench [--launches N] [--tree N] [--rounds N]</pre>
 */
public final class CgroupBench {
  private static final Duration GRACE = Duration.ofMillis(100);
  private static int launches = 2_000;
  private static int tree = 1_000;
  private static int rounds = 5;

  public static void main(String[] args) throws Exception {
    for (int i = 0; i + 1 < args.length; i += 2) {
      int n = Integer.parseInt(args[i + 1]);
      switch (args[i]) {
        case "--launches" -> launches = n;
        case "--tree" -> tree = n;
        case "--rounds" -> rounds = n;
        default -> throw new IllegalArgumentException("unknown option " + args[i]);
      }
    }
    Path hierarchy = Cgroups.hierarchy().orElse(null);
    if (hierarchy == null || !Files.isWritable(hierarchy.resolve("cgroup.procs"))) {
      System.out.println("skipped: needs root and a mounted cgroup v2 hierarchy");
      return;
    }
    Path parent = hierarchy.resolve("zp-bench-" + ProcessHandle.current().pid());
    Files.createDirectory(parent);
    try {
      System.out.printf("machine: %d cores, load %s%n", Runtime.getRuntime().availableProcessors(),
          Files.readString(Path.of("/proc/loadavg")).trim());
      launchCost(parent);
      treeStops(parent);
    } finally {
      Files.delete(parent);
    }
  }

  // ---- 1. Launch with and without placement -----------------------------------------------------

  static Launcher trueLauncher() {
    return new Launcher("/bin/true").redirectInput(Redirect.INHERIT)
        .redirectOutput(Redirect.INHERIT).redirectError(Redirect.INHERIT);
  }

  /** Microseconds of start() alone and of start() to the end of the whole tree, per launch. */
  static void launch(Path parent, double[] start, double[] whole, int at) throws Exception {
    Launcher launcher = trueLauncher();
    if (parent != null) launcher.cgroup(parent);
    long t0 = System.nanoTime();
    SupervisedProcess p = launcher.start();
    long t1 = System.nanoTime();
    if (parent != null) p.onTreeExit().get(60, TimeUnit.SECONDS);
    if (p.waitFor() != 0) throw new IllegalStateException("exit " + p.exitValue());
    long t2 = System.nanoTime();
    start[at] = (t1 - t0) / 1e3;
    whole[at] = (t2 - t0) / 1e3;
  }

  static void launchCost(Path parent) throws Exception {
    int n = Math.max(launches, 1);
    for (int i = 0; i < Math.min(n, 200); i++) {
      launch(null, new double[1], new double[1], 0);
      launch(parent, new double[1], new double[1], 0);
    }
    double[][] start = new double[2][n];
    double[][] whole = new double[2][n];
    for (int i = 0; i < n; i++) {
      launch(null, start[0], whole[0], i);
      launch(parent, start[1], whole[1], i);
    }
    System.out.println();
    System.out.println("== launch of /bin/true, one thread, median and p90 in microseconds");
    System.out.printf("%-22s %8s %10s %10s %12s %12s%n", "placement", "launches", "start p50",
        "start p90", "to end p50", "to end p90");
    String[] labels = {"none", "own cgroup (clone3)"};
    for (int k = 0; k < 2; k++) {
      Arrays.sort(start[k]);
      Arrays.sort(whole[k]);
      System.out.printf("%-22s %8d %10.1f %10.1f %12.1f %12.1f%n", labels[k], n,
          pct(start[k], 50), pct(start[k], 90), pct(whole[k], 50), pct(whole[k], 90));
    }
    System.out.printf("placement costs %.1f us a start (median), %.1f us to the end of the tree%n",
        pct(start[1], 50) - pct(start[0], 50), pct(whole[1], 50) - pct(whole[0], 50));
  }

  // ---- 2. stopTree of a large tree --------------------------------------------------------------

  /** A shell and size - 1 sleeping children, all ignoring SIGTERM; returns once all are started. */
  static SupervisedProcess startTree(Path parent, int size) throws IOException {
    String script = "trap '' TERM; i=1; while [ $i -lt " + size
        + " ]; do sleep 1000 & i=$((i+1)); done; echo up; wait";
    Launcher launcher = new Launcher("/bin/sh", "-c", script).redirectInput(Redirect.INHERIT)
        .redirectError(Redirect.INHERIT);
    if (parent != null) launcher.cgroup(parent);
    SupervisedProcess p = launcher.start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
    if (!"up".equals(out.readLine())) throw new IllegalStateException("tree did not start");
    return p;
  }

  /** Milliseconds from stopTree to its completed future, less the grace. */
  static double stop(Path parent) throws Exception {
    SupervisedProcess p = startTree(parent, tree);
    Thread.sleep(200); // the last children have executed sleep
    long t0 = System.nanoTime();
    p.stopTree(GRACE).get(120, TimeUnit.SECONDS);
    double ms = (System.nanoTime() - t0) / 1e6 - GRACE.toMillis();
    p.getInputStream().close();
    p.getOutputStream().close();
    return ms;
  }

  static void treeStops(Path parent) throws Exception {
    double[][] ms = new double[2][rounds];
    for (int r = 0; r < rounds; r++) {
      ms[0][r] = stop(null);
      ms[1][r] = stop(parent);
    }
    System.out.println();
    System.out.printf("== stopTree of %d processes that ignore SIGTERM, grace %d ms: from the call"
        + " to the completed future, less the grace (ms)%n", tree, GRACE.toMillis());
    System.out.printf("%-22s %8s %10s %10s %10s%n", "by", "rounds", "median", "min", "max");
    String[] labels = {"process group", "control group"};
    for (int k = 0; k < 2; k++) {
      Arrays.sort(ms[k]);
      System.out.printf("%-22s %8d %10.1f %10.1f %10.1f%n", labels[k], rounds, pct(ms[k], 50),
          ms[k][0], ms[k][rounds - 1]);
    }
  }

  static double pct(double[] sorted, double p) {
    int i = (int) Math.ceil(p / 100.0 * sorted.length) - 1;
    return sorted[Math.max(0, Math.min(sorted.length - 1, i))];
  }
}
