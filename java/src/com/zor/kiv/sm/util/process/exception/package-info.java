// SPDX-License-Identifier: Apache-2.0
/**
 * The checked exceptions of {@link com.zor.kiv.sm.util.process.UnixProcessGlue}, one for each
 * result code of the native library, all subclasses of {@link
 * com.zor.kiv.sm.util.process.exception.ProcessException}.
 *
 * <p>The message is the operation's fixed text followed by the error number as three digits and
 * the system's text, for example {@code "Error pinging process. 001: Operation not permitted"}.
 *
 * <pre>{@code
 * try {
 *   int handle = UnixProcessGlue.recreate("4242"); // adopts process 4242
 *   try {
 *     UnixProcessGlue.waitForTerminationWithTimeout(handle, 10);
 *   } catch (ProcessStillActiveException e) {
 *     // still running after 10 s
 *   } finally {
 *     UnixProcessGlue.done(handle);
 *   }
 * } catch (ProcessHasExitedException e) {
 *   // no such process (any more)
 * } catch (ProcessException e) {
 *   log(e.getMessage());
 * }
 * }</pre>
 */
package com.zor.kiv.sm.util.process.exception;
