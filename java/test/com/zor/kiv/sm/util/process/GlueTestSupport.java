// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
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

  /** The detail of a launch that a stop ended before the program ran. */
  static final int ECANCELED = 125;

  /**
   * Asserts that the process of h was ended by a stop: by SIGTERM (exit code 15), or, when the
   * stop came while the child still prepared itself, as a launch that failed with ECANCELED.
   */
  static void assertEndedByStop(int h) throws Exception {
    int code = UnixProcessGlue.getExitCode(h);
    int detail = UnixProcessGlue.getLastError(h);
    if (code == 15) {
      assertEquals(0, detail, "detail of a program that SIGTERM ended");
    } else {
      assertEquals(ECANCELED, detail, "exit code " + code + " with detail " + detail);
      assertEquals(0, code);
    }
  }

  /** A thread that runs a body and hands back whatever it threw. */
  static final class Background {
    private final Thread thread;
    private final AtomicReference<Throwable> failure = new AtomicReference<>();
    private final AtomicReference<Path> task = new AtomicReference<>();

    Background(String name, ThrowingRunnable body) {
      thread =
          new Thread(
              () -> {
                try {
                  // "<pid>/task/<tid>": the system thread that runs this one.
                  Path self = Files.readSymbolicLink(Path.of("/proc/thread-self"));
                  task.set(Path.of("/proc/self/task").resolve(self.getFileName()));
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

    /**
     * Joins, waits until the system thread has gone too (a join returns while it still winds
     * down, and a count of this process's threads would still hold it), and rethrows what the
     * body threw.
     */
    void finish(long timeoutMillis) throws Throwable {
      thread.join(timeoutMillis);
      if (thread.isAlive()) fail(thread.getName() + " still runs after " + timeoutMillis + " ms");
      long deadline = System.nanoTime() + 10_000_000_000L;
      while (task.get() != null && Files.exists(task.get())) {
        if (System.nanoTime() > deadline) fail(thread.getName() + "'s system thread does not end");
        Thread.sleep(1);
      }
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
   * behind {@code prefix} (a command that changes how it runs; for another user see {@link
   * #runChildJvmAsAnotherUser}).
   */
  static ChildResult runChildJvm(List<String> prefix, String... args) throws Exception {
    return startChildJvm(
        prefix,
        System.getProperty("java.class.path"),
        System.getProperty("java.library.path"),
        null,
        args);
  }

  /**
   * Runs {@link #main} with {@code args} in a new JVM behind {@code prefix}, a command that runs
   * it as another user (for example {@code setpriv --reuid=nobody ... --}). That user may not
   * reach the build tree, so the JVM runs in a {@link SharedDir} with copies of this JVM's class
   * path and of the shared objects on its library path.
   */
  static ChildResult runChildJvmAsAnotherUser(List<String> prefix, String... args)
      throws Exception {
    try (SharedDir shared = new SharedDir()) {
      String classPath = shared.copyPath(System.getProperty("java.class.path"), "classes", false);
      String libraryPath = shared.copyPath(System.getProperty("java.library.path"), "lib", true);
      return startChildJvm(prefix, classPath, libraryPath, shared.path(), args);
    }
  }

  /**
   * The command that runs {@link #main} with {@code args} in a new JVM with {@code options}, this
   * JVM's class and library paths unless others are given.
   */
  static List<String> childJvmCommand(
      List<String> options, String classPath, String libraryPath, String... args) {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
    command.addAll(options);
    command.add("-Xcheck:jni");
    command.add("--enable-native-access=ALL-UNNAMED");
    command.add("-XX:-UsePerfData");
    command.add(
        "-Djava.library.path="
            + (libraryPath != null ? libraryPath : System.getProperty("java.library.path")));
    command.add("-cp");
    command.add(classPath != null ? classPath : System.getProperty("java.class.path"));
    command.add(GlueTestSupport.class.getName());
    command.addAll(List.of(args));
    return command;
  }

  private static ChildResult startChildJvm(
      List<String> prefix, String classPath, String libraryPath, Path directory, String... args)
      throws Exception {
    List<String> command = new ArrayList<>(prefix);
    command.addAll(childJvmCommand(List.of(), classPath, libraryPath, args));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    if (directory != null) builder.directory(directory.toFile());
    Process child = builder.start();
    String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    return new ChildResult(child.waitFor(), output);
  }

  /**
   * A fresh directory under /tmp that every user may enter and read, for what a test runs as
   * another user: the checkout, and with it the build tree, may sit in a directory only its owner
   * can enter. Closing it removes it with its contents.
   */
  static final class SharedDir implements AutoCloseable {
    private static final Set<PosixFilePermission> READ_ALL =
        PosixFilePermissions.fromString("rw-r--r--");
    private static final Set<PosixFilePermission> ENTER_ALL =
        PosixFilePermissions.fromString("rwxr-xr-x");

    private final Path path;

    SharedDir() throws IOException {
      path = Files.createTempDirectory(Path.of("/tmp"), "zp-test-");
      Files.setPosixFilePermissions(path, ENTER_ALL);
    }

    Path path() {
      return path;
    }

    /**
     * Copies {@code file} (a file or a directory tree) into {@code subdirectory}, readable by
     * everyone and executable by everyone where it was executable, and returns the copy.
     */
    Path copy(Path file, String subdirectory) throws IOException {
      Path into = Files.createDirectories(path.resolve(subdirectory));
      Files.setPosixFilePermissions(into, ENTER_ALL);
      Path target = into.resolve(file.getFileName().toString());
      try (Stream<Path> tree = Files.walk(file)) {
        for (Path p : (Iterable<Path>) tree::iterator) {
          Path copy = target.resolve(file.relativize(p).toString());
          Files.copy(p, copy, StandardCopyOption.REPLACE_EXISTING);
          boolean enter = Files.isDirectory(p) || Files.isExecutable(p);
          Files.setPosixFilePermissions(copy, enter ? ENTER_ALL : READ_ALL);
        }
      }
      return target;
    }

    /**
     * Copies what a search path (entries joined with ':') names into {@code subdirectory} and
     * returns the search path of the copies: each entry whole, or with {@code sharedObjects} only
     * the shared objects directly in each directory entry. Entries that do not exist are left out.
     */
    String copyPath(String searchPath, String subdirectory, boolean sharedObjects)
        throws IOException {
      List<String> copies = new ArrayList<>();
      for (String entry : searchPath.split(File.pathSeparator)) {
        Path source = Path.of(entry);
        if (entry.isEmpty() || !Files.exists(source)) continue;
        String into = subdirectory + "/" + copies.size();
        if (sharedObjects && Files.isDirectory(source)) {
          Path dir = Files.createDirectories(path.resolve(into));
          Files.setPosixFilePermissions(dir, ENTER_ALL);
          try (Stream<Path> files = Files.list(source)) {
            for (Path p : (Iterable<Path>) files::iterator) {
              if (p.getFileName().toString().endsWith(".so")) copy(p, into);
            }
          }
          copies.add(dir.toString());
        } else {
          copies.add(copy(source, into).toString());
        }
      }
      return String.join(File.pathSeparator, copies);
    }

    @Override
    public void close() throws IOException {
      try (Stream<Path> tree = Files.walk(path)) {
        for (Path p : (Iterable<Path>) tree.sorted(Comparator.reverseOrder())::iterator) {
          Files.delete(p);
        }
      }
    }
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
      case "launch-report" -> launchReport(args[1], args[2]);
      case "supervised-exit" -> {
        SupervisedProcess p = new Launcher(args[1], "exit", "3").start();
        try {
          System.out.println("waitFor=" + p.waitFor() + " status=" + p.status());
        } catch (UnsupportedOperationException e) {
          System.out.println("raised " + e.getMessage() + " status=" + p.status());
        }
      }
      case "tree-stop-without-descriptors" -> treeStopWithoutDescriptors();
      default -> throw new IllegalArgumentException(args[0]);
    }
  }

  /**
   * Stops a shell whose child ignores SIGTERM while this JVM has no descriptor left (the tree stop
   * can then neither read /proc nor open a pidfd), gives the descriptors back after the grace, and
   * prints whether the child was stopped with it once the stop has completed.
   */
  private static void treeStopWithoutDescriptors() throws Exception {
    Path out = Files.createTempFile("zp-tree", ".out");
    try {
      SupervisedProcess shell =
          new Launcher(
                  "/bin/sh",
                  "-c",
                  "(trap '' TERM; sh -c 'echo $PPID'; echo up; exec sleep 60) & wait")
              .redirectInput(ProcessBuilder.Redirect.INHERIT)
              .redirectOutput(ProcessBuilder.Redirect.to(out.toFile()))
              .redirectError(ProcessBuilder.Redirect.DISCARD)
              .start(); // no pipe, whose end would give descriptors back
      while (!Files.readString(out).endsWith("up\n")) Thread.sleep(10);
      long member = Long.parseLong(Files.readAllLines(out).get(0));
      List<FileInputStream> held = new ArrayList<>();
      CompletableFuture<SupervisedProcess> stopped;
      try {
        try {
          for (; ; ) held.add(new FileInputStream("/dev/null"));
        } catch (IOException full) {
          stopped = shell.stopTree(Duration.ofMillis(300));
        }
        Thread.sleep(600);
      } finally {
        for (FileInputStream f : held) f.close();
      }
      stopped.get(30, TimeUnit.SECONDS);
      String stat = Files.readString(Path.of("/proc/" + member + "/stat"));
      boolean runs = "ZX".indexOf(stat.charAt(stat.lastIndexOf(')') + 2)) < 0;
      System.out.println("stopped, member " + (runs ? "runs" : "ended"));
      if (runs) ProcessHandle.of(member).ifPresent(ProcessHandle::destroyForcibly);
    } catch (NoSuchFileException gone) {
      System.out.println("stopped, member ended");
    } finally {
      Files.delete(out);
    }
  }

  /**
   * Launches the probe (its state to {@code state}), a program that does not exist and a sleeper
   * that it stops, asks for a thread dump, and prints what each gave.
   */
  private static void launchReport(String probe, String state) throws Exception {
    int h = create(probe, "state", state);
    UnixProcessGlue.waitForTermination(h);
    System.out.println(
        "probe exit=" + UnixProcessGlue.getExitCode(h) + " detail="
            + UnixProcessGlue.getLastError(h));
    UnixProcessGlue.done(h);
    h = create(state + ".missing");
    UnixProcessGlue.waitForTermination(h);
    System.out.println("missing detail=" + UnixProcessGlue.getLastError(h));
    UnixProcessGlue.done(h);
    int sleeper = create(probe, "sleep", "60");
    Thread waiter =
        new Thread(
            () -> {
              try {
                UnixProcessGlue.waitForTermination(sleeper);
              } catch (Exception e) {
                System.out.println("wait raised " + e);
              }
            });
    waiter.start();
    awaitFork(sleeper);
    while (waiter.isAlive()) {
      UnixProcessGlue.stop(sleeper);
      waiter.join(100);
    }
    System.out.println(
        "stopped exit=" + UnixProcessGlue.getExitCode(sleeper) + " detail="
            + UnixProcessGlue.getLastError(sleeper));
    UnixProcessGlue.done(sleeper);
    UnixProcessGlue.pokeVMThreadDump();
    Thread.sleep(500);
    System.out.println("still running");
  }

  /** Whether pid names a process that runs (a zombie does not). */
  static boolean runs(long pid) throws IOException {
    try {
      String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
      char state = stat.charAt(stat.lastIndexOf(')') + 2);
      return state != 'Z' && state != 'X';
    } catch (NoSuchFileException e) {
      return false;
    }
  }

  /** Reads the ids a test script prints on its output, one a line, up to its line "up". */
  static List<Long> idsUpToUp(SupervisedProcess shell) throws IOException {
    BufferedReader out =
        new BufferedReader(new InputStreamReader(shell.getInputStream(), StandardCharsets.UTF_8));
    List<Long> pids = new ArrayList<>();
    for (String line; !(line = out.readLine()).equals("up"); ) pids.add(Long.parseLong(line));
    return pids;
  }
}
