import com.zor.kiv.sm.util.process.UnixProcessGlue;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Uses the library once and prints "loaded PATH", the file the library was mapped from as
 * /proc/self/maps names it (a removed file ends in " (deleted)").
 */
public final class LoaderProbe {
  private LoaderProbe() {}

  public static void main(String[] args) throws Exception {
    int handle = UnixProcessGlue.createSelf();
    UnixProcessGlue.done(handle);
    String mapped =
        Files.readAllLines(Path.of("/proc/self/maps")).stream()
            .filter(line -> line.contains("libZpProcessManagement.so"))
            .map(line -> line.replaceFirst("^(\\S+\\s+){5}", ""))
            .findFirst()
            .orElse("nothing");
    System.out.println("loaded " + mapped);
  }
}
