// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.exception;

/**
 * A wait was asked for the Java virtual machine's own process, which can never end while it waits.
 */
public class WaitForSelfTerminationException extends ProcessException {
  private static final long serialVersionUID = 1L;

  /**
   * Creates the exception with the given message.
   *
   * @param message the message as the native layer composed it
   */
  public WaitForSelfTerminationException(String message) {
    super(message);
  }
}
