// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.ByteArrayInputStream;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The streams of a process, over this process's ends of its pipes, with the life of the streams of
 * a {@code java.lang.Process}: when the process ends, its input is closed and what its outputs hold
 * is moved into memory and their pipes closed, so that reads return that data and then the end,
 * even while a process the program started still holds the pipe; a closed stream refuses reads
 * and writes at once. A stream that becomes unreachable without being closed has its descriptor
 * closed for it, so that a caller who ignores a stream leaks nothing.
 *
 * <p>The end of the process is handled on the watcher thread, which must never block: it moves or
 * closes a pipe only when no read or write is under way, and otherwise leaves that to the reader
 * or writer, who does it as its call returns.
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

    /** What the pipe holds now, read without blocking (the process that wrote it has ended). */
    byte[] readHeld() throws IOException {
      byte[] held = new byte[available()];
      int n = 0;
      for (int r; n < held.length && (r = read(held, n, held.length - n)) > 0; ) n += r;
      return n == held.length ? held : Arrays.copyOf(held, n);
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

  /**
   * What is common to both directions: a lock that a read or write holds for its whole call, and
   * the process's end, which is acted on by whoever holds the lock first once it is known.
   */
  private abstract static class Lifecycle {
    final ReentrantLock lock = new ReentrantLock();
    volatile boolean ended;
    volatile boolean closed;

    /** With the lock held, once the process has ended: lets go of the pipe. */
    abstract void endPipe();

    /** On the watcher thread: the process has ended. Never waits for a read or write. */
    final void processEnded() {
      ended = true;
      endIfFree();
    }

    /** After a call: a process end that came while it ran is acted on now. */
    final void endIfFree() {
      if (ended && lock.tryLock()) {
        try {
          endPipe();
        } finally {
          lock.unlock();
        }
      }
    }
  }

  /** A process's standard output or error. */
  static final class Input extends InputStream {
    private final In pipe; // null when the output is not a pipe
    private final Lifecycle life =
        new Lifecycle() {
          @Override
          void endPipe() {
            moveToMemory();
          }
        };
    private InputStream source; // guarded by life.lock: the pipe, then what it held

    private Input(In pipe) {
      this.pipe = pipe;
      this.source = pipe != null ? pipe : InputStream.nullInputStream();
    }

    private void moveToMemory() {
      if (source != pipe || life.closed) return;
      byte[] held;
      try {
        held = pipe.readHeld();
      } catch (IOException e) {
        held = new byte[0];
      }
      closePipe();
      source = new ByteArrayInputStream(held);
    }

    private void closePipe() {
      try {
        pipe.close();
      } catch (IOException ignored) {
        // The descriptor is gone either way.
      }
    }

    /** With the lock held: where the next read comes from. */
    private InputStream source() throws IOException {
      if (life.closed) throw new IOException("Stream closed");
      if (life.ended) moveToMemory();
      return source;
    }

    @Override
    public int read() throws IOException {
      life.lock.lock();
      try {
        return source().read();
      } finally {
        life.lock.unlock();
        life.endIfFree();
      }
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
      Objects.checkFromIndexSize(off, len, b.length);
      life.lock.lock();
      try {
        return source().read(b, off, len);
      } finally {
        life.lock.unlock();
        life.endIfFree();
      }
    }

    @Override
    public int available() throws IOException {
      life.lock.lock();
      try {
        return source().available();
      } finally {
        life.lock.unlock();
      }
    }

    /**
     * Closes the pipe at once, also while another thread reads (that read ends as the system ends
     * it); later reads fail. Without a pipe, reads go on returning the end, as {@code Process}'s
     * empty streams do.
     */
    @Override
    public void close() {
      if (pipe == null) return;
      life.closed = true;
      closePipe();
    }

    void processEnded() {
      if (pipe != null) life.processEnded();
    }
  }

  /** A process's standard input. */
  static final class Output extends OutputStream {
    private final Out pipe; // null when the input is not a pipe: every write fails
    private final Lifecycle life =
        new Lifecycle() {
          @Override
          void endPipe() {
            close();
          }
        };

    private Output(Out pipe) {
      this.pipe = pipe;
    }

    /** With the lock held: the pipe, unless writes are over. */
    private Out pipe() throws IOException {
      if (pipe == null || life.closed || life.ended) throw new IOException("Stream closed");
      return pipe;
    }

    @Override
    public void write(int b) throws IOException {
      life.lock.lock();
      try {
        pipe().write(b);
      } finally {
        life.lock.unlock();
        life.endIfFree();
      }
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
      Objects.checkFromIndexSize(off, len, b.length);
      life.lock.lock();
      try {
        pipe().write(b, off, len);
      } finally {
        life.lock.unlock();
        life.endIfFree();
      }
    }

    /** Closes the pipe at once: the process sees the end of its input. Later writes fail. */
    @Override
    public void close() {
      if (pipe == null) return;
      life.closed = true;
      try {
        pipe.close();
      } catch (IOException ignored) {
        // The descriptor is gone either way.
      }
    }

    void processEnded() {
      if (pipe != null) life.processEnded();
    }
  }

  /** A process's output over the pipe fd; without a pipe (fd -1), nothing. */
  static Input input(int fd) {
    return new Input(fd < 0 ? null : new In(fd));
  }

  /** A process's input over the pipe fd; without a pipe (fd -1), each write is refused. */
  static Output output(int fd) {
    return new Output(fd < 0 ? null : new Out(fd));
  }
}
