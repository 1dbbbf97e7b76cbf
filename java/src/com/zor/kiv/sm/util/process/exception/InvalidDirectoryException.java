// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The started program could not enter the requested working directory.
 */
public class InvalidDirectoryException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public InvalidDirectoryException(String message) {
    super(message);
  }
}
