// SPDX-License-Identifier: Apache-2.0
import com.zor.kiv.sm.util.process.UnixProcessGlue;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import java.io.FileInputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Uses both libraries once and prints "loaded PATH" for each, the file it was mapped from as
 * /proc/self/maps names it (a removed file ends in " (deleted)"). With the argument "retry" it
 * first starts a program while every descriptor is in use, prints "first: " and how that ended,
 * then frees the descriptors and prints "then: " and the exit value of a second start.
 */
public final class LoaderProbe {
  private LoaderProbe() {}

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("retry")) {
      retry();
      return;
    }
    int handle = UnixProcessGlue.createSelf();
    UnixProcessGlue.done(handle);
    int status = new Launcher("/bin/true").start().waitFor();
    if (status != 0) throw new IllegalStateException("/bin/true exited with " + status);
    List<String> maps = Files.readAllLines(Path.of("/proc/self/maps"));
    for (String library : List.of("libZpProcessManagement.so", "libZpProcessSupervision.so")) {
      String mapped =
          maps.stream()
              .filter(line -> line.contains(library))
              .map(line -> line.replaceFirst("^(\\S+\\s+){5}", ""))
              .findFirst()
              .orElse("nothing for " + library);
      System.out.println("loaded " + mapped);
    }
  }

  private static void retry() throws Exception {
    List<FileInputStream> held = new ArrayList<>();
    try {
      while (true) held.add(new FileInputStream("/dev/null"));
    } catch (IOException e) {
      // Every descriptor is in use.
    }
    String first;
    try {
      new Launcher("/bin/true").start();
      first = "started";
    } catch (IOException e) {
      first = "IOException: " + e.getMessage();
    } catch (Throwable t) {
      first = t.toString();
    }
    for (FileInputStream in : held) in.close();
    System.out.println("first: " + first);
    System.out.println("then: exit " + new Launcher("/bin/true").start().waitFor());
  }
}
