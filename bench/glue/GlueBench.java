import com.zor.kiv.sm.util.process.UnixProcessGlue;
import java.lang.ProcessBuilder.Redirect;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Launches and waits for /bin/true through UnixProcessGlue and through ProcessBuilder in the same
 * JVM, in alternating rounds, and prints launches per second of each.
 *
 * <pre>java GlueBench [ROUNDS [LAUNCHES_PER_ROUND]]</pre>
 */
public final class GlueBench {
  private static final String PROGRAM = "/bin/true";

  private GlueBench() {}

  interface Launcher {
    void launchAndWait() throws Exception;
  }

  record Method(String name, Launcher launcher, List<Double> perSecond) {}

  static void glue() throws Exception {
    int h =
        UnixProcessGlue.create(
            PROGRAM, new String[0], null, null, 20, null, 022, 0, null, null, 0);
    try {
      UnixProcessGlue.waitForTermination(h);
      if (UnixProcessGlue.getLastError(h) != 0 || UnixProcessGlue.getExitCode(h) != 0) {
        throw new IllegalStateException("launch failed: " + UnixProcessGlue.getLastError(h));
      }
    } finally {
      UnixProcessGlue.done(h);
    }
  }

  static void processBuilder(ProcessBuilder pb) throws Exception {
    Process p = pb.start();
    if (p.waitFor() != 0) throw new IllegalStateException("exit " + p.exitValue());
  }

  public static void main(String[] args) throws Exception {
    int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 5;
    int perRound = args.length > 1 ? Integer.parseInt(args[1]) : 500;
    ProcessBuilder piped = new ProcessBuilder(PROGRAM);
    ProcessBuilder inherited =
        new ProcessBuilder(PROGRAM)
            .redirectInput(Redirect.INHERIT)
            .redirectOutput(Redirect.INHERIT)
            .redirectError(Redirect.INHERIT);
    List<Method> methods =
        List.of(
            new Method("UnixProcessGlue", GlueBench::glue, new ArrayList<>()),
            new Method("ProcessBuilder (pipes)", () -> processBuilder(piped), new ArrayList<>()),
            new Method(
                "ProcessBuilder (inherit)", () -> processBuilder(inherited), new ArrayList<>()));

    for (Method m : methods) {
      for (int i = 0; i < perRound / 5 + 10; i++) m.launcher().launchAndWait();
    }
    for (int r = 0; r < rounds; r++) {
      for (Method m : methods) {
        long start = System.nanoTime();
        for (int i = 0; i < perRound; i++) m.launcher().launchAndWait();
        m.perSecond().add(perRound * 1e9 / (System.nanoTime() - start));
      }
    }

    Runtime rt = Runtime.getRuntime();
    System.out.printf(
        Locale.ROOT,
        "heap %d MB, %d rounds of %d launches of %s%n",
        rt.maxMemory() >> 20,
        rounds,
        perRound,
        PROGRAM);
    double glue = median(methods.get(0).perSecond());
    for (Method m : methods) {
      double median = median(m.perSecond());
      System.out.printf(
          Locale.ROOT,
          "  %-26s %8.0f launches/s  %6.3f ms/launch  (glue x%.2f)%n",
          m.name(),
          median,
          1000.0 / median,
          glue / median);
    }
  }

  static double median(List<Double> values) {
    List<Double> sorted = new ArrayList<>(values);
    sorted.sort(null);
    int n = sorted.size();
    return n % 2 == 1 ? sorted.get(n / 2) : (sorted.get(n / 2 - 1) + sorted.get(n / 2)) / 2;
  }
}
