package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;

/**
 * Helpers for the tests of the natives of {@link UnixProcessGlue}, and the main class of the child
 * JVMs that some of them start.
 */
final class GlueTestSupport {
  /** The program that reports what it received (see tests/probe.cpp). */
  static final String PROBE = System.getProperty("zp.probe");

  private GlueTestSupport() {}

  /** A handle for {@code executable arguments...} with every other setting left alone. */
  static int create(String executable, String... arguments) {
    return UnixProcessGlue.create(
        executable, arguments, null, null, 20, null, 022, 0, null, null, 0);
  }

  static int shell(String script) {
    return create("/bin/sh", "-c", script);
  }

  /** Waits until the launching thread has forked, and returns the child's id. */
  static long awaitFork(int handle) throws InterruptedException {
    long deadline = System.nanoTime() + 10_000_000_000L;
    while (System.nanoTime() < deadline) {
      String id = UnixProcessGlue.id(handle);
      if (!id.equals("0")) return Long.parseLong(id);
      Thread.sleep(1);
    }
    return fail("no fork within 10 seconds");
  }

  /** A thread that runs a body and hands back whatever it threw. */
  static final class Background {
    private final Thread thread;
    private final AtomicReference<Throwable> failure = new AtomicReference<>();

    Background(String name, ThrowingRunnable body) {
      thread =
          new Thread(
              () -> {
                try {
                  body.run();
                } catch (Throwable t) {
                  failure.set(t);
                }
              },
              name);
      thread.start();
    }

    boolean isAlive() {
      return thread.isAlive();
    }

    /** Joins, and rethrows what the body threw. */
    void finish(long timeoutMillis) throws Throwable {
      thread.join(timeoutMillis);
      if (thread.isAlive()) fail(thread.getName() + " still runs after " + timeoutMillis + " ms");
      if (failure.get() != null) throw failure.get();
    }
  }

  @FunctionalInterface
  interface ThrowingRunnable {
    void run() throws Exception;
  }

  static boolean isRoot() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("Uid:")) return line.split("\\s+")[1].equals("0");
    }
    return false;
  }

  /** The probe's "key=value" lines; repeated keys (argv, env) keep their order. */
  static Map<String, List<String>> readProbe(Path file) throws IOException {
    Map<String, List<String>> out = new HashMap<>();
    for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
      int eq = line.indexOf('=');
      if (eq < 0) continue;
      out.computeIfAbsent(line.substring(0, eq), k -> new ArrayList<>())
          .add(line.substring(eq + 1));
    }
    return out;
  }

  static int openDescriptors() throws IOException {
    try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
      return (int) fds.count();
    }
  }

  static int threads() throws IOException {
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      return (int) tasks.count();
    }
  }

  /** Children of this JVM that have ended and were never reaped. */
  static List<Long> zombieChildren() throws IOException {
    long self = ProcessHandle.current().pid();
    List<Long> zombies = new ArrayList<>();
    try (Stream<Path> entries = Files.list(Path.of("/proc"))) {
      for (Path p : (Iterable<Path>) entries::iterator) {
        String name = p.getFileName().toString();
        if (!name.chars().allMatch(Character::isDigit)) continue;
        String stat;
        try {
          stat = Files.readString(p.resolve("stat"));
        } catch (IOException gone) {
          continue;
        }
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        String[] rest = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        if (rest[0].equals("Z") && Long.parseLong(rest[1]) == self) {
          zombies.add(Long.parseLong(name));
        }
      }
    }
    return zombies;
  }

  /** What a child JVM printed, and how it ended. */
  record ChildResult(int status, String output) {}

  /**
   * Runs {@link #main} with {@code args} in a new JVM with this JVM's class and library paths,
   * behind {@code prefix} (for example a command that changes the user).
   */
  static ChildResult runChildJvm(List<String> prefix, String... args) throws Exception {
    List<String> command = new ArrayList<>(prefix);
    command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
    command.add("-Xcheck:jni");
    command.add("-XX:-UsePerfData");
    command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    command.add("-cp");
    command.add(System.getProperty("java.class.path"));
    command.add(GlueTestSupport.class.getName());
    command.addAll(List.of(args));
    Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    return new ChildResult(child.waitFor(), output);
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "thread-dump" -> {
        // The dump must come while this thread still runs, not when it ends.
        UnixProcessGlue.pokeVMThreadDump();
        Thread.sleep(3000);
        System.out.println("caller still running");
        System.out.flush();
      }
      case "recreate" -> {
        try {
          int handle = UnixProcessGlue.recreate(args[1]);
          System.out.println("adopted " + UnixProcessGlue.id(handle));
          UnixProcessGlue.done(handle);
        } catch (Exception e) {
          System.out.println("raised " + e.getClass().getName() + "|" + e.getMessage());
        }
      }
      default -> throw new IllegalArgumentException(args[0]);
    }
  }
}
