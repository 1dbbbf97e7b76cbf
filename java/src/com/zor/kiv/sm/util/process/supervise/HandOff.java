// SPDX-License-Identifier: Apache-2.0
package com.zor.kiv.sm.util.process.supervise;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionStage;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.BiConsumer;
import java.util.function.BiFunction;
import java.util.function.BooleanSupplier;
import java.util.function.Consumer;
import java.util.function.Function;

/**
 * Where the actions that users hang on the library's futures run: a queue drained by a few pool
 * threads, which grows by one thread whenever the threads at work have finished nothing for a while
 * (an action blocks, or waits for another process's end), so that no action waits behind a blocked
 * one for long. The futures themselves are completed where their source completes whenever nothing
 * depends on them yet, which costs no thread hop.
 *
 * <p>The watcher thread queues work with {@link #execute} while it handles a batch of ends and then
 * calls {@link #dispatch} once, so that a pool thread is woken once per batch, not once per end.
 */
final class HandOff {
  // Drainers started for queued work alone; more only when those at work make no progress.
  private static final int DRAINERS = 2;
  static final long STALL_NANOS = TimeUnit.MILLISECONDS.toNanos(5);
  // Queued actions per drainer at work above which one more drainer joins, while there are fewer
  // drainers than processors: a burst of ends is then completed by as many threads as can run.
  private static final int BACKLOG_PER_DRAINER = 64;
  private static final int BUSY_DRAINERS =
      Math.max(DRAINERS, Runtime.getRuntime().availableProcessors());

  // The hand-off whose queue this thread drains, while it does.
  private static final ThreadLocal<HandOff> DRAINING = new ThreadLocal<>();

  private final BooleanSupplier onWatcher;
  private final Thread.UncaughtExceptionHandler failures;
  private final ThreadPoolExecutor pool; // the threads of the first drainers
  private final ThreadPoolExecutor extra; // the threads of drainers added while others are held up
  private final ConcurrentLinkedQueue<Runnable> pending = new ConcurrentLinkedQueue<>();
  // Actions that follow an end the pool handles, taken before the pending ones: an end's actions
  // then run next, not behind every end queued meanwhile.
  private final ConcurrentLinkedQueue<Runnable> soon = new ConcurrentLinkedQueue<>();
  // The library's own work that no caller waits for, taken when no action is queued.
  private final ConcurrentLinkedQueue<Runnable> chores = new ConcurrentLinkedQueue<>();
  private final AtomicInteger drainers = new AtomicInteger();
  private final AtomicInteger queued = new AtomicInteger(); // actions in pending and soon
  private final AtomicLong finished = new AtomicLong(); // actions run to their end: progress
  // Watcher thread only: the progress last seen, and since when (0: no backlog was seen).
  private long seenFinished;
  private long seenSince;
  private volatile boolean startFailed;

  HandOff(
      ThreadFactory threads, BooleanSupplier onWatcher, Thread.UncaughtExceptionHandler failures) {
    this.onWatcher = onWatcher;
    this.failures = failures;
    pool = new ThreadPoolExecutor(
        DRAINERS, DRAINERS, 30, TimeUnit.SECONDS, new LinkedBlockingQueue<>(), threads);
    pool.allowCoreThreadTimeOut(true);
    // No queue: each added drainer runs on an idle thread or a new one.
    extra = new ThreadPoolExecutor(
        0, Integer.MAX_VALUE, 1, TimeUnit.SECONDS, new SynchronousQueue<>(), threads);
  }

  /**
   * A future that completes as source does, with fn of its value. It is completed right where
   * source completes when that is a pool thread or nothing depends on it by then, and otherwise
   * from the pool; the actions that depend on it are queued for the pool, so that they never run
   * where source completes (the watcher thread, a pool thread handling ends, the scan of process
   * groups).
   */
  <T, R> CompletableFuture<R> follow(
      CompletableFuture<T> source, Function<? super T, ? extends R> fn) {
    CompletableFuture<R> f = new Followed<>(this::executeSoon);
    source.whenComplete((value, failure) -> {
      // On a pool thread the completion only queues the actions that depend on f (see Followed).
      if (draining() || f.getNumberOfDependents() == 0) {
        settle(f, value, failure, fn);
        return;
      }
      try {
        execute(() -> settle(f, value, failure, fn));
      } catch (Throwable e) { // no room to queue it: a late action beats a future never done
        settle(f, value, failure, fn);
      }
    });
    return f;
  }

  private static <T, R> void settle(
      CompletableFuture<R> f, T value, Throwable failure, Function<? super T, ? extends R> fn) {
    if (failure != null)
      f.completeExceptionally(failure);
    else
      f.complete(fn.apply(value));
  }

  /**
   * Queues action for the pool. Off the watcher thread a drainer is started at once; the watcher
   * starts them in {@link #dispatch} once per batch.
   */
  void execute(Runnable action) {
    pending.add(action);
    queued.incrementAndGet();
    startDrainersOffWatcher();
  }

  /**
   * Even from a pool thread: the action it runs next may block, and the watcher, asleep, would not
   * see the work queued meanwhile.
   */
  private void startDrainersOffWatcher() {
    if (!onWatcher.getAsBoolean()) startDrainers();
  }

  /** Whether this thread is one of the pool's, running queued work. */
  boolean draining() {
    return DRAINING.get() == this;
  }

  /**
   * Queues action for the pool, ahead of the pending work when a pool thread queues it: what
   * follows an end the pool handles then runs next, not behind every other end queued meanwhile,
   * and still as work of its own, which a blocked action ahead of it does not hold up.
   */
  private void executeSoon(Runnable action) {
    if (draining()) {
      soon.add(action);
      queued.incrementAndGet();
      startDrainersOffWatcher();
    } else {
      execute(action);
    }
  }

  /** Queues work of the library itself that no caller waits for; drainers take it after actions. */
  void executeChore(Runnable chore) {
    chores.add(chore);
    startDrainersOffWatcher();
  }

  /** Whether work waits: the watcher then calls {@link #dispatch} again within STALL_NANOS. */
  boolean backlogged() {
    return !soon.isEmpty() || !pending.isEmpty() || !chores.isEmpty();
  }

  /**
   * On the watcher thread: starts drainers for queued work, one more when the actions queued are
   * many for the drainers at work, and one more when those at work have finished nothing for
   * STALL_NANOS while work waits.
   */
  void dispatch() {
    if (!backlogged()) {
      seenSince = 0;
      return;
    }
    startDrainers();
    int at = drainers.get();
    if (at < BUSY_DRAINERS && queued.get() > BACKLOG_PER_DRAINER * at) addDrainer();
    long now = System.nanoTime();
    long done = finished.get();
    if (seenSince == 0 || done != seenFinished) {
      seenFinished = done;
      seenSince = now;
    } else if (now - seenSince >= STALL_NANOS) {
      addDrainer();
      seenSince = now;
    }
  }

  /** One drainer beyond those at work, on a thread of its own. */
  private void addDrainer() {
    drainers.incrementAndGet();
    start(extra);
  }

  private void startDrainers() {
    while (claimDrainer()) start(pool);
  }

  private boolean claimDrainer() {
    for (int n; (n = drainers.get()) < DRAINERS;) {
      if (drainers.compareAndSet(n, n + 1)) return true;
    }
    return false;
  }

  /** Runs a claimed drainer; when no thread can be had, the claim is given back for a later try. */
  private void start(ThreadPoolExecutor threads) {
    try {
      threads.execute(this::drain);
      startFailed = false;
    } catch (Throwable e) {
      drainers.decrementAndGet();
      if (!startFailed) report(e);
      startFailed = true;
    }
  }

  private void drain() {
    DRAINING.set(this);
    try {
      do {
        for (Runnable action; (action = next()) != null;) {
          runSafely(action);
          finished.incrementAndGet();
        }
        drainers.decrementAndGet();
        // Work queued after the last poll may have seen every drainer still at work.
      } while (backlogged() && claimDrainer());
    } finally {
      DRAINING.remove();
    }
  }

  /**
   * The next work: actions first, since each completes a future that someone waits for, and the
   * library's chores (collecting ended children) once none is queued.
   */
  private Runnable next() {
    Runnable action = soon.poll();
    if (action == null) action = pending.poll();
    if (action == null) return chores.poll();
    queued.decrementAndGet();
    return action;
  }

  private void runSafely(Runnable action) {
    try {
      action.run();
    } catch (Throwable e) {
      report(e);
    }
  }

  private void report(Throwable e) {
    try {
      failures.uncaughtException(Thread.currentThread(), e);
    } catch (Throwable ignored) {
      // Nothing is left to tell; the work goes on.
    }
  }

  /**
   * A future of {@link #follow}. An action hung on it while it is not yet done runs on the pool:
   * the check of its dependents before it is completed where its source completes cannot see an
   * action added in the moment between that check and the completion, which would otherwise run
   * there. Once it is done, actions run in the caller's thread, as on any completed future.
   */
  private static final class Followed<R> extends CompletableFuture<R> {
    private final Executor pool;

    Followed(Executor pool) {
      this.pool = pool;
    }

    @Override
    public <U> CompletableFuture<U> thenApply(Function<? super R, ? extends U> fn) {
      return isDone() ? super.thenApply(fn) : thenApplyAsync(fn, pool);
    }

    @Override
    public CompletableFuture<Void> thenAccept(Consumer<? super R> action) {
      return isDone() ? super.thenAccept(action) : thenAcceptAsync(action, pool);
    }

    @Override
    public CompletableFuture<Void> thenRun(Runnable action) {
      return isDone() ? super.thenRun(action) : thenRunAsync(action, pool);
    }

    @Override
    public <U, V> CompletableFuture<V> thenCombine(
        CompletionStage<? extends U> other, BiFunction<? super R, ? super U, ? extends V> fn) {
      return isDone() ? super.thenCombine(other, fn) : thenCombineAsync(other, fn, pool);
    }

    @Override
    public <U> CompletableFuture<Void> thenAcceptBoth(
        CompletionStage<? extends U> other, BiConsumer<? super R, ? super U> action) {
      return isDone()
          ? super.thenAcceptBoth(other, action)
          : thenAcceptBothAsync(other, action, pool);
    }

    @Override
    public CompletableFuture<Void> runAfterBoth(CompletionStage<?> other, Runnable action) {
      return isDone() ? super.runAfterBoth(other, action) : runAfterBothAsync(other, action, pool);
    }

    @Override
    public <U> CompletableFuture<U> applyToEither(
        CompletionStage<? extends R> other, Function<? super R, U> fn) {
      return isDone() ? super.applyToEither(other, fn) : applyToEitherAsync(other, fn, pool);
    }

    @Override
    public CompletableFuture<Void> acceptEither(
        CompletionStage<? extends R> other, Consumer<? super R> action) {
      return isDone() ? super.acceptEither(other, action) : acceptEitherAsync(other, action, pool);
    }

    @Override
    public CompletableFuture<Void> runAfterEither(CompletionStage<?> other, Runnable action) {
      return isDone()
          ? super.runAfterEither(other, action)
          : runAfterEitherAsync(other, action, pool);
    }

    @Override
    public <U> CompletableFuture<U> thenCompose(
        Function<? super R, ? extends CompletionStage<U>> fn) {
      return isDone() ? super.thenCompose(fn) : thenComposeAsync(fn, pool);
    }

    @Override
    public CompletableFuture<R> whenComplete(BiConsumer<? super R, ? super Throwable> action) {
      return isDone() ? super.whenComplete(action) : whenCompleteAsync(action, pool);
    }

    @Override
    public <U> CompletableFuture<U> handle(BiFunction<? super R, Throwable, ? extends U> fn) {
      return isDone() ? super.handle(fn) : handleAsync(fn, pool);
    }

    @Override
    public CompletableFuture<R> exceptionally(Function<Throwable, ? extends R> fn) {
      return isDone() ? super.exceptionally(fn) : exceptionallyAsync(fn, pool);
    }

    @Override
    public CompletableFuture<R> exceptionallyCompose(
        Function<Throwable, ? extends CompletionStage<R>> fn) {
      return isDone() ? super.exceptionallyCompose(fn) : exceptionallyComposeAsync(fn, pool);
    }
  }
}
