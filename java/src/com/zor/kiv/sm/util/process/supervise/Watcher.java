// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Function;

/**
 * The one thread that watches every supervised process of the virtual machine. It sleeps in {@code
 * epoll_wait} over the processes' pidfds; a pidfd becomes readable when its process ends, and the
 * watcher then hands the ended processes of each turn, in batches, to the {@link HandOff}'s pool,
 * whose threads read each child's status, complete its futures and later collect the child and
 * close its pidfd. So the watcher's own work per end is a test of its key and a place in a chunk:
 * with many ends at once it keeps up with the kernel, and what each end costs (the look-up of its
 * handler included) is spread over the pool's threads.
 * Other threads hand it work through a queue and wake it
 * through an eventfd, which also ends the sleep when a new timer is nearer than the current one.
 * Nothing here polls: the thread wakes only for an ended process, a task, a timer, or work of the
 * {@link HandOff} that waits for a pool thread.
 *
 * <p>The thread outlives any throwable of its own work; should it still end, the next use starts
 * another over the same state.
 */
final class Watcher implements Runnable {
  /**
   * Something watched: {@link #ready(long)} runs on the watcher thread, with the key {@link #watch}
   * returned, when its descriptor is ready (possibly before {@code watch} has returned).
   */
  interface Watched {
    void ready(long key);
  }

  private static final long WAKE_KEY = 0;
  // Set in the key of a watch whose handler runs on the hand-off's pool (see watchOnPool): the
  // watcher thread hands such a key over as it stands, and the pool looks up its handler.
  private static final long ON_POOL = 1L << 62;
  // The ended processes a pool thread gathers while it handles one chunk of ready descriptors.
  private static final ThreadLocal<ArrayList<SupervisedProcess>> RELEASING = new ThreadLocal<>();
  // Ready descriptors gathered before they go to the pool, within a batch from epoll_wait: the
  // first of a full batch should not wait for the watcher to look up all the others.
  private static final int HAND_OVER_EVERY = 32;
  // Ended processes collected by one chore of the pool.
  private static final int RELEASES_PER_CHORE = 16;
  // Ready descriptors handled by one action of the pool.
  private static final int READY_PER_ACTION = 16;
  // After a transient error (no memory) the handling of an end is tried again this much later.
  private static final long RETRY_NANOS = TimeUnit.MILLISECONDS.toNanos(10);
  private static final int MAX_AWAIT_BACKOFF_MS = 1000;
  private static final Object START_LOCK = new Object();
  private static volatile Watcher instance;

  private final int epfd;
  private final int eventFd;
  private final ThreadFactory threads;
  private final ConcurrentHashMap<Long, Watched> watched = new ConcurrentHashMap<>();
  private final AtomicLong nextKey = new AtomicLong(WAKE_KEY + 1);
  private final ConcurrentLinkedQueue<Runnable> tasks = new ConcurrentLinkedQueue<>();
  private final Timers timers = new Timers(); // watcher thread only
  private final HandOff handOff;
  // Watcher thread only: ended processes to be collected, gathered while one batch is handled.
  private final ArrayList<SupervisedProcess> toRelease = new ArrayList<>();
  // Watcher thread only: the keys of descriptors ready this turn whose handlers run on the pool.
  private long[] forPool = new long[2 * HAND_OVER_EVERY];
  private int forPoolCount;
  private int awaitFailures; // watcher thread only: epoll_wait failures in a row
  private volatile Thread thread;

  private Watcher(int epfd, int eventFd, ThreadFactory threads) {
    this.epfd = epfd;
    this.eventFd = eventFd;
    this.threads = threads;
    handOff = new HandOff(threads, this::onWatcher, (t, e) -> report(e));
  }

  /**
   * The watcher of this virtual machine, started on first use and restarted should it have ended.
   */
  static Watcher get() throws IOException {
    Watcher w = instance;
    if (w != null && w.running()) return w;
    synchronized (START_LOCK) {
      if (instance == null) instance = open(Watcher::daemon);
      instance.startThread();
      return instance;
    }
  }

  /** A watcher of its own, whose threads (its own and the pool's) come from threads. */
  static Watcher open(ThreadFactory threads) throws IOException {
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
    return new Watcher(epfd, eventFd, threads);
  }

  private boolean running() {
    Thread t = thread;
    return t != null && t.isAlive();
  }

  /** Starts the watcher thread unless it runs; the state it works on stays as it was. */
  synchronized void startThread() throws IOException {
    if (running()) return;
    try {
      Thread t = threads.newThread(this);
      if (t == null) throw new IOException("cannot start the watcher thread");
      thread = t; // before it runs, which compares itself with it
      t.start();
    } catch (IOException e) {
      throw e;
    } catch (Throwable e) { // no thread to be had now: the next use tries again
      throw new IOException("cannot start the watcher thread: " + e, e);
    }
  }

  private static Thread daemon(Runnable r) {
    boolean watcher = r instanceof Watcher;
    Thread t =
        new Thread(null, r, watcher ? "zp-process-watcher" : "zp-process-completion", 256 * 1024);
    t.setDaemon(true);
    return t;
  }

  private boolean onWatcher() {
    return Thread.currentThread() == thread;
  }

  /**
   * A future that completes as source does, with fn of its value, for users: what they make depend
   * on it runs on the hand-off's pool, never on the watcher (see {@link HandOff#follow}).
   */
  <T, R> CompletableFuture<R> follow(
      CompletableFuture<T> source, Function<? super T, ? extends R> fn) {
    return handOff.follow(source, fn);
  }

  /**
   * p has ended and its status is known. Its child is collected and its pidfd closed on the pool,
   * as a chore after the actions that wait (unless a waiting thread does it first): the kernel's
   * release of a process and of a descriptor takes several times as long as reading a status, and
   * would hold up the ends that follow. From the watcher thread they go in one batch per turn, and
   * from a pool thread in one per chunk of ready descriptors.
   */
  void releaseLater(SupervisedProcess p) {
    ArrayList<SupervisedProcess> gathering = onWatcher() ? toRelease : RELEASING.get();
    if (gathering != null)
      gathering.add(p);
    else
      handOff.executeChore(p::release);
  }

  /**
   * Hands the ended processes gathered this turn to the pool, which collects them, in chores short
   * enough that the pool's progress shows between them. Each chunk is dropped from the list once it
   * is queued: should queueing fail (no memory), the chunks not yet queued stay for a later turn,
   * which comes within RETRY_NANOS, and none is handed over twice.
   */
  private void handOverReleases() {
    try {
      while (!toRelease.isEmpty()) {
        List<SupervisedProcess> head =
            toRelease.subList(0, Math.min(toRelease.size(), RELEASES_PER_CHORE));
        handOff.executeChore(releasing(List.copyOf(head)));
        head.clear();
      }
    } catch (Throwable e) {
      report(e);
    }
  }

  /** A chore that collects each of ended. */
  private static Runnable releasing(List<SupervisedProcess> ended) {
    return () -> {
      for (SupervisedProcess p : ended) p.release();
    };
  }

  /**
   * Watches fd once: w runs on the watcher thread when fd becomes readable, and then it must either
   * {@link #rearm} the watch or {@link #forget} it and close fd. Any thread may call it.
   */
  long watch(int fd, Watched w) throws IOException {
    return register(fd, w, 0);
  }

  private long register(int fd, Watched w, long tag) throws IOException {
    long key = nextKey.getAndIncrement() | tag;
    watched.put(key, w);
    int rc = Native.watch(epfd, fd, key, true);
    if (rc != 0) {
      watched.remove(key);
      throw new IOException("epoll_ctl: " + LaunchException.nameOf(rc));
    }
    return key;
  }

  /**
   * As {@link #watch}, but w runs on the hand-off's pool, in a batch with the other descriptors
   * ready in the same turn, and may run at the same time as the handlers of other watches: the
   * watcher thread itself only gathers the ready descriptors and hands them over.
   */
  long watchOnPool(int fd, Watched w) throws IOException {
    return register(fd, w, ON_POOL);
  }

  /** In the handler of a readiness: watch fd for the next readiness too. */
  void rearm(long key, int fd) {
    if (Native.rearm(epfd, fd, key) != 0) watched.remove(key);
  }

  /** In the handler of a readiness: the watch has ended; the caller closes fd, which removes it. */
  void forget(long key) {
    watched.remove(key);
  }

  /** Runs task on the watcher thread. */
  void execute(Runnable task) {
    tasks.add(task);
    Native.wake(eventFd);
    if (!running()) {
      try {
        startThread();
      } catch (IOException e) { // the task waits for the next use that starts the thread
        report(e);
      }
    }
  }

  /** On the watcher thread: runs action after delayNanos unless the timer is cancelled first. */
  Timers.Timer schedule(long delayNanos, Runnable action) {
    return timers.schedule(delayNanos, action);
  }

  @Override
  public void run() {
    long[] keys = new long[256];
    for (;;) {
      try {
        turn(keys);
      } catch (Throwable e) { // no memory for a moment, say: the next turn tries again
        report(e);
      }
    }
  }

  /**
   * One turn of the loop: the ends and wake-ups that are ready, then tasks and timers, and what they gathered for the pool.
   */
  private void turn(long[] keys) {
    int n = Native.await(epfd, keys, nextTimeoutMs());
    if (n < 0) {
      awaitFailed(-n);
      n = 0;
    } else {
      awaitFailures = 0;
    }
    for (int i = 0; i < n; i++) {
      if (keys[i] == WAKE_KEY) {
        Native.drain(eventFd);
        continue;
      }
      if ((keys[i] & ON_POOL) != 0) {
        addForPool(keys[i]);
      } else {
        Watched w = watched.get(keys[i]);
        if (w != null) readySafely(w, keys[i]);
      }
      if (i % HAND_OVER_EVERY == HAND_OVER_EVERY - 1) {
        handOverReady();
        handOff.dispatch();
      }
    }
    handOverReady();
    for (Runnable task; (task = tasks.poll()) != null;) runSafely(task);
    runDueTimers();
    handOverReady(); // those a timer put back after an error
    handOverReleases();
    handOff.dispatch();
  }

  /** On the watcher thread: a key whose handler runs on the pool, for the next hand-over. */
  private void addForPool(long key) {
    if (forPoolCount == forPool.length) forPool = Arrays.copyOf(forPool, 2 * forPoolCount);
    forPool[forPoolCount++] = key;
  }

  /**
   * Hands the keys gathered for the pool to it, a few to an action. Should queueing fail (no
   * memory), the keys not yet queued stay for a later hand-over, within RETRY_NANOS, and none is
   * handed over twice; the rest of the batch from epoll_wait is still read, since its descriptors
   * report only once.
   */
  private void handOverReady() {
    int from = 0;
    try {
      while (from < forPoolCount) {
        int to = Math.min(forPoolCount, from + READY_PER_ACTION);
        long[] chunk = Arrays.copyOfRange(forPool, from, to);
        handOff.execute(() -> readyOnPool(chunk));
        from = to;
      }
    } catch (Throwable e) {
      report(e);
    } finally {
      System.arraycopy(forPool, from, forPool, 0, forPoolCount - from);
      forPoolCount -= from;
    }
  }

  /**
   * On a pool thread: handles one chunk of ready descriptors, and then collects the processes they
   * ended in one chore (at once, should no chore be queued), after the actions their ends queued.
   */
  private void readyOnPool(long[] chunk) {
    ArrayList<SupervisedProcess> ended = startGathering(chunk.length);
    try {
      for (long key : chunk) readyOnPool(key);
    } finally {
      if (ended != null) {
        RELEASING.remove();
        releaseAll(ended);
      }
    }
  }

  /**
   * Room for the processes a chunk ends, set for releaseLater; null when there is no memory for
   * it, and each end then queues its own chore, as off the pool. The chunk's ends are handled
   * either way.
   */
  private static ArrayList<SupervisedProcess> startGathering(int n) {
    try {
      ArrayList<SupervisedProcess> ended = new ArrayList<>(n);
      RELEASING.set(ended);
      return ended;
    } catch (VirtualMachineError e) {
      return null;
    }
  }

  private void releaseAll(List<SupervisedProcess> ended) {
    if (ended.isEmpty()) return;
    try {
      handOff.executeChore(releasing(ended));
    } catch (Throwable e) { // no room to queue the chore: collected now, before their actions
      for (SupervisedProcess p : ended) p.release();
    }
  }

  /**
   * On a pool thread: handles one ready descriptor, unless its watch was forgotten meanwhile.
   * After an error of the virtual machine it is handed to the pool again a little later, as
   * {@link #readySafely} does on the watcher thread.
   */
  private void readyOnPool(long key) {
    try {
      Watched w = watched.get(key);
      if (w != null) w.ready(key);
    } catch (VirtualMachineError e) {
      report(e);
      try {
        execute(() -> timers.schedule(RETRY_NANOS, () -> addForPool(key)));
      } catch (Throwable again) {
        report(again);
      }
    } catch (Throwable e) {
      report(e);
    }
  }

  /**
   * epoll_wait failed, which it does not for a sound epoll set: told once, then waited on with a
   * growing pause rather than tried again at once, so that a set that stays broken does not spin.
   */
  private void awaitFailed(int errno) {
    if (awaitFailures++ == 0)
      report(new IOException("epoll_wait: " + LaunchException.nameOf(errno)));
    long ms = Math.min(MAX_AWAIT_BACKOFF_MS, 1L << Math.min(awaitFailures, 10));
    LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(ms));
  }

  private int nextTimeoutMs() {
    if (!tasks.isEmpty()) return 0;
    int ms = timers.millisToNext();
    if (handOff.backlogged())
      ms = atMost(ms, (int) TimeUnit.NANOSECONDS.toMillis(HandOff.STALL_NANOS));
    // Ends or releases that a hand-over could not queue (no memory) are tried again soon: no
    // readiness of theirs will come again to wake the thread.
    if (forPoolCount > 0 || !toRelease.isEmpty())
      ms = atMost(ms, (int) TimeUnit.NANOSECONDS.toMillis(RETRY_NANOS));
    return ms;
  }

  /** A timeout of epoll_wait (negative: none) cut to at most limit ms. */
  private static int atMost(int ms, int limit) {
    return ms < 0 ? limit : Math.min(ms, limit);
  }

  private void runDueTimers() {
    for (Timers.Timer t; (t = timers.nextDue()) != null;) runSafely(t.action);
  }

  private static void runSafely(Runnable r) {
    try {
      r.run();
    } catch (Throwable e) {
      report(e);
    }
  }

  /**
   * Handles one ready descriptor. After an error of the virtual machine (no memory, no stack) its
   * handling is tried again a little later, since the descriptor, reported once, is not reported
   * again; handlers are written to be run again.
   */
  private void readySafely(Watched w, long key) {
    try {
      w.ready(key);
    } catch (VirtualMachineError e) {
      report(e);
      runSafely(() -> timers.schedule(RETRY_NANOS, () -> readySafely(w, key)));
    } catch (Throwable e) {
      report(e);
    }
  }

  private static void report(Throwable e) {
    try {
      Thread.UncaughtExceptionHandler h = Thread.getDefaultUncaughtExceptionHandler();
      if (h != null) h.uncaughtException(Thread.currentThread(), e);
    } catch (Throwable ignored) {
      // The handler failed too; the watcher goes on all the same.
    }
  }
}
