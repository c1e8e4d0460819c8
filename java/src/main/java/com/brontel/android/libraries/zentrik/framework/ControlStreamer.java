package com.brontel.android.libraries.zentrik.framework;

import cloud.zentrik.proto.ControlProtos.Signal;
import java.util.Objects;

/**
 * The client's end of the control channel: registers with the server, then sends input and control
 * messages as sealed {@code Signal}s, one datagram each. Every signal on this channel is sealed
 * with the connection's key.
 *
 * <p>Threads: every method may be called from any thread; calls are serialised, so a {@link
 * #send} waits for a {@link #connect()} in progress (which may take the whole handshake time-out).
 * {@link #stats()} alone never waits for them.
 *
 * <pre>{@code
 * try (ControlStreamer control = new ControlStreamer(config)) {
 *   if (control.connect()) {
 *     control.send(Signals.touch(TouchKind.TOUCH_KIND_DOWN, 120f, 80f));
 *   }
 * }
 * }</pre>
 */
public final class ControlStreamer implements AutoCloseable {
  /** Longest time a {@link #connect()} may take, in ms. */
  public static final int DEFAULT_HANDSHAKE_TIMEOUT_MS = 150;
  /** Time-out of each receive during the handshake, in ms. */
  public static final int DEFAULT_RECEIVE_TIMEOUT_MS = 10;

  private final NativeControlStreamer nativeStreamer;
  // Guarded by this.
  private boolean closed;
  // Guards the release against stats(), which must not wait for a connect
  // holding this.
  private final Object releaseLock = new Object();
  // Guarded by releaseLock.
  private boolean released;
  private ControlStreamerStats lastStats = ControlStreamerStats.NONE;

  /** A streamer with the default time-outs. Touches no network. */
  public ControlStreamer(ConnectionConfig config) {
    this(config, DEFAULT_HANDSHAKE_TIMEOUT_MS, DEFAULT_RECEIVE_TIMEOUT_MS);
  }

  /**
   * @param handshakeTimeoutMs longest time {@link #connect()} may take; -1: no limit
   * @param receiveTimeoutMs time-out of each receive while registering; the registration is sent
   *     again after each one
   */
  public ControlStreamer(ConnectionConfig config, int handshakeTimeoutMs, int receiveTimeoutMs) {
    Objects.requireNonNull(config, "config");
    nativeStreamer = new NativeControlStreamer(config.address(), config.port(), config.clientId(),
        config.key(), handshakeTimeoutMs, receiveTimeoutMs);
  }

  /**
   * Connects and registers: sends the registration until the server acknowledges it (true), refuses
   * it or the handshake time-out passes (false). May be called again.
   */
  public synchronized boolean connect() {
    checkOpen();
    return nativeStreamer.connect();
  }

  /** Seals and sends one signal. False when it could not be sealed or sent (see the log). */
  public boolean send(Signal signal) {
    return send(signal.toByteArray());
  }

  /** Sends a serialized {@code Signal}. False when it could not be sealed or sent. */
  public synchronized boolean send(byte[] serializedSignal) {
    Objects.requireNonNull(serializedSignal, "serializedSignal");
    checkOpen();
    return nativeStreamer.send(serializedSignal);
  }

  /**
   * What the streamer did so far. Any thread, any time: it does not wait for a {@link #connect()}
   * or {@link #send} in progress. After {@link #close()}, the figures at the release.
   */
  public ControlStreamerStats stats() {
    synchronized (releaseLock) {
      if (!released) {
        lastStats = nativeStreamer.readStats();
      }
      return lastStats;
    }
  }

  /** Releases the native streamer. Only the first call does anything. */
  @Override
  public synchronized void close() {
    if (!closed) {
      closed = true;
      synchronized (releaseLock) {
        lastStats = nativeStreamer.readStats();
        released = true;
        nativeStreamer.release();
      }
    }
  }

  private void checkOpen() {
    if (closed) {
      throw new IllegalStateException("ControlStreamer is closed");
    }
  }
}
