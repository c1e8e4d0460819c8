package com.brontel.android.libraries.zentrik.framework;

import cloud.zentrik.proto.ControlProtos.VideoParams;
import java.nio.ByteBuffer;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;

/**
 * Plays the video stream of one connection: receives the server's H.264 frames and hands every
 * decodable one to a {@link FrameListener}.
 *
 * <p>Threads: {@link #start()} runs the whole stream on the thread that calls it and returns when
 * the run ends; {@link #startOn(Executor)} does the same on a thread of the caller's choosing. The
 * listener is called on that thread. {@link #stop()}, {@link #error()}, {@link #stats()}, {@link
 * #isRunning()} and {@link #close()} may be called from any thread at any time. One run at a
 * time; a stopped or failed player may be started again.
 *
 * <p>{@link #close()} releases the native player. A player that becomes unreachable without it is
 * released by the library's cleaner (a run still in progress is stopped first), but only once the
 * garbage collector finds it, and never while its frame listener refers back to it, so close
 * players you are done with.
 *
 * <pre>{@code
 * try (VideoPlayer player = new VideoPlayer(config, VideoParamsDefaults.builder().build())) {
 *   player.setFrameListener((frame, number) -> decoder.queue(frame));
 *   CompletableFuture<Integer> run = player.startOn(executor);
 *   ...
 *   player.stop();
 *   int error = run.join();   // VideoPlayer.ERROR_NONE after a stop
 * }
 * }</pre>
 */
public final class VideoPlayer implements AutoCloseable {
  /** No run has failed since construction. */
  public static final int ERROR_NONE = 0;
  /**
   * The UDP socket could not be connected: an address that is not dotted IPv4, or a port outside 0
   * to 65535.
   */
  public static final int ERROR_CONNECT_FAILED = 1;
  /**
   * Sealing or sending the registration or a status report failed: the signal did not fit one
   * datagram (an overlong client id), or the socket refused it (the server's port closed).
   */
  public static final int ERROR_SEND_FAILED = 2;
  /**
   * The socket reported a receive error. Usually nothing listens on the video port (the host
   * refused it): check the address and the video port, and that the server runs.
   */
  public static final int ERROR_RECEIVE_FAILED = 3;
  /**
   * No decodable frame for longer than {@code frame_timeout_ms}. After frames had come: the stream
   * stopped (the server ended, or no longer hears this client, as after a network change it was not
   * told of) or every frame since was withheld ({@link VideoPlayerStats#framesWithheld()}). Before
   * any frame (with the first-frame rules off): as for {@link #ERROR_FIRST_FRAME_FAILED}.
   */
  public static final int ERROR_FRAME_TIMEOUT = 4;
  /**
   * The first-frame rules ended the run: no decodable frame came within {@code
   * first_frame_timeout_ms} of the start, or a datagram was lost before the first one. The
   * statistics tell which, and the run's last native log line says so:
   *
   * <ul>
   *   <li>nothing came ({@link VideoPlayerStats#datagramsReceived()} is 0): the server does not
   *       answer this client. Check the address, that the port is the server's video port and not
   *       its control port, the session's key and the client id (a server ignores a registration
   *       it cannot open, so a wrong key and swapped ports look the same here);
   *   <li>datagrams came but none opened ({@link VideoPlayerStats#datagramsFailedDecryption()}):
   *       the server seals under another key;
   *   <li>packets came and one was lost before the first frame ({@link
   *       VideoPlayerStats#packetsLost()} or {@link VideoPlayerStats#blocksMissed()}): the rules
   *       allow no loss. Turn them off ({@code first_frame_timeout_ms} 0) on a lossy network or
   *       with a server that does not start its stream anew, or restart with a {@link
   *       RestartPolicy}.
   * </ul>
   */
  public static final int ERROR_FIRST_FRAME_FAILED = 5;
  /**
   * Encryption is on and the key text is not 32 or 64 hexadecimal digits; nothing was sent. (A
   * {@link SessionConfig} refuses such a key when it is built.)
   */
  public static final int ERROR_CRYPTOR_INIT_FAILED = 6;
  /**
   * A {@link Session} ended the run: its host name gave no IPv4 address, at the start or at a
   * {@link Session#networkChanged()}. A player on its own never ends with it.
   */
  public static final int ERROR_HOST_UNRESOLVED = 100;
  /**
   * A {@link Session} ended the run: after {@link Session#networkChanged()} no valid datagram came
   * to the new socket within {@link SessionConfig#networkChangeTimeoutMs()}, so the server did not
   * follow the device to its new address. A player on its own never ends with it.
   */
  public static final int ERROR_NOT_FOLLOWED = 101;

  private final State state;
  private final ResourceCleaner.Cleanable cleanable;

  /**
   * Creates the native player; touches no network.
   *
   * @param config the server's address and video port, the client id and the key
   * @param params the stream parameters, best built from {@link VideoParamsDefaults#builder()}
   * @throws IllegalArgumentException for parameters the native player cannot run with
   * @throws IllegalStateException when the native player could not be created (out of memory)
   */
  public VideoPlayer(ConnectionConfig config, VideoParams params) {
    Objects.requireNonNull(config, "config");
    VideoParamsDefaults.validate(Objects.requireNonNull(params, "params"));
    state = new State(new NativeVideoPlayer(
        params.toByteArray(), config.address(), config.port(), config.clientId(), config.key()));
    cleanable = ResourceCleaner.register(this, state);
  }

  /**
   * The name of an error code, for messages.
   *
   * @param error an error code
   * @return its constant's name ("ERROR_FRAME_TIMEOUT" and so on), or "error N" for another
   */
  public static String errorName(int error) {
    switch (error) {
      case ERROR_NONE:
        return "ERROR_NONE";
      case ERROR_CONNECT_FAILED:
        return "ERROR_CONNECT_FAILED";
      case ERROR_SEND_FAILED:
        return "ERROR_SEND_FAILED";
      case ERROR_RECEIVE_FAILED:
        return "ERROR_RECEIVE_FAILED";
      case ERROR_FRAME_TIMEOUT:
        return "ERROR_FRAME_TIMEOUT";
      case ERROR_FIRST_FRAME_FAILED:
        return "ERROR_FIRST_FRAME_FAILED";
      case ERROR_CRYPTOR_INIT_FAILED:
        return "ERROR_CRYPTOR_INIT_FAILED";
      case ERROR_HOST_UNRESOLVED:
        return "ERROR_HOST_UNRESOLVED";
      case ERROR_NOT_FOLLOWED:
        return "ERROR_NOT_FOLLOWED";
      default:
        return "error " + error;
    }
  }

  /**
   * Where frames go from the next frame on. Any thread, any time.
   *
   * @param listener the frame listener; null drops the frames
   */
  public void setFrameListener(FrameListener listener) {
    state.listener = listener;
  }

  /**
   * Runs the stream on the calling thread until {@link #stop()}, {@link #close()} or a failure.
   *
   * @return the error code after the run ({@link #ERROR_NONE} when stopped without any failure)
   * @throws IllegalStateException when already running or closed
   */
  public int start() {
    // A caller may keep no reference of its own while the run goes on; the run holds one, so the
    // cleaner does not take the player for dropped and stop the run.
    return state.start(this);
  }

  /**
   * Runs the stream as one task of {@code executor}. A {@link #stop()} after this call ends the run
   * even when the task has not begun yet.
   *
   * @param executor runs the stream; one of its threads is taken for the whole run
   * @return completes with the error code after the run
   * @throws IllegalStateException when already running or closed
   */
  public CompletableFuture<Integer> startOn(Executor executor) {
    return state.startOn(Objects.requireNonNull(executor, "executor"));
  }

  /**
   * Ends the current run at once (a receive waiting for data is woken); no effect when none is
   * running. Never lost, however soon it follows a start.
   */
  public void stop() {
    state.stop();
  }

  /**
   * The running stream continues from a new socket and sends its registration again from it, as
   * after a change of network; the pipeline and the statistics carry on. No effect when no run is
   * going. For {@link Session#networkChanged()}.
   */
  void renewSocket() {
    state.renewSocket();
  }

  /**
   * The server's address from the next start or socket renewal on. For {@link Session}, which
   * resolves host names.
   *
   * @param address dotted IPv4 text
   * @return false, changing nothing, for other text or a closed player
   */
  boolean setAddress(String address) {
    return state.setAddress(address);
  }

  /** {@return the code of the last failure; it stays until a later run fails differently} */
  public int error() {
    return state.error();
  }

  /** {@return whether a run is going} */
  public boolean isRunning() {
    return state.isRunning();
  }

  /**
   * The statistics of the current or last run. Any thread, any time: it never waits for the
   * playing thread. After {@link #close()}, the figures at the release.
   *
   * @return a snapshot of the figures
   */
  public VideoPlayerStats stats() {
    return state.stats();
  }

  /**
   * Stops a running stream, waits for it to end and releases the native player. Only the first call
   * does anything. Called from the frame listener, it stops the run and the release follows when
   * the run has ended.
   */
  @Override
  public void close() {
    cleanable.clean();
  }

  /**
   * Everything a run needs, apart from the VideoPlayer itself, so that a player dropped without
   * close() can be cleaned: the run thread and the native callbacks reach only this.
   */
  private static final class State implements Runnable {
    private final NativeVideoPlayer nativePlayer;
    volatile FrameListener listener;

    // Guarded by this.
    private boolean running;
    private boolean closed;
    private boolean released;
    private Thread runThread;
    private int lastError = ERROR_NONE;
    private VideoPlayerStats lastStats = VideoPlayerStats.NONE;
    // The player while start() runs it: reachable from here (the cleaner's registration holds this
    // state), it cannot be taken for dropped.
    private Object owner;

    State(NativeVideoPlayer nativePlayer) {
      this.nativePlayer = nativePlayer;
      nativePlayer.setListener(this::deliver);
      nativePlayer.setDecoderRenderer();
    }

    int start(Object owner) {
      synchronized (this) {
        claimRun();
        this.owner = owner;
      }
      return runStream();
    }

    CompletableFuture<Integer> startOn(Executor executor) {
      synchronized (this) {
        claimRun();
      }
      CompletableFuture<Integer> result = new CompletableFuture<>();
      try {
        executor.execute(() -> {
          try {
            result.complete(runStream());
          } catch (Throwable t) {
            result.completeExceptionally(t);
          }
        });
      } catch (RuntimeException e) {
        synchronized (this) {
          running = false;
          notifyAll();
        }
        throw e;
      }
      return result;
    }

    synchronized void stop() {
      if (running) {
        nativePlayer.requestStop();
      }
    }

    synchronized void renewSocket() {
      if (running && !released) {
        nativePlayer.renewSocket();
      }
    }

    synchronized boolean setAddress(String address) {
      return !released && nativePlayer.setAddress(address);
    }

    synchronized int error() {
      return released ? lastError : nativePlayer.error();
    }

    synchronized boolean isRunning() {
      return running;
    }

    synchronized VideoPlayerStats stats() {
      if (!released) {
        lastStats = nativePlayer.readStats();
      }
      return lastStats;
    }

    /** close(): called once, by VideoPlayer.close() or by the cleaner. */
    @Override
    public void run() {
      boolean interrupted = false;
      synchronized (this) {
        closed = true;
        if (running) {
          nativePlayer.requestStop();
          if (Thread.currentThread() == runThread) {
            return;
          }
          while (running) {
            try {
              wait();
            } catch (InterruptedException e) {
              interrupted = true;
            }
          }
        }
        releaseNative();
      }
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }

    private void claimRun() {
      if (closed) {
        throw new IllegalStateException("VideoPlayer is closed");
      }
      if (running) {
        throw new IllegalStateException("VideoPlayer is already running");
      }
      running = true;
      nativePlayer.clearStopRequest();
    }

    private int runStream() {
      synchronized (this) {
        runThread = Thread.currentThread();
      }
      int error;
      try {
        // A stop that came before this point is seen by the native start
        // through the request it checks; it then returns at once.
        nativePlayer.start();
      } finally {
        synchronized (this) {
          lastError = nativePlayer.error();
          error = lastError;
          running = false;
          runThread = null;
          owner = null;
          if (closed) {
            releaseNative();
          }
          notifyAll();
        }
      }
      return error;
    }

    // Requires: holding this, no run in progress.
    private void releaseNative() {
      if (!released) {
        lastError = nativePlayer.error();
        lastStats = nativePlayer.readStats();
        nativePlayer.releaseOnce();
        released = true;
      }
    }

    private void deliver(ByteBuffer frame, int frameNumber) {
      FrameListener current = listener;
      if (current != null) {
        current.onFrame(frame.asReadOnlyBuffer(), frameNumber);
      }
    }
  }
}
