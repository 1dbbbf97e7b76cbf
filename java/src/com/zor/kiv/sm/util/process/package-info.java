// SPDX-License-Identifier: Apache-2.0
/**
 * The handle-based interface of the native library {@code libZpProcessManagement.so}: {@link
 * com.zor.kiv.sm.util.process.UnixProcessGlue}, one static method per operation of the C layer.
 *
 * <p>A handle names a record of the native side: the settings of a program to launch, or a running
 * process adopted by its id. The first {@code waitForTermination} on a handle made by {@code
 * create} launches the program in the calling thread and waits for its end; a failed launch raises
 * nothing, and {@code getLastError} then holds the error number of the step that failed. Ping, stop
 * and wait raise the checked exceptions of {@link com.zor.kiv.sm.util.process.exception}. Every
 * handle is released with {@code done}.
 *
 * <pre>{@code
 * int handle = UnixProcessGlue.create(
 *     "/bin/sh", new String[] {"-c", "exit 3"}, null, null, 20, null, 022, 0, null, null, 0);
 * try {
 *   UnixProcessGlue.waitForTermination(handle); // launches, then waits
 *   if (UnixProcessGlue.getLastError(handle) != 0) {
 *     throw new IOException("launch failed: errno " + UnixProcessGlue.getLastError(handle));
 *   }
 *   int code = UnixProcessGlue.getExitCode(handle); // 3
 * } finally {
 *   UnixProcessGlue.done(handle);
 * }
 * }</pre>
 *
 * <p>The error number alone does not tell the step: a missing working directory and a missing
 * program both read 2 (ENOENT). Where the step matters, use {@link
 * com.zor.kiv.sm.util.process.supervise.Launcher}, whose {@link
 * com.zor.kiv.sm.util.process.supervise.LaunchException} names it.
 */
package com.zor.kiv.sm.util.process;
