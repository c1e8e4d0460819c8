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
import java.util.concurrent.TimeoutException;
import java.util.function.Consumer;

/**
 * One session with a remote application: the control channel and the video stream of one server,
 * under one key, with one listener. A session is a {@link ControlStreamer} and a {@link
 * VideoPlayer} used together: {@link #start(Executor)} registers the control channel and then plays
 * the video on a thread of the app's executor; {@link #send(Signal)} sends input; {@link
 * #networkChanged()} registers both channels again from new sockets after the device's network
 * changed, and tells whether the video followed; {@link #close()} ends everything within a bounded
 * time.
 *
 * <p>A host name as the server's address is resolved to an IPv4 address when the session starts
 * (and before each restart) and again at each {@link #networkChanged()}, on a thread of its own;
 * the session waits for it at most {@link #RESOLVE_TIMEOUT_MS} (and not at all once closed).
 *
 * <p>Threads: every method may be called from any thread. {@link #start(Executor)} takes one
 * thread of the executor for as long as the video plays (and through the restart policy's
 * back-offs); frames reach the {@link FrameListener} on that thread. The {@link SessionListener}
 * is called on its own executor, one call at a time, in order. {@link #networkChanged()} waits for
 * the control channel's registration and for the video on the new socket (at most the larger of
 * the handshake time-out and {@link SessionConfig#networkChangeTimeoutMs()}, plus a host name's
 * lookup), so call it from a thread that may wait. A session also keeps one daemon thread of its own while it plays, to notice a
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
  /** The longest a session waits for a host name's lookup, in ms. */
  public static final long RESOLVE_TIMEOUT_MS = 5000;

  private static final long FREEZE_EXTRA_MICROS = 150_000;
  private static final long FOLLOW_POLL_MS = 2;
  private static final int FREEZE_WINDOW = 30;
  private static final long WATCH_PERIOD_MS = 10;

  private final SessionConfig config;
  private final ControlStreamer control;
  private final VideoPlayer player;
  private final CompletableFuture<Integer> ended = new CompletableFuture<>();
  // Completed by close(): ends every wait for a lookup.
  private final CompletableFuture<String> closing = new CompletableFuture<>();
  private volatile FrameListener frameListener;
  // One network change at a time.
  private final Object networkLock = new Object();

  private final Object lock = new Object();
  // Guarded by lock.
  private boolean started;
  private boolean closed;
  private boolean controlUp;
  private boolean controlLossReported;
  private ControlResult lastControlFailure = ControlResult.OK;
  private SessionListener listener;
  private Executor listenerExecutor;
  private final ArrayDeque<Runnable> events = new ArrayDeque<>();
  private boolean delivering;
  private ScheduledExecutorService watch;
  // Counts the video runs; a run's number goes with the error the session ends it with.
  private int runNumber;
  private boolean runGoing;
  private int endingRun = -1;
  private int endingError = VideoPlayer.ERROR_NONE;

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
   * (Wi-Fi to mobile), and tells whether the video followed. A host name is looked up again first.
   * The video continues from a new socket and sends its registration until the server's datagrams
   * arrive there, and the control channel registers anew from a socket of its own; the player's
   * and the streamer's counters carry on. The call waits for the control registration (at most its
   * handshake time-out) and for the first valid video datagram on the new socket, at most {@link
   * SessionConfig#networkChangeTimeoutMs()} from the call.
   *
   * <p>When none comes by then, the server did not move the stream to the new address: the session
   * ends the video run with {@link VideoPlayer#ERROR_NOT_FOLLOWED}, and the restart policy decides
   * what follows: {@link SessionListener#onRestarting} and a fresh run (a new socket and a new
   * registration, which a server that starts a stream for every registration answers) when the
   * policy names that error, {@link SessionListener#onEnded} otherwise. When the name gives no
   * address, nothing is renewed, the control channel is lost ({@link
   * SessionListener#onControlLost} with {@link ControlResult#UNRESOLVED}) and the video run ends
   * with {@link VideoPlayer#ERROR_HOST_UNRESOLVED}, under the same policy.
   *
   * @return {@link ControlResult#OK} when the control channel registered again and the video came
   *     to the new socket (or no video run was going); otherwise the control registration's failure,
   *     {@link ControlResult#UNRESOLVED} or {@link ControlResult#NOT_FOLLOWED}. {@link
   *     SessionListener#onRegistered()} or {@link SessionListener#onControlLost} tells the listener
   *     of the control channel too
   * @throws IllegalStateException when the session is not started or is closed
   */
  public ControlResult networkChanged() {
    synchronized (networkLock) {
      long calledAt = System.nanoTime();
      synchronized (lock) {
        if (closed) {
          throw new IllegalStateException("Session is closed");
        }
        if (!started) {
          throw new IllegalStateException("Session is not started");
        }
      }
      String address = resolve();
      if (address == null) {
        if (isClosed()) {
          return ControlResult.CANCELLED;
        }
        controlFailed(ControlResult.UNRESOLVED);
        endRun(VideoPlayer.ERROR_HOST_UNRESOLVED);
        return ControlResult.UNRESOLVED;
      }
      VideoPlayerStats before = player.stats();
      int run;
      synchronized (lock) {
        run = runGoing && player.isRunning() ? runNumber : -1;
      }
      player.renewSocket();
      ControlResult result = control.connectForResult();
      registered(result);
      if (run >= 0 && !videoFollowed(run, before.socketRenewals(), calledAt)) {
        if (isClosed()) {
          return result == ControlResult.OK ? ControlResult.CANCELLED : result;
        }
        endRun(run, VideoPlayer.ERROR_NOT_FOLLOWED);
        return result == ControlResult.OK ? ControlResult.NOT_FOLLOWED : result;
      }
      return result;
    }
  }

  // Whether the first valid datagram came to the socket renewed after |renewalsBefore| renewals
  // within the network change time-out from |calledAt|. True as well when run |run| ended or the
  // session closed meanwhile: then nothing is left to follow.
  private boolean videoFollowed(int run, long renewalsBefore, long calledAt) {
    long deadline = calledAt + TimeUnit.MILLISECONDS.toNanos(config.networkChangeTimeoutMs());
    while (true) {
      VideoPlayerStats stats = player.stats();
      if (stats.socketRenewals() > renewalsBefore && stats.renewedSocketFirstValidAtMicros() != 0) {
        return true;
      }
      synchronized (lock) {
        if (closed || !runGoing || runNumber != run) {
          return !closed;
        }
        long left = deadline - System.nanoTime();
        if (left <= 0) {
          return false;
        }
        try {
          TimeUnit.NANOSECONDS.timedWait(
              lock, Math.min(left, TimeUnit.MILLISECONDS.toNanos(FOLLOW_POLL_MS)));
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return true;
        }
      }
    }
  }

  // Ends the current video run, if one is going, with |error| in place of the player's.
  private void endRun(int error) {
    int run;
    synchronized (lock) {
      if (!runGoing) {
        return;
      }
      run = runNumber;
    }
    endRun(run, error);
  }

  private void endRun(int run, int error) {
    synchronized (lock) {
      if (!runGoing || runNumber != run) {
        return;
      }
      endingRun = run;
      endingError = error;
    }
    player.stop();
  }

  // The server's address for the channels: the configured one, or a host name's IPv4 address
  // looked up now; null when the name gave none in time or the session closed.
  private String resolve() {
    String configured = config.video().address();
    if (ServerAddress.isDottedIpv4(configured)) {
      return configured;
    }
    String address;
    try {
      address = (String) CompletableFuture.anyOf(ServerAddress.resolve(configured), closing)
                    .get(RESOLVE_TIMEOUT_MS, TimeUnit.MILLISECONDS);
    } catch (TimeoutException | java.util.concurrent.ExecutionException e) {
      return null;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return null;
    }
    if (address == null || isClosed()) {
      return null;
    }
    // The native side never resolves: both channels get the address itself.
    if (!control.setAddress(address) || !player.setAddress(address)) {
      return null;
    }
    return address;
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
    closing.complete(null);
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
      String address = resolve();
      if (address != null) {
        registered(control.connectForResult());
      } else if (!isClosed()) {
        controlFailed(ControlResult.UNRESOLVED);
      }
      RestartPolicy policy = config.restartPolicy();
      int restarts = 0;
      boolean first = true;
      while (!isClosed()) {
        if (!first) {
          address = resolve();
          if (address != null && controlUnresolved()) {
            registered(control.connectForResult());
          }
        }
        first = false;
        int run = beginRun();
        long runStart = System.nanoTime();
        error = address != null ? player.start() : VideoPlayer.ERROR_HOST_UNRESOLVED;
        error = sessionError(run, error);
        boolean reachedFirstFrame = finishRun();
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

  // Whether the control channel is down because the host name gave no address.
  private boolean controlUnresolved() {
    synchronized (lock) {
      return !controlUp && lastControlFailure == ControlResult.UNRESOLVED;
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
      lastControlFailure = reason;
      if (controlLossReported) {
        return;
      }
      controlLossReported = true;
    }
    emit(l -> l.onControlLost(reason));
  }

  // Numbers a new run and returns its number. A freeze outlasts the run it began in: the first
  // frame of a restarted run ends it.
  private int beginRun() {
    int run;
    synchronized (lock) {
      run = ++runNumber;
      runGoing = true;
    }
    synchronized (freezeLock) {
      playing = true;
      firstFrameOfRun = false;
      lastFrameNanos = -1;
      numGaps = 0;
      nextGap = 0;
      gapSumMicros = 0;
    }
    return run;
  }

  // The error run |run| ended with: the session's own when it stopped the run, else the player's
  // (also when the run failed by itself just as the session meant to stop it).
  private int sessionError(int run, int playerError) {
    synchronized (lock) {
      runGoing = false;
      lock.notifyAll();
      if (endingRun == run) {
        endingRun = -1;
        return playerError == VideoPlayer.ERROR_NONE ? endingError : playerError;
      }
      return playerError;
    }
  }

  // Returns whether the run rendered a frame.
  private boolean finishRun() {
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
