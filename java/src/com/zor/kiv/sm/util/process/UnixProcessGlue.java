// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import com.zor.kiv.sm.util.process.exception.ProcessHasExitedException;
import com.zor.kiv.sm.util.process.exception.ProcessOpException;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
import com.zor.kiv.sm.util.process.exception.WaitForSelfTerminationException;
import com.zor.kiv.sm.util.process.internal.NativeLibraries;

/**
 * Launches, adopts, observes, stops and waits for operating-system processes on Linux through the
 * native library {@code libZpProcessManagement.so}, which the class loads when it is initialized:
 * an installed copy of the jar's version from {@code java.library.path} or the system's library
 * directory, otherwise the copy for this platform that the jar carries (written for the load into a
 * private directory under {@code zp.process.tmpdir}, or {@code java.io.tmpdir} when that is unset,
 * and removed again). If neither works, initializing the class throws {@link UnsatisfiedLinkError}
 * naming the paths tried and the reason.
 *
 * <h2>Handles</h2>
 *
 * <p>Every process is addressed by an {@code int} handle. {@link #create create}, {@link #recreate
 * recreate} and {@link #createSelf createSelf} make one; every other method except {@link
 * #pokeVMThreadDump} takes one; {@link #done done} releases it. A handle is an index into a table
 * kept by the native library, not an address: a value that no making method returned, or a handle
 * already passed to {@code done}, is refused with {@link IllegalArgumentException} rather than
 * touching memory it does not own. The value of a released handle is handed out again only after
 * many further handles have been made and released. Every handle that is made must eventually be
 * passed to {@code done}, or its native record stays allocated for the life of the virtual
 * machine.
 *
 * <h2>Deferred launch</h2>
 *
 * <p>{@code create} starts nothing: it stores the launch settings. The program is started by the
 * first {@link #waitForTermination waitForTermination} on the handle, in the thread that calls it,
 * which then blocks until the program has ended. Until the launch has stored the child's id, {@link
 * #id id} returns {@code "0"} and {@link #ping ping}, {@link #stop stop}, {@link #getExitCode
 * getExitCode} and {@link #waitForTerminationWithTimeout waitForTerminationWithTimeout} see a process
 * that is taken to be running but is never signalled or waited for. A launch that fails raises
 * nothing: afterwards {@code ping} returns {@code false}, {@link #getLastError getLastError} returns
 * the error number of the step that failed (for example 2, ENOENT, for a program that cannot be
 * found; 0 for a user or group name without an entry), and {@code getExitCode} returns 0. The classes
 * {@code InvalidPriorityException}, {@code InvalidGroupException}, {@code InvalidUsernameException},
 * {@code InvalidDirectoryException} and {@code InvalidProcessGroupException} of the exception
 * package describe such launch failures; no method of this class raises them.
 *
 * <h2>Threads</h2>
 *
 * <p>Every method may be called from any thread at any time, on the same handle too, with the one
 * exception of {@code done}, which must be the last call on a handle. The typical use is one thread
 * blocked in {@code waitForTermination} while others call {@code ping}, {@code stop}, {@code
 * getExitCode}, {@code id} and {@code getLastError} on the same handle. When several threads call
 * {@code waitForTermination} on a handle that awaits its launch, exactly one launches the program;
 * the others wait for that launch to finish and then wait for the program. When the program ends,
 * whichever thread observes it first collects its status and every thread then sees it ended. A
 * {@code done} that races with a call still in progress on the same handle does not free the record
 * under that call; the record is freed when the last such call returns. Any call that starts after
 * {@code done} raises {@code IllegalArgumentException}.
 *
 * <p>The library starts no thread or timer of its own. Only {@code waitForTermination} (the launch,
 * which waits at most 120 seconds to learn whether the program started, and the wait) and {@code
 * waitForTerminationWithTimeout} block; all other methods return without waiting.
 *
 * <h2>Errors</h2>
 *
 * <p>A failed operation raises a subclass of {@link
 * com.zor.kiv.sm.util.process.exception.ProcessException}. Its message is the method's fixed text
 * followed, when the failure has an error number from 1 to 999 that the system has a text for, by
 * that number as three digits and, where it fits in 255 characters, a colon, a blank and the text,
 * for example
 * {@code "Error pinging process. 001: Operation not permitted"}. The record keeps the state the
 * operation left, and {@code getLastError} returns the number. When the native side runs out of
 * memory it raises {@link OutOfMemoryError}.
 *
 * <p>Every string, a single {@code String} argument or an element of a {@code String[]}, reaches
 * the system in UTF-8, whatever the default character encoding, as {@code
 * getBytes(StandardCharsets.UTF_8)} gives it: a character outside the Basic Multilingual Plane as
 * four bytes, an unpaired surrogate as {@code '?'}. A string that holds the character U+0000 ends at
 * that character.
 */
public final class UnixProcessGlue {
  static {
    NativeLibraries.loadOrFail("ZpProcessManagement");
  }

  private UnixProcessGlue() {}

  /**
   * Stores the settings of a program to launch and returns its handle; starts nothing. The program is
   * launched by the first {@link #waitForTermination} on the handle.
   *
   * <p>Every {@code String} and {@code String[]} argument may be {@code null}, which leaves that
   * setting alone (the child inherits it). A handle without {@code executable} or {@code arguments}
   * is never launched: {@code waitForTermination} then returns at once and {@code getLastError}
   * returns EINVAL (22).
   *
   * @param executable the program to run, searched through {@code PATH} when it holds no slash; it
   *     is also passed to the program as its argument 0
   * @param arguments the arguments that follow the program name; an empty array for none. A {@code
   *     null} element ends the list there
   * @param environment {@code NAME=value} entries set in the child's environment on top of the
   *     inherited one; for {@code PATH}, {@code LIBPATH}, {@code CLASSPATH} and {@code
   *     LD_LIBRARY_PATH} the given value is merged with the inherited value rather than replacing
   *     it. A {@code null} element ends the list there
   * @param workingDirectory the directory the child enters; also the base of relative paths in
   *     {@code stdHandles}
   * @param priority the requested priority: the child's niceness becomes {@code priority - 20}, so
   *     20 gives the ordinary niceness 0
   * @param stdHandles paths of the files to open as descriptors 0, 1 and 2, by position; a {@code
   *     null} element, or a position past the array's end, leaves that descriptor as inherited
   * @param fileMask the file-creation mask (umask) of the child
   * @param reserved ignored; pass 0
   * @param groupName the group the child runs as
   * @param userName the user the child runs as
   * @param processGroup the process group the child moves to; 0 makes the child the leader of a new
   *     group
   * @return the new handle
   */
  public static native int create(
      String executable,
      String[] arguments,
      String[] environment,
      String workingDirectory,
      int priority,
      String[] stdHandles,
      int fileMask,
      int reserved,
      String groupName,
      String userName,
      int processGroup);

  /**
   * Adopts a running process that this virtual machine did not start, given its id as text. The
   * text is kept as given (at most its first 127 bytes) and returned by {@link #id}. It is read as a
   * decimal number the way C's {@code atoi} reads it (leading blanks and a sign allowed, reading
   * stops at the first other character); text that does not give a number from 1 to {@link
   * Integer#MAX_VALUE} names no process. The exit code of an adopted process is
   * never learned: {@link #getExitCode} returns 0 once it has ended, and the waits check at least
   * every 2 seconds whether it still exists.
   *
   * @param pidText the process id as decimal text
   * @return the new handle
   * @throws ProcessHasExitedException if no such process exists, or the text names none (message
   *     exactly {@code "Error recreating new process. "})
   * @throws ProcessOpException if the process cannot be observed, for example one that the caller
   *     may not signal ({@code "Error recreating new process. 001: Operation not permitted"})
   * @throws NullPointerException if {@code pidText} is {@code null}
   */
  public static native int recreate(String pidText)
      throws ProcessHasExitedException, ProcessOpException;

  /**
   * Adopts the virtual machine's own process. Its handle can be pinged and its {@link #id} read, but
   * waiting for it raises {@link WaitForSelfTerminationException}.
   *
   * @return the new handle
   * @throws ProcessHasExitedException not in practice: the own process always exists
   * @throws ProcessOpException if the process cannot be observed (message {@code "Error in
   *     createSelf. "} and the detail)
   */
  public static native int createSelf() throws ProcessHasExitedException, ProcessOpException;

  /**
   * Returns the process id as text: {@code "0"} for a handle that awaits its launch or whose launch
   * failed before its fork, {@code "-1"} when the fork itself failed, the child's id after a launch,
   * the text given to {@link #recreate}, or the own id for {@link #createSelf}.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @return the process id text
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native String id(int handle);

  /**
   * Launches the program if the handle awaits its launch, then blocks until the process has ended.
   *
   * <p>The launch happens in the calling thread and raises nothing when it fails: the method then
   * returns at once and {@link #getLastError} tells why. If the process has already been seen ended,
   * or an adopted process is gone, the method returns at once. For a child of this virtual machine
   * its exit status, or the number of the signal that ended it, becomes available from {@link
   * #getExitCode}. An adopted process, which cannot be waited for as a child, is checked at least
   * every 2 seconds.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @throws WaitForSelfTerminationException if the handle names the virtual machine's own process
   *     (message exactly {@code "Attempt to wait for self to terminate"}; {@code getLastError} then
   *     returns 0)
   * @throws ProcessOpException if waiting for the process fails (message {@code "Error waiting for
   *     process to terminate. "} and the detail)
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native void waitForTermination(int handle)
      throws WaitForSelfTerminationException, ProcessOpException;

  /**
   * Waits until the process has ended or the time limit has passed, checking it at least every 2
   * seconds. It never launches: on a handle that awaits its launch it sleeps, within the limit,
   * until another thread's {@link #waitForTermination} has launched it, and then follows the
   * process. If the process has already been seen ended, or its launch failed, it returns at once.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @param timeoutSeconds the limit in whole seconds; -1 for no limit; 0 or another negative value
   *     answers at once
   * @throws ProcessStillActiveException if the process still runs when the limit has passed
   *     (message exactly {@code "Error waiting for process to terminate. "})
   * @throws WaitForSelfTerminationException if the handle names the virtual machine's own process
   *     (message exactly {@code "Attempt to wait for self to terminate"})
   * @throws ProcessOpException if checking the process fails (message {@code "Error waiting for
   *     process to terminate. "} and the detail)
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native void waitForTerminationWithTimeout(int handle, int timeoutSeconds)
      throws ProcessStillActiveException, WaitForSelfTerminationException, ProcessOpException;

  /**
   * Tells whether the process still runs; for a child of this virtual machine that has ended, it
   * also collects its exit status. Once a process has been seen ended the answer is {@code false}
   * without asking the system again. A handle that awaits its launch, or whose launch is in progress
   * in another thread, answers {@code true}; one whose launch failed answers {@code false}.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @return {@code true} while the process runs (or awaits its launch)
   * @throws ProcessOpException if the check fails (message {@code "Error pinging process. "} and the
   *     detail)
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native boolean ping(int handle) throws ProcessOpException;

  /**
   * Asks the process to end by sending it SIGTERM, and returns without waiting. A stop while the
   * launch is in progress ends the child as well: it is sent SIGTERM as soon as its id is known
   * (so the program either never runs, and the launch fails, or it ends with exit code 15). Does
   * nothing for a process that has been seen ended or whose launch is still to come or failed.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @throws ProcessOpException if the signal cannot be sent (message {@code "Error stopping process.
   *     "} and the detail, for example 001 for EPERM)
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native void stop(int handle) throws ProcessOpException;

  /**
   * Returns the error number of the latest operation on the handle: 0 after a success, otherwise the
   * {@code errno} value of the call that failed, or 110 (ETIMEDOUT) when a launch learned no outcome
   * within 120 seconds. After a failed launch it tells why the launch failed. Never blocks.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @return the error number
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native int getLastError(int handle);

  /**
   * Returns the exit code of a process that has ended: its exit status (0 to 255) or the number of
   * the signal that ended it (the two are not told apart). It is 0 for an adopted process, whose
   * status is never learned, and after a failed launch.
   *
   * @param handle a handle that has not been passed to {@link #done}
   * @return the exit code
   * @throws ProcessStillActiveException if the process still runs (message exactly {@code "Error
   *     getting exitcode. "}), also while it awaits its launch
   * @throws ProcessOpException if the check fails (message {@code "Error getting exitcode. "} and
   *     the detail)
   * @throws IllegalArgumentException if the handle is unknown or released
   */
  public static native int getExitCode(int handle)
      throws ProcessStillActiveException, ProcessOpException;

  /**
   * Releases the handle and its native record, together with launch settings that were never used.
   * It does not stop or wait for the process. It must be the last call on the handle: a call still in
   * progress in another thread completes first (the record is freed when it returns), and every
   * later call raises {@link IllegalArgumentException}.
   *
   * @param handle a handle that has not been passed to {@code done}
   * @throws IllegalArgumentException if the handle is unknown or already released
   */
  public static native void done(int handle);

  /**
   * Makes the virtual machine print a dump of its threads to its standard output, by sending SIGQUIT
   * to its own process. Returns at once; never raises. Does nothing where SIGQUIT has its default
   * action or is ignored (a virtual machine run with {@code -Xrs}, or embedded with reduced signal
   * use), since the signal would then end the process or be lost.
   */
  public static native void pokeVMThreadDump();
}
