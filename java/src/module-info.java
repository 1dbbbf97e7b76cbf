// SPDX-License-Identifier: Apache-2.0
/**
 * Process management for Linux: launching programs with a chosen identity and context, adopting
 * running processes, and observing, stopping and waiting for them, through the native library
 * {@code libZpProcessManagement.so}; and supervision of processes as {@link java.lang.Process}es
 * watched by one thread, through {@code libZpProcessSupervision.so}. Grant this module native access
 * by name ({@code --enable-native-access=com.zor.kiv.sm.util.process}).
 */
module com.zor.kiv.sm.util.process {
  exports com.zor.kiv.sm.util.process;
  exports com.zor.kiv.sm.util.process.exception;
  exports com.zor.kiv.sm.util.process.supervise;
}
