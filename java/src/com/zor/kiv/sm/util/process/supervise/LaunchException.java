// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;

/**
 * A launch that failed. {@link #step()} names the step of the launch that failed and {@link
 * #errno()} the system's error number; the message names both, for example {@code "working
 * directory /no/such: ENOENT (No such file or directory)"}. The program never ran: the launch
 * reports a start only from evidence that the program's exec happened, so a child killed before or
 * inside a failing exec is a failed launch ({@code ECANCELED}), and a child for which the system
 * gives no pidfd (no descriptor left: {@code EMFILE}; a kernel without pidfds: {@code ENOSYS}) is
 * never made. A child whose step failed has been killed, and collected at once or, when it cannot
 * end at once (frozen), by a later launch.
 *
 * <pre>{@code
 * try {
 *   new Launcher("/opt/tool/bin/run").user("tool").start();
 * } catch (LaunchException e) {
 *   if (e.step() == LaunchException.Step.EXEC) {
 *     System.out.println("cannot run it: " + e.errnoName()); // ENOENT, EACCES, ...
 *   } else {
 *     System.out.println(e.getMessage()); // e.g. "user tool: no such user"
 *   }
 * }
 * }</pre>
 */
public final class LaunchException extends IOException {
  private static final long serialVersionUID = 1L;

  /** The steps of a launch, in the order the child takes them, each with its result code. */
  public enum Step {
    /** Reading or setting the niceness. */
    INVALID_PRIORITY(1),
    /** Dropping the supplementary groups, finding the group, or setting the group id. */
    INVALID_GROUP(2),
    /** Finding the user, or setting the user's groups or user id. */
    INVALID_USERNAME(3),
    /** Entering the working directory. */
    INVALID_DIRECTORY(4),
    /** Joining or making the process group. */
    INVALID_PROCESS_GROUP(5),
    /** Putting a file or pipe onto a standard descriptor. */
    STD_HANDLE_FAILED(6),
    /**
     * The launch's own work, not a step of the child: opening a redirection's file, or a system call
     * of the launch itself (a pipe, the new process) that failed.
     */
    OP_FAILED(10),
    /** Making a new session. */
    NEW_SESSION_FAILED(11),
    /**
     * Executing the program, the child's last step: not found along the {@code PATH}, not
     * executable, or refused by the system.
     */
    EXEC(12),
    /**
     * Making the control group, writing its limits (the message names a controller that is not
     * enabled), or entering it.
     */
    CGROUP_FAILED(13),
    /** Setting a resource limit; {@link LaunchException#limit()} names which. */
    RESOURCE_LIMIT_FAILED(32);

    private final int code;

    Step(int code) {
      this.code = code;
    }

    /**
     * The launch's result code for this step.
     *
     * @return the code; a failed resource limit reports it plus the resource's number
     */
    public int code() {
      return code;
    }

    static Step ofCode(int code) {
      if (code >= RESOURCE_LIMIT_FAILED.code && code < RESOURCE_LIMIT_FAILED.code + 64) {
        return RESOURCE_LIMIT_FAILED;
      }
      for (Step step : values()) {
        if (step.code == code) return step;
      }
      return OP_FAILED;
    }
  }

  /** The step that failed. */
  private final Step step;

  /** The errno of the failed call. */
  private final int errno;

  /** The resource limit that failed, or null. */
  private final Limit limit;

  LaunchException(Step step, int errno, Limit limit, String subject) {
    super(subject + ": " + describe(errno, step));
    this.step = step;
    this.errno = errno;
    this.limit = limit;
  }

  /**
   * The step that failed.
   *
   * @return the step
   */
  public Step step() {
    return step;
  }

  /**
   * The system's error number of the failed call.
   *
   * @return the errno, or 0 where a user or group name has no entry
   */
  public int errno() {
    return errno;
  }

  /**
   * The symbolic name of {@link #errno()}.
   *
   * @return for example {@code "ENOENT"}; {@code ""} for 0, {@code "errno N"} for a number the
   *     system has no name for
   */
  public String errnoName() {
    return nameOf(errno);
  }

  /**
   * The resource limit that could not be set.
   *
   * @return the limit for {@link Step#RESOURCE_LIMIT_FAILED}, otherwise {@code null}
   */
  public Limit limit() {
    return limit;
  }

  static String nameOf(int errno) {
    if (errno == 0) return "";
    String name = Native.errnoName(errno);
    return name != null ? name : "errno " + errno;
  }

  private static String describe(int errno, Step step) {
    if (errno == 0) {
      if (step == Step.INVALID_USERNAME) return "no such user";
      if (step == Step.INVALID_GROUP) return "no such group";
      return "failed";
    }
    String text = Native.errnoText(errno);
    return nameOf(errno) + (text != null ? " (" + text + ")" : "");
  }
}
