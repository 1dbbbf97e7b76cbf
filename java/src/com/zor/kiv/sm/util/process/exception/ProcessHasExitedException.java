// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The process to adopt is not alive (it has ended, or no process has that id).
 */
public class ProcessHasExitedException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public ProcessHasExitedException(String message) {
    super(message);
  }
}
