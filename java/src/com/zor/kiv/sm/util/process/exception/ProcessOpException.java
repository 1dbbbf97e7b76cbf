// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * A general failure of a process operation: a system call failed (the error number follows in the
 * message), a standard descriptor could not be set up, or no more specific class applies.
 */
public class ProcessOpException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public ProcessOpException(String message) {
    super(message);
  }
}
