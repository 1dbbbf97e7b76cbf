// SPDX-License-Identifier: Apache-2.0
/**
 * Supervised processes: {@link com.zor.kiv.sm.util.process.supervise.Launcher}, shaped like
 * {@link java.lang.ProcessBuilder}, starts programs as {@link
 * com.zor.kiv.sm.util.process.supervise.SupervisedProcess}es, each a {@link java.lang.Process} with
 * its whole contract, through the native library {@code libZpProcessSupervision.so}.
 *
 * <p>Beyond {@code ProcessBuilder}, a launcher sets the program's user and group, niceness,
 * file-creation mask, process group or session, resource limits ({@link
 * com.zor.kiv.sm.util.process.supervise.Limit}) and control group ({@link
 * com.zor.kiv.sm.util.process.supervise.Cgroups}); its {@code start()} returns once the program
 * runs, or throws a {@link com.zor.kiv.sm.util.process.supervise.LaunchException} that names the
 * step that failed. One daemon thread watches every process through pidfds and completes {@code
 * waitFor} and {@code onExit} as each ends; {@link
 * com.zor.kiv.sm.util.process.supervise.SupervisedProcess#status()} tells how ({@link
 * com.zor.kiv.sm.util.process.supervise.ExitStatus}), and {@link
 * com.zor.kiv.sm.util.process.supervise.SupervisedProcess#stopTree(java.time.Duration)} stops a
 * program with what it started.
 *
 * <pre>{@code
 * try {
 *   SupervisedProcess p = new Launcher("/usr/bin/my-service", "--port", "8080")
 *       .directory(new File("/srv/app"))
 *       .user("app")
 *       .limit(Limit.NOFILE, 4096, 4096)
 *       .redirectOutput(Redirect.appendTo(new File("/var/log/app.log")))
 *       .redirectErrorStream(true)
 *       .start();
 *   p.onExit().thenRun(() -> System.out.println(p.status()));
 * } catch (LaunchException e) {
 *   System.out.println(e.step() + ": " + e.getMessage());
 * }
 * }</pre>
 */
package com.zor.kiv.sm.util.process.supervise;
