// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The started program's niceness could not be read before the requested priority was applied.
 */
public class InvalidPriorityException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public InvalidPriorityException(String message) {
    super(message);
  }
}
