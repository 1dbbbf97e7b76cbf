// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import java.io.File;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Reaches the exception raiser and the array converters of the native library through the
 * test-only library ZpJniTestSupport. Also the main class of the child JVMs that some tests start
 * with a class path or heap of their own.
 */
final class JniTestSupport {
  static {
    System.loadLibrary("ZpJniTestSupport");
  }

  private JniTestSupport() {}

  /** Raises through ThrowException with the message copied into a writable 256-byte buffer. */
  static native void throwWithBuffer(int resultCode, String message, int detail);

  /** Raises through ThrowException with the message in a read-only page. */
  static native void throwWithReadOnlyMessage(int resultCode, String message, int detail);

  /** The list made by javaStrArrayToCStrArray: its length + 1 slots, null where a slot is null. */
  static native byte[][] convertStrings(String[] array);

  /** The list made by jByteArrArrayToCStrArray, as {@link #convertStrings}. */
  static native byte[][] convertByteArrays(byte[][] array);

  /** Converts and releases {@code times} times; the sum of the list lengths. */
  static native long convertRepeatedly(Object[] array, boolean byteArrays, int times);

  /** Bytes in use from the system allocator (malloc), over all its arenas. */
  static native long mallocInUse();

  /** What a child JVM printed, and how it ended. */
  record ChildResult(int status, String output) {
    /** Whether checked JNI complained in the child (the same texts run_junit.sh looks for). */
    boolean jniComplained() {
      return output.contains("WARNING in native method")
          || output.contains("FATAL ERROR in native method")
          || output.contains("WARNING: JNI local refs")
          || output.contains("Calling other JNI functions in the scope");
    }
  }

  /** Runs {@link #main} with {@code mode} in a new JVM that has only the test classes. */
  static ChildResult runChild(String mode, String... jvmArgs) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
    command.add("-Xcheck:jni");
    command.add("--enable-native-access=ALL-UNNAMED");
    command.add("-Dfile.encoding=UTF-8");
    command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    command.addAll(List.of(jvmArgs));
    command.add("-cp");
    command.add(testClassesLocation());
    command.add(JniTestSupport.class.getName());
    command.add(mode);
    Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    // Passed on, so that the harness sees the child's complaints as well.
    System.out.print(output);
    return new ChildResult(child.waitFor(), output);
  }

  private static String testClassesLocation() throws URISyntaxException {
    return new File(JniTestSupport.class.getProtectionDomain().getCodeSource().getLocation().toURI())
        .getPath();
  }

  private static void report(Throwable t) {
    System.out.println("raised " + t.getClass().getName() + "|" + t.getMessage());
  }

  public static void main(String[] args) {
    switch (args[0]) {
      case "missing-class" -> {
        try {
          Class.forName("com.zor.kiv.sm.util.process.exception.ProcessOpException");
          System.out.println("exception classes are on the class path");
        } catch (ClassNotFoundException expected) {
          System.out.println("exception classes absent");
        }
        try {
          throwWithBuffer(7, "Error recreating new process. ", 0);
        } catch (Throwable t) {
          report(t);
        }
        try {
          throwWithBuffer(10, "Error pinging process. ", 1);
        } catch (Throwable t) {
          report(t);
        }
      }
      case "getbytes-oom" -> {
        // Its UTF-8 form needs 60 MB on top of the 40 MB of the string itself,
        // more than the child's 64 MB heap holds.
        String huge = "\u20ac".repeat(20_000_000);
        try {
          convertStrings(new String[] {"a", "b", huge, "c"});
          System.out.println("converted");
        } catch (OutOfMemoryError e) {
          System.out.println("raised OutOfMemoryError");
        }
        huge = null;
        byte[][] after = convertStrings(new String[] {"still", "works"});
        System.out.println("after " + new String(after[0], StandardCharsets.UTF_8) + " "
            + new String(after[1], StandardCharsets.UTF_8));
      }
      default -> throw new IllegalArgumentException(args[0]);
    }
  }
}
