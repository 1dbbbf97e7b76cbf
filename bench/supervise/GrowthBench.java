// SPDX-License-Identifier: Apache-2.0
import com.zor.kiv.sm.util.process.UnixProcessGlue;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * How the cost of one launch + wait of /bin/true grows with the descriptors the JVM holds: through
 * the library's C layer, UnixProcessGlue and Launcher, against posix_spawn + waitpid from the same
 * JVM (without and with closefrom) and ProcessBuilder. The descriptors held are either the pidfds
 * of supervised sleeping children or plain open files, from 0 up in steps; at each step every
 * method runs from 1 and from 16 threads, in interleaved rounds. The sleeping children run
 * /bin/sleep, or with --sleeper the program named (which must wait until killed).
 *
 * <pre>
 * GrowthBench [--max N] [--step N] [--launches N] [--held pidfds|files|both] [--threads LIST]
 *             [--sleeper PATH] [--csv PATH]
 * </pre>
 */
public final class GrowthBench {
  private static final String PROGRAM = "/bin/true";
  private static final int ROUNDS = 3;
  private static final String[] NO_ARGUMENTS = {};

  interface Op {
    void run() throws Exception;
  }

  record Method(String name, Op op) {}

  /** Per-launch figures of one method at one step and thread count. */
  record Cell(double perSecond, double medianUs, double p99Us) {}

  private static int max = 10_000;
  private static int step = 1_000;
  private static int launches = 600;
  private static String held = "both";
  private static int[] threadCounts = {1, 16};
  private static Path csv;
  private static String[] sleeper = {"/bin/sleep", "600"};

  public static void main(String[] args) throws Exception {
    for (int i = 0; i + 1 < args.length; i += 2) {
      String value = args[i + 1];
      switch (args[i]) {
        case "--max" -> max = Integer.parseInt(value);
        case "--step" -> step = Integer.parseInt(value);
        case "--launches" -> launches = Integer.parseInt(value);
        case "--held" -> held = value;
        case "--sleeper" -> sleeper = new String[] {value};
        case "--threads" ->
            threadCounts = Arrays.stream(value.split(",")).mapToInt(Integer::parseInt).toArray();
        case "--csv" -> csv = Path.of(value);
        default -> throw new IllegalArgumentException("unknown option " + args[i]);
      }
    }
    if (PosixSpawn.raiseDescriptorLimit(max + 4_000) < 0) {
      throw new IllegalStateException("the hard RLIMIT_NOFILE is below " + (max + 4_000));
    }
    if (csv != null) {
      Files.writeString(csv, "held_kind,held,method,threads,launches,per_second,median_us,p99_us\n",
          StandardCharsets.UTF_8);
    }
    System.out.printf(Locale.ROOT, "machine: %d cores, load %s, java %s%n",
        Runtime.getRuntime().availableProcessors(),
        Files.readString(Path.of("/proc/loadavg")).trim(), System.getProperty("java.version"));
    List<Method> methods = methods();
    for (Method m : methods) rate(m.op(), 1, 100, new double[100]); // warm-up
          if (!held.equals("files"))
            growth("pidfds", methods);
          if (!held.equals("pidfds"))
            growth("files", methods);
      }

      static List<Method> methods() {
        List<Method> methods = new ArrayList<>();
        methods.add(
            new Method("C layer", () -> check(PosixSpawn.launchAndWait(PROGRAM), "C layer")));
        methods.add(new Method("glue", GrowthBench::glue));
        methods.add(new Method("Launcher", () -> {
          SupervisedProcess p = inherit(new Launcher(PROGRAM)).start();
          check(p.waitFor(), "Launcher");
        }));
        methods.add(new Method("posix_spawn",
            () -> check(PosixSpawn.spawnAndWait(PROGRAM, null, null, false), "posix_spawn")));
        if (PosixSpawn.canCloseFrom()) {
          methods.add(new Method("spawn+closefrom",
              () -> check(PosixSpawn.spawnAndWait(PROGRAM, null, null, true), "closefrom")));
        }
        methods.add(new Method("ProcessBuilder", () -> {
          Process p = new ProcessBuilder(PROGRAM)
                          .redirectInput(Redirect.INHERIT)
                          .redirectOutput(Redirect.INHERIT)
                          .redirectError(Redirect.INHERIT)
                          .start();
          check(p.waitFor(), "ProcessBuilder");
        }));
        return methods;
      }

      static Launcher inherit(Launcher launcher) {
        return launcher.redirectInput(Redirect.INHERIT)
            .redirectOutput(Redirect.INHERIT)
            .redirectError(Redirect.INHERIT);
      }

      static void glue() throws Exception {
        int h = UnixProcessGlue.create(
            PROGRAM, NO_ARGUMENTS, null, null, 20, null, 022, 0, null, null, 0);
        try {
          UnixProcessGlue.waitForTermination(h);
          if (UnixProcessGlue.getLastError(h) != 0) {
            throw new IllegalStateException("glue: error " + UnixProcessGlue.getLastError(h));
          }
          check(UnixProcessGlue.getExitCode(h), "glue");
        } finally {
          UnixProcessGlue.done(h);
        }
      }

      static void check(int exit, String what) {
        if (exit != 0)
          throw new IllegalStateException(what + ": exit " + exit);
      }

      /** What holds descriptors: supervised sleeping children or plain files. */
      interface Holder {
        void grow(int count) throws Exception;

        void release() throws Exception;
      }

      static final class Sleepers implements Holder {
        private final List<SupervisedProcess> all = new ArrayList<>();

        @Override
        public void grow(int count) throws IOException {
          for (int i = 0; i < count; i++)
            all.add(inherit(new Launcher(sleeper)).start());
        }

        @Override
        public void release() throws InterruptedException {
          for (SupervisedProcess p : all) p.destroyForcibly();
          for (SupervisedProcess p : all) p.waitFor();
        }
      }

      static final class OpenFiles implements Holder {
        private final List<int[]> all = new ArrayList<>();

        @Override
        public void grow(int count) {
          all.add(PosixSpawn.openDescriptors(count));
        }

        @Override
        public void release() {
          for (int[] fds : all) PosixSpawn.closeDescriptors(fds);
        }
      }

      static void growth(String kind, List<Method> methods) throws Exception {
        for (int threads : threadCounts) {
          System.out.printf(Locale.ROOT,
              "%n== launch + wait of %s with %s held, %d thread(s): median us per launch (p99)%n",
              PROGRAM, kind, threads);
          StringBuilder header = new StringBuilder(String.format(Locale.ROOT, "%7s", "held"));
          for (Method m : methods) header.append(String.format(Locale.ROOT, " %19s", m.name()));
          header.append(String.format(Locale.ROOT, " %8s %8s", "C/0", "C/spawn"));
          System.out.println(header);
          double[] noneHeld = new double[1];
          Holder holder = kind.equals("pidfds") ? new Sleepers() : new OpenFiles();
          try {
            for (int n = 0; n <= max; n += step) {
              if (n > 0)
                holder.grow(step);
              row(kind, n, threads, methods, noneHeld);
              if (step <= 0)
                break;
            }
          } finally {
            holder.release();
          }
        }
      }

      static void row(String kind, int n, int threads, List<Method> methods, double[] noneHeld)
          throws Exception {
        int k = methods.size();
        int perRound = Math.max(threads, launches / ROUNDS);
        double[][] samples = new double[k][perRound * ROUNDS];
        double[] seconds = new double[k];
        for (int r = 0; r < ROUNDS; r++) {
          for (int m = 0; m < k; m++) {
            double[] part = new double[perRound];
            seconds[m] += perRound / rate(methods.get(m).op(), threads, perRound, part);
            System.arraycopy(part, 0, samples[m], r * perRound, perRound);
          }
        }
        StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "%7d", n));
        Cell[] cells = new Cell[k];
        for (int m = 0; m < k; m++) {
          Arrays.sort(samples[m]);
          cells[m] =
              new Cell(samples[m].length / seconds[m], pct(samples[m], 50), pct(samples[m], 99));
          line.append(
              String.format(Locale.ROOT, " %9.0f (%7.0f)", cells[m].medianUs(), cells[m].p99Us()));
          writeCsv(kind, n, methods.get(m).name(), threads, samples[m].length, cells[m]);
        }
        if (n == 0)
          noneHeld[0] = cells[0].medianUs();
        line.append(String.format(Locale.ROOT, " %8.2f %8.2f", cells[0].medianUs() / noneHeld[0],
            cells[0].medianUs() / cells[3].medianUs()));
        System.out.println(line);
      }

      /**
       * Launches per second of op, count in all over threads; per-launch times (us) into samples.
       */
      static double rate(Op op, int threads, int count, double[] samples) throws Exception {
        AtomicInteger next = new AtomicInteger();
        Exception[] failure = new Exception[1];
        List<Thread> workers = new ArrayList<>();
        long t0 = System.nanoTime();
        for (int t = 0; t < threads; t++) {
          Thread w = new Thread(() -> {
            try {
              for (int i; (i = next.getAndIncrement()) < count;) {
                long start = System.nanoTime();
                op.run();
                samples[i] = (System.nanoTime() - start) / 1e3;
              }
            } catch (Exception e) {
              failure[0] = e;
            }
          });
          w.start();
          workers.add(w);
        }
        for (Thread w : workers) w.join();
        if (failure[0] != null)
          throw failure[0];
        return count / ((System.nanoTime() - t0) / 1e9);
      }

      static double pct(double[] sorted, double p) {
        int i = (int) Math.ceil(p / 100.0 * sorted.length) - 1;
        return sorted[Math.max(0, Math.min(sorted.length - 1, i))];
      }

      static void writeCsv(String kind, int n, String method, int threads, int count, Cell c)
          throws IOException {
        if (csv == null)
          return;
        String line = String.format(Locale.ROOT, "%s,%d,%s,%d,%d,%.1f,%.1f,%.1f%n", kind, n, method,
            threads, count, c.perSecond(), c.medianUs(), c.p99Us());
        Files.writeString(csv, line, StandardCharsets.UTF_8, StandardOpenOption.APPEND);
      }
    }
