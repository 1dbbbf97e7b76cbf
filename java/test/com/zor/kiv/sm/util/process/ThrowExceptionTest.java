// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zor.kiv.sm.util.process.exception.InvalidDirectoryException;
import com.zor.kiv.sm.util.process.exception.InvalidGroupException;
import com.zor.kiv.sm.util.process.exception.InvalidPriorityException;
import com.zor.kiv.sm.util.process.exception.InvalidProcessGroupException;
import com.zor.kiv.sm.util.process.exception.InvalidUsernameException;
import com.zor.kiv.sm.util.process.exception.ProcessException;
import com.zor.kiv.sm.util.process.exception.ProcessHasExitedException;
import com.zor.kiv.sm.util.process.exception.ProcessOpException;
import com.zor.kiv.sm.util.process.exception.ProcessStillActiveException;
import com.zor.kiv.sm.util.process.exception.WaitForSelfTerminationException;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

class ThrowExceptionTest {
  private static final String EPERM_TEXT = "Operation not permitted";

  private static Throwable raised(int resultCode, String message, int detail) {
    return assertThrows(Throwable.class,
        () -> JniTestSupport.throwWithBuffer(resultCode, message, detail));
  }

  static Stream<Arguments> classByResultCode() {
    return Stream.of(
        Arguments.of(1, InvalidPriorityException.class),
        Arguments.of(2, InvalidGroupException.class),
        Arguments.of(3, InvalidUsernameException.class),
        Arguments.of(4, InvalidDirectoryException.class),
        Arguments.of(5, InvalidProcessGroupException.class),
        Arguments.of(6, ProcessOpException.class),
        Arguments.of(7, ProcessHasExitedException.class),
        Arguments.of(8, ProcessStillActiveException.class),
        Arguments.of(9, WaitForSelfTerminationException.class),
        Arguments.of(10, ProcessOpException.class),
        Arguments.of(0, ProcessOpException.class),
        Arguments.of(11, ProcessOpException.class),
        Arguments.of(-1, ProcessOpException.class),
        Arguments.of(Integer.MIN_VALUE, ProcessOpException.class));
  }

  @ParameterizedTest(name = "result code {0} raises {1}")
  @MethodSource("classByResultCode")
  void resultCodeSelectsItsClass(int resultCode, Class<?> expected) {
    Throwable t = raised(resultCode, "Error stopping process. ", 0);
    assertSame(expected, t.getClass());
    assertTrue(t instanceof ProcessException);
    assertEquals("Error stopping process. ", t.getMessage());
  }

  static Stream<Arguments> suffixByDetail() {
    return Stream.of(
        Arguments.of("Error pinging process. ", 1, "Error pinging process. 001: " + EPERM_TEXT),
        Arguments.of("Error waiting for process to terminate. ", 110,
            "Error waiting for process to terminate. 110: Connection timed out"),
        Arguments.of("Error stopping process. ", 36, "Error stopping process. 036: File name too long"),
        // The last number glibc has a text for, and the first past it.
        Arguments.of("m ", 133, "m 133: Memory page has hardware error"),
        Arguments.of("m ", 134, "m "),
        // A hole inside the table: no text of its own, so nothing is appended.
        Arguments.of("m ", 41, "m "),
        Arguments.of("m ", 0, "m "),
        Arguments.of("m ", -1, "m "),
        Arguments.of("m ", 999, "m "),
        Arguments.of("m ", 1000, "m "),
        Arguments.of("m ", Integer.MIN_VALUE, "m "),
        Arguments.of("", 2, "002: No such file or directory"));
  }

  @ParameterizedTest(name = "detail {1}")
  @MethodSource("suffixByDetail")
  void detailAppendsDigitsAndSystemText(String message, int detail, String expected) {
    assertEquals(expected, raised(10, message, detail).getMessage());
  }

  @Test
  void suffixBoundaries() {
    // EPERM's text has 23 characters; L + E + 4 <= 254 decides between the
    // full suffix and the digits alone, L + 4 <= 254 between digits and none.
    String fullFits = "x".repeat(250 - EPERM_TEXT.length());
    assertEquals(fullFits + "001: " + EPERM_TEXT, raised(10, fullFits, 1).getMessage());
    assertEquals(255, raised(10, fullFits, 1).getMessage().length());

    String digitsOnly = "x".repeat(251 - EPERM_TEXT.length());
    assertEquals(digitsOnly + "001", raised(10, digitsOnly, 1).getMessage());

    String longestWithDigits = "x".repeat(250);
    assertEquals(longestWithDigits + "001", raised(10, longestWithDigits, 1).getMessage());
    assertEquals(253, raised(10, longestWithDigits, 1).getMessage().length());

    for (int length : new int[] {251, 255}) {
      String tooLong = "x".repeat(length);
      assertEquals(tooLong, raised(10, tooLong, 1).getMessage());
      assertEquals(tooLong, raised(10, tooLong, 110).getMessage());
    }
  }

  @ParameterizedTest(name = "detail {0}")
  @ValueSource(ints = {0, -1, 41, 1000})
  void constantMessageIsNotWrittenTo(int detail) {
    // A write to the read-only page would kill the JVM, failing the run.
    Throwable t = assertThrows(Throwable.class,
        () -> JniTestSupport.throwWithReadOnlyMessage(9, "Attempt to wait for self to terminate", detail));
    assertSame(WaitForSelfTerminationException.class, t.getClass());
    assertEquals("Attempt to wait for self to terminate", t.getMessage());
  }

  @Test
  void missingClassFallsBackToJavaLangException() throws Exception {
    JniTestSupport.ChildResult child = JniTestSupport.runChild("missing-class");
    assertEquals(0, child.status(), child.output());
    assertTrue(child.output().contains("exception classes absent"), child.output());
    assertTrue(child.output().contains("raised java.lang.Exception|Error recreating new process. \n"),
        child.output());
    assertTrue(child.output().contains(
        "raised java.lang.Exception|Error pinging process. 001: " + EPERM_TEXT + "\n"), child.output());
    assertFalse(child.jniComplained(), child.output());
  }

  @Test
  void concurrentRaisesKeepTheirOwnMessages() throws Exception {
    Thread[] threads = new Thread[8];
    Throwable[] failures = new Throwable[threads.length];
    for (int i = 0; i < threads.length; i++) {
      final int detail = i + 1;
      threads[i] = new Thread(() -> {
        try {
          String prefix = "thread " + detail + " ";
          String expected = raised(10, prefix, detail).getMessage();
          for (int round = 0; round < 2000; round++) {
            assertEquals(expected, raised(10, prefix, detail).getMessage());
          }
        } catch (Throwable t) {
          failures[detail - 1] = t;
        }
      });
      threads[i].start();
    }
    for (Thread thread : threads) thread.join();
    for (Throwable failure : failures) {
      if (failure != null) throw new AssertionError(failure);
    }
  }
}
