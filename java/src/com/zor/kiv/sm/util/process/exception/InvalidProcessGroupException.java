// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The started program could not be moved to the requested process group.
 */
public class InvalidProcessGroupException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public InvalidProcessGroupException(String message) {
    super(message);
  }
}
