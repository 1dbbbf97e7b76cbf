// SPDX-License-Identifier: Apache-2.0
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.ProcessBuilder.Redirect;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongUnaryOperator;

/**
 * The supervision API against ProcessBuilder (and posix_spawn from the same JVM, through the Java
 * benchmark's PosixSpawn), in one run:
 *
 * <ol>
 *   <li>many sleeping children supervised at once: threads of the JVM, resident memory, time to
 *       start them all, and from killing them all to the last onExit completed (per process p50,
 *       p99);
 *   <li>launch plus waitFor of /bin/true from 1 and 16 threads;
 *   <li>the end of a process that is not a child, seen by adopt(pid).onExit() and by
 *       ProcessHandle.of(pid).onExit().
 * </ol>
 *
 * <pre>SuperviseBench [--children N] [--pb-children N] [--launches N] [--adopt-rounds N]
 *                [--storms N] [--sleeper PATH] [--held-csv FILE]</pre>
 *
 * <p>Each round of kills of the supervised children is followed by the same round in C (the floor),
 * twice: once that only sees each end, and once that also reads each status and collects each
 * child, as a supervisor must before it reports an end. The sleeping children run /bin/sleep, or
 * with --sleeper the program named (which must wait until killed; the floor runs it too),
 * and --storms repeats the rounds of both that many times, then prints the median of each round's
 * figures: the tail of one storm swings from run to run for the floor as much as for the library.
 *
 * <p>With --held-csv only the sleeping children run, killed at once, and each method's threads and
 * resident memory while they are held are appended to FILE (method,children,jvm_threads,rss_mib).
 */
public final class SuperviseBench {
  private static int children = 10_000;
  private static int pbChildren = 10_000;
  private static int launches = 4_000;
  private static int adoptRounds = 30;
  private static int storms = 1;
  private static Path heldCsv;
  private static String sleeper = "/bin/sleep";

  public static void main(String[] args) throws Exception {
    for (int i = 0; i + 1 < args.length; i += 2) {
      if (args[i].equals("--held-csv")) {
        heldCsv = Path.of(args[i + 1]);
        continue;
      }
      if (args[i].equals("--sleeper")) {
        sleeper = args[i + 1];
        continue;
      }
      int n = Integer.parseInt(args[i + 1]);
      switch (args[i]) {
        case "--children" -> children = n;
        case "--pb-children" -> pbChildren = n;
        case "--launches" -> launches = n;
        case "--adopt-rounds" -> adoptRounds = n;
        case "--storms" -> storms = n;
        default -> throw new IllegalArgumentException("unknown option " + args[i]);
      }
    }
    PosixSpawn.raiseDescriptorLimit(Math.max(children, pbChildren) * 4 + 1000);
    System.out.printf("machine: %d cores, load %s%n", Runtime.getRuntime().availableProcessors(),
        Files.readString(Path.of("/proc/loadavg")).trim());
    if (heldCsv != null) {
      heldOnly();
      return;
    }
    if (launches > 0) launchAndWait();
    sleepingChildren();
    adoptedEnd();
  }

  // ---- 1. Many sleeping children -----------------------------------------------------------------

  interface Starter {
    Process start() throws IOException;
  }

  static void sleepingChildren() throws Exception {
    System.out.println();
    System.out.println("== sleeping children supervised at once");
    System.out.println("(threads and resident memory of the whole JVM while they run; kill to onExit"
        + " per process)");
    System.out.println("(kills \"at once\": one loop as fast as it goes; \"paced\": the same loop on a"
        + " SCHED_IDLE thread, so each killed process gets its CPU to exit before the next kill;"
        + " \"again\": at once after the other rounds, with the JVM's code for an end compiled)");
    System.out.println("(posix_spawn+epoll: the same in C, an end seen once its pidfd is readable;"
        + " posix_spawn+status: also its status read before, and the child collected after, as"
        + " SupervisedProcess does; children of " + sleeper + ")");
    System.out.printf("%-18s %-8s %8s %8s %10s %12s %12s %12s %10s %10s %10s%n", "method", "kills",
        "children", "threads", "rss MiB", "start all s", "kill loop s", "kill->last s", "p50 ms",
        "p99 ms", "max ms");
    Starter supervised = supervisedSleeper();
    Starter builder = builderSleeper();
    // ProcessBuilder last: the JDK's reaper threads outlive its children for a while, and would be
    // counted as the supervisor's.
    // Unless launches ran before, the first round is the JVM's first sight of ends, and its code
    // for an end runs interpreted for a while; the last repeats it once that code is compiled.
    String[] rounds = {"at once", "paced", "again"};
    // Each round of the library is followed by the same round of the floor, so that a drift of the
    // machine during the run weighs on both alike.
    double[][][] library = new double[rounds.length][storms][];
    double[][][] floor = new double[rounds.length][storms][];
    double[][][] statusFloor = new double[rounds.length][storms][];
    for (int s = 0; s < storms; s++) {
      for (int k = 0; k < rounds.length; k++) {
        library[k][s] = many("SupervisedProcess", children, supervised, rounds[k]);
        floor[k][s] = floor(children, rounds[k], false);
        statusFloor[k][s] = floor(children, rounds[k], true);
      }
    }
    for (String kills : rounds) many("ProcessBuilder", pbChildren, builder, kills);
    if (storms > 1 && children > 0) stormSummary(rounds, library, floor, statusFloor);
  }

  /**
   * The median over the storms of each round's p50 and p99: the library's against the floor's, and
   * against that of the floor that reads each status.
   */
  static void stormSummary(String[] rounds, double[][][] library, double[][][] floor,
      double[][][] statusFloor) {
    System.out.printf("%n== kill to onExit over %d storms: median of the storms' figures (ms)%n",
        storms);
    System.out.printf("%-8s %9s %9s %9s %9s %9s %9s %9s %9s%n", "kills", "lib p50", "floor",
        "status", "lib p99", "floor", "status", "/floor", "/status");
    for (int k = 0; k < rounds.length; k++) {
      double libP99 = median(library[k], 1);
      double floorP99 = median(floor[k], 1);
      double statusP99 = median(statusFloor[k], 1);
      System.out.printf("%-8s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f%n", rounds[k],
          median(library[k], 0), median(floor[k], 0), median(statusFloor[k], 0), libP99, floorP99,
          statusP99, libP99 / floorP99, libP99 / statusP99);
    }
  }

  static double median(double[][] figures, int column) {
    double[] values = Arrays.stream(figures).mapToDouble(f -> f[column]).sorted().toArray();
    int m = values.length / 2;
    return values.length % 2 == 1 ? values[m] : (values[m - 1] + values[m]) / 2;
  }

  /** Only what holding the children costs, one method after the other, for the CSV. */
  static void heldOnly() throws Exception {
    many("SupervisedProcess", children, supervisedSleeper(), "at once");
    many("ProcessBuilder", pbChildren, builderSleeper(), "at once");
  }

  static Starter supervisedSleeper() {
    return () -> new Launcher(sleeper, "1000").redirectInput(Redirect.INHERIT)
        .redirectOutput(Redirect.INHERIT).redirectError(Redirect.INHERIT).start();
  }

  static Starter builderSleeper() {
    return () -> new ProcessBuilder("/bin/sleep", "1000").redirectInput(Redirect.INHERIT)
        .redirectOutput(Redirect.INHERIT).redirectError(Redirect.INHERIT).start();
  }

  /**
   * The same in C with nothing but posix_spawn, pidfds and one epoll set: the kernel's part; with
   * readStatus also each status read and each child collected. p50 and p99 in ms (null for no
   * children).
   */
  static double[] floor(int n, String kills, boolean readStatus) throws Exception {
    if (n <= 0) return null;
    double[] f = PosixSpawn.sleepersKilled(sleeper, n, kills.equals("paced"), readStatus);
    System.out.printf("%-18s %-8s %8d %8s %10s %12.2f %12.3f %12.3f %10.2f %10.2f %10.2f%n",
        readStatus ? "posix_spawn+status" : "posix_spawn+epoll", kills, n, "-", "-", f[0], f[1],
        f[2], f[3], f[4], f[5]);
    Thread.sleep(1000);
    return new double[] {f[3], f[4]};
  }

  /** Kill to onExit per process, p50 and p99 in ms (null for no children). */
  static double[] many(String label, int n, Starter starter, String kills) throws Exception {
    if (n <= 0) return null;
    boolean paced = kills.equals("paced");
    System.gc();
    List<Process> all = new ArrayList<>(n);
    long[] killed = new long[n];
    long[] seen = new long[n];
    CountDownLatch ended = new CountDownLatch(n);
    long t0 = System.nanoTime();
    for (int i = 0; i < n; i++) {
      Process p = starter.start();
      all.add(p);
      int at = i;
      p.onExit().thenRun(() -> {
        seen[at] = System.nanoTime();
        ended.countDown();
      });
    }
    long started = System.nanoTime() - t0;
    Thread.sleep(500);
    int threadsDuring = threads();
    long rss = rssKiB();
    long[] cpu0 = {cpuOf("zp-process-watcher"), cpuOf("zp-process-completion")};
    long[] heap0 = {allocatedBy("zp-process-watcher"), allocatedBy("zp-process-completion")};
    long k0 = System.nanoTime();
    killAll(all, killed, paced);
    long killLoop = System.nanoTime() - k0;
    if (!ended.await(300, TimeUnit.SECONDS)) throw new IllegalStateException(label + ": ends lost");
    long[] cpu = {cpuOf("zp-process-watcher") - cpu0[0], cpuOf("zp-process-completion") - cpu0[1]};
    long[] heap = {allocatedBy("zp-process-watcher") - heap0[0],
        allocatedBy("zp-process-completion") - heap0[1]};
    long last = Arrays.stream(seen).max().orElse(k0) - k0;
    double[] perProcess = new double[n];
    for (int i = 0; i < n; i++) perProcess[i] = (seen[i] - killed[i]) / 1e6;
    Arrays.sort(perProcess);
    for (Process p : all) p.waitFor();
    System.out.printf("%-18s %-8s %8d %8d %10.1f %12.2f %12.3f %12.3f %10.2f %10.2f %10.2f%n", label,
        kills, n, threadsDuring, rss / 1024.0, started / 1e9, killLoop / 1e9, last / 1e9,
        pct(perProcess, 50), pct(perProcess, 99), perProcess[n - 1]);
    if (heldCsv != null) {
      String row = String.format(Locale.ROOT, "%s,%d,%d,%.1f%n", label, n, threadsDuring,
          rss / 1024.0);
      Files.writeString(heldCsv, row, StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }
    if (cpu[0] > 0) {
      System.out.printf("%-18s %-8s CPU per end from kill to the last onExit: watcher %.1f us,"
          + " completion pool %.1f us; Java heap allocated per end: watcher %d B, completion pool"
          + " %d B%n", "", "", cpu[0] / 1e3 / n, cpu[1] / 1e3 / n, heap[0] / n, heap[1] / n);
    }
    all.clear();
    Thread.sleep(2000); // the JDK's reaper threads wind down
    return new double[] {pct(perProcess, 50), pct(perProcess, 99)};
  }

  /** destroyForcibly on each process in turn, on this thread or on a SCHED_IDLE one. */
  static void killAll(List<Process> all, long[] killed, boolean paced) throws Exception {
    Runnable loop = () -> {
      for (int i = 0; i < all.size(); i++) {
        killed[i] = System.nanoTime();
        all.get(i).destroyForcibly();
      }
    };
    if (!paced) {
      loop.run();
      return;
    }
    int[] error = new int[1];
    Thread killer = new Thread(() -> {
      error[0] = PosixSpawn.idleThisThread();
      if (error[0] == 0) loop.run();
    }, "paced killer");
    killer.start();
    killer.join();
    if (error[0] != 0) {
      System.out.printf("(SCHED_IDLE refused, errno %d: the paced loop runs at normal priority)%n",
          error[0]);
      loop.run();
    }
  }

  // ---- 2. Launch plus waitFor of /bin/true --------------------------------------------------------

  interface Op {
    void run() throws Exception;
  }

  static void launchAndWait() throws Exception {
    Op supervised = () -> {
      SupervisedProcess p = new Launcher("/bin/true").redirectInput(Redirect.INHERIT)
          .redirectOutput(Redirect.INHERIT).redirectError(Redirect.INHERIT).start();
      if (p.waitFor() != 0) throw new IllegalStateException("exit " + p.exitValue());
    };
    Op supervisedPipes = () -> {
      SupervisedProcess p = new Launcher("/bin/true").start();
      if (p.waitFor() != 0) throw new IllegalStateException("exit " + p.exitValue());
      p.getOutputStream().close();
      p.getInputStream().close();
      p.getErrorStream().close();
    };
    Op spawn = () -> {
      if (PosixSpawn.spawnAndWait("/bin/true", null, null, false) != 0) {
        throw new IllegalStateException("posix_spawn");
      }
    };
    Op builder = () -> {
      Process p = new ProcessBuilder("/bin/true").redirectInput(Redirect.INHERIT)
          .redirectOutput(Redirect.INHERIT).redirectError(Redirect.INHERIT).start();
      if (p.waitFor() != 0) throw new IllegalStateException("exit " + p.exitValue());
    };
    for (Op op : List.of(supervised, supervisedPipes, spawn, builder)) rate(op, 1, 300); // warm-up
    System.out.println("== launch + waitFor of /bin/true (launches per second, rounds interleaved)");
    System.out.printf("%-8s %12s %12s %12s %12s %10s %10s%n", "threads", "supervised", "(pipes)",
        "posix_spawn", "ProcessBldr", "sup/spawn", "sup/PB");
    for (int threads : new int[] {1, 16}) {
      double[] s = new double[4];
      int rounds = 5;
      for (int r = 0; r < rounds; r++) {
        s[0] += rate(supervised, threads, launches / rounds);
        s[1] += rate(supervisedPipes, threads, launches / rounds);
        s[2] += rate(spawn, threads, launches / rounds);
        s[3] += rate(builder, threads, launches / rounds);
      }
      System.out.printf("%-8d %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f%n", threads, s[0] / rounds,
          s[1] / rounds, s[2] / rounds, s[3] / rounds, s[0] / s[2], s[0] / s[3]);
    }
  }

  /** Launches per second of op, count in all spread over threads. */
  static double rate(Op op, int threads, int count) throws Exception {
    AtomicLong left = new AtomicLong(count);
    List<Thread> workers = new ArrayList<>();
    Exception[] failure = new Exception[1];
    long t0 = System.nanoTime();
    for (int t = 0; t < threads; t++) {
      Thread w = new Thread(() -> {
        try {
          while (left.getAndDecrement() > 0) op.run();
        } catch (Exception e) {
          failure[0] = e;
        }
      });
      w.start();
      workers.add(w);
    }
    for (Thread w : workers) w.join();
    if (failure[0] != null) throw failure[0];
    return count / ((System.nanoTime() - t0) / 1e9);
  }

  // ---- 3. A non-child's end ---------------------------------------------------------------------

  /** A sleep that is not a child of this JVM: the child of a shell that waits for it. */
  static long foreignSleep(List<Process> shells) throws IOException {
    Process sh = new ProcessBuilder("/bin/sh", "-c", "sleep 1000 & echo $!; wait").start();
    shells.add(sh);
    BufferedReader out = new BufferedReader(new InputStreamReader(sh.getInputStream()));
    return Long.parseLong(out.readLine().trim());
  }

  static void adoptedEnd() throws Exception {
    System.out.println();
    System.out.println("== the end of a process that is not a child, from kill to onExit (ms)");
    System.out.printf("%-28s %8s %10s %10s %10s%n", "method", "rounds", "median", "p99", "max");
    List<Process> shells = new ArrayList<>();
    double[] adopt = new double[adoptRounds];
    double[] handle = new double[adoptRounds];
    for (int r = 0; r < adoptRounds; r++) {
      long pid = foreignSleep(shells);
      CompletableFuture<Process> end = SupervisedProcess.adopt(pid).onExit();
      long t0 = System.nanoTime();
      ProcessHandle.of(pid).orElseThrow().destroyForcibly();
      end.get(60, TimeUnit.SECONDS);
      adopt[r] = (System.nanoTime() - t0) / 1e6;

      pid = foreignSleep(shells);
      CompletableFuture<ProcessHandle> jdk = ProcessHandle.of(pid).orElseThrow().onExit();
      Thread.sleep(20); // the JDK's watch has started
      t0 = System.nanoTime();
      ProcessHandle.of(pid).orElseThrow().destroyForcibly();
      jdk.get(60, TimeUnit.SECONDS);
      handle[r] = (System.nanoTime() - t0) / 1e6;
    }
    for (Process sh : shells) sh.waitFor();
    Arrays.sort(adopt);
    Arrays.sort(handle);
    System.out.printf("%-28s %8d %10.2f %10.2f %10.2f%n", "adopt(pid).onExit()", adoptRounds,
        pct(adopt, 50), pct(adopt, 99), adopt[adoptRounds - 1]);
    System.out.printf("%-28s %8d %10.2f %10.2f %10.2f%n", "ProcessHandle.of(pid).onExit", adoptRounds,
        pct(handle, 50), pct(handle, 99), handle[adoptRounds - 1]);
  }

  // ---- Helpers ----------------------------------------------------------------------------------

  static double pct(double[] sorted, double p) {
    int i = (int) Math.ceil(p / 100.0 * sorted.length) - 1;
    return sorted[Math.max(0, Math.min(sorted.length - 1, i))];
  }

  /** CPU time of this JVM's live threads whose name starts with prefix, in ns. */
  static long cpuOf(String prefix) {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    return sumOverThreads(prefix, mx::getThreadCpuTime);
  }

  /** Bytes allocated in the Java heap so far by the live threads whose names start with prefix. */
  static long allocatedBy(String prefix) {
    var mx = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    return sumOverThreads(prefix, mx::getThreadAllocatedBytes);
  }

  /** The sum of reading over the live threads whose names start with prefix (-1: not known). */
  static long sumOverThreads(String prefix, LongUnaryOperator reading) {
    long sum = 0;
    for (Thread t : Thread.getAllStackTraces().keySet()) {
      if (!t.getName().startsWith(prefix)) continue;
      long value = reading.applyAsLong(t.getId());
      if (value > 0) sum += value;
    }
    return sum;
  }

  static int threads() throws IOException {
    try (var tasks = Files.list(Path.of("/proc/self/task"))) {
      return (int) tasks.count();
    }
  }

  static long rssKiB() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    return 0;
  }
}
