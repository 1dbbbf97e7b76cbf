// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The started program could not be given the requested user: the user name has no entry, or
 * setting the user id failed.
 */
public class InvalidUsernameException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public InvalidUsernameException(String message) {
    super(message);
  }
}
