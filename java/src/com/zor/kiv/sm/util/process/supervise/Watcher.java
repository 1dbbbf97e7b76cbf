package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.PriorityQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The one thread that watches every supervised process of the virtual machine. It sleeps in {@code
 * epoll_wait} over the processes' pidfds; a pidfd becomes readable when its process ends, and the
 * watcher then reads the child's status, completes its futures and, once no other end is pending,
 * collects the child and closes the pidfd. Other threads hand it work through a
 * queue and wake it through an eventfd, which also ends the sleep when a new timer is nearer than the
 * current one. Nothing here polls: the thread wakes only for an ended process, a task or a timer.
 *
 * <p>Dependent actions of the futures users see run on a small pool (two daemon threads that end
 * when idle), never on the watcher, so that a slow action cannot hold up the other processes.
 */
final class Watcher implements Runnable {
  /**
   * Something watched: {@link #ready(long)} runs on the watcher thread, with the key {@link #watch}
   * returned, when its descriptor is ready (possibly before {@code watch} has returned).
   */
  interface Watched {
    void ready(long key);
  }

  /** A timer of the watcher thread. */
  static final class Timer implements Comparable<Timer> {
    final long deadline;
    final Runnable action;
    boolean cancelled;

    Timer(long deadline, Runnable action) {
      this.deadline = deadline;
      this.action = action;
    }

    @Override
    public int compareTo(Timer other) {
      return Long.compare(deadline, other.deadline);
    }
  }

  private static final long WAKE_KEY = 0;
  private static final int POOL_THREADS = 2;
  // Ends handled before their actions go to the pool, within a batch: a full batch of ends takes the
  // watcher some milliseconds, which the first of them should not wait for.
  private static final int HAND_OVER_EVERY = 32;
  // Ended processes collected per turn of the loop: a few while ends keep coming, more once none is
  // pending (a batch of them takes about a millisecond).
  private static final int RELEASES_WHEN_BUSY = 4;
  private static final int RELEASES_WHEN_IDLE = 32;
  private static final Object START_LOCK = new Object();
  private static volatile Watcher instance;

  private final int epfd;
  private final int eventFd;
  private final ConcurrentHashMap<Long, Watched> watched = new ConcurrentHashMap<>();
  private final AtomicLong nextKey = new AtomicLong(WAKE_KEY + 1);
  private final ConcurrentLinkedQueue<Runnable> tasks = new ConcurrentLinkedQueue<>();
  private final PriorityQueue<Timer> timers = new PriorityQueue<>(); // watcher thread only
  private final ThreadPoolExecutor pool;
  private final Executor completions = this::complete;
  // Watcher thread only: work for the pool gathered while one batch of ends is handled.
  private final ArrayList<Runnable> handOffs = new ArrayList<>();
  private final ConcurrentLinkedQueue<Runnable> pending = new ConcurrentLinkedQueue<>();
  private final AtomicInteger drainers = new AtomicInteger();
  // Watcher thread only: ended processes still to be released, toRelease[releaseNext..releaseEnd).
  private SupervisedProcess[] toRelease = new SupervisedProcess[64];
  private int releaseNext;
  private int releaseEnd;
  private Thread thread;

  private Watcher(int epfd, int eventFd) {
    this.epfd = epfd;
    this.eventFd = eventFd;
    pool =
        new ThreadPoolExecutor(
            POOL_THREADS,
            POOL_THREADS,
            30,
            TimeUnit.SECONDS,
            new LinkedBlockingQueue<>(),
            r -> daemon(r, "zp-process-completion"));
    pool.allowCoreThreadTimeOut(true);
  }

  /** The watcher of this virtual machine, started on first use. */
  static Watcher get() throws IOException {
    Watcher w = instance;
    if (w != null) return w;
    synchronized (START_LOCK) {
      if (instance == null) instance = start();
      return instance;
    }
  }

  private static Watcher start() throws IOException {
    Native.load();
    int epfd = Native.epollCreate();
    if (epfd < 0) throw new IOException("epoll_create1: " + LaunchException.nameOf(-epfd));
    int eventFd = Native.eventCreate();
    if (eventFd < 0) {
      Native.close(epfd);
      throw new IOException("eventfd: " + LaunchException.nameOf(-eventFd));
    }
    int rc = Native.watch(epfd, eventFd, WAKE_KEY, false);
    if (rc != 0) {
      Native.close(epfd);
      Native.close(eventFd);
      throw new IOException("epoll_ctl: " + LaunchException.nameOf(rc));
    }
    Watcher w = new Watcher(epfd, eventFd);
    w.thread = daemon(w, "zp-process-watcher");
    w.thread.start();
    return w;
  }

  private static Thread daemon(Runnable r, String name) {
    Thread t = new Thread(null, r, name, 256 * 1024);
    t.setDaemon(true);
    return t;
  }

  /**
   * Where dependent actions of users' futures run: the pool. What the watcher thread hands over is
   * gathered and passed on once the batch of ends it is handling is done, so that the pool thread is
   * woken once per batch rather than once per end.
   */
  Executor completions() {
    return completions;
  }

  private void complete(Runnable action) {
    if (Thread.currentThread() == thread) {
      handOffs.add(action);
    } else {
      pool.execute(action);
    }
  }

  /**
   * Passes what the watcher gathered to the pool's drainers, one per pool thread: a drainer runs
   * actions until none is left, so while one is held up by an action that blocks, another takes the
   * rest of the batch. Drainers already at work are not started again.
   */
  private void handOver() {
    if (handOffs.isEmpty()) return;
    pending.addAll(handOffs);
    handOffs.clear();
    while (claimDrainer()) pool.execute(this::drain);
  }

  private boolean claimDrainer() {
    for (int n; (n = drainers.get()) < POOL_THREADS; ) {
      if (drainers.compareAndSet(n, n + 1)) return true;
    }
    return false;
  }

  private void drain() {
    do {
      for (Runnable action; (action = pending.poll()) != null; ) runSafely(action);
      drainers.decrementAndGet();
      // An action added after the last poll may have seen every drainer still at work.
    } while (!pending.isEmpty() && claimDrainer());
  }

  /**
   * On the watcher thread: p has ended and its status is known; its child is collected and its
   * pidfd closed when no end is pending (unless a waiting thread does it first), since the kernel's
   * release of a process and of a descriptor takes several times as long as reading a status. While
   * many processes end at once, the watcher thus serves their ends first and collects them after.
   */
  void releaseLater(SupervisedProcess p) {
    if (releaseEnd == toRelease.length) {
      int pending = releaseEnd - releaseNext;
      if (releaseNext == 0) toRelease = Arrays.copyOf(toRelease, pending * 2);
      else System.arraycopy(toRelease, releaseNext, toRelease, 0, pending);
      Arrays.fill(toRelease, pending, toRelease.length, null);
      releaseNext = 0;
      releaseEnd = pending;
    }
    toRelease[releaseEnd++] = p;
  }

  /** Releases up to max of the ended processes that wait for it. */
  private void releaseSome(int max) {
    int stop = Math.min(releaseEnd, releaseNext + max);
    for (; releaseNext < stop; releaseNext++) {
      toRelease[releaseNext].release();
      toRelease[releaseNext] = null;
    }
    if (releaseNext == releaseEnd) releaseNext = releaseEnd = 0;
  }

  /**
   * Watches fd once: w runs on the watcher thread when fd becomes readable, and then it must either
   * {@link #rearm} the watch or {@link #forget} it and close fd. Any thread may call it.
   */
  long watch(int fd, Watched w) throws IOException {
    long key = nextKey.getAndIncrement();
    watched.put(key, w);
    int rc = Native.watch(epfd, fd, key, true);
    if (rc != 0) {
      watched.remove(key);
      throw new IOException("epoll_ctl: " + LaunchException.nameOf(rc));
    }
    return key;
  }

  /** On the watcher thread: watch fd for the next readiness too. */
  void rearm(long key, int fd) {
    if (Native.rearm(epfd, fd, key) != 0) watched.remove(key);
  }

  /** On the watcher thread: the watch has ended; the caller closes fd, which removes it. */
  void forget(long key) {
    watched.remove(key);
  }

  /** Runs task on the watcher thread. */
  void execute(Runnable task) {
    tasks.add(task);
    Native.wake(eventFd);
  }

  /** On the watcher thread: runs action after delayNanos unless cancelled. */
  Timer schedule(long delayNanos, Runnable action) {
    Timer t = new Timer(System.nanoTime() + Math.max(0, delayNanos), action);
    timers.add(t);
    return t;
  }

  @Override
  public void run() {
    long[] keys = new long[256];
    for (; ; ) {
      int n = Native.await(epfd, keys, nextTimeoutMs());
      for (int i = 0; i < n; i++) {
        if (keys[i] == WAKE_KEY) {
          Native.drain(eventFd);
          continue;
        }
        Watched w = watched.get(keys[i]);
        if (w != null) readySafely(w, keys[i]);
        if (i % HAND_OVER_EVERY == HAND_OVER_EVERY - 1) handOver();
      }
      for (Runnable task; (task = tasks.poll()) != null; ) runSafely(task);
      runDueTimers();
      handOver();
      releaseSome(n == 0 ? RELEASES_WHEN_IDLE : RELEASES_WHEN_BUSY);
    }
  }

  private int nextTimeoutMs() {
    if (!tasks.isEmpty() || releaseEnd > releaseNext) return 0;
    Timer next;
    while ((next = timers.peek()) != null && next.cancelled) timers.poll();
    if (next == null) return -1;
    long ms = TimeUnit.NANOSECONDS.toMillis(next.deadline - System.nanoTime() + 999_999);
    return (int) Math.max(0, Math.min(ms, Integer.MAX_VALUE));
  }

  private void runDueTimers() {
    long now = System.nanoTime();
    Timer t;
    while ((t = timers.peek()) != null && (t.cancelled || t.deadline - now <= 0)) {
      timers.poll();
      if (!t.cancelled) runSafely(t.action);
    }
  }

  /** The watcher must outlive any failure of one process's handling. */
  private static void runSafely(Runnable r) {
    try {
      r.run();
    } catch (RuntimeException | Error e) {
      report(e);
    }
  }

  private static void readySafely(Watched w, long key) {
    try {
      w.ready(key);
    } catch (RuntimeException | Error e) {
      report(e);
    }
  }

  private static void report(Throwable e) {
    Thread.UncaughtExceptionHandler h = Thread.getDefaultUncaughtExceptionHandler();
    if (h != null) h.uncaughtException(Thread.currentThread(), e);
    if (e instanceof VirtualMachineError) throw (VirtualMachineError) e;
  }
}
