// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * The started program could not be given the requested group: clearing the supplementary groups
 * failed, the group name has no entry, or setting the group id failed.
 */
public class InvalidGroupException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public InvalidGroupException(String message) {
    super(message);
  }
}
