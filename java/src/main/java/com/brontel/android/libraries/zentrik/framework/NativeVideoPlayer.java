package com.brontel.android.libraries.zentrik.framework;

import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The JNI surface of the native video player: the handle field, the natives that {@code
 * libzentrik.so} registers for this class, and {@code decodeAndRender}, through which the native
 * side hands over every decodable frame. Callers use {@link VideoPlayer}, which keeps the rules
 * these natives assume: {@code release} exactly once, nothing after it, only {@code stop},
 * {@code error} and {@code stats} while {@code start} runs.
 */
final class NativeVideoPlayer {
  /** The handle: a direct buffer over the native player. Read by the native side only. */
  @SuppressWarnings("unused") private final ByteBuffer mNativeVideoPlayer;

  private static final AtomicInteger live = new AtomicInteger();

  private volatile FrameListener listener;
  private volatile boolean stopRequested;
  private boolean released;

  /**
   * Creates the native player. {@code params} is a serialized {@code VideoParams}.
   *
   * @throws IllegalStateException when the native side could not create it (out of memory)
   */
  NativeVideoPlayer(byte[] params, String address, int port, String id, String key) {
    ZentrikLibrary.load();
    mNativeVideoPlayer = newVideoPlayer(params, address, port, id, key);
    if (mNativeVideoPlayer == null) {
      throw new IllegalStateException("the native video player could not be created (see the log)");
    }
    live.incrementAndGet();
  }

  /** Native players created and not yet released, in this class loader. */
  static int liveCount() {
    return live.get();
  }

  /** Forgets earlier stop requests: called when a new run is claimed, before it starts. */
  void clearStopRequest() {
    stopRequested = false;
  }

  /**
   * Asks the current or next run to stop. The request is recorded before the native {@code stop},
   * and the native {@code start} reads it right after clearing its own flag, so a request that
   * comes just before the run begins is not lost.
   */
  void requestStop() {
    stopRequested = true;
    stop();
  }

  /** Called by the native {@code start} once it has cleared its stop flag. */
  @SuppressWarnings("unused")
  private boolean stopRequested() {
    return stopRequested;
  }

  /** Releases the native player; later calls do nothing. Requires: no run in progress. */
  synchronized void releaseOnce() {
    if (!released) {
      released = true;
      release();
      live.decrementAndGet();
    }
  }

  /** Where {@code decodeAndRender} sends the frames; null drops them. */
  void setListener(FrameListener listener) {
    this.listener = listener;
  }

  /**
   * Caches the handle field's ID natively. Called by {@link ZentrikLibrary#load()} once the library
   * is loaded; this class has no static initializer of its own because the library's load
   * initializes it before the natives are registered.
   */
  static native void init();

  private static native ByteBuffer newVideoPlayer(
      byte[] params, String address, int port, String id, String key);

  native void setDecoderRenderer();

  native void start();

  native void stop();

  /** The running start continues from a new socket and registers again. Any thread. */
  native void renewSocket();

  /**
   * The server's address (IPv4 text) from the next {@code start} or {@code renewSocket} on; false,
   * changing nothing, for any other text. Any thread.
   */
  native boolean setAddress(String address);

  /** The lowest Android log priority (2 to 7) the library writes, process-wide. */
  static native void setMinLogPriority(int priority);

  native int error();

  native void release();

  /**
   * Fills {@code values} with the native player's statistics, as many figures as it holds, and
   * returns how many the native side has. Any thread, also while {@code start} runs.
   */
  native int stats(long[] values);

  /** A snapshot of the native player's statistics. */
  VideoPlayerStats readStats() {
    long[] values = new long[VideoPlayerStatsLayout.FIELD_COUNT];
    stats(values);
    return VideoPlayerStats.of(values);
  }

  /**
   * Called by the native side on the thread in {@link #start()} with a writable direct buffer over
   * the native frame array. An exception thrown here is logged and cleared natively; the run goes
   * on.
   */
  @SuppressWarnings("unused")
  private void decodeAndRender(ByteBuffer frame, int frameNumber) {
    FrameListener current = listener;
    if (current != null) {
      current.onFrame(frame, frameNumber);
    }
  }
}
