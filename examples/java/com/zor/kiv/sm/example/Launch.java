// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.example;

import com.zor.kiv.sm.util.process.UnixProcessGlue;
import com.zor.kiv.sm.util.process.exception.ProcessException;
import com.zor.kiv.sm.util.process.exception.ProcessHasExitedException;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
import com.zor.kiv.sm.util.process.supervise.ExitStatus;
import com.zor.kiv.sm.util.process.supervise.LaunchException;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import com.zor.kiv.sm.util.process.supervise.SupervisedProcess;
import java.io.File;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.IOException;
import java.nio.file.FileSystems;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.nio.file.attribute.UserPrincipalNotFoundException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Launches a program through {@link UnixProcessGlue}, tells whether it started, waits for it and
 * prints its exit code; or adopts a running process and waits for it.
 *
 * <pre>
 * launch [options] [--] PROGRAM [ARG...]
 * launch --adopt PID
 * launch --supervise [options] [--] PROGRAM [ARG...]
 * launch --supervise --adopt PID
 * </pre>
 *
 * With {@code --supervise} the program is started and watched through the supervision API
 * ({@link Launcher}, {@link SupervisedProcess}): "started: pid N" comes before anything the program
 * prints, a failed launch names its step, and the end tells an exit code from a signal.
 *
 * Run it without arguments for the list of options.
 */
public final class Launch {
  private static final String USAGE =
      """
      usage: launch [options] [--] PROGRAM [ARG...]
             launch --adopt PID
        --env NAME=VALUE  environment entry (repeatable; PATH-like values are merged)
        --dir DIR         working directory
        --priority N      niceness becomes N-20 (default 20: niceness 0)
        --umask OCTAL     file-creation mask (default 022)
        --user NAME       user to run as
        --group NAME      group to run as
        --pgid N          process group to join (default 0: a new group)
        --stdin PATH      standard input from PATH
        --stdout PATH     standard output to PATH (appended; "!PATH" truncates)
        --stderr PATH     standard error to PATH (appended; "!PATH" truncates)
        --adopt PID       wait for a running process instead of launching one
        --supervise       start (or adopt) through the supervision API: the program's output
                          follows "started: pid N"; environment entries replace variables""";

  // Names and texts of the error numbers a launch can report.
  private static final Map<Integer, String[]> ERRORS =
      Map.ofEntries(
          Map.entry(1, new String[] {"EPERM", "Operation not permitted"}),
          Map.entry(2, new String[] {"ENOENT", "No such file or directory"}),
          Map.entry(3, new String[] {"ESRCH", "No such process"}),
          Map.entry(4, new String[] {"EINTR", "Interrupted system call"}),
          Map.entry(5, new String[] {"EIO", "Input/output error"}),
          Map.entry(7, new String[] {"E2BIG", "Argument list too long"}),
          Map.entry(8, new String[] {"ENOEXEC", "Exec format error"}),
          Map.entry(9, new String[] {"EBADF", "Bad file descriptor"}),
          Map.entry(11, new String[] {"EAGAIN", "Resource temporarily unavailable"}),
          Map.entry(12, new String[] {"ENOMEM", "Cannot allocate memory"}),
          Map.entry(13, new String[] {"EACCES", "Permission denied"}),
          Map.entry(14, new String[] {"EFAULT", "Bad address"}),
          Map.entry(16, new String[] {"EBUSY", "Device or resource busy"}),
          Map.entry(17, new String[] {"EEXIST", "File exists"}),
          Map.entry(20, new String[] {"ENOTDIR", "Not a directory"}),
          Map.entry(21, new String[] {"EISDIR", "Is a directory"}),
          Map.entry(22, new String[] {"EINVAL", "Invalid argument"}),
          Map.entry(23, new String[] {"ENFILE", "Too many open files in system"}),
          Map.entry(24, new String[] {"EMFILE", "Too many open files"}),
          Map.entry(26, new String[] {"ETXTBSY", "Text file busy"}),
          Map.entry(28, new String[] {"ENOSPC", "No space left on device"}),
          Map.entry(30, new String[] {"EROFS", "Read-only file system"}),
          Map.entry(36, new String[] {"ENAMETOOLONG", "File name too long"}),
          Map.entry(38, new String[] {"ENOSYS", "Function not implemented"}),
          Map.entry(40, new String[] {"ELOOP", "Too many levels of symbolic links"}),
          Map.entry(110, new String[] {"ETIMEDOUT", "Connection timed out"}));

  private Launch() {}

  /** The launch settings taken from the command line. */
  private static final class Settings {
    final List<String> env = new ArrayList<>();
    final String[] std = new String[3];
    String dir;
    String user;
    String group;
    String adopt;
    boolean supervise;
    Integer niceness;
    Integer fileMask;
    int priority = 20;
    int umask = 022;
    int pgid = 0;
    String program;
    String[] args = new String[0];
  }

  public static void main(String[] argv) throws Exception {
    if (argv.length == 1 && (argv[0].equals("--help") || argv[0].equals("-h"))) {
      System.out.println(USAGE);
      return;
    }
    Settings s;
    try {
      s = parse(argv);
    } catch (IllegalArgumentException e) {
      System.err.println("launch: " + e.getMessage());
      System.err.println(USAGE);
      System.exit(2);
      return;
    }
    if (s.supervise) {
      System.exit(s.adopt != null ? adoptSupervised(s.adopt) : supervise(s));
    }
    System.exit(s.adopt != null ? adopt(s.adopt) : launch(s));
  }

  private static Settings parse(String[] argv) {
    Settings s = new Settings();
    int i = 0;
    for (; i < argv.length && argv[i].startsWith("--"); i++) {
      String option = argv[i];
      if (option.equals("--")) {
        i++;
        break;
      }
      if (option.equals("--supervise")) {
        s.supervise = true;
        continue;
      }
      if (i + 1 >= argv.length) throw new IllegalArgumentException(option + " needs a value");
      String value = argv[++i];
      switch (option) {
        case "--env" -> s.env.add(value);
        case "--dir" -> s.dir = value;
        case "--priority" -> s.niceness = (s.priority = number(option, value, 10)) - 20;
        case "--umask" -> s.fileMask = s.umask = number(option, value, 8);
        case "--user" -> s.user = value;
        case "--group" -> s.group = value;
        case "--pgid" -> s.pgid = number(option, value, 10);
        case "--stdin" -> s.std[0] = value;
        case "--stdout" -> s.std[1] = value;
        case "--stderr" -> s.std[2] = value;
        case "--adopt" -> s.adopt = value;
        default -> throw new IllegalArgumentException("unknown option " + option);
      }
    }
    if (s.adopt != null) {
      if (i < argv.length) throw new IllegalArgumentException("--adopt takes no program");
      return s;
    }
    if (i >= argv.length) throw new IllegalArgumentException("no program given");
    s.program = argv[i];
    s.args = Arrays.copyOfRange(argv, i + 1, argv.length);
    return s;
  }

  private static int number(String option, String value, int radix) {
    try {
      return Integer.parseInt(value, radix);
    } catch (NumberFormatException e) {
      throw new IllegalArgumentException(option + " needs a number, not " + value);
    }
  }

  private static String describe(int detail) {
    String[] e = ERRORS.get(detail);
    return e == null ? "error " + detail : e[1] + " (" + e[0] + ", " + detail + ")";
  }

  private static int launch(Settings s) throws Exception {
    boolean anyStd = s.std[0] != null || s.std[1] != null || s.std[2] != null;
    int h =
        UnixProcessGlue.create(
            s.program,
            s.args,
            s.env.isEmpty() ? null : s.env.toArray(new String[0]),
            s.dir,
            s.priority,
            anyStd ? s.std : null,
            s.umask,
            0,
            s.group,
            s.user,
            s.pgid);
    try {
      // The first wait launches the program in its thread and then blocks
      // until the program ends; meanwhile this thread learns how the launch
      // went.
      AtomicReference<ProcessException> waitFailure = new AtomicReference<>();
      Thread waiter =
          new Thread(
              () -> {
                try {
                  UnixProcessGlue.waitForTermination(h);
                } catch (ProcessException e) {
                  waitFailure.set(e);
                }
              },
              "waiter");
      waiter.start();
      while (waiter.isAlive() && UnixProcessGlue.id(h).equals("0")) Thread.sleep(1);
      boolean running = false;
      if (waiter.isAlive()) {
        // Forked: a timed wait returns once the launch has settled, at once
        // if the program did not start, or says it is still running.
        try {
          UnixProcessGlue.waitForTerminationWithTimeout(h, 1);
        } catch (ProcessStillActiveException stillRunning) {
          running = true;
          System.out.println("started: pid " + UnixProcessGlue.id(h));
        }
      }
      waiter.join();
      if (waitFailure.get() != null) {
        System.out.println("wait failed: " + waitFailure.get().getMessage());
        return 1;
      }
      int detail = UnixProcessGlue.getLastError(h);
      int exitCode = UnixProcessGlue.getExitCode(h);
      // A launch that failed leaves its error number; one that failed for a
      // user or group without an entry leaves 0, like a program that exited
      // with 0, so look the names up to tell the two apart.
      String missing = exitCode == 0 && detail == 0 && !running ? missingName(s) : null;
      if (detail != 0 || missing != null) {
        System.out.println("not started: " + (missing != null ? missing : describe(detail)));
        return 1;
      }
      if (!running) System.out.println("started: pid " + UnixProcessGlue.id(h));
      System.out.println("ended: exit code " + exitCode);
      return 0;
    } finally {
      UnixProcessGlue.done(h);
    }
  }

  /** Starts the program as a SupervisedProcess and copies its output after the "started" line. */
  private static int supervise(Settings s) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(s.program);
    command.addAll(Arrays.asList(s.args));
    Launcher l = new Launcher(command).user(s.user).group(s.group).processGroup(s.pgid);
    if (s.dir != null) l.directory(new File(s.dir));
    if (s.niceness != null) l.niceness(s.niceness);
    if (s.fileMask != null) l.umask(s.fileMask);
    for (String entry : s.env) {
      int eq = entry.indexOf('=');
      if (eq > 0) l.environment().put(entry.substring(0, eq), entry.substring(eq + 1));
      else l.environment().remove(entry);
    }
    l.redirectInput(
        s.std[0] != null
            ? ProcessBuilder.Redirect.from(new File(s.std[0]))
            : ProcessBuilder.Redirect.INHERIT);
    if (s.std[1] != null) l.redirectOutput(fileRedirect(s.std[1]));
    if (s.std[2] != null) l.redirectError(fileRedirect(s.std[2]));
    SupervisedProcess p;
    try {
      p = l.start();
    } catch (LaunchException e) {
      System.out.println("not started: " + e.getMessage() + " [step " + e.step() + "]");
      return 1;
    }
    System.out.println("started: pid " + p.pid());
    System.out.flush();
    Thread out = copy(p.getInputStream(), System.out);
    Thread err = copy(p.getErrorStream(), System.err);
    p.waitFor();
    out.join();
    err.join();
    ExitStatus status = p.status();
    System.out.println(
        status.signalled()
            ? "ended: killed by signal " + status.signal() + (status.coreDumped() ? " (core dumped)" : "")
            : "ended: exit code " + status.code());
    return 0;
  }

  /** "PATH" appends to the file, "!PATH" truncates it, as for the launch without --supervise. */
  private static ProcessBuilder.Redirect fileRedirect(String entry) {
    return entry.startsWith("!")
        ? ProcessBuilder.Redirect.to(new File(entry.substring(1)))
        : ProcessBuilder.Redirect.appendTo(new File(entry));
  }

  private static Thread copy(InputStream from, PrintStream to) {
    Thread t =
        new Thread(
            () -> {
              try (InputStream in = from) {
                OutputStream out = to;
                in.transferTo(out);
                out.flush();
              } catch (IOException e) {
                to.flush();
              }
            },
            "copy");
    t.start();
    return t;
  }

  private static int adoptSupervised(String pid) throws Exception {
    SupervisedProcess p;
    try {
      p = SupervisedProcess.adopt(Long.parseLong(pid));
    } catch (IOException | IllegalArgumentException e) {
      System.out.println("not adopted: " + e.getMessage());
      return 1;
    }
    System.out.println("adopted: pid " + p.pid());
    p.onExit().get();
    System.out.println("ended: " + p.status());
    return 0;
  }

  private static String missingName(Settings s) throws IOException {
    UserPrincipalLookupService names = FileSystems.getDefault().getUserPrincipalLookupService();
    try {
      if (s.group != null) names.lookupPrincipalByGroupName(s.group);
    } catch (UserPrincipalNotFoundException e) {
      return "no group named " + s.group;
    }
    try {
      if (s.user != null) names.lookupPrincipalByName(s.user);
    } catch (UserPrincipalNotFoundException e) {
      return "no user named " + s.user;
    }
    return null;
  }

  private static int adopt(String pid) throws Exception {
    int h;
    try {
      h = UnixProcessGlue.recreate(pid);
    } catch (ProcessHasExitedException e) {
      System.out.println("not adopted: no process " + pid);
      return 1;
    } catch (ProcessException e) {
      System.out.println("not adopted: " + e.getMessage());
      return 1;
    }
    try {
      System.out.println("adopted: pid " + UnixProcessGlue.id(h));
      UnixProcessGlue.waitForTermination(h);
      System.out.println("ended (the exit code of a process this program did not start is unknown)");
      return 0;
    } catch (ProcessException e) {
      System.out.println("wait failed: " + e.getMessage());
      return 1;
    } finally {
      UnixProcessGlue.done(h);
    }
  }
}
