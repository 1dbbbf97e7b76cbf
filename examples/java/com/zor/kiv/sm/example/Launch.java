package com.zor.kiv.sm.example;

import com.zor.kiv.sm.util.process.UnixProcessGlue;
import com.zor.kiv.sm.util.process.exception.ProcessException;
import com.zor.kiv.sm.util.process.exception.ProcessHasExitedException;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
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
 * </pre>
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
        --adopt PID       wait for a running process instead of launching one""";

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
      if (i + 1 >= argv.length) throw new IllegalArgumentException(option + " needs a value");
      String value = argv[++i];
      switch (option) {
        case "--env" -> s.env.add(value);
        case "--dir" -> s.dir = value;
        case "--priority" -> s.priority = number(option, value, 10);
        case "--umask" -> s.umask = number(option, value, 8);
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
