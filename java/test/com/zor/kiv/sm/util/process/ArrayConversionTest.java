// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class ArrayConversionTest {
  private static byte[] utf8(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** The expected slots: each given one, then the terminating null. */
  private static byte[][] slots(byte[]... items) {
    byte[][] all = Arrays.copyOf(items, items.length + 1);
    all[items.length] = null;
    return all;
  }

  private static void assertSlots(byte[][] expected, byte[][] actual) {
    assertEquals(expected.length, actual.length, "slots, the terminating null included");
    for (int i = 0; i < expected.length; i++) {
      assertArrayEquals(expected[i], actual[i], "slot " + i);
    }
  }

  static Stream<Arguments> stringCases() {
    return Stream.of(
        Arguments.of("empty array", new String[] {}, slots()),
        Arguments.of("empty string", new String[] {""}, slots(new byte[0])),
        Arguments.of("null element", new String[] {"a", null, "b"},
            slots(utf8("a"), null, utf8("b"))),
        Arguments.of("only null", new String[] {null}, slots((byte[]) null)),
        Arguments.of("outside ASCII", new String[] {"caf\u00e9", "\u20ac", "\ud83d\ude00"},
            slots(new byte[] {'c', 'a', 'f', (byte) 0xc3, (byte) 0xa9},
                new byte[] {(byte) 0xe2, (byte) 0x82, (byte) 0xac},
                new byte[] {(byte) 0xf0, (byte) 0x9f, (byte) 0x98, (byte) 0x80})),
        Arguments.of("unpaired surrogates", new String[] {"a\ud800b", "\udc00", "x\ud83d"},
            slots(utf8("a?b"), utf8("?"), utf8("x?"))),
        Arguments.of("U+0000 ends the string", new String[] {"ab\u0000cd", "\u0000"},
            slots(utf8("ab"), new byte[0])),
        Arguments.of("arguments", new String[] {"-c", "echo $HOME", "KEY=value"},
            slots(utf8("-c"), utf8("echo $HOME"), utf8("KEY=value"))));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("stringCases")
  void stringArrays(String name, String[] input, byte[][] expected) {
    assertSlots(expected, JniTestSupport.convertStrings(input));
  }

  /** The same cases repeated into arrays long enough to be copied in one call into Java. */
  @ParameterizedTest(name = "{0}, 1,000 times over")
  @MethodSource("stringCases")
  void longStringArrays(String name, String[] input, byte[][] expected) {
    int times = 1000;
    String[] longInput = new String[input.length * times];
    byte[][] longExpected = new byte[longInput.length + 1][];
    for (int t = 0; t < times; t++) {
      System.arraycopy(input, 0, longInput, t * input.length, input.length);
      System.arraycopy(expected, 0, longExpected, t * input.length, input.length);
    }
    assertSlots(longExpected, JniTestSupport.convertStrings(longInput));
  }

  @Test
  void longArrayKeepsEveryElementInPlace() {
    String[] input = new String[1000];
    byte[][] expected = new byte[1001][];
    for (int i = 0; i < input.length; i++) {
      input[i] = i % 97 == 0 ? null : "element " + i + " \u00e9\ud83d\ude00";
      expected[i] = input[i] == null ? null : utf8(input[i]);
    }
    assertSlots(expected, JniTestSupport.convertStrings(input));
  }

  @Test
  void stringsUseTheDefaultEncoding() {
    // The harness runs every JVM with -Dfile.encoding=UTF-8.
    assertEquals("UTF-8", System.getProperty("file.encoding"));
  }

  static Stream<Arguments> byteArrayCases() {
    return Stream.of(
        Arguments.of("empty array", new byte[][] {}, slots()),
        Arguments.of("empty element", new byte[][] {{}}, slots(new byte[0])),
        Arguments.of("null element", new byte[][] {{'a'}, null, {'b'}},
            slots(new byte[] {'a'}, null, new byte[] {'b'})),
        Arguments.of("zero byte at 2", new byte[][] {{'a', 'b', 0, 'c', 'd'}},
            slots(new byte[] {'a', 'b'})),
        Arguments.of("zero byte first", new byte[][] {{0, 'x'}}, slots(new byte[0])),
        Arguments.of("bytes as they stand", new byte[][] {{(byte) 0xff, (byte) 0x80, 1}},
            slots(new byte[] {(byte) 0xff, (byte) 0x80, 1})));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("byteArrayCases")
  void byteArrays(String name, byte[][] input, byte[][] expected) {
    assertSlots(expected, JniTestSupport.convertByteArrays(input));
  }

  @Test
  void byteArraysAreNotChanged() {
    byte[] element = {'a', 0, 'b'};
    JniTestSupport.convertByteArrays(new byte[][] {element});
    assertArrayEquals(new byte[] {'a', 0, 'b'}, element);
  }

  @Test
  void hundredThousandElements() {
    // Under -Xcheck:jni a reference kept per element would overflow the
    // local-reference table and be reported.
    int n = 100_000;
    String[] strings = new String[n];
    byte[][] bytes = new byte[n][];
    for (int i = 0; i < n; i++) {
      strings[i] = i % 1000 == 999 ? null : "element-" + i;
      bytes[i] = strings[i] == null ? null : utf8(strings[i]);
    }
    for (byte[][] converted :
        new byte[][][] {JniTestSupport.convertStrings(strings), JniTestSupport.convertByteArrays(bytes)}) {
      assertEquals(n + 1, converted.length);
      for (int i = 0; i < n; i++) {
        assertArrayEquals(bytes[i], converted[i], "slot " + i);
      }
      assertNull(converted[n]);
    }
  }

  @Test
  void exceptionFromGetBytesStaysPending() throws Exception {
    // getBytes runs out of heap on the third element; the conversion gives up,
    // releases what it built and leaves the error for the caller.
    JniTestSupport.ChildResult child = JniTestSupport.runChild("getbytes-oom", "-Xmx64m");
    assertEquals(0, child.status(), child.output());
    assertTrue(child.output().contains("raised OutOfMemoryError\n"), child.output());
    assertTrue(child.output().contains("after still works\n"), child.output());
    assertFalse(child.jniComplained(), child.output());
  }

  @Test
  void repeatedConversionsDoNotLeak() {
    // 1,000 elements of 64 bytes: a leaked list costs over 64 KB, so 4,000
    // leaked conversions would hold at least 250 MB. The allocator's count is
    // used rather than the resident set, which grows with the Java heap that
    // getBytes fills.
    int n = 1000;
    String[] strings = new String[n];
    byte[][] bytes = new byte[n][];
    String[] noNulls = new String[n];
    for (int i = 0; i < n; i++) {
      noNulls[i] = String.format("%064d", i);
      strings[i] = i == 500 ? null : noNulls[i];
      bytes[i] = strings[i] == null ? null : utf8(strings[i]);
    }
    // Without a null the strings are copied through one call into Java.
    for (Object[] input : new Object[][] {strings, noNulls, bytes}) {
      boolean byteArrays = input == bytes;
      JniTestSupport.convertRepeatedly(input, byteArrays, 500);
      long before = JniTestSupport.mallocInUse();
      assertEquals(4000L * n, JniTestSupport.convertRepeatedly(input, byteArrays, 4000));
      long grown = JniTestSupport.mallocInUse() - before;
      assertTrue(grown < 16L << 20, input.getClass().getSimpleName() + ": malloc grew by " + grown);
    }
  }
}
