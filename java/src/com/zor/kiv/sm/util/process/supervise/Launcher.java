// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.File;
import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.TreeMap;

/**
 * Starts programs as {@link SupervisedProcess}es, modelled on {@link ProcessBuilder}: a command, a
 * working directory, an environment and redirections of the three standard streams, and beyond
 * those a user and group, a niceness, a file-creation mask, a process group or new session and
 * resource limits.
 *
 * <p>The launch reports whether the program really started: a failed step (a directory that cannot
 * be entered, a user without an entry, a program not found) throws a {@link LaunchException} that
 * names the step and the errno. The child is made without copying the virtual machine's memory, and
 * receives descriptors 0 to 2 only.
 *
 * <p>Unlike {@code ProcessBuilder}, a started program leads a new process group by default, so that
 * {@link SupervisedProcess#stopTree} can stop it with what it started in that group; {@link
 * #processGroup(int)} and {@link #newSession()} choose otherwise. A process that leaves the group
 * (a daemon that calls {@code setsid}, or one that makes a group of its own) escapes that stop; in a
 * control group of its own ({@link #cgroup(java.nio.file.Path)}) nothing escapes. The niceness and
 * file-creation mask are inherited unless set.
 *
 * <p>A launcher is not safe for use by several threads at once without synchronization; {@link
 * #start()} may be called any number of times.
 *
 * <pre>{@code
 * SupervisedProcess p = new Launcher("tar", "-czf", "backup.tgz", "data")
 *     .directory(new File("/srv/app"))
 *     .user("backup")
 *     .niceness(10)
 *     .redirectError(new File("/var/log/backup.err"))
 *     .start(); // returns once tar runs, or throws LaunchException
 * if (p.waitFor() != 0) System.out.println("backup failed: " + p.status());
 * }</pre>
 */
public final class Launcher {
  private List<String> command;
  private File directory;
  private Map<String, String> environment;
  private ProcessBuilder.Redirect[] redirects = {
    ProcessBuilder.Redirect.PIPE, ProcessBuilder.Redirect.PIPE, ProcessBuilder.Redirect.PIPE
  };
  private boolean redirectErrorStream;
  private String user;
  private String group;
  private Integer niceness;
  private Integer umask;
  private boolean ignoreTerminalSignals;
  private int groupMode = Native.GROUP_SET;
  private int processGroup;
  private final Map<Limit, long[]> limits = new HashMap<>();
  private Path cgroupParent;
  private final Map<Integer, long[]> cgroupLimits = new TreeMap<>(); // kind to value and period

  /**
   * A launcher for the program and arguments given.
   *
   * @param command the program and its arguments
   */
  public Launcher(String... command) {
    this.command = new ArrayList<>(Arrays.asList(command));
  }

  /**
   * A launcher for the program and arguments of a list, which the launcher then uses itself (changes
   * to the list change the command, as with {@code ProcessBuilder}).
   *
   * @param command the program and its arguments
   */
  public Launcher(List<String> command) {
    this.command = Objects.requireNonNull(command, "command");
  }

  /**
   * The command: the program, then its arguments. The program is searched along the {@code PATH} of
   * the program's environment when it holds no slash.
   *
   * @return the list itself, which may be changed
   */
  public List<String> command() {
    return command;
  }

  /**
   * Replaces the command.
   *
   * @param command the program and its arguments
   * @return this launcher
   */
  public Launcher command(String... command) {
    this.command = new ArrayList<>(Arrays.asList(command));
    return this;
  }

  /**
   * Replaces the command with a list that the launcher then uses itself.
   *
   * @param command the program and its arguments
   * @return this launcher
   */
  public Launcher command(List<String> command) {
    this.command = Objects.requireNonNull(command, "command");
    return this;
  }

  /**
   * The working directory.
   *
   * @return the directory, or {@code null} for this process's own
   */
  public File directory() {
    return directory;
  }

  /**
   * Sets the working directory the program starts in, entered after the user and group have been
   * set, with their rights.
   *
   * @param directory the directory, or {@code null} for this process's own
   * @return this launcher
   */
  public Launcher directory(File directory) {
    this.directory = directory;
    return this;
  }

  /**
   * The program's environment: at first a copy of this process's ({@link System#getenv()}), which
   * may be changed. The program receives exactly what the map holds when it is started.
   *
   * @return the mutable map
   */
  public Map<String, String> environment() {
    if (environment == null) environment = new HashMap<>(System.getenv());
    return environment;
  }

  /**
   * Where the program's standard input comes from: {@link ProcessBuilder.Redirect#PIPE} (the
   * default; write to {@link SupervisedProcess#getOutputStream()}), {@code INHERIT}, or a file
   * ({@code Redirect.from}).
   *
   * @param source the source
   * @return this launcher
   * @throws IllegalArgumentException for a redirection that writes (to, appendTo, DISCARD)
   */
  public Launcher redirectInput(ProcessBuilder.Redirect source) {
    ProcessBuilder.Redirect.Type type = Objects.requireNonNull(source, "source").type();
    if (type == ProcessBuilder.Redirect.Type.WRITE || type == ProcessBuilder.Redirect.Type.APPEND) {
      throw new IllegalArgumentException("Redirect invalid for reading: " + source);
    }
    redirects[0] = source;
    return this;
  }

  /**
   * Where the program's standard output goes: {@code PIPE} (the default; read {@link
   * SupervisedProcess#getInputStream()}), {@code INHERIT}, {@code DISCARD}, or a file ({@code
   * Redirect.to} truncates it, {@code Redirect.appendTo} appends). Files are opened by this process,
   * relative to its own working directory, when the program is started.
   *
   * @param destination the destination
   * @return this launcher
   * @throws IllegalArgumentException for a redirection that reads (from)
   */
  public Launcher redirectOutput(ProcessBuilder.Redirect destination) {
    redirects[1] = checkWrites(destination);
    return this;
  }

  /**
   * Where the program's standard error goes, as for {@link #redirectOutput}; ignored while {@link
   * #redirectErrorStream(boolean)} is on.
   *
   * @param destination the destination
   * @return this launcher
   * @throws IllegalArgumentException for a redirection that reads (from)
   */
  public Launcher redirectError(ProcessBuilder.Redirect destination) {
    redirects[2] = checkWrites(destination);
    return this;
  }

  /**
   * Reads the program's standard input from a file, as {@code
   * redirectInput(Redirect.from(file))}.
   *
   * @param file the file, opened by this process when the program is started
   * @return this launcher
   */
  public Launcher redirectInput(File file) {
    return redirectInput(ProcessBuilder.Redirect.from(file));
  }

  /**
   * Writes the program's standard output to a file, emptied first, as {@code
   * redirectOutput(Redirect.to(file))}.
   *
   * @param file the file, created when missing
   * @return this launcher
   */
  public Launcher redirectOutput(File file) {
    return redirectOutput(ProcessBuilder.Redirect.to(file));
  }

  /**
   * Writes the program's standard error to a file, emptied first, as {@code
   * redirectError(Redirect.to(file))}.
   *
   * @param file the file, created when missing
   * @return this launcher
   */
  public Launcher redirectError(File file) {
    return redirectError(ProcessBuilder.Redirect.to(file));
  }

  /**
   * Where the program's standard input comes from.
   *
   * @return the redirection; {@link ProcessBuilder.Redirect#PIPE} unless set
   */
  public ProcessBuilder.Redirect redirectInput() {
    return redirects[0];
  }

  /**
   * Where the program's standard output goes.
   *
   * @return the redirection; {@link ProcessBuilder.Redirect#PIPE} unless set
   */
  public ProcessBuilder.Redirect redirectOutput() {
    return redirects[1];
  }

  /**
   * Where the program's standard error goes while {@link #redirectErrorStream()} is off.
   *
   * @return the redirection; {@link ProcessBuilder.Redirect#PIPE} unless set
   */
  public ProcessBuilder.Redirect redirectError() {
    return redirects[2];
  }

  /**
   * Lets the program use this process's standard input, output and error, as {@link
   * ProcessBuilder#inheritIO()}: all three redirections become {@link
   * ProcessBuilder.Redirect#INHERIT}.
   *
   * @return this launcher
   */
  public Launcher inheritIO() {
    Arrays.fill(redirects, ProcessBuilder.Redirect.INHERIT);
    return this;
  }

  private static ProcessBuilder.Redirect checkWrites(ProcessBuilder.Redirect destination) {
    if (Objects.requireNonNull(destination, "destination").type()
        == ProcessBuilder.Redirect.Type.READ) {
      throw new IllegalArgumentException("Redirect invalid for writing: " + destination);
    }
    return destination;
  }

  /**
   * Whether standard error goes where standard output goes.
   *
   * @param merge {@code true} to send both to the standard output's destination
   * @return this launcher
   */
  public Launcher redirectErrorStream(boolean merge) {
    this.redirectErrorStream = merge;
    return this;
  }

  /**
   * Whether standard error goes where standard output goes.
   *
   * @return {@code true} when merged; {@code false} unless set
   */
  public boolean redirectErrorStream() {
    return redirectErrorStream;
  }

  /**
   * The user the program runs as; without {@link #group(String)} it also gets that user's primary
   * and supplementary groups. Needs the privilege to change the user.
   *
   * @param user a user name, or {@code null} to keep this process's user
   * @return this launcher
   */
  public Launcher user(String user) {
    this.user = user;
    return this;
  }

  /**
   * The group the program runs as; its supplementary groups are dropped.
   *
   * @param group a group name, or {@code null} to keep this process's groups
   * @return this launcher
   */
  public Launcher group(String group) {
    this.group = group;
    return this;
  }

  /**
   * The program's niceness, -20 (most favoured) to 19; kept within that range. Lowering it needs
   * privilege, and without it the program keeps the inherited niceness. Unset, the program inherits
   * the niceness of the thread that starts it.
   *
   * @param niceness the niceness
   * @return this launcher
   */
  public Launcher niceness(int niceness) {
    this.niceness = niceness;
    return this;
  }

  /**
   * The program's file-creation mask (for example {@code 022}); unset, it inherits this process's.
   *
   * @param umask the mask; only its permission bits count
   * @return this launcher
   */
  public Launcher umask(int umask) {
    this.umask = umask;
    return this;
  }

  /**
   * Whether the program starts with SIGTTIN and SIGTTOU ignored, so that it is not stopped when it
   * reads from or writes to its terminal while its process group is in the background (its new
   * group by default is). Off by default: the program gets them as this process has them, as a
   * {@code ProcessBuilder} child does.
   *
   * @param ignore {@code true} to ignore both signals in the program
   * @return this launcher
   */
  public Launcher ignoreTerminalSignals(boolean ignore) {
    this.ignoreTerminalSignals = ignore;
    return this;
  }

  /**
   * The process group the program joins: 0 (the default) makes it the leader of a new group,
   * another value joins that existing group.
   *
   * @param processGroup 0, or the id of an existing group of this session
   * @return this launcher
   */
  public Launcher processGroup(int processGroup) {
    this.groupMode = Native.GROUP_SET;
    this.processGroup = processGroup;
    return this;
  }

  /**
   * Makes the program the leader of a new session (and of a new process group in it), without a
   * controlling terminal; replaces {@link #processGroup(int)}.
   *
   * @return this launcher
   */
  public Launcher newSession() {
    this.groupMode = Native.GROUP_SESSION;
    this.processGroup = 0;
    return this;
  }

  /**
   * Sets a resource limit of the program, before its user and group change (so that a privileged
   * caller may raise a hard limit). {@link Limit#INFINITY} stands for no limit.
   *
   * @param limit the resource
   * @param soft the limit the kernel enforces
   * @param hard the ceiling of the soft limit
   * @return this launcher
   */
  public Launcher limit(Limit limit, long soft, long hard) {
    limits.put(Objects.requireNonNull(limit, "limit"), new long[] {soft, hard});
    return this;
  }

  /**
   * Starts the program inside a new control group of its own (cgroup v2), a child of {@code parent},
   * so that nothing it starts can leave the group: {@link SupervisedProcess#stopTree} then stops
   * every process in it, whatever session or process group it moved to, and {@link
   * SupervisedProcess#onTreeExit()} tells when the last one has ended. The program runs no
   * instruction outside the group. The group is named after the program, this process's id and a
   * counter, and is removed once its last process has ended. {@link
   * Cgroups#hierarchy()} tells where the hierarchy is mounted.
   *
   * @param parent a directory of the cgroup v2 hierarchy that the caller may write to; null starts
   *     the program in this process's group, as by default
   * @return this launcher
   */
  public Launcher cgroup(Path parent) {
    this.cgroupParent = parent;
    return this;
  }

  /**
   * Limits the memory of the control group's processes together ({@code memory.max}); past it the
   * kernel reclaims, and then kills a member ({@link ResourceUsage#oomKills()} counts those). Needs
   * {@link #cgroup(Path)} and the memory controller enabled for the parent's children.
   *
   * @param bytes the limit
   * @return this launcher
   */
  public Launcher memoryMax(long bytes) {
    return cgroupLimit(Native.CGROUP_MEMORY_MAX, bytes, 0, "memory limit");
  }

  /**
   * Limits the swap the control group's processes may use together ({@code memory.swap.max}); 0
   * allows none. Needs the memory controller, as {@link #memoryMax(long)}.
   *
   * @param bytes the limit
   * @return this launcher
   */
  public Launcher memorySwapMax(long bytes) {
    return cgroupLimit(Native.CGROUP_MEMORY_SWAP_MAX, bytes, 0, "swap limit");
  }

  /**
   * Limits how many processes and threads the control group may hold ({@code pids.max}); a fork
   * beyond it fails. Needs the pids controller.
   *
   * @param count the limit
   * @return this launcher
   */
  public Launcher pidsMax(long count) {
    return cgroupLimit(Native.CGROUP_PIDS_MAX, count, 0, "process limit");
  }

  /**
   * Limits the CPU time of the control group's processes together ({@code cpu.max}), as a number of
   * CPUs: 1.5 allows 150 ms of CPU time in every 100 ms. Needs the cpu controller.
   *
   * @param cpus the limit, at least 0.01
   * @return this launcher
   */
  public Launcher cpuMax(double cpus) {
    if (!(cpus >= 0.01) || cpus > 1e6) throw new IllegalArgumentException("CPU limit " + cpus);
    return cgroupLimit(Native.CGROUP_CPU_MAX, Math.round(cpus * 100_000), 100_000, "CPU limit");
  }

  /**
   * Sets the control group's share of the CPUs against its siblings ({@code cpu.weight}; 100 is
   * the default share). Needs the cpu controller.
   *
   * @param weight 1 to 10000
   * @return this launcher
   */
  public Launcher cpuWeight(int weight) {
    if (weight < 1 || weight > 10_000) throw new IllegalArgumentException("CPU weight " + weight);
    return cgroupLimit(Native.CGROUP_CPU_WEIGHT, weight, 0, "CPU weight");
  }

  private Launcher cgroupLimit(int kind, long value, long period, String what) {
    if (value < 0) throw new IllegalArgumentException(what + " " + value);
    cgroupLimits.put(kind, new long[] {value, period});
    return this;
  }

  /**
   * Starts the program and returns once it runs (its exec has happened) or a step has failed.
   *
   * @return the running process
   * @throws LaunchException if a step of the launch failed; the program did not run
   * @throws IOException if the native library cannot be loaded (the message says why; a later start
   *     tries again), if the watcher cannot be started, or if it cannot watch the process: the
   *     program then ran, and has been killed
   * @throws NullPointerException if an element of the command is null
   * @throws IndexOutOfBoundsException if the command is empty
   * @throws IllegalStateException if a control-group limit is set without {@link #cgroup(Path)}
   */
  public SupervisedProcess start() throws IOException {
    return start(Watcher.get(), -1, null);
  }

  /** Starts the program as {@link #start()} does, watched by watcher. */
  SupervisedProcess start(Watcher watcher) throws IOException {
    return start(watcher, -1, null);
  }

  /**
   * Starts a pipeline of programs, as {@link ProcessBuilder#startPipeline(List)} does: each
   * program's standard output feeds the next one's standard input through a pipe, and each
   * launcher's other settings apply to its own program. The first program's input and the last
   * one's output follow their launchers; in between, {@link SupervisedProcess#getInputStream()}
   * reads nothing and {@link SupervisedProcess#getOutputStream()} refuses every write. Should a
   * launch fail, the programs already started are killed and collected before the exception is
   * thrown.
   *
   * <pre>{@code
   * List<SupervisedProcess> ps = Launcher.startPipeline(List.of(
   *     new Launcher("ls", "-l"), new Launcher("grep", "java"), new Launcher("wc", "-l")));
   * String count = new String(ps.get(2).getInputStream().readAllBytes());
   * }</pre>
   *
   * @param launchers the launchers, in the order of the pipeline
   * @return the started processes, in the same order; empty for an empty list
   * @throws IllegalArgumentException if a launcher's input other than the first's, or its output
   *     other than the last's, is not {@link ProcessBuilder.Redirect#PIPE}
   * @throws LaunchException if a launch failed; none of the programs is left running
   * @throws IOException if the native library cannot be loaded, or the watcher cannot be started or
   *     cannot watch a process
   * @throws NullPointerException if the list or an element of it is null
   */
  public static List<SupervisedProcess> startPipeline(List<Launcher> launchers) throws IOException {
    List<SupervisedProcess> started = new ArrayList<>(launchers.size());
    int pending = -1; // the read end of the last pipe, for the next program's input
    try {
      for (int i = 0; i < launchers.size(); i++) {
        Launcher launcher = launchers.get(i);
        boolean last = i == launchers.size() - 1;
        launcher.checkPipelineLink(i == 0, last);
        int input = pending;
        pending = -1;
        int[] output = last ? null : new int[] {-1};
        try {
          started.add(launcher.start(Watcher.get(), input, output));
        } finally {
          if (input >= 0) Native.close(input);
          if (output != null) pending = output[0];
        }
      }
      return started;
    } catch (IOException | RuntimeException | Error e) {
      if (pending >= 0) Native.close(pending);
      killAll(started);
      throw e;
    }
  }

  private void checkPipelineLink(boolean first, boolean last) {
    if (!first && redirects[0] != ProcessBuilder.Redirect.PIPE) {
      throw new IllegalArgumentException(
          "launcher redirectInput() must be PIPE except for the first launcher: " + redirects[0]);
    }
    if (!last && redirects[1] != ProcessBuilder.Redirect.PIPE) {
      throw new IllegalArgumentException(
          "launcher redirectOutput() must be PIPE except for the last launcher: " + redirects[1]);
    }
  }

  /**
   * Ends the processes of a pipeline that could not be completed, closes the streams no caller will
   * see, and waits for each.
   */
  private static void killAll(List<SupervisedProcess> started) {
    boolean interrupted = false;
    for (SupervisedProcess p : started) p.destroyForcibly();
    for (SupervisedProcess p : started) {
      for (java.io.Closeable stream :
          List.of(p.getOutputStream(), p.getInputStream(), p.getErrorStream())) {
        try {
          stream.close();
        } catch (IOException e) {
          // Closed already, or the descriptor was gone: nothing is left open either way.
        }
      }
      while (true) {
        try {
          p.waitFor();
          break;
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
    }
    if (interrupted) Thread.currentThread().interrupt();
  }

  /**
   * Starts the program. input >= 0 is a descriptor of this process that becomes the program's
   * standard input (the caller keeps and closes it); with passOutput, the standard output pipe's
   * read end goes into passOutput[0] instead of the process's input stream.
   */
  private SupervisedProcess start(Watcher watcher, int input, int[] passOutput) throws IOException {
    String[] cmd = command.toArray(new String[0]);
    if (cmd.length == 0) throw new IndexOutOfBoundsException("empty command");
    if (cgroupParent == null && !cgroupLimits.isEmpty()) {
      throw new IllegalStateException("control-group limits need a control group: cgroup(parent)");
    }
    for (String part : cmd) Objects.requireNonNull(part, "an element of the command is null");
    Charset cs = NativeCharset.CHARSET;

    byte[][] arguments = new byte[cmd.length - 1][];
    for (int i = 1; i < cmd.length; i++) arguments[i - 1] = bytes(cmd[i], "argument", cs);
    byte[][] env = null;
    int flags = 0;
    if (environment != null) {
      flags |= Native.REPLACE_ENVIRONMENT;
      env = new byte[environment.size()][];
      int i = 0;
      for (Map.Entry<String, String> e : environment.entrySet()) {
        String k = Objects.requireNonNull(e.getKey(), "environment key");
        String v = Objects.requireNonNull(e.getValue(), "environment value");
        // An empty name is passed on as "=value", as ProcessBuilder passes it.
        if (k.indexOf('=') >= 0) {
          throw new IllegalArgumentException("invalid environment variable name: " + k);
        }
        env[i++] = bytes(k + "=" + v, "environment entry", cs);
      }
    }
    if (niceness != null) flags |= Native.SET_PRIORITY;
    if (umask != null) flags |= Native.SET_FILE_MASK;
    if (ignoreTerminalSignals) flags |= Native.IGNORE_TERMINAL_SIGNALS;

    // The kind of each standard descriptor, then the descriptor that a DESCRIPTOR kind gives.
    int[] kinds = {0, 0, 0, -1, -1, -1};
    byte[][] paths = new byte[3][];
    for (int d = 0; d < 3; d++) {
      ProcessBuilder.Redirect r = redirects[d];
      if (d == 2 && redirectErrorStream) {
        kinds[d] = Native.MERGE;
        continue;
      }
      if (d == 0 && input >= 0) {
        kinds[d] = Native.DESCRIPTOR;
        kinds[3 + d] = input;
        continue;
      }
      switch (r.type()) {
        case PIPE:
          kinds[d] = Native.PIPE;
          break;
        case INHERIT:
          kinds[d] = Native.INHERIT;
          break;
        case READ:
          kinds[d] = Native.READ;
          break;
        case WRITE:
          kinds[d] = Native.WRITE;
          break;
        case APPEND:
        default:
          kinds[d] = Native.APPEND;
          break;
      }
      if (r.file() != null) paths[d] = bytes(r.file().getPath(), "file name", cs);
    }
    long[] limitWords = new long[limits.size() * 3];
    int at = 0;
    for (Map.Entry<Limit, long[]> e : limits.entrySet()) {
      limitWords[at++] = e.getKey().resource();
      limitWords[at++] = e.getValue()[0];
      limitWords[at++] = e.getValue()[1];
    }

    byte[] cgroupName = new byte[Native.CGROUP_NAME_SIZE];
    int[] answer =
        Native.launch(
            bytes(cmd[0], "program", cs),
            arguments,
            env,
            directory != null ? bytes(directory.getPath(), "directory", cs) : null,
            flags,
            niceness != null ? Math.max(-20, Math.min(19, niceness)) + 20 : 0,
            umask != null ? umask : 0,
            user != null ? bytes(user, "user", cs) : null,
            group != null ? bytes(group, "group", cs) : null,
            groupMode,
            processGroup,
            kinds,
            paths,
            limitWords,
            cgroupParent != null ? bytes(cgroupParent.toString(), "control group", cs) : null,
            cgroupLimitWords(),
            cgroupName);
    if (answer[Native.RESULT] != 0) throw failure(answer, cmd[0], kinds, text(cgroupName, cs));
    int pid = answer[Native.PID];
    Path cgroup = cgroupParent != null ? cgroupParent.resolve(text(cgroupName, cs)) : null;
    int leads = groupMode == Native.GROUP_SET && processGroup > 0 ? processGroup : pid;
    int output = answer[Native.STDIN + 1];
    if (passOutput != null) {
      passOutput[0] = output;
      output = -1;
    }
    return SupervisedProcess.started(
        watcher,
        pid,
        answer[Native.PIDFD],
        leads,
        answer[Native.STDIN],
        output,
        answer[Native.STDIN + 2],
        answer[Native.CGROUP_FD],
        cgroup);
  }

  private long[] cgroupLimitWords() {
    long[] words = new long[cgroupLimits.size() * 3];
    int at = 0;
    for (Map.Entry<Integer, long[]> e : cgroupLimits.entrySet()) {
      words[at++] = e.getKey();
      words[at++] = e.getValue()[0];
      words[at++] = e.getValue()[1];
    }
    return words;
  }

  /** The text before the first NUL. */
  private static String text(byte[] bytes, Charset cs) {
    int n = 0;
    while (n < bytes.length && bytes[n] != 0) n++;
    return new String(bytes, 0, n, cs);
  }

  /**
   * A NOFILE limit below 3 leaves no room for the standard descriptors themselves: the child's
   * move onto them then fails with EBADF, which the message puts down to the limit.
   */
  private String underDescriptorLimit() {
    long[] values = limits.get(Limit.NOFILE);
    if (values == null || values[0] >= 3 || values[0] < 0) return "";
    return " under resource limit " + Limit.NOFILE + " " + values[0] + "/" + values[1];
  }

  private static byte[] bytes(String s, String what, Charset cs) {
    if (s.indexOf('\0') >= 0) throw new IllegalArgumentException(what + " holds a NUL: " + s);
    return s.getBytes(cs);
  }

  private static final String[] STREAMS = {"standard input", "standard output", "standard error"};

  private LaunchException failure(int[] answer, String program, int[] kinds, String controller) {
    int code = answer[Native.RESULT];
    int errno = answer[Native.DETAIL];
    int stream = answer[Native.STREAM];
    LaunchException.Step step = LaunchException.Step.ofCode(code);
    Limit limit = null;
    String subject;
    switch (step) {
      case INVALID_PRIORITY:
        subject = "niceness " + niceness;
        break;
      case INVALID_GROUP:
        subject = "group " + group;
        break;
      case INVALID_USERNAME:
        subject = "user " + user;
        break;
      case INVALID_DIRECTORY:
        subject = "working directory " + directory;
        break;
      case INVALID_PROCESS_GROUP:
        subject = "process group " + processGroup;
        break;
      case NEW_SESSION_FAILED:
        subject = "new session";
        break;
      case CGROUP_FAILED:
        subject = "control group in " + cgroupParent;
        if (!controller.isEmpty()) {
          subject +=
              ": controller "
                  + controller
                  + (errno == 2 ? " not enabled for its children (cgroup.subtree_control)" : "");
        }
        break;
      case RESOURCE_LIMIT_FAILED:
        limit = Limit.ofResource(code - LaunchException.Step.RESOURCE_LIMIT_FAILED.code());
        long[] values = limits.get(limit);
        subject =
            "resource limit "
                + limit
                + (values != null ? " " + values[0] + "/" + values[1] : "");
        break;
      case STD_HANDLE_FAILED:
        subject = "standard descriptors" + underDescriptorLimit();
        break;
      case EXEC:
        subject = "program " + program;
        break;
      default:
        if (stream >= 0 && stream < 3) {
          File file = redirects[stream].file();
          subject = STREAMS[stream] + (kinds[stream] == Native.PIPE ? " pipe" : " " + file);
        } else {
          subject = "launch of " + program;
        }
    }
    return new LaunchException(step, errno, limit, subject);
  }

  /** The encoding of file names and command lines, as the virtual machine's own. */
  static final class NativeCharset {
    static final Charset CHARSET = find();

    private static Charset find() {
      try {
        return Charset.forName(System.getProperty("sun.jnu.encoding", "UTF-8"));
      } catch (RuntimeException e) {
        return StandardCharsets.UTF_8;
      }
    }
  }
}
