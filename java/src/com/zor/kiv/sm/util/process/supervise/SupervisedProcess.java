// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Objects;
import java.util.Optional;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A process started by a {@link Launcher}, or adopted by its id with {@link #adopt(long)}, that
 * keeps the whole contract of {@link Process}: the virtual machine's one watcher thread learns of
 * its end through a pidfd (a descriptor that names the process itself, so that no other process that
 * later takes the same id is ever signalled or waited for), and a few completion threads shared by
 * all processes collect a child's status and complete {@link #waitFor()} and {@link #onExit()}. No
 * thread is kept per process.
 *
 * <p>Beyond {@code Process} it offers the {@link #status() status} of the end (exit code or signal)
 * and {@link #stopTree(Duration) stopTree}, which stops the process together with everything else in
 * its process group, or in its control group when it was started in one of its own; for such a
 * process also {@link #onTreeExit()}, {@link #freeze()} and {@link #thaw()} of the whole tree, and
 * {@link #treeUsage()}.
 *
 * <p>{@link #exitValue()} and {@link #waitFor()} report the exit code, or 128 plus the signal's
 * number after a signal, as {@code java.lang.Process} does on Linux. An adopted process is not a
 * child of this virtual machine, so its status is never learned: {@link #status()} is then
 * {@linkplain ExitStatus#known() unknown}, and {@code exitValue()} and {@code waitFor()} throw {@link
 * UnsupportedOperationException} once it has ended.
 *
 * <p>Its streams live as those of {@code java.lang.Process} do: when the process ends, its input
 * is closed and what its outputs hold stays readable, without their pipes, so that a process it
 * started and left running cannot hold up a read; {@link #destroy()} closes all three.
 *
 * <p>All methods may be called from any thread.
 *
 * <pre>{@code
 * SupervisedProcess worker = new Launcher("/usr/bin/worker").start();
 * worker.onExit().thenRun(() -> System.out.println("worker: " + worker.status()));
 * // later: SIGTERM to the worker and its process group, SIGKILL to what is left after 10 s
 * worker.stopTree(Duration.ofSeconds(10)).join();
 *
 * SupervisedProcess other = SupervisedProcess.adopt(4242); // a process this JVM did not start
 * other.onExit().thenRun(() -> System.out.println("4242 ended"));
 * }</pre>
 */
public final class SupervisedProcess extends Process {
  private static final int SIGKILL = 9;
  private static final int SIGTERM = 15;
  private static final int ESRCH = 3;
  /** The process group of an adopted process that ended before its group could be read. */
  private static final int GROUP_UNKNOWN = -1;
  // Room for the resource usage of a status read, reused by each thread that reads one: it is
  // copied out at once.
  private static final ThreadLocal<long[]> USAGE = ThreadLocal.withInitial(() -> new long[3]);

  private final Watcher watcher;
  private final int pid;
  private final boolean adopted;
  // The group it leads or joined; 0 when it has none of its own; GROUP_UNKNOWN.
  private final int processGroup;
  private final CgroupTree cgroup; // its own control group, or null
  private final PipeStreams.Output stdin;
  private final PipeStreams.Input stdout;
  private final PipeStreams.Input stderr;
  private final CompletableFuture<SupervisedProcess> exit = new CompletableFuture<>();
  private final Object lock = new Object();
  private int pidfd; // guarded by lock; -1 once released (after the end)
  // Guarded by lock: tree stops under way, during which the child is not collected, so that its
  // id, and with it the id of its group, names no other process while they signal the group.
  private int treeStops;
  private volatile ExitStatus status;

  private SupervisedProcess(
      Watcher watcher,
      int pid,
      int pidfd,
      boolean adopted,
      int processGroup,
      CgroupTree cgroup,
      PipeStreams.Output stdin,
      PipeStreams.Input stdout,
      PipeStreams.Input stderr) {
    this.watcher = watcher;
    this.pid = pid;
    this.pidfd = pidfd;
    this.adopted = adopted;
    this.processGroup = processGroup;
    this.cgroup = cgroup;
    this.stdin = stdin;
    this.stdout = stdout;
    this.stderr = stderr;
  }

  /** A child that the launch has just started: fds are this process's ends, -1 where none. */
  static SupervisedProcess started(
      Watcher watcher,
      int pid,
      int pidfd,
      int processGroup,
      int in,
      int out,
      int err,
      int cgroupFd,
      Path cgroupPath)
      throws IOException {
    CgroupTree tree = null;
    if (cgroupFd >= 0) {
      try {
        tree = CgroupTree.follow(watcher, cgroupPath, cgroupFd);
      } catch (IOException e) {
        Native.sendSignal(pidfd, SIGKILL);
        Native.reap(pidfd, Native.REAP_WAITING, null);
        Native.close(pidfd);
        for (int fd : new int[] {in, out, err}) Native.close(fd);
        Native.cgroupRemove(cgroupPath.toString().getBytes(Launcher.NativeCharset.CHARSET));
        throw e;
      }
    }
    SupervisedProcess p =
        new SupervisedProcess(
            watcher,
            pid,
            pidfd,
            false,
            processGroup,
            tree,
            PipeStreams.output(in),
            PipeStreams.input(out),
            PipeStreams.input(err));
    p.register();
    return p;
  }

  /**
   * Names a running process that this virtual machine did not start, by a pidfd, and watches it like
   * the processes it started: {@link #isAlive()}, {@link #onExit()} (completed within milliseconds
   * of the end, without polling), {@link #waitFor(long, TimeUnit)}, {@link #destroy()} and {@link
   * #destroyForcibly()} work; the process is never collected (its parent does that), so its exit
   * value is unknown. {@link #stopTree(Duration)} works when the process leads its own process group,
   * and signals that group only until the process is seen to end (its parent may collect it at
   * once, and the group's id may then be another's).
   * Its streams are empty.
   *
   * @param pid the process's id
   * @return the adopted process
   * @throws IOException if no process has that id (including the id of a thread that does not lead
   *     its process) or the system refuses a pidfd; the message names the errno. Also if the native
   *     library cannot be loaded (the message says why; a later call tries again)
   * @throws IllegalArgumentException if pid names this virtual machine, whose end it could not see
   */
  public static SupervisedProcess adopt(long pid) throws IOException {
    if (pid == ProcessHandle.current().pid()) {
      throw new IllegalArgumentException("cannot adopt this virtual machine's own process " + pid);
    }
    if (pid <= 0 || pid > Integer.MAX_VALUE) {
      throw new IOException("process " + pid + ": ESRCH (No such process)");
    }
    Watcher watcher = Watcher.get();
    int fd = Native.pidfdOpen((int) pid);
    if (fd < 0) {
      String text = Native.errnoText(-fd);
      throw new IOException(
          "process " + pid + ": " + LaunchException.nameOf(-fd) + (text != null ? " (" + text + ")" : ""));
    }
    // Read after the pidfd is open, and taken only while the process is still the pidfd's: an id
    // may be taken by another process as soon as the one it named has ended and been collected.
    int group = Native.groupOfPidfd(fd, (int) pid);
    SupervisedProcess p =
        new SupervisedProcess(
            watcher,
            (int) pid,
            fd,
            true,
            group == pid ? group : group == -ESRCH ? GROUP_UNKNOWN : 0,
            null,
            PipeStreams.output(-1),
            PipeStreams.input(-1),
            PipeStreams.input(-1));
    p.register();
    return p;
  }

  /**
   * Watches the process. Should the watch be refused, a child, which has already run its program by
   * then, is killed and collected, and its pidfd and pipes are closed at once.
   */
  private void register() throws IOException {
    try {
      // The end of a process in a control group of its own is read on the watcher thread, which
      // also follows the group and closes it: the status asks the group whether it killed for
      // memory.
      if (cgroup != null)
        watcher.watch(pidfd, this::ended);
      else
        watcher.watchOnPool(pidfd, this::ended);
    } catch (IOException e) {
      if (!adopted) {
        Native.sendSignal(pidfd, SIGKILL);
        Native.reap(pidfd, Native.REAP_WAITING, null);
      }
      Native.close(pidfd);
      pidfd = -1;
      for (Closeable c : new Closeable[] {stdin, stdout, stderr}) closeQuietly(c);
      throw new IOException(
          adopted
              ? "process " + pid + " cannot be watched: " + e.getMessage()
              : "the program ran as process " + pid + " but cannot be watched ("
                  + e.getMessage() + "), so it was killed",
          e);
    }
  }

  private static void closeQuietly(Closeable c) {
    try {
      c.close();
    } catch (IOException ignored) {
      // A pipe end is closed whatever its close reports.
    }
  }

  /**
   * On a pool thread (the watcher thread for a process in a control group of its own), once the
   * pidfd is readable: the process has ended. The watcher runs it again
   * after an error of the virtual machine until the watch is forgotten, so each step may run twice:
   * the status is read once, and a second release, stream end or completion does nothing. Only one
   * thread runs it at a time, since the pidfd is watched for one readiness at a time.
   */
  private void ended(long key) {
    if (status == null) {
      ExitStatus s = ExitStatus.ADOPTED;
      if (!adopted) {
        long[] usage = USAGE.get();
        long r = Native.reap(pidfd, Native.PEEK_IF_ENDED, usage);
        if (r == 0) { // not collectable yet
          watcher.rearm(key, pidfd);
          return;
        }
        s = r > 0 ? decode(r, usage) : ExitStatus.COLLECTED_ELSEWHERE;
      }
      status = s;
    }
    watcher.releaseLater(this);
    try {
      stdin.processEnded();
      stdout.processEnded();
      stderr.processEnded();
    } finally {
      exit.complete(this);
      if (cgroup != null) cgroup.leaderEnded();
    }
    watcher.forget(key);
  }

  /**
   * Once the end is known: collects the child, which the watcher left as it was after reading its
   * status, and closes the pidfd. Whoever comes first does it: the pool, to which the watcher hands
   * each turn's ended processes, or a thread that learns of the end through waitFor, so that waitFor returns with the
   * child collected. Collecting an ended child does not block, so the lock is held. While a tree
   * stop runs the child stays uncollected; the last one to finish releases it.
   */
  void release() {
    synchronized (lock) {
      if (pidfd < 0 || treeStops > 0) return;
      if (!adopted) Native.reap(pidfd, Native.REAP_IF_ENDED, null);
      Native.close(pidfd);
      pidfd = -1;
    }
  }

  /**
   * The status from reap's answer and the child's resource usage (user and system microseconds,
   * peak resident kilobytes). A SIGKILL counts as the memory limit's when the process's own control
   * group reports a kill for memory.
   */
  private ExitStatus decode(long r, long[] usage) {
    int value = (int) (r & 0xff);
    int how = (int) ((r >> 8) & 0xff);
    ResourceUsage used = new ResourceUsage(usage[0], usage[1], usage[2] * 1024, -1, -1);
    if (how == 1) return ExitStatus.exited(value, used);
    boolean oom = value == SIGKILL && cgroup != null && cgroup.memoryKills() > 0;
    return ExitStatus.killed(value, how == 3, oom, used);
  }

  /**
   * The process's input: what is written here the process reads from its standard input. A plain
   * file stream over this virtual machine's end of a pipe; without a pipe ({@link
   * ProcessBuilder.Redirect#INHERIT}, a file) every write fails. Close it when done: the process sees
   * the end of its input then.
   *
   * @return the stream
   */
  @Override
  public OutputStream getOutputStream() {
    return stdin;
  }

  /**
   * The process's standard output, as a plain file stream over a pipe; empty when the output is not
   * a pipe (or with the error stream merged, where both arrive here).
   *
   * @return the stream
   */
  @Override
  public InputStream getInputStream() {
    return stdout;
  }

  /**
   * The process's standard error, as a plain file stream over a pipe; empty when the error output is
   * not a pipe or is merged into the standard output.
   *
   * @return the stream
   */
  @Override
  public InputStream getErrorStream() {
    return stderr;
  }

  /**
   * Waits until the process has ended.
   *
   * @return the exit value (see {@link #exitValue()})
   * @throws InterruptedException if the thread is interrupted while waiting
   * @throws UnsupportedOperationException for an adopted process, whose exit value is unknown
   */
  @Override
  public int waitFor() throws InterruptedException {
    awaitEnd();
    release();
    return exitValue();
  }

  /**
   * Waits until the process has ended or the time runs out.
   *
   * @param timeout the longest time to wait; 0 or less does not wait
   * @param unit the unit of timeout
   * @return {@code true} if the process has ended, {@code false} if the time ran out
   * @throws InterruptedException if the thread is interrupted while waiting
   */
  @Override
  public boolean waitFor(long timeout, TimeUnit unit) throws InterruptedException {
    Objects.requireNonNull(unit, "unit");
    if (status != null) {
      release();
      return true;
    }
    if (timeout <= 0) return false;
    try {
      exit.get(timeout, unit);
      release();
      return true;
    } catch (TimeoutException e) {
      return false;
    } catch (ExecutionException e) {
      throw new IllegalStateException(e);
    }
  }

  private void awaitEnd() throws InterruptedException {
    try {
      exit.get();
    } catch (ExecutionException e) {
      throw new IllegalStateException(e);
    }
  }

  /**
   * The exit value of the ended process: its exit code, or 128 plus the number of the signal that
   * ended it.
   *
   * @return the exit value
   * @throws IllegalThreadStateException if the process has not ended yet
   * @throws UnsupportedOperationException for an adopted process, whose exit value is unknown
   */
  @Override
  public int exitValue() {
    ExitStatus s = status;
    if (s == null) throw new IllegalThreadStateException("process " + pid + " has not exited");
    if (!s.known()) {
      throw new UnsupportedOperationException(
          "the exit value of process "
              + pid
              + " is unknown"
              + (adopted
                  ? ": it was adopted, and its parent collects it"
                  : ": something else in this virtual machine collected it first"));
    }
    return s.exitValue();
  }

  /**
   * How the process ended.
   *
   * @return the status, or {@code null} while the process runs
   */
  public ExitStatus status() {
    return status;
  }

  /**
   * Whether the process still runs, as far as the watcher has seen: {@code false} from the moment
   * its end has been collected.
   *
   * @return {@code true} while it runs
   */
  @Override
  public boolean isAlive() {
    return status == null;
  }

  /**
   * The process's id.
   *
   * @return the id
   */
  @Override
  public long pid() {
    return pid;
  }

  /**
   * A future that completes with this process when it has ended, after its status is known. Each
   * call returns a new future; they complete once, with this process. Actions that depend on a
   * future run on a pool of the library, never on the watcher, which adds a thread whenever those at
   * work are held up, so an action that blocks delays no other; an action added after the end runs
   * on the thread that adds it.
   *
   * @return the future
   */
  @Override
  public CompletableFuture<Process> onExit() {
    return watcher.follow(exit, p -> p);
  }

  /**
   * Sends SIGTERM, the request to end, and closes this side's ends of the process's pipes, as
   * {@code Process.destroy} does: reads and writes on its streams then fail at once, whoever still
   * holds the pipes. Sends nothing once the process has ended; a refusal by the system (an adopted
   * process of another user) is ignored, as {@code Process.destroy} ignores it.
   */
  @Override
  public void destroy() {
    destroy(SIGTERM);
  }

  /**
   * Sends SIGKILL, which the process cannot ignore, and closes the streams as {@link #destroy()}
   * does. Sends nothing once the process has ended.
   *
   * @return this process
   */
  @Override
  public SupervisedProcess destroyForcibly() {
    destroy(SIGKILL);
    return this;
  }

  private void destroy(int sig) {
    signal(sig);
    stdin.close();
    stdout.close();
    stderr.close();
  }

  /**
   * {@link #destroy()} sends SIGTERM, which the process may handle to end in order.
   *
   * @return {@code true}
   */
  @Override
  public boolean supportsNormalTermination() {
    return true;
  }

  /**
   * Sends sig to the process: 0, or the errno (ESRCH once the process has been collected). The
   * pidfd is closed under the lock once the process has ended, so it names no other process; until
   * then a signal to the ended process does nothing.
   */
  int signal(int sig) {
    synchronized (lock) {
      if (pidfd < 0) return ESRCH;
      return Native.sendSignal(pidfd, sig);
    }
  }

  /**
   * Keeps the process uncollected for a tree stop, while it is known not to have been collected:
   * false once it has been, by this virtual machine, or, for an adopted process, possibly by its
   * parent (it has ended).
   */
  boolean holdForTreeStop() {
    synchronized (lock) {
      if (pidfd < 0 || adopted && Native.hasEnded(pidfd)) return false;
      treeStops++;
      return true;
    }
  }

  /** A tree stop is over: the process is collected once no other one runs and it has ended. */
  void endTreeStop() {
    synchronized (lock) {
      treeStops--;
    }
    if (status != null) release();
  }

  /**
   * Sends sig to the process group, during a tree stop: 0 or the errno. An adopted process that
   * has ended may already have been collected by its parent, and its group's id taken by another,
   * so its group gets nothing then (ESRCH); a child of this virtual machine is held uncollected.
   */
  int signalGroup(int group, int sig) {
    synchronized (lock) {
      if (pidfd < 0 || adopted && Native.hasEnded(pidfd)) return ESRCH;
      return Native.signalGroup(group, sig);
    }
  }

  /**
   * Stops the process and everything else in its process group: SIGTERM to the group at once,
   * SIGKILL to what is left of it after {@code grace}. The future completes, with this process, when
   * the process has ended and no process of the group runs any more (members that have ended but
   * wait for their parent to collect them count as gone). While it runs, the process is not
   * collected, so that the group's id names no other group.
   *
   * <p>The group is signalled only while the process is known not to have been collected: once
   * {@link #waitFor()} or the watcher has collected it (or, for an adopted process, once it has
   * ended, since its parent may have collected it), its group's id may belong to another group by
   * now, and the future completes without signalling anything. What it started and left running
   * then is not stopped. Members that moved to another process group or session (a daemon that
   * calls {@code setsid}) are not followed.
   *
   * <p>A process started in a control group of its own ({@link Launcher#cgroup(Path)}) is stopped
   * with its whole group instead, which no member can leave: SIGTERM to every process in it, after
   * {@code grace} the kernel's kill of all that are left ({@code cgroup.kill}), and the future
   * completes once the group reports no process left and has been removed, as {@link
   * #onTreeExit()}.
   *
   * @param grace how long the group has to end after SIGTERM; zero sends SIGKILL at once after it
   * @return the future
   * @throws IllegalStateException if the process has neither a control group nor a process group
   *     of its own: it stayed in the virtual machine's group, or an adopted process does not lead
   *     its group. A process started into the group of another (see {@link
   *     Launcher#processGroup(int)}) is accepted, and stopping it stops that whole group, the other
   *     process included.
   */
  public CompletableFuture<SupervisedProcess> stopTree(Duration grace) {
    Objects.requireNonNull(grace, "grace");
    if (cgroup != null) {
      cgroup.stop(grace.isNegative() ? 0 : saturatedNanos(grace));
      return onTreeExit();
    }
    if (processGroup != GROUP_UNKNOWN
        && (processGroup <= 0 || processGroup == OwnGroup.ID)) {
      throw new IllegalStateException("process " + pid + " has no process group of its own");
    }
    if (!holdForTreeStop()) return watcher.follow(exit, p -> p);
    TreeStop stop =
        new TreeStop(
            watcher, this, exit, processGroup, grace.isNegative() ? 0 : saturatedNanos(grace));
    watcher.execute(stop::begin);
    return watcher.follow(stop.done(), p -> p);
  }

  /**
   * The control group the process was started in ({@link Launcher#cgroup(java.nio.file.Path)}),
   * which holds it and everything it starts. The group is removed once its last process has ended.
   *
   * @return the group's directory, or empty when the process has no group of its own
   */
  public Optional<Path> cgroup() {
    return cgroup != null ? Optional.of(cgroup.path()) : Optional.empty();
  }

  /**
   * A future that completes with this process when the process and everything it started have
   * ended: its control group reports no process left, however the processes in it detached
   * (sessions, process groups, double forks). By then the group has been removed and {@link
   * #treeUsage()} is known. Dependent actions run on the library's pool.
   *
   * @return the future
   * @throws IllegalStateException if the process has no control group of its own
   */
  public CompletableFuture<SupervisedProcess> onTreeExit() {
    CgroupTree tree = ownCgroup();
    return watcher.follow(exit.thenCombine(tree.ended(), (p, usage) -> p), p -> p);
  }

  /**
   * Freezes every process of the control group: none runs until {@link #thaw()}. The future
   * completes when the kernel reports the whole group frozen.
   *
   * @return the future
   * @throws IllegalStateException if the process has no control group of its own; the future fails
   *     with it once the tree has ended
   */
  public CompletableFuture<SupervisedProcess> freeze() {
    return watcher.follow(ownCgroup().freeze(true), v -> this);
  }

  /**
   * Lets the processes of a frozen control group run again. The future completes when the kernel
   * reports the group thawed.
   *
   * @return the future
   * @throws IllegalStateException if the process has no control group of its own
   */
  public CompletableFuture<SupervisedProcess> thaw() {
    return watcher.follow(ownCgroup().freeze(false), v -> this);
  }

  /**
   * What the whole control group used, read when its last process had ended: the CPU time of all
   * its processes, and its memory and process peaks and kills for memory where the controllers
   * keep them.
   *
   * @return the usage, or empty while the tree runs or without a control group
   */
  public Optional<ResourceUsage> treeUsage() {
    if (cgroup == null || !cgroup.ended().isDone()) return Optional.empty();
    return Optional.of(cgroup.ended().join());
  }

  private CgroupTree ownCgroup() {
    if (cgroup == null) {
      throw new IllegalStateException("process " + pid + " has no control group of its own");
    }
    return cgroup;
  }

  private static long saturatedNanos(Duration d) {
    try {
      return d.toNanos();
    } catch (ArithmeticException e) {
      return Long.MAX_VALUE / 2;
    }
  }

  /** This virtual machine's own process group, which no tree stop may signal. */
  private static final class OwnGroup {
    static final int ID = Native.processGroupOf((int) ProcessHandle.current().pid());
  }

  /**
   * A handle on this process whose {@code onExit}, {@code isAlive} and {@code destroy} go through
   * the watcher and the pidfd; {@code info}, {@code parent}, {@code children} and {@code
   * descendants} come from the system's handle of the same id while the process runs.
   *
   * @return the handle
   */
  @Override
  public ProcessHandle toHandle() {
    return new Handle(this, exit, watcher);
  }

  @Override
  public String toString() {
    ExitStatus s = status;
    return "SupervisedProcess[pid="
        + pid
        + (adopted ? ", adopted" : "")
        + ", "
        + (s == null ? "running" : s.toString())
        + "]";
  }
}
