// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Field;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/** The watcher thread, its hand-off to the pool and its timers, under faults. */
class WatcherTest {
  private static final String PROBE = System.getProperty("zp.probe");

  /** Threads as the library makes them, except that the first failures creations fail. */
  private static final class Threads implements ThreadFactory {
    final AtomicInteger failures;
    final List<Thread> made = new ArrayList<>();

    Threads(int failures) {
      this.failures = new AtomicInteger(failures);
    }

    @Override
    public synchronized Thread newThread(Runnable r) {
      if (failures.getAndDecrement() > 0)
        throw new OutOfMemoryError("unable to create native thread");
      Thread t = new Thread(r, "watcher-test");
      t.setDaemon(true);
      made.add(t);
      return t;
    }
  }

  private static Watcher started(ThreadFactory threads) throws IOException {
    Watcher w = Watcher.open(threads);
    w.startThread();
    return w;
  }

  /** Runs on the watcher thread and waits for it. */
  private static void onWatcher(Watcher w, Runnable r) throws Exception {
    CompletableFuture<Void> done = new CompletableFuture<>();
    w.execute(() -> {
      r.run();
      done.complete(null);
    });
    done.get(30, TimeUnit.SECONDS);
  }

  @Test
  void watcherOutlivesErrorsOfItsTasksAndHandlers() throws Exception {
    Watcher w = started(new Threads(0));
    w.execute(() -> { throw new OutOfMemoryError("a moment without heap"); });
    w.execute(() -> { throw new StackOverflowError(); });
    onWatcher(w, () -> {});

    // A handler that fails for want of memory is run again: its descriptor reports only once. So
    // is one that runs on the pool, and it runs there, not on the watcher thread.
    Thread[] watcherThread = new Thread[1];
    onWatcher(w, () -> watcherThread[0] = Thread.currentThread());
    for (boolean onPool : new boolean[] {false, true}) {
      int fd = Native.eventCreate();
      AtomicInteger calls = new AtomicInteger();
      CompletableFuture<Thread> handled = new CompletableFuture<>();
      Watcher.Watched handler = key -> {
        if (calls.incrementAndGet() == 1) throw new OutOfMemoryError("a moment without heap");
        w.forget(key);
        handled.complete(Thread.currentThread());
      };
      if (onPool)
        w.watchOnPool(fd, handler);
      else
        w.watch(fd, handler);
      Native.wake(fd);
      Thread ranOn = handled.get(30, TimeUnit.SECONDS);
      assertEquals(2, calls.get(), onPool ? "on the pool" : "on the watcher");
      assertEquals(!onPool, ranOn == watcherThread[0], "whether it ran on the watcher thread");
      Native.close(fd);
    }
  }

  /** A queue of the pool whose first additions fail, as they do for want of memory. */
  private static final class FailingQueue extends ConcurrentLinkedQueue<Runnable> {
    private static final long serialVersionUID = 1L;

    final AtomicInteger failures;

    FailingQueue(int failures) {
      this.failures = new AtomicInteger(failures);
    }

    @Override
    public boolean add(Runnable r) {
      if (failures.getAndDecrement() > 0) throw new OutOfMemoryError("a moment without heap");
      return super.add(r);
    }
  }

  @Test
  void endsThatCouldNotBeHandedToThePoolAreHandedOverLater() throws Exception {
    Watcher w = started(new Threads(0));
    onWatcher(w, () -> {}); // it sleeps in epoll_wait now, and nothing else will wake it
    Field handOffField = Watcher.class.getDeclaredField("handOff");
    handOffField.setAccessible(true);
    Object handOff = handOffField.get(w);
    Field pending = handOff.getClass().getDeclaredField("pending");
    pending.setAccessible(true);
    FailingQueue failing = new FailingQueue(1);
    pending.set(handOff, failing);

    int fd = Native.eventCreate();
    CompletableFuture<Void> handled = new CompletableFuture<>();
    w.watchOnPool(fd, key -> {
      w.forget(key);
      handled.complete(null);
    });
    Native.wake(fd); // reported once: the failed hand-over must be tried again of itself
    handled.get(30, TimeUnit.SECONDS);
    assertTrue(failing.failures.get() < 0, "the first hand-over failed");
    Native.close(fd);
  }

  @Test
  void handOffWaitsOutAPoolThatCannotStartAThread() throws Exception {
    Threads threads = new Threads(0);
    Watcher w = started(threads);
    threads.failures.set(3); // from now on, the pool's first threads cannot be had
    CompletableFuture<String> source = new CompletableFuture<>();
    CompletableFuture<String> followed = w.follow(source, s -> s + "!");
    CompletableFuture<String> action = followed.thenApply(s -> s + "?");
    onWatcher(w, () -> source.complete("end"));
    assertEquals("end!?", action.get(30, TimeUnit.SECONDS));
    assertTrue(threads.failures.get() <= 0, "the failed starts were tried again");
    onWatcher(w, () -> {});
  }

  @Test
  void futureWithoutDependentsCompletesWhereItsSourceDoes() throws Exception {
    Watcher w = started(new Threads(0));
    CompletableFuture<String> source = new CompletableFuture<>();
    CompletableFuture<String> followed = w.follow(source, s -> s);
    onWatcher(w, () -> {
      source.complete("end");
      assertTrue(followed.isDone());
    });
    assertEquals("end", followed.getNow(null));
  }

  @Test
  void endedWatcherThreadIsReplacedOnNextUse() throws Exception {
    List<Thread> made = new ArrayList<>();
    ThreadFactory threads = r -> {
      // The first watcher thread ends at once, as one that died would.
      Thread t = new Thread(made.isEmpty() ? () -> {} : r, "watcher-test");
      t.setDaemon(true);
      made.add(t);
      return t;
    };
    Watcher w = started(threads);
    made.get(0).join();
    onWatcher(w, () -> {});

    Watcher refused = Watcher.open(new Threads(1));
    assertThrows(IOException.class, refused::startThread, "no thread to be had");
    refused.startThread();
    onWatcher(refused, () -> {});
  }

  /**
   * A watcher whose epoll set has been swapped for a descriptor that is none (an eventfd under the
   * same number), so that every epoll call fails; null when the number went elsewhere.
   */
  private static Watcher brokenWatcher(Threads threads) throws Exception {
    Watcher w = started(threads);
    onWatcher(w, () -> {}); // it sleeps in epoll_wait now
    Field field = Watcher.class.getDeclaredField("epfd");
    field.setAccessible(true);
    int epfd = field.getInt(w);
    Native.close(epfd);
    int stand = Native.eventCreate(); // stays open: the number must not name another epoll set
    if (stand != epfd) return null;
    w.execute(() -> {}); // ends the sleep on the old set; the next epoll_wait fails
    return w;
  }

  @Test
  void failingEpollWaitDoesNotSpin() throws Exception {
    Threads threads = new Threads(0);
    Watcher w = brokenWatcher(threads);
    assumeTrue(w != null, "the epoll set's number was taken meanwhile");
    Thread watcher = threads.made.get(0);
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    Thread.sleep(200);
    long cpu0 = mx.getThreadCpuTime(watcher.getId());
    Thread.sleep(1000);
    long cpu = mx.getThreadCpuTime(watcher.getId()) - cpu0;
    assertTrue(
        cpu < TimeUnit.MILLISECONDS.toNanos(300), "CPU of the watcher in 1 s: " + cpu + " ns");
    onWatcher(w, () -> {}); // tasks still run, if late
  }

  @Test
  void processThatCannotBeWatchedIsKilledAndLeavesNoDescriptor() throws Exception {
    Watcher w = brokenWatcher(new Threads(0));
    assumeTrue(w != null, "the epoll set's number was taken meanwhile");
    Set<String> before = pipesAndPidfds();
    IOException e =
        assertThrows(IOException.class, () -> new Launcher(PROBE, "sleep", "60").start(w));
    assertFalse(e instanceof LaunchException, "the program ran: " + e);
    assertTrue(e.getMessage().contains("ran as process"), e.getMessage());
    assertTrue(e.getMessage().contains("killed"), e.getMessage());
    Set<String> left = pipesAndPidfds();
    left.removeAll(before);
    assertEquals(Set.of(), left, "its pidfd and pipes are closed at once");
  }

  /**
   * This JVM's pipes and pidfds, each as its number and what it names, so that one closed meanwhile
   * by another test's collected stream, or a file the JVM opens for itself, does not count.
   */
  private static Set<String> pipesAndPidfds() throws IOException {
    Set<String> found = new HashSet<>();
    try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
      for (Path fd : (Iterable<Path>) fds::iterator) {
        try {
          String target = Files.readSymbolicLink(fd).toString();
          if (target.startsWith("pipe:") || target.equals("anon_inode:[pidfd]")) {
            found.add(fd.getFileName() + " " + target);
          }
        } catch (IOException closedMeanwhile) {
          // The listing's own descriptor, or one closed since the listing.
        }
      }
    }
    return found;
  }

  @Test
  void blockedActionsHoldUpNeitherLaterEndsNorEachOther() throws Exception {
    CountDownLatch release = new CountDownLatch(1);
    SupervisedProcess last = new Launcher(PROBE, "sleep", "60").start();
    List<CompletableFuture<?>> blocked = new ArrayList<>();
    for (int i = 0; i < 10; i++) {
      SupervisedProcess p = new Launcher("/bin/sh", "-c", "read line").start();
      // Half wait for a latch, half for the end of a process that ends after them all.
      blocked.add(
          p.onExit().thenRun(i % 2 == 0 ? () -> await(release) : () -> last.onExit().join()));
      p.getOutputStream().close();
      p.waitFor();
    }
    List<CompletableFuture<?>> later = new ArrayList<>();
    for (int i = 0; i < 50; i++) {
      SupervisedProcess p = new Launcher(PROBE, "exit", "0").start();
      later.add(p.onExit().thenRun(() -> {}));
    }
    CompletableFuture.allOf(later.toArray(new CompletableFuture<?>[0])).get(30, TimeUnit.SECONDS);
    last.destroyForcibly();
    release.countDown();
    CompletableFuture.allOf(blocked.toArray(new CompletableFuture<?>[0])).get(30, TimeUnit.SECONDS);
    // The threads added for the blocked actions leave once idle, and the pool is back to its size.
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    while (completionThreads() > 2 && System.nanoTime() < deadline) Thread.sleep(50);
    assertTrue(completionThreads() <= 2, "completion threads: " + completionThreads());
  }

  private static long completionThreads() {
    return Thread.getAllStackTraces().keySet().stream()
        .filter(t -> t.getName().equals("zp-process-completion"))
        .count();
  }

  @Test
  void blockedActionHoldsUpNoOtherActionOfEndsHandledWithIt() throws Exception {
    // Ends that arrive together are handled together; an action that blocks on one of them must
    // hold up neither another action on the same process (one hung before it, one after) nor the
    // actions of the others. The watcher is kept busy while they all end, so that it finds them
    // in one turn, the first one first.
    CountDownLatch release = new CountDownLatch(1);
    List<SupervisedProcess> all = new ArrayList<>();
    for (int i = 0; i < 16; i++) all.add(new Launcher(PROBE, "sleep", "60").start());
    List<CompletableFuture<?>> others = new ArrayList<>();
    others.add(all.get(0).onExit().thenRun(() -> {}));
    CompletableFuture<?> blocked = all.get(0).onExit().thenRun(() -> await(release));
    others.add(all.get(0).onExit().thenRun(() -> {}));
    for (SupervisedProcess p : all.subList(1, all.size())) others.add(p.onExit().thenRun(() -> {}));
    CountDownLatch busy = new CountDownLatch(1);
    Watcher.get().execute(() -> {
      busy.countDown();
      sleepQuietly(300);
    });
    await(busy);
    all.get(0).destroyForcibly();
    sleepQuietly(20); // ends before the others, while the watcher is still busy
    try {
      for (SupervisedProcess p : all.subList(1, all.size())) p.destroyForcibly();
      CompletableFuture.allOf(others.toArray(new CompletableFuture<?>[0]))
          .get(30, TimeUnit.SECONDS);
      assertFalse(blocked.isDone(), "the blocked action is still held");
    } finally {
      release.countDown();
      for (SupervisedProcess p : all) p.destroyForcibly();
    }
    blocked.get(30, TimeUnit.SECONDS);
  }

  private static void sleepQuietly(long ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private static void await(CountDownLatch latch) {
    try {
      latch.await();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  @Test
  void timersRunInDeadlineOrderAndCancelledOnesLeaveAtOnce() throws Exception {
    Timers timers = new Timers();
    List<String> ran = new ArrayList<>();
    Timers.Timer far = timers.schedule(TimeUnit.HOURS.toNanos(1), () -> ran.add("far"));
    List<Timers.Timer> cancelled = new ArrayList<>();
    for (int i = 0; i < 1000; i++) {
      cancelled.add(timers.schedule(TimeUnit.MINUTES.toNanos(1), () -> ran.add("cancelled")));
    }
    Timers.Timer later = timers.schedule(TimeUnit.MILLISECONDS.toNanos(20), () -> ran.add("b"));
    Timers.Timer sooner = timers.schedule(TimeUnit.MILLISECONDS.toNanos(1), () -> ran.add("a"));
    for (Timers.Timer t : cancelled) t.cancel();
    assertEquals(3, timers.size(), "cancelled timers are gone before their time");
    Thread.sleep(30);
    for (Timers.Timer t; (t = timers.nextDue()) != null;) t.action.run();
    // By deadline, not by the order of scheduling (unless this thread slept between the two).
    assertEquals(sooner.deadline - later.deadline < 0 ? List.of("a", "b") : List.of("b", "a"), ran);
    far.cancel();
    assertEquals(-1, timers.millisToNext());
  }
}
