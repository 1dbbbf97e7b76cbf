import com.zor.kiv.sm.util.process.UnixProcessGlue;
import com.zor.kiv.sm.util.process.supervise.Launcher;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * Uses both libraries once and prints "loaded PATH" for each, the file it was mapped from as
 * /proc/self/maps names it (a removed file ends in " (deleted)").
 */
public final class LoaderProbe {
  private LoaderProbe() {}

  public static void main(String[] args) throws Exception {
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
}
