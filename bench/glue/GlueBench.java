// SPDX-License-Identifier: Apache-2.0
import com.zor.kiv.sm.util.process.UnixProcessGlue;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;

/**
 * Launches /bin/true from inside one JVM through UnixProcessGlue, through posix_spawn + waitpid
 * (the benchmark's own JNI library) and through ProcessBuilder, side by side, and prints a table per
 * case: launch throughput and latency from 1, 4 and 16 threads, the launch call alone with the CPU
 * time it costs the JVM, the same with 19,000 open descriptors, 10,000 arguments and 1,000 and 8,000
 * explicit environment entries.
 *
 * <pre>java GlueBench [--quick | --smoke] [--csv PATH] [--heap-label TEXT] [--cases LIST]</pre>
 *
 * <p>LIST names the cases to run, comma-separated, of launch, alone, descriptors, arguments and
 * environment (default all).
 *
 * <p>Every measurement runs a fixed number of launches after a fixed warm-up, so two runs do the
 * same work; a time cap per measurement bounds the slow cases (each thread then stops after at
 * least one launch), and the number of samples taken is reported. With {@code --csv} PATH is written anew: a header line, then one CSV row per figure.
 */
public final class GlueBench {
  private static final String PROGRAM = "/bin/true";
  private static final String LIBRARY = "library";
  private static final String SPAWN = "posix_spawn";
  private static final String SPAWN_CLOSEFROM = "posix_spawn_closefrom";
  private static final String PROCESS_BUILDER = "ProcessBuilder";
  private static final String CSV_HEADER =
      "heap,heap_mb,scenario,threads,descriptors,arguments,env_entries,method,measure,"
          + "ops_per_s,p50_us,p99_us,samples";

  private GlueBench() {}

  /**
   * The amount of work of one run: the full run, --quick or --smoke. capNanos bounds the time of
   * one method in one case (all its rounds together; its warm-up gets a quarter more).
   */
  record Sizes(
      int[] threadCounts,
      int launchesPerRound,
      int rounds,
      int descriptors,
      int descriptorLaunchesPerRound,
      int arguments,
      int[] envEntries,
      int listLaunches,
      long capNanos) {
    static final Sizes FULL =
        new Sizes(new int[] {1, 4, 16}, 1500, 3, 19_000, 600, 10_000, new int[] {1000, 8000}, 150,
            6_000_000_000L);
    static final Sizes QUICK =
        new Sizes(new int[] {1, 4, 16}, 300, 2, 19_000, 150, 10_000, new int[] {1000, 8000}, 30,
            1_500_000_000L);
    static final Sizes SMOKE =
        new Sizes(new int[] {1, 4}, 8, 1, 64, 8, 100, new int[] {10, 100}, 3, 1_000_000_000L);
  }

  /** One measured operation; returns the nanoseconds of the part it measures. */
  interface Op {
    long run() throws Exception;
  }

  record Method(String name, Op op) {}

  /** Latencies (ns) of the operations that ran and the rate of the whole batch. */
  record Sample(long[] nanos, double perSecond) {
    double percentileMicros(double p) {
      long[] sorted = nanos.clone();
      Arrays.sort(sorted);
      int rank = (int) Math.ceil(p * sorted.length) - 1;
      return sorted[Math.max(0, Math.min(sorted.length - 1, rank))] / 1e3;
    }

    static Sample merge(List<Sample> rounds) {
      long[] all = rounds.stream().flatMapToLong(s -> Arrays.stream(s.nanos())).toArray();
      double[] rates = rounds.stream().mapToDouble(Sample::perSecond).sorted().toArray();
      int n = rates.length;
      double median = n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
      return new Sample(all, median);
    }
  }

  /** Where the figures of one case go, besides the printed table. */
  record Case(String scenario, int threads, int descriptors, int arguments, int envEntries) {}

  private static Sizes sizes = Sizes.FULL;
  private static Path csv;
  private static String heapLabel = "";
  private static List<String> cases =
      List.of("launch", "alone", "descriptors", "arguments", "environment");

  public static void main(String[] args) throws Exception {
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--quick" -> sizes = Sizes.QUICK;
        case "--smoke" -> sizes = Sizes.SMOKE;
        case "--csv" -> csv = Path.of(args[++i]);
        case "--heap-label" -> heapLabel = args[++i];
        case "--cases" -> cases = List.of(args[++i].split(","));
        default -> {
          System.err.println(
              "usage: GlueBench [--quick | --smoke] [--csv PATH] [--heap-label TEXT]"
                  + " [--cases launch,alone,descriptors,arguments,environment]");
          System.exit(2);
        }
      }
    }
    if (csv != null) Files.writeString(csv, CSV_HEADER + "\n", StandardCharsets.UTF_8);
    Runtime rt = Runtime.getRuntime();
    System.out.printf(
        Locale.ROOT,
        "GlueBench: heap %d MB, %d processors, load average %s%n",
        rt.maxMemory() >> 20,
        rt.availableProcessors(),
        loadAverage());

    warmUp();
    if (cases.contains("launch")) launchThroughput();
    if (cases.contains("alone")) launchAlone();
    if (cases.contains("descriptors")) launchThroughputWithDescriptors();
    if (cases.contains("arguments")) argumentList();
    if (cases.contains("environment")) environmentList();
  }

  // ---- the methods under test

  static long library(String[] arguments, String[] environment) throws Exception {
    long start = System.nanoTime();
    int h =
        UnixProcessGlue.create(
            PROGRAM, arguments, environment, null, 20, null, 022, 0, null, null, 0);
    try {
      UnixProcessGlue.waitForTermination(h);
      if (UnixProcessGlue.getLastError(h) != 0 || UnixProcessGlue.getExitCode(h) != 0) {
        throw new IllegalStateException(
            "library launch failed: error " + UnixProcessGlue.getLastError(h));
      }
    } finally {
      UnixProcessGlue.done(h);
    }
    return System.nanoTime() - start;
  }

  static long libraryCreateOnly(String[] arguments) {
    long start = System.nanoTime();
    int h = UnixProcessGlue.create(PROGRAM, arguments, null, null, 20, null, 022, 0, null, null, 0);
    long elapsed = System.nanoTime() - start;
    UnixProcessGlue.done(h);
    return elapsed;
  }

  static long posixSpawn(String[] arguments, String[] environment, boolean closeFrom) {
    long start = System.nanoTime();
    int status = PosixSpawn.spawnAndWait(PROGRAM, arguments, environment, closeFrom);
    if (status != 0) throw new IllegalStateException("posix_spawn child status " + status);
    return System.nanoTime() - start;
  }

  /** ProcessBuilder with inherited standard streams, as the other two launch. */
  static ProcessBuilder processBuilder(List<String> command) {
    return new ProcessBuilder(command)
        .redirectInput(Redirect.INHERIT)
        .redirectOutput(Redirect.INHERIT)
        .redirectError(Redirect.INHERIT);
  }

  static long processBuilder(List<String> command, String[][] environment) throws Exception {
    long start = System.nanoTime();
    ProcessBuilder pb = processBuilder(command);
    if (environment != null) {
      Map<String, String> env = pb.environment();
      for (String[] entry : environment) env.put(entry[0], entry[1]);
    }
    Process p = pb.start();
    if (p.waitFor() != 0) throw new IllegalStateException("ProcessBuilder exit " + p.exitValue());
    return System.nanoTime() - start;
  }

  static List<Method> plainMethods(boolean closeFrom) {
    List<String> command = List.of(PROGRAM);
    return List.of(
        new Method(LIBRARY, () -> library(new String[0], null)),
        new Method(closeFrom ? SPAWN_CLOSEFROM : SPAWN, () -> posixSpawn(null, null, closeFrom)),
        new Method(PROCESS_BUILDER, () -> processBuilder(command, null)));
  }

  // ---- the cases

  /** A fixed number of launches of each method on one thread, for the JIT and the caches. */
  static void warmUp() throws Exception {
    for (Method m : plainMethods(false)) run(m.op(), 1, 100, Long.MAX_VALUE);
  }

  static void launchThroughput() throws Exception {
    throughputTable(
        "launch+wait of " + PROGRAM,
        plainMethods(false),
        sizes.launchesPerRound(),
        0);
  }

  /**
   * The launch call alone, on one thread: the library's C layer (unix_CreateProcess) against
   * posix_spawn, each timed from the call to its return, with the child waited for outside that
   * time; and the glue, whose launch happens in the wait, timed over launch and wait. Beside the
   * times, the CPU time of the calling thread within the call, and the CPU time of the whole JVM
   * (all its threads, none of its children) per launch and wait. The methods take turns, round by
   * round.
   */
  static void launchAlone() throws Exception {
    int perRound = sizes.launchesPerRound();
    List<Starter> methods =
        List.of(
            new Starter("C layer", () -> PosixSpawn.launch(PROGRAM), PosixSpawn::waitPid),
            new Starter(SPAWN, () -> PosixSpawn.spawn(PROGRAM), PosixSpawn::waitPid),
            new Starter("glue (launch+wait)", GlueBench::glueLaunchAndWait, UnixProcessGlue::done));
    List<List<Alone>> rounds = new ArrayList<>();
    for (Starter m : methods) {
      alone(m, perRound / 5);
      rounds.add(new ArrayList<>());
    }
    for (int r = 0; r < sizes.rounds(); r++) {
      for (int k = 0; k < methods.size(); k++) {
        int m = (k + r) % methods.size();
        rounds.get(m).add(alone(methods.get(m), perRound));
      }
    }
    Alone spawn = Alone.merge(rounds.get(1));
    Case c = new Case("alone", 1, 0, 0, 0);
    Table t =
        new Table(
            "method", "p50", "p99", "thread CPU", "JVM CPU", "p50/spawn", "JVM CPU/spawn");
    for (int m = 0; m < methods.size(); m++) {
      Alone a = Alone.merge(rounds.get(m));
      String name = methods.get(m).name();
      writeCsv(c, name, m == 2 ? "launch+wait" : "launch alone", a.wall());
      writeCsv(c, name, "thread cpu of the call", a.threadCpu());
      writeCsv(c, name, "jvm cpu per launch+wait", a.processCpu());
      t.row(
          List.of(
              name,
              String.format(Locale.ROOT, "%.0f", a.wall().percentileMicros(0.50)),
              String.format(Locale.ROOT, "%.0f", a.wall().percentileMicros(0.99)),
              String.format(Locale.ROOT, "%.1f", a.threadCpuMicros()),
              String.format(Locale.ROOT, "%.1f", a.processCpuMicros()),
              m == 2 ? "-" : ratio(a.wall().percentileMicros(0.50), spawn.wall().percentileMicros(0.50)),
              ratio(a.processCpuMicros(), spawn.processCpuMicros())));
    }
    t.print(
        "the launch of "
            + PROGRAM
            + " alone, 1 thread (us: p50 and p99 of the call, the calling thread's CPU in it and"
            + " the JVM's CPU per launch and wait, both means; ratios against posix_spawn)");
  }

  /** A launch whose call is timed (returning what finish takes), and what ends it untimed. */
  record Starter(String name, IntOp call, IntConsumerOp finish) {}

  interface IntOp {
    int run() throws Exception;
  }

  interface IntConsumerOp {
    void accept(int id) throws Exception;
  }

  static int glueLaunchAndWait() throws Exception {
    int h = UnixProcessGlue.create(PROGRAM, new String[0], null, null, 20, null, 022, 0, null, null, 0);
    UnixProcessGlue.waitForTermination(h);
    if (UnixProcessGlue.getLastError(h) != 0 || UnixProcessGlue.getExitCode(h) != 0) {
      int error = UnixProcessGlue.getLastError(h);
      UnixProcessGlue.done(h);
      throw new IllegalStateException("library launch failed: error " + error);
    }
    return h;
  }

  /**
   * One round of the launch-alone case: times of the calls, and the CPU figures as samples whose
   * only value is the round's mean, so that merged rounds give the median of the means.
   */
  record Alone(Sample wall, Sample threadCpu, Sample processCpu) {
    double threadCpuMicros() {
      return threadCpu.percentileMicros(0.5);
    }

    double processCpuMicros() {
      return processCpu.percentileMicros(0.5);
    }

    static Alone merge(List<Alone> rounds) {
      return new Alone(
          Sample.merge(rounds.stream().map(Alone::wall).toList()),
          Sample.merge(rounds.stream().map(Alone::threadCpu).toList()),
          Sample.merge(rounds.stream().map(Alone::processCpu).toList()));
    }
  }

  static Alone alone(Starter method, int count) throws Exception {
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    long[] nanos = new long[count];
    long threadCpu = 0;
    long began = System.nanoTime();
    long processCpu = PosixSpawn.processCpuNanos();
    for (int i = 0; i < count; i++) {
      long cpu = threads.getCurrentThreadCpuTime();
      long start = System.nanoTime();
      int id = method.call().run();
      nanos[i] = System.nanoTime() - start;
      threadCpu += threads.getCurrentThreadCpuTime() - cpu;
      method.finish().accept(id);
    }
    processCpu = PosixSpawn.processCpuNanos() - processCpu;
    double rate = count * 1e9 / (System.nanoTime() - began);
    long[] threadMean = {threadCpu / count};
    long[] processMean = {processCpu / count};
    return new Alone(
        new Sample(nanos, rate), new Sample(threadMean, rate), new Sample(processMean, rate));
  }

  static void launchThroughputWithDescriptors() throws Exception {
    int wanted = sizes.descriptors();
    String title =
        String.format(
            Locale.ROOT, "launch+wait of %s with %,d open descriptors", PROGRAM, wanted);
    if (!PosixSpawn.canCloseFrom()) {
      System.out.printf("%n%s: skipped, this glibc has no closefrom file action%n", title);
      return;
    }
    int limit = PosixSpawn.raiseDescriptorLimit(wanted + 256);
    if (limit < 0) {
      System.out.printf(
          "%n%s: skipped, the hard RLIMIT_NOFILE (%d) is below %d%n", title, -limit, wanted + 256);
      return;
    }
    int[] fds = PosixSpawn.openDescriptors(Math.max(0, wanted - openDescriptorCount()));
    try {
      throughputTable(title, plainMethods(true), sizes.descriptorLaunchesPerRound(), wanted);
    } finally {
      PosixSpawn.closeDescriptors(fds);
    }
  }

  static void argumentList() throws Exception {
    int n = sizes.arguments();
    String[] arguments = numbered("argument-", n);
    List<String> command = new ArrayList<>(n + 1);
    command.add(PROGRAM);
    command.addAll(Arrays.asList(arguments));
    Case c = new Case("arguments", 1, 0, n, 0);

    Sample create = measure(() -> libraryCreateOnly(arguments), sizes.listLaunches());
    Sample lib = measure(() -> library(arguments, null), sizes.listLaunches());
    Sample spawn = measure(() -> posixSpawn(arguments, null, false), sizes.listLaunches());
    Sample pb = measure(() -> processBuilder(command, null), sizes.listLaunches());
    writeCsv(c, LIBRARY, "create", create);
    writeCsv(c, LIBRARY, "launch+wait", lib);
    writeCsv(c, SPAWN, "launch+wait", spawn);
    writeCsv(c, PROCESS_BUILDER, "launch+wait", pb);

    Table t = latencyTable("measure");
    t.row(latencyRow("create only", create, null, null));
    t.row(latencyRow("create+launch+wait", lib, spawn, pb));
    t.print(
        String.format(Locale.ROOT, "launch of %s with %,d arguments, 1 thread", PROGRAM, n)
            + " (ms; ratios: library p50 time over the other's; create only is the library's"
            + " create call alone)");
  }

  static void environmentList() throws Exception {
    Table t = latencyTable("entries");
    Map<String, String> inherited = System.getenv();
    for (int n : sizes.envEntries()) {
      String[] entries = numbered("ZP_BENCH_VARIABLE_", n);
      String[][] pairs = new String[n][];
      for (int i = 0; i < n; i++) {
        entries[i] += "=value-of-entry-" + i;
        pairs[i] = entries[i].split("=", 2);
      }
      String[] envp =
          Stream.concat(
                  inherited.entrySet().stream().map(e -> e.getKey() + "=" + e.getValue()),
                  Arrays.stream(entries))
              .toArray(String[]::new);
      List<String> command = List.of(PROGRAM);
      Case c = new Case("environment", 1, 0, 0, n);

      Sample lib = measure(() -> library(new String[0], entries), sizes.listLaunches());
      Sample spawn = measure(() -> posixSpawn(null, envp, false), sizes.listLaunches());
      Sample pb = measure(() -> processBuilder(command, pairs), sizes.listLaunches());
      writeCsv(c, LIBRARY, "launch+wait", lib);
      writeCsv(c, SPAWN, "launch+wait", spawn);
      writeCsv(c, PROCESS_BUILDER, "launch+wait", pb);
      t.row(latencyRow(String.valueOf(n), lib, spawn, pb));
    }
    t.print(
        "launch+wait of " + PROGRAM + " with explicit environment entries, 1 thread"
            + " (ms; ratios: library p50 time over the other's)");
  }

  // ---- measuring

  /**
   * For each thread count: rounds in which every method in turn (the order rotating) launches
   * perRound times spread over the threads, after a warm-up of a fifth as many. The rate is the
   * median of the rounds' rates; the latencies are those of all rounds together.
   */
  static void throughputTable(String title, List<Method> methods, int perRound, int descriptors)
      throws Exception {
    Table t =
        new Table(
            "threads",
            "lib/s",
            "lib p50",
            "lib p99",
            "spawn/s",
            "spawn p50",
            "spawn p99",
            "PB/s",
            "PB p50",
            "PB p99",
            "lib/spawn",
            "lib/PB");
    for (int threads : sizes.threadCounts()) {
      int perThread = Math.max(1, perRound / threads);
      List<List<Sample>> rounds = new ArrayList<>();
      for (Method m : methods) {
        run(m.op(), threads, Math.max(1, perThread / 5), sizes.capNanos() / 4);
        rounds.add(new ArrayList<>());
      }
      for (int r = 0; r < sizes.rounds(); r++) {
        for (int k = 0; k < methods.size(); k++) {
          int index = (k + r) % methods.size();
          long cap = sizes.capNanos() / sizes.rounds();
          rounds.get(index).add(run(methods.get(index).op(), threads, perThread, cap));
        }
      }
      Case c = new Case(descriptors == 0 ? "launch" : "descriptors", threads, descriptors, 0, 0);
      List<String> row = new ArrayList<>(List.of(String.valueOf(threads)));
      Sample[] merged = new Sample[methods.size()];
      for (int k = 0; k < methods.size(); k++) {
        merged[k] = Sample.merge(rounds.get(k));
        writeCsv(c, methods.get(k).name(), "launch+wait", merged[k]);
        row.add(String.format(Locale.ROOT, "%.0f", merged[k].perSecond()));
        row.add(String.format(Locale.ROOT, "%.0f", merged[k].percentileMicros(0.50)));
        row.add(String.format(Locale.ROOT, "%.0f", merged[k].percentileMicros(0.99)));
      }
      row.add(ratio(merged[0].perSecond(), merged[1].perSecond()));
      row.add(ratio(merged[0].perSecond(), merged[2].perSecond()));
      t.row(row);
    }
    t.print(
        title
            + " (launches/s, latency of one launch+wait in us; spawn = "
            + methods.get(1).name()
            + "; ratios: library launches/s over the other's)");
  }

  /** Launches on one thread after a warm-up of a tenth as many. */
  static Sample measure(Op op, int count) throws Exception {
    run(op, 1, Math.max(1, count / 10), sizes.capNanos() / 4);
    return run(op, 1, count, sizes.capNanos());
  }

  /**
   * Runs op perThread times on each of threads threads started together; a thread stops early
   * once capNanos have passed (after at least one operation). The rate counts the operations that
   * ran.
   */
  static Sample run(Op op, int threads, int perThread, long capNanos) throws Exception {
    long[][] nanos = new long[threads][perThread];
    int[] done = new int[threads];
    CyclicBarrier start = new CyclicBarrier(threads + 1);
    AtomicReference<Throwable> failure = new AtomicReference<>();
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int self = t;
      workers[t] =
          new Thread(
              () -> {
                try {
                  start.await();
                  long started = System.nanoTime();
                  for (int i = 0; i < perThread; i++) {
                    if (i > 0 && System.nanoTime() - started > capNanos) break;
                    nanos[self][i] = op.run();
                    done[self] = i + 1;
                  }
                } catch (Throwable e) {
                  failure.compareAndSet(null, e);
                }
              },
              "bench-" + t);
      workers[t].start();
    }
    start.await();
    long begin = System.nanoTime();
    for (Thread w : workers) w.join();
    long wall = System.nanoTime() - begin;
    if (failure.get() != null) throw new IllegalStateException("a launch failed", failure.get());
    int total = Arrays.stream(done).sum();
    long[] all = new long[total];
    int at = 0;
    for (int t = 0; t < threads; t++) {
      System.arraycopy(nanos[t], 0, all, at, done[t]);
      at += done[t];
    }
    return new Sample(all, total * 1e9 / wall);
  }

  // ---- output

  static Table latencyTable(String firstColumn) {
    return new Table(
        firstColumn,
        "lib p50",
        "lib p99",
        "spawn p50",
        "spawn p99",
        "PB p50",
        "PB p99",
        "lib/spawn",
        "lib/PB",
        "samples");
  }

  static List<String> latencyRow(String label, Sample lib, Sample spawn, Sample pb) {
    List<String> row = new ArrayList<>(List.of(label));
    int samples = Integer.MAX_VALUE;
    for (Sample s : new Sample[] {lib, spawn, pb}) {
      row.add(s == null ? "-" : millis(s.percentileMicros(0.50)));
      row.add(s == null ? "-" : millis(s.percentileMicros(0.99)));
      if (s != null) samples = Math.min(samples, s.nanos().length);
    }
    row.add(spawn == null ? "-" : ratio(lib.percentileMicros(0.5), spawn.percentileMicros(0.5)));
    row.add(pb == null ? "-" : ratio(lib.percentileMicros(0.5), pb.percentileMicros(0.5)));
    row.add(String.valueOf(samples));
    return row;
  }

  static String millis(double micros) {
    return String.format(Locale.ROOT, "%.2f", micros / 1e3);
  }

  static String ratio(double a, double b) {
    return String.format(Locale.ROOT, "%.2f", a / b);
  }

  static void writeCsv(Case c, String method, String measure, Sample s) throws IOException {
    if (csv == null) return;
    String line =
        String.format(
            Locale.ROOT,
            "%s,%d,%s,%d,%d,%d,%d,%s,%s,%.1f,%.1f,%.1f,%d%n",
            heapLabel,
            Runtime.getRuntime().maxMemory() >> 20,
            c.scenario(),
            c.threads(),
            c.descriptors(),
            c.arguments(),
            c.envEntries(),
            method,
            measure,
            s.perSecond(),
            s.percentileMicros(0.50),
            s.percentileMicros(0.99),
            s.nanos().length);
    Files.writeString(csv, line, StandardCharsets.UTF_8, StandardOpenOption.APPEND);
  }

  /** Right-aligned columns under a title. */
  static final class Table {
    private final List<List<String>> rows = new ArrayList<>();

    Table(String... headers) {
      rows.add(List.of(headers));
    }

    void row(List<String> cells) {
      rows.add(cells);
    }

    void print(String title) {
      PrintStream out = System.out;
      int[] widths = new int[rows.get(0).size()];
      for (List<String> r : rows) {
        for (int i = 0; i < r.size(); i++) widths[i] = Math.max(widths[i], r.get(i).length());
      }
      out.printf("%n%s%n", title);
      for (List<String> r : rows) {
        StringBuilder line = new StringBuilder();
        for (int i = 0; i < r.size(); i++) {
          line.append(i == 0 ? "" : "  ");
          line.append(" ".repeat(widths[i] - r.get(i).length())).append(r.get(i));
        }
        out.println(line);
      }
      out.flush();
    }
  }

  // ---- helpers

  static String[] numbered(String prefix, int n) {
    String[] out = new String[n];
    for (int i = 0; i < n; i++) out[i] = String.format(Locale.ROOT, "%s%05d", prefix, i);
    return out;
  }

  static int openDescriptorCount() throws IOException {
    try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
      return (int) fds.count();
    }
  }

  static String loadAverage() {
    try {
      String[] fields = Files.readString(Path.of("/proc/loadavg")).trim().split(" ");
      return fields[0] + " " + fields[1] + " " + fields[2];
    } catch (IOException e) {
      return "unknown";
    }
  }
}
