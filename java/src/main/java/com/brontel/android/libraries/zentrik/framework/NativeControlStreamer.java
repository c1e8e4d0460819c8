package com.brontel.android.libraries.zentrik.framework;

import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The JNI surface of the native control streamer: the handle field and the natives that {@code
 * libzentrik.so} registers for this class. Callers use {@link ControlStreamer}, which serialises
 * the calls and releases the native object exactly once.
 */
final class NativeControlStreamer {
  /** The handle: a direct buffer over the native streamer. Read by the native side only. */
  @SuppressWarnings("unused") private final ByteBuffer mNativeControlStreamer;

  private static final AtomicInteger live = new AtomicInteger();

  /** @throws IllegalStateException when the native side could not create it (out of memory) */
  NativeControlStreamer(String address, int port, String id, String key, int handshakeTimeoutMs,
      int receiveTimeoutMs) {
    ZentrikLibrary.load();
    mNativeControlStreamer =
        newControlStreamer(address, port, id, key, handshakeTimeoutMs, receiveTimeoutMs);
    if (mNativeControlStreamer == null) {
      throw new IllegalStateException(
          "the native control streamer could not be created (see the log)");
    }
    live.incrementAndGet();
  }

  /** Native streamers created and not yet released, in this class loader. */
  static int liveCount() {
    return live.get();
  }

  /** Releases the native streamer and counts it. Requires: called once, nothing running. */
  void releaseCounted() {
    release();
    live.decrementAndGet();
  }

  /**
   * Ends a {@link #connect()} in progress at once (it returns false), and makes every later one
   * fail; sends still work. Any thread, while any other native of this object runs.
   */
  native void cancel();

  /** Parses {@code signal} as a serialized {@code Signal}, seals it and sends it. */
  native boolean send(byte[] signal);

  native void release();

  /**
   * Why the latest connect and the latest send ended: their {@link ControlResult} codes into {@code
   * values[0]} and {@code values[1]}, as far as they fit; returns 2. Any thread.
   */
  native int results(int[] values);

  /**
   * The server's address (IPv4 text) for every later {@code connect}; false, changing nothing, for
   * any other text. Not while another native of this object runs, {@code cancel} and {@code stats}
   * aside.
   */
  native boolean setAddress(String address);

  /** The registration handshake; true once the server acknowledged it. */
  native boolean connect();

  /**
   * Fills {@code values} with the native streamer's statistics, as many figures as it holds, and
   * returns how many the native side has. Any thread, also while {@code connect} runs.
   */
  native int stats(long[] values);

  /** Why the latest connect ended. */
  ControlResult connectResult() {
    int[] values = new int[2];
    results(values);
    return ControlResult.ofCode(values[0]);
  }

  /** Why the latest send ended. */
  ControlResult sendResult() {
    int[] values = new int[2];
    results(values);
    return ControlResult.ofCode(values[1]);
  }

  /** A snapshot of the native streamer's statistics. */
  ControlStreamerStats readStats() {
    long[] values = new long[ControlStreamerStatsLayout.FIELD_COUNT];
    stats(values);
    return ControlStreamerStats.of(values);
  }

  /**
   * Caches the handle field's ID natively. Called by {@link ZentrikLibrary#load()} once the library
   * is loaded; this class has no static initializer of its own because the library's load
   * initializes it before the natives are registered.
   */
  static native void init();

  private static native ByteBuffer newControlStreamer(String address, int port, String id,
      String key, int handshakeTimeoutMs, int receiveTimeoutMs);
}
