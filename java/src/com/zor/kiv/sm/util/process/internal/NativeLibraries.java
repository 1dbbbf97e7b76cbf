package com.zor.kiv.sm.util.process.internal;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Locale;
import java.util.Set;

/**
 * Loads the native libraries of this package's classes. Not part of the API: the module does not
 * export this package.
 *
 * <p>A library found in a directory of {@code java.library.path} is loaded from there, so that a
 * copy the system installed wins. Otherwise the copy that the jar carries under {@code
 * native/<os>-<arch>/} is written into a new directory of {@code java.io.tmpdir} that only this
 * process's user can enter (mode 0700, a random name that the file system hands out only once),
 * checked against the jar's copy, loaded, and removed again: a loaded library needs no file.
 */
public final class NativeLibraries {
  private static final Set<String> loaded = new HashSet<>();

  private NativeLibraries() {}

  /**
   * Loads the library {@code name} (for example {@code "ZpProcessManagement"} for {@code
   * libZpProcessManagement.so}) once per class loader; later calls return at once.
   *
   * @param name the library's name without {@code lib} and {@code .so}
   * @throws UnsatisfiedLinkError if the library can be loaded neither from {@code
   *     java.library.path} nor from the jar; the message names the paths tried and the reason
   */
  public static synchronized void load(String name) {
    if (loaded.contains(name)) return;
    String file = System.mapLibraryName(name);
    if (onLibraryPath(file)) {
      System.loadLibrary(name);
    } else {
      loadFromJar(file);
    }
    loaded.add(name);
  }

  private static boolean onLibraryPath(String file) {
    for (String dir : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
      if (!dir.isEmpty() && Files.isRegularFile(Path.of(dir, file))) return true;
    }
    return false;
  }

  /** The directory name of this platform's libraries in the jar, e.g. {@code linux-x86_64}. */
  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    if (arch.equals("amd64")) arch = "x86_64";
    return os + "-" + arch;
  }

  private static void loadFromJar(String file) {
    String resource = "/native/" + platform() + "/" + file;
    String notOnPath =
        file
            + " is not in java.library.path ("
            + System.getProperty("java.library.path", "")
            + ") and ";
    byte[] digest;
    Path dir;
    Path copy;
    try (InputStream in = NativeLibraries.class.getResourceAsStream(resource)) {
      if (in == null) {
        throw new UnsatisfiedLinkError(
            notOnPath + "the jar holds no " + resource + " for this platform");
      }
      dir = makePrivateDirectory();
      copy = dir.resolve(file);
      try {
        digest = writeCopy(in, copy);
      } catch (IOException e) {
        removeQuietly(copy, dir);
        throw e;
      }
    } catch (IOException e) {
      throw linkError(notOnPath + "copying the jar's " + resource + " failed", e);
    }
    try {
      verifyCopy(copy, digest);
      System.load(copy.toString());
    } catch (IOException | UnsatisfiedLinkError e) {
      throw linkError(notOnPath + "loading the jar's copy " + copy + " failed", e);
    } finally {
      removeQuietly(copy, dir);
    }
  }

  private static Path makePrivateDirectory() throws IOException {
    Path base = Path.of(System.getProperty("java.io.tmpdir"));
    try {
      return Files.createTempDirectory(
          base,
          "zp-process-",
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    } catch (IOException | UnsupportedOperationException e) {
      throw new IOException(
          "cannot make a private directory in java.io.tmpdir " + base + ": " + describe(e), e);
    }
  }

  /** Writes the stream to a new file and returns the SHA-256 of what was written. */
  private static byte[] writeCopy(InputStream in, Path copy) throws IOException {
    MessageDigest sha = sha256();
    try (OutputStream out =
        Files.newOutputStream(copy, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
      byte[] buffer = new byte[1 << 16];
      for (int n; (n = in.read(buffer)) > 0; ) {
        sha.update(buffer, 0, n);
        out.write(buffer, 0, n);
      }
    }
    return sha.digest();
  }

  /** Reads the copy back: a short write or a changed file must not be loaded. */
  private static void verifyCopy(Path copy, byte[] expected) throws IOException {
    MessageDigest sha = sha256();
    try (InputStream in = Files.newInputStream(copy)) {
      byte[] buffer = new byte[1 << 16];
      for (int n; (n = in.read(buffer)) > 0; ) sha.update(buffer, 0, n);
    }
    if (!Arrays.equals(sha.digest(), expected)) {
      throw new IOException("the copy written to " + copy + " differs from the jar's");
    }
  }

  private static MessageDigest sha256() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("SHA-256 is part of every Java platform", e);
    }
  }

  private static void removeQuietly(Path copy, Path dir) {
    try {
      Files.deleteIfExists(copy);
      Files.deleteIfExists(dir);
    } catch (IOException e) {
      // Left behind in java.io.tmpdir; nothing else can use it (mode 0700).
    }
  }

  /** The reason: the message alone where it says what went wrong, else the exception's name too. */
  private static String describe(Throwable e) {
    boolean plain = e.getClass() == IOException.class || e instanceof UnsatisfiedLinkError;
    return plain && e.getMessage() != null ? e.getMessage() : e.toString();
  }

  private static UnsatisfiedLinkError linkError(String what, Throwable cause) {
    UnsatisfiedLinkError error = new UnsatisfiedLinkError(what + ": " + describe(cause));
    error.initCause(cause);
    return error;
  }
}
