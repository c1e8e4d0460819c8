package com.brontel.android.libraries.zentrik.framework;

import cloud.zentrik.proto.ControlProtos.Signal;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * One session with a remote application: the control channel and the video stream of one server,
 * under one key, with one listener. A session is a {@link ControlStreamer} and a {@link
 * VideoPlayer} used together: {@link #start(Executor)} registers the control channel and then plays
 * the video on a thread of the app's executor; {@link #send(Signal)} sends input; {@link
 * #networkChanged()} registers both channels again from new sockets after the device's network
 * changed; {@link #close()} ends everything within a bounded time.
 *
 * <p>Threads: every method may be called from any thread. {@link #start(Executor)} takes one
 * thread of the executor for as long as the video plays (and through the restart policy's
 * back-offs); frames reach the {@link FrameListener} on that thread. The {@link SessionListener}
 * is called on its own executor, one call at a time, in order. {@link #networkChanged()} waits for
 * the control channel's registration (at most its handshake time-out), so call it from a thread
 * that may wait. A session also keeps one daemon thread of its own while it plays, to notice a
 * frozen picture when no frame comes.
 *
 * <p>Close a session you are done with: it holds native objects and its player's frame listener
 * refers back to it, so the garbage collector alone never releases it.
 *
 * <pre>{@code
 * try (Session session = new Session(config)) {
 *   session.setListener(new SessionListener() {
 *     public void onEnded(int error) { show(VideoPlayer.errorName(error)); }
 *   }, uiExecutor);
 *   session.setFrameListener((frame, number) -> decoder.queue(frame));
 *   session.start(videoExecutor);
 *   session.send(Signals.back());
 * }
 * }</pre>
 */
public final class Session implements AutoCloseable {
  private static final long FREEZE_EXTRA_MICROS = 150_000;
  private static final int FREEZE_WINDOW = 30;
  private static final long WATCH_PERIOD_MS = 10;

  private final SessionConfig config;
  private final ControlStreamer control;
  private final VideoPlayer player;
  private final CompletableFuture<Integer> ended = new CompletableFuture<>();
  private volatile FrameListener frameListener;

  private final Object lock = new Object();
  // Guarded by lock.
  private boolean started;
  private boolean closed;
  private boolean controlUp;
  private boolean controlLossReported;
  private SessionListener listener;
  private Executor listenerExecutor;
  private final ArrayDeque<Runnable> events = new ArrayDeque<>();
  private boolean delivering;
  private ScheduledExecutorService watch;

  // The freeze rule's state, written by the playing thread and read by the watch.
  private final Object freezeLock = new Object();
  // Guarded by freezeLock.
  private boolean playing;
  private boolean firstFrameOfRun;
  private boolean frozen;
  private long lastFrameNanos;
  private final long[] gapsMicros = new long[FREEZE_WINDOW];
  private int numGaps;
  private int nextGap;
  private long gapSumMicros;

  /**
   * Creates the session's streamer and player; touches no network.
   *
   * @param config where the server is, the session's key and the rest
   * @throws IllegalStateException when a native object could not be created (out of memory)
   */
  public Session(SessionConfig config) {
    this.config = Objects.requireNonNull(config, "config");
    control = new ControlStreamer(
        config.control(), config.handshakeTimeoutMs(), config.receiveTimeoutMs());
    try {
      player = new VideoPlayer(config.video(), config.videoParams());
    } catch (RuntimeException e) {
      control.close();
      throw e;
    }
    player.setFrameListener(this::onFrame);
  }

  /**
   * The session's configuration.
   *
   * @return what it was created with
   */
  public SessionConfig config() {
    return config;
  }

  /**
   * Where the session's events go from now on.
   *
   * @param listener the listener; null: events are dropped
   * @param executor where the listener is called, one call at a time; it must not be the executor
   *     that plays the video when that has a single thread, or the events wait for the video's end
   */
  public void setListener(SessionListener listener, Executor executor) {
    synchronized (lock) {
      this.listener = listener;
      this.listenerExecutor =
          listener == null ? null : Objects.requireNonNull(executor, "executor");
    }
  }

  /**
   * Where frames go from the next frame on, on the playing thread; see {@link FrameListener} for
   * how long a frame's bytes stay valid.
   *
   * @param listener the frame listener; null drops the frames
   */
  public void setFrameListener(FrameListener listener) {
    frameListener = listener;
  }

  /**
   * Starts the session as one task of {@code executor}: registers the control channel ({@link
   * SessionListener#onRegistered()} or {@link SessionListener#onControlLost}), then plays the video
   * until {@link #close()} or an error that the restart policy does not answer. The video plays
   * even when the control channel did not register.
   *
   * @param executor runs the session; its thread is taken for as long as the video plays
   * @return completes when the video has ended for good: with the error code that ended it, or
   *     {@link VideoPlayer#ERROR_NONE} when {@link #close()} ended it
   * @throws IllegalStateException when the session was started before or is closed
   */
  public CompletableFuture<Integer> start(Executor executor) {
    Objects.requireNonNull(executor, "executor");
    synchronized (lock) {
      if (closed) {
        throw new IllegalStateException("Session is closed");
      }
      if (started) {
        throw new IllegalStateException("Session was started before");
      }
      started = true;
      ScheduledThreadPoolExecutor timer = new ScheduledThreadPoolExecutor(1, task -> {
        Thread thread = new Thread(task, "zentrik-session-watch");
        thread.setDaemon(true);
        return thread;
      });
      timer.scheduleWithFixedDelay(
          this::checkFreeze, WATCH_PERIOD_MS, WATCH_PERIOD_MS, TimeUnit.MILLISECONDS);
      watch = timer;
    }
    try {
      executor.execute(this::run);
    } catch (RuntimeException e) {
      stopWatch();
      ended.complete(VideoPlayer.ERROR_NONE);
      throw e;
    }
    return ended;
  }

  /**
   * Sends one signal on the control channel. The first failure after a registration tells the
   * listener {@link SessionListener#onControlLost}; later ones, until the channel registers again,
   * do not.
   *
   * @param signal the signal, for instance from {@link Signals}
   * @return {@link ControlResult#OK} when it went out, otherwise why not
   * @throws IllegalStateException when the session is closed
   */
  public ControlResult send(Signal signal) {
    Objects.requireNonNull(signal, "signal");
    ControlResult result = control.sendForResult(signal);
    if (result != ControlResult.OK) {
      synchronized (lock) {
        if (!controlUp) {
          return result;
        }
      }
      controlFailed(result);
    }
    return result;
  }

  /**
   * Registers both channels again from new sockets, as after a change of the device's network
   * (Wi-Fi to mobile): the video continues from a new socket and sends its registration until the
   * server's datagrams arrive there, and the control channel registers anew from a socket of its
   * own. The player's and the streamer's counters carry on. Waits for the control registration, at
   * most its handshake time-out.
   *
   * @return the control registration's result; {@link SessionListener#onRegistered()} or {@link
   *     SessionListener#onControlLost} tells the listener too
   * @throws IllegalStateException when the session is not started or is closed
   */
  public ControlResult networkChanged() {
    synchronized (lock) {
      if (closed) {
        throw new IllegalStateException("Session is closed");
      }
      if (!started) {
        throw new IllegalStateException("Session is not started");
      }
    }
    player.renewSocket();
    ControlResult result = control.connectForResult();
    registered(result);
    return result;
  }

  /**
   * The statistics of the current or last video run; see {@link VideoPlayer#stats()}.
   *
   * @return a snapshot, taken without waiting for the playing thread
   */
  public VideoPlayerStats videoStats() {
    return player.stats();
  }

  /**
   * The control channel's statistics since the session was created; see {@link
   * ControlStreamer#stats()}.
   *
   * @return a snapshot, taken without waiting for a registration in progress
   */
  public ControlStreamerStats controlStats() {
    return control.stats();
  }

  /**
   * Whether a video run is going.
   *
   * @return true while the player runs
   */
  public boolean isPlaying() {
    return player.isRunning();
  }

  /**
   * Ends the session: a registration in progress ends at once, the video stops and both native
   * objects are released; no event is delivered afterwards. Returns within moments, as soon as the
   * playing thread has left the native run (at once when called on that thread, from a frame
   * listener, where the release follows the run's end). Only the first call does anything.
   */
  @Override
  public void close() {
    synchronized (lock) {
      if (closed) {
        return;
      }
      closed = true;
      events.clear();
      lock.notifyAll();
    }
    control.close();
    player.close();
    stopWatch();
  }

  private void run() {
    int error = VideoPlayer.ERROR_NONE;
    try {
      if (isClosed()) {
        return;
      }
      registered(control.connectForResult());
      RestartPolicy policy = config.restartPolicy();
      int restarts = 0;
      while (!isClosed()) {
        beginRun();
        long runStart = System.nanoTime();
        error = player.start();
        boolean reachedFirstFrame = endRun();
        if (isClosed()) {
          error = VideoPlayer.ERROR_NONE;
          break;
        }
        long runMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - runStart);
        if (policy.startsCountAgain(reachedFirstFrame, runMs)) {
          restarts = 0;
        }
        if (policy.restartsAfter(error, restarts)) {
          long delayMs = policy.backoffMs(restarts);
          restarts++;
          int failed = error;
          int restart = restarts;
          emit(l -> l.onRestarting(failed, restart, delayMs));
          if (!waitUnlessClosed(delayMs)) {
            if (isClosed()) {
              error = VideoPlayer.ERROR_NONE;
            }
            break;
          }
          continue;
        }
        int failed = error;
        emit(l -> l.onEnded(failed));
        break;
      }
    } catch (IllegalStateException e) {
      // Closed while the task began a step: the session ends quietly.
      if (!isClosed()) {
        ended.completeExceptionally(e);
      }
    } catch (RuntimeException | Error e) {
      ended.completeExceptionally(e);
      throw e;
    } finally {
      stopWatch();
      ended.complete(error);
    }
  }

  private boolean isClosed() {
    synchronized (lock) {
      return closed;
    }
  }

  // Waits |delayMs| unless the session is closed first; true when not closed.
  private boolean waitUnlessClosed(long delayMs) {
    long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(delayMs);
    synchronized (lock) {
      while (!closed) {
        long left = deadline - System.nanoTime();
        if (left <= 0) {
          return true;
        }
        try {
          TimeUnit.NANOSECONDS.timedWait(lock, left);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return false;
        }
      }
      return false;
    }
  }

  private void registered(ControlResult result) {
    if (result == ControlResult.OK) {
      synchronized (lock) {
        controlUp = true;
        controlLossReported = false;
      }
      emit(SessionListener::onRegistered);
    } else {
      controlFailed(result);
    }
  }

  private void controlFailed(ControlResult reason) {
    synchronized (lock) {
      controlUp = false;
      if (controlLossReported) {
        return;
      }
      controlLossReported = true;
    }
    emit(l -> l.onControlLost(reason));
  }

  // A freeze outlasts the run it began in: the first frame of a restarted run ends it.
  private void beginRun() {
    synchronized (freezeLock) {
      playing = true;
      firstFrameOfRun = false;
      lastFrameNanos = -1;
      numGaps = 0;
      nextGap = 0;
      gapSumMicros = 0;
    }
  }

  // Returns whether the run rendered a frame.
  private boolean endRun() {
    synchronized (freezeLock) {
      playing = false;
      return firstFrameOfRun;
    }
  }

  private void onFrame(ByteBuffer frame, int frameNumber) {
    boolean first = false;
    boolean resumed = false;
    synchronized (freezeLock) {
      long now = System.nanoTime();
      if (!firstFrameOfRun) {
        firstFrameOfRun = true;
        first = true;
      }
      if (lastFrameNanos >= 0) {
        long gap = TimeUnit.NANOSECONDS.toMicros(now - lastFrameNanos);
        if (numGaps == FREEZE_WINDOW) {
          gapSumMicros -= gapsMicros[nextGap];
        } else {
          numGaps++;
        }
        gapsMicros[nextGap] = gap;
        gapSumMicros += gap;
        nextGap = (nextGap + 1) % FREEZE_WINDOW;
      }
      lastFrameNanos = now;
      if (frozen) {
        frozen = false;
        resumed = true;
      }
    }
    if (first) {
      emit(SessionListener::onFirstFrame);
    }
    if (resumed) {
      emit(SessionListener::onResumed);
    }
    FrameListener current = frameListener;
    if (current != null) {
      current.onFrame(frame, frameNumber);
    }
  }

  private void checkFreeze() {
    synchronized (freezeLock) {
      if (!playing || frozen || lastFrameNanos < 0 || numGaps == 0) {
        return;
      }
      long meanMicros = gapSumMicros / numGaps;
      long limitMicros = Math.max(3 * meanMicros, meanMicros + FREEZE_EXTRA_MICROS);
      if (TimeUnit.NANOSECONDS.toMicros(System.nanoTime() - lastFrameNanos) <= limitMicros) {
        return;
      }
      frozen = true;
    }
    emit(SessionListener::onFrozen);
  }

  private void stopWatch() {
    ScheduledExecutorService timer;
    synchronized (lock) {
      timer = watch;
      watch = null;
    }
    if (timer != null) {
      timer.shutdownNow();
    }
  }

  // Queues an event for the listener; the queue is delivered by one task of the listener's
  // executor at a time, so that events arrive one by one and in order.
  private void emit(Consumer<SessionListener> event) {
    Executor executor;
    synchronized (lock) {
      if (closed || listener == null) {
        return;
      }
      SessionListener target = listener;
      events.add(() -> event.accept(target));
      if (delivering) {
        return;
      }
      delivering = true;
      executor = listenerExecutor;
    }
    try {
      executor.execute(this::deliver);
    } catch (RejectedExecutionException e) {
      synchronized (lock) {
        delivering = false;
        events.clear();
      }
    }
  }

  private void deliver() {
    while (true) {
      Runnable event;
      synchronized (lock) {
        event = closed ? null : events.poll();
        if (event == null) {
          delivering = false;
          return;
        }
      }
      try {
        event.run();
      } catch (RuntimeException e) {
        Thread thread = Thread.currentThread();
        thread.getUncaughtExceptionHandler().uncaughtException(thread, e);
      }
    }
  }
}
