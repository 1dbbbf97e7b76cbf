// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.internal;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.module.ModuleDescriptor;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;

/**
 * Loads the native libraries of this package's classes. Not part of the API: the module does not
 * export this package.
 *
 * <p>A library installed in a directory of {@code java.library.path}, or else in the system's
 * library directory ({@value #LIBDIR_PROPERTY}; unset, the multiarch directory such as {@code
 * /usr/lib/x86_64-linux-gnu}, which not every JDK puts on its path; empty, none), is loaded from
 * there when its version, read from the name of the file its links lead to ({@code
 * libZpProcessManagement.so.1.0.0}), is the jar's. Otherwise the copy that the jar carries under
 * {@code native/<os>-<arch>/} is written into a new directory that only this process's user can
 * enter (mode 0700) under the directory of {@value #TMPDIR_PROPERTY} ({@code java.io.tmpdir} when
 * unset), read back through the descriptor that wrote it and compared with the jar's, loaded, and
 * removed again: a loaded library needs no file.
 *
 * <p>The copy is loaded by its name, so the directory it lies in must be one that no other user can
 * change: a directory that others may write to without the sticky bit, or one owned by another
 * user, anywhere on the way from the root, is refused.
 *
 * <p>A failure is not remembered: the next call tries again, so that a failure at a bad moment (all
 * descriptors in use, a full disk) does not last for the life of the virtual machine.
 */
public final class NativeLibraries {
  /** The system property that names the directory for the copies. */
  public static final String TMPDIR_PROPERTY = "zp.process.tmpdir";

  /** The system property that names the system's library directory, searched last. */
  public static final String LIBDIR_PROPERTY = "zp.process.libdir";

  private static final Set<String> loaded = new HashSet<>();

  private NativeLibraries() {}

  /**
   * Loads the library {@code name} (for example {@code "ZpProcessManagement"} for {@code
   * libZpProcessManagement.so}) once per class loader; later calls return at once.
   *
   * @param name the library's name without {@code lib} and {@code .so}
   * @throws IOException if the library can be loaded neither from an installed copy nor from the
   *     jar; the message names the paths tried and the reason. A later call tries again
   */
  public static synchronized void load(String name) throws IOException {
    if (loaded.contains(name)) return;
    String file = System.mapLibraryName(name);
    String version = jarVersion();
    List<String> passedOver = new ArrayList<>();
    Path installed = findInstalled(file, version, passedOver);
    if (installed != null) {
      try {
        System.load(installed.toString());
      } catch (UnsatisfiedLinkError e) {
        throw new IOException("loading " + installed + " failed: " + describe(e), e);
      }
    } else {
      loadFromJar(file, notInstalled(file, passedOver));
    }
    loaded.add(name);
  }

  /**
   * Loads the library as {@link #load} does, for a class's static initializer, which may throw no
   * checked exception: a failure becomes an {@link UnsatisfiedLinkError} with the same message.
   *
   * @param name the library's name without {@code lib} and {@code .so}
   * @throws UnsatisfiedLinkError if the library cannot be loaded
   */
  public static void loadOrFail(String name) {
    try {
      load(name);
    } catch (IOException e) {
      UnsatisfiedLinkError error = new UnsatisfiedLinkError(e.getMessage());
      error.initCause(e);
      throw error;
    }
  }

  /** The jar's version: the module's, or on the class path the manifest's; null when unknown. */
  static String jarVersion() {
    ModuleDescriptor module = NativeLibraries.class.getModule().getDescriptor();
    if (module != null && module.rawVersion().isPresent()) return module.rawVersion().get();
    Package p = NativeLibraries.class.getPackage();
    return p != null ? p.getImplementationVersion() : null;
  }

  /** The directories searched for an installed copy, in order. */
  private static List<String> searchPath() {
    List<String> dirs = new ArrayList<>();
    for (String dir : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
      if (!dir.isEmpty()) dirs.add(dir);
    }
    String system = systemDirectory();
    if (system != null && !dirs.contains(system)) dirs.add(system);
    return dirs;
  }

  /** The system's library directory: the property's, or Debian's for this platform; null: none. */
  static String systemDirectory() {
    String configured = System.getProperty(LIBDIR_PROPERTY);
    if (configured != null) return configured.isEmpty() ? null : configured;
    Map<String, String> triplets =
        Map.of(
            "linux-x86_64", "x86_64-linux-gnu",
            "linux-aarch64", "aarch64-linux-gnu",
            "linux-riscv64", "riscv64-linux-gnu");
    String triplet = triplets.get(platform());
    return triplet != null ? "/usr/lib/" + triplet : null;
  }

  /**
   * The first installed copy of the jar's version, by its unversioned name or by the name of its
   * major version. Copies of another or an unknown version are listed in passedOver.
   */
  private static Path findInstalled(String file, String version, List<String> passedOver) {
    List<String> names = new ArrayList<>(List.of(file));
    if (version != null) names.add(file + "." + version.split("\\.", 2)[0]);
    for (String dir : searchPath()) {
      for (String name : names) {
        Path candidate = Path.of(dir, name);
        if (!Files.isRegularFile(candidate)) continue;
        String found = versionOf(candidate, file);
        if (version == null || version.equals(found)) return candidate;
        passedOver.add(candidate + " (version " + (found != null ? found : "unknown") + ")");
      }
    }
    return null;
  }

  /** The version in the name of the file that path's links lead to: libX.so.1.0.0 gives 1.0.0. */
  private static String versionOf(Path path, String file) {
    try {
      String real = path.toRealPath().getFileName().toString();
      return real.startsWith(file + ".") ? real.substring(file.length() + 1) : null;
    } catch (IOException e) {
      return null;
    }
  }

  private static String notInstalled(String file, List<String> passedOver) {
    String text =
        file + " is not in java.library.path (" + System.getProperty("java.library.path", "") + ")";
    String system = systemDirectory();
    if (system != null) text += " nor " + system;
    if (!passedOver.isEmpty()) {
      text += " in the jar's version " + jarVersion() + " (passed over: " + passedOver + ")";
    }
    return text + " and ";
  }

  /** The directory name of this platform's libraries in the jar, e.g. {@code linux-x86_64}. */
  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    if (arch.equals("amd64")) arch = "x86_64";
    return os + "-" + arch;
  }

  // Under exhausted descriptors any first use of a JDK service that opens a file can fail, and a
  // class whose initialization failed stays unusable: so the copy is made with nothing that
  // initializes such a class (no SecureRandom for the name, no MessageDigest for the check), and
  // the first descriptor it needs is its own, whose failure is an ordinary IOException.
  private static void loadFromJar(String file, String notInstalled) throws IOException {
    String resource = "/native/" + platform() + "/" + file;
    byte[] image;
    try (InputStream in = NativeLibraries.class.getResourceAsStream(resource)) {
      if (in == null) {
        throw new IOException(notInstalled + "the jar holds no " + resource + " for this platform");
      }
      image = in.readAllBytes();
    }
    Path dir = makePrivateDirectory(notInstalled + "copying the jar's " + resource + " failed");
    Path copy = dir.resolve(file);
    try {
      loadCopy(image, copy, notInstalled + "loading the jar's copy " + copy + " failed");
    } finally {
      removeQuietly(copy, dir);
    }
  }

  /** Writes the copy, reads it back through the same descriptor, and loads it. */
  private static void loadCopy(byte[] image, Path copy, String failed) throws IOException {
    try (FileChannel channel =
        FileChannel.open(
            copy,
            Set.of(
                StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, StandardOpenOption.READ),
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")))) {
      for (ByteBuffer out = ByteBuffer.wrap(image); out.hasRemaining(); ) channel.write(out);
      if (!Arrays.equals(readBack(channel, image.length), image)) {
        throw new IOException("the copy written to " + copy + " differs from the jar's");
      }
      System.load(copy.toString());
    } catch (IOException | UnsatisfiedLinkError e) {
      throw new IOException(failed + ": " + describe(e) + noexecHint(copy.getParent()), e);
    }
  }

  /** What the channel's file holds, up to one byte more than expected (so a longer file shows). */
  private static byte[] readBack(FileChannel channel, int expected) throws IOException {
    ByteBuffer back = ByteBuffer.allocate(expected + 1);
    while (back.hasRemaining() && channel.read(back, back.position()) > 0) {
      // read until the end or one byte past the expected length
    }
    return Arrays.copyOf(back.array(), back.position());
  }

  /** The directory for copies: the property's, or java.io.tmpdir. */
  private static String baseProperty() {
    return System.getProperty(TMPDIR_PROPERTY) != null ? TMPDIR_PROPERTY : "java.io.tmpdir";
  }

  /**
   * A new directory under the base that only this user may enter. Its name need not be hard to
   * guess: the base is one where no other user can rename or replace it, and a name that is taken
   * is passed over.
   */
  private static Path makePrivateDirectory(String failed) throws IOException {
    String property = baseProperty();
    Path base = Path.of(System.getProperty(property, "/tmp"));
    try {
      Path real = SafeDirectory.check(base);
      for (int attempt = 0; ; attempt++) {
        long name = ThreadLocalRandom.current().nextLong();
        try {
          return Files.createDirectory(
              real.resolve("zp-process-" + Long.toUnsignedString(name)),
              PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        } catch (FileAlreadyExistsException e) {
          if (attempt == 100) throw e;
        }
      }
    } catch (IOException | UnsupportedOperationException e) {
      throw new IOException(
          failed
              + ": cannot make a private directory in "
              + property
              + " "
              + base
              + ": "
              + describe(e),
          e);
    }
  }

  /** Where the directory lies on a file system mounted noexec, says so and what to do. */
  private static String noexecHint(Path dir) {
    if (!Mounts.isNoexec(dir)) return "";
    return "; "
        + dir.getParent()
        + " is on a file system mounted noexec, from which no library can be loaded: set -D"
        + TMPDIR_PROPERTY
        + " (or -Djava.io.tmpdir) to a directory that allows execution";
  }

  private static void removeQuietly(Path copy, Path dir) {
    try {
      Files.deleteIfExists(copy);
      Files.deleteIfExists(dir);
    } catch (IOException e) {
      // Left behind in the directory; nothing else can use it (mode 0700).
    }
  }

  /** The reason: the message alone where it says what went wrong, else the exception's name too. */
  private static String describe(Throwable e) {
    boolean plain = e.getClass() == IOException.class || e instanceof UnsatisfiedLinkError;
    return plain && e.getMessage() != null ? e.getMessage() : e.toString();
  }
}
