// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * Common base of every checked exception that the native methods of {@link
 * com.zor.kiv.sm.util.process.UnixProcessGlue} raise for a failed process operation.
 *
 * <p>The message is the operation's fixed text, usually followed by the error number of the failed
 * system call as three digits and, where it fits, the system's text for it (for example {@code
 * "Error pinging process. 001: Operation not permitted"}). The numeric detail is also available from
 * {@code UnixProcessGlue.getLastError(handle)}.
 */
public class ProcessException extends Exception {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public ProcessException(String message) {
    super(message);
  }
}
