// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The process still runs where the operation needs it ended: a wait's time limit ran out, or its
 * exit code was asked for.
 */
public class ProcessStillActiveException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public ProcessStillActiveException(String message) {
    super(message);
  }
}
