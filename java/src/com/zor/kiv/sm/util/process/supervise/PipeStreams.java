package com.zor.kiv.sm.util.process.supervise;

import java.io.ByteArrayOutputStream;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The streams of a process: plain file streams over this process's ends of its pipes. A stream
 * that becomes unreachable without being closed has its descriptor closed for it, so that a caller
 * who ignores a stream leaks nothing.
 */
final class PipeStreams {
  private static final Cleaner CLEANER =
      Cleaner.create(
          r -> {
            Thread t = new Thread(null, r, "zp-process-stream-cleaner", 128 * 1024);
            t.setDaemon(true);
            return t;
          });

  private PipeStreams() {}

  /** Closes the descriptor once, whether the stream's close or the cleaner comes first. */
  private static final class Closer implements Runnable {
    private final int fd;
    private final AtomicBoolean closed = new AtomicBoolean();

    private Closer(int fd) {
      this.fd = fd;
    }

    /** The closer of stream, a new stream over fd, run by the cleaner if no close comes first. */
    static Closer of(Object stream, int fd) {
      Closer c = new Closer(fd);
      CLEANER.register(stream, c);
      return c;
    }

    boolean claim() {
      return closed.compareAndSet(false, true);
    }

    @Override
    public void run() {
      if (claim()) Native.close(fd);
    }
  }

  private static final class In extends FileInputStream {
    private final Closer closer;

    In(int fd) {
      super(Native.descriptor(fd));
      closer = Closer.of(this, fd);
    }

    @Override
    public void close() throws IOException {
      if (closer.claim()) super.close();
    }

    // FileInputStream's versions of these ask the file for its size and position, which a pipe
    // does not have; these read what arrives instead.

    @Override
    public byte[] readAllBytes() throws IOException {
      return readNBytes(Integer.MAX_VALUE);
    }

    @Override
    public byte[] readNBytes(int len) throws IOException {
      if (len < 0) throw new IllegalArgumentException("len < 0");
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      byte[] buffer = new byte[8192];
      int n;
      while (out.size() < len && (n = read(buffer, 0, Math.min(buffer.length, len - out.size()))) > 0) {
        out.write(buffer, 0, n);
      }
      return out.toByteArray();
    }

    @Override
    public long skip(long n) throws IOException {
      long skipped = 0;
      byte[] buffer = new byte[8192];
      int r;
      while (skipped < n && (r = read(buffer, 0, (int) Math.min(buffer.length, n - skipped))) > 0) {
        skipped += r;
      }
      return skipped;
    }

    @Override
    public long transferTo(OutputStream out) throws IOException {
      long moved = 0;
      byte[] buffer = new byte[8192];
      for (int n; (n = read(buffer)) > 0; moved += n) out.write(buffer, 0, n);
      return moved;
    }
  }

  private static final class Out extends FileOutputStream {
    private final Closer closer;

    Out(int fd) {
      super(Native.descriptor(fd));
      closer = Closer.of(this, fd);
    }

    @Override
    public void close() throws IOException {
      if (closer.claim()) super.close();
    }
  }

  /** What a process's output reads as when it is not a pipe: nothing. */
  static InputStream input(int fd) {
    return fd < 0 ? InputStream.nullInputStream() : new In(fd);
  }

  /** What a process's input writes to when it is not a pipe: nothing, each write refused. */
  static OutputStream output(int fd) {
    if (fd >= 0) return new Out(fd);
    return new OutputStream() {
      @Override
      public void write(int b) throws IOException {
        throw new IOException("Stream closed");
      }
    };
  }
}
