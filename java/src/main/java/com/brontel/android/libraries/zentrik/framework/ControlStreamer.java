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
 * {@link #close()} does not wait: it ends a connect in progress at once, which then returns false.
 * {@link #stats()} never waits for them either.
 *
 * <p>A streamer that becomes unreachable without {@link #close()} is released by the library's
 * cleaner, once the garbage collector finds it.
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

  private final State state;
  private final ResourceCleaner.Cleanable cleanable;

  /**
   * A streamer with the default time-outs. Touches no network.
   *
   * @param config the server's address and control port, the client id and the key
   * @throws IllegalStateException when the native streamer could not be created (out of memory)
   */
  public ControlStreamer(ConnectionConfig config) {
    this(config, DEFAULT_HANDSHAKE_TIMEOUT_MS, DEFAULT_RECEIVE_TIMEOUT_MS);
  }

  /**
   * A streamer with the given time-outs. Touches no network.
   *
   * @param config the server's address and control port, the client id and the key
   * @param handshakeTimeoutMs longest time {@link #connect()} may take; -1: no limit
   * @param receiveTimeoutMs time-out of each receive while registering; the registration is sent
   *     again after each one
   * @throws IllegalStateException when the native streamer could not be created (out of memory)
   */
  public ControlStreamer(ConnectionConfig config, int handshakeTimeoutMs, int receiveTimeoutMs) {
    Objects.requireNonNull(config, "config");
    state = new State(new NativeControlStreamer(config.address(), config.port(), config.clientId(),
        config.key(), handshakeTimeoutMs, receiveTimeoutMs));
    cleanable = ResourceCleaner.register(this, state);
  }

  /**
   * Connects and registers: sends the registration until the server acknowledges it (true), refuses
   * it or the handshake time-out passes (false), or the streamer is closed (false). May be called
   * again.
   *
   * @return true once the server acknowledged the registration
   * @throws IllegalStateException when the streamer is closed
   */
  public boolean connect() {
    synchronized (state) {
      state.checkOpen();
      // A caller may keep no reference of its own during the handshake; the state holds one until
      // it ends, so the cleaner does not take the streamer for dropped and end the handshake.
      state.owner = this;
      try {
        return state.nativeStreamer.connect();
      } finally {
        state.owner = null;
      }
    }
  }

  /**
   * Connects and registers as {@link #connect()} does, and tells why it ended.
   *
   * @return {@link ControlResult#OK} once the server acknowledged the registration, otherwise why
   *     not
   * @throws IllegalStateException when the streamer is closed
   */
  public ControlResult connectForResult() {
    synchronized (state) {
      state.checkOpen();
      state.owner = this;
      try {
        state.nativeStreamer.connect();
        return state.nativeStreamer.connectResult();
      } finally {
        state.owner = null;
      }
    }
  }

  /**
   * The server's address for every later connect. For {@link Session}, which resolves host names.
   *
   * @param address dotted IPv4 text
   * @return false, changing nothing, for other text
   * @throws IllegalStateException when the streamer is closed
   */
  boolean setAddress(String address) {
    synchronized (state) {
      state.checkOpen();
      return state.nativeStreamer.setAddress(address);
    }
  }

  /**
   * Seals and sends one signal as {@link #send(Signal)} does, and tells why it failed.
   *
   * @param signal the signal to send
   * @return {@link ControlResult#OK} when all of it went out; {@link ControlResult#NOT_CONNECTED}
   *     (nothing sent) unless the latest connect succeeded; {@link ControlResult#SEND_FAILED} when
   *     it could not be sealed or sent
   * @throws IllegalStateException when the streamer is closed
   */
  public ControlResult sendForResult(Signal signal) {
    byte[] bytes = signal.toByteArray();
    synchronized (state) {
      state.checkOpen();
      state.nativeStreamer.send(bytes);
      return state.nativeStreamer.sendResult();
    }
  }

  /**
   * Seals and sends one signal. {@link #sendForResult(Signal)} tells why one was not sent.
   *
   * @param signal the signal
   * @return true when all of it went out; false when it could not be sealed or sent, or no connect
   *     has succeeded
   * @throws IllegalStateException when the streamer is closed
   */
  public boolean send(Signal signal) {
    return send(signal.toByteArray());
  }

  /**
   * Sends a serialized {@code Signal}.
   *
   * @param serializedSignal the bytes of a {@code Signal}
   * @return as {@link #send(Signal)}
   * @throws IllegalStateException when the streamer is closed
   */
  public boolean send(byte[] serializedSignal) {
    Objects.requireNonNull(serializedSignal, "serializedSignal");
    synchronized (state) {
      state.checkOpen();
      return state.nativeStreamer.send(serializedSignal);
    }
  }

  /**
   * What the streamer did so far. Any thread, any time: it does not wait for a {@link #connect()}
   * or {@link #send} in progress. After {@link #close()}, the figures at the release.
   *
   * @return a snapshot of the figures
   */
  public ControlStreamerStats stats() {
    return state.stats();
  }

  /**
   * Ends a connect in progress and releases the native streamer. Only the first call does anything.
   */
  @Override
  public void close() {
    cleanable.clean();
  }

  /** What the cleaner needs, apart from the ControlStreamer itself. */
  private static final class State implements Runnable {
    final NativeControlStreamer nativeStreamer;
    // Set before the cancel, read under the lock by every call.
    private volatile boolean closed;
    // Guards the release against stats(), which must not wait for a connect
    // holding the lock of this.
    private final Object releaseLock = new Object();
    // Guarded by releaseLock.
    private boolean released;
    private ControlStreamerStats lastStats = ControlStreamerStats.NONE;
    // The streamer during a connect: reachable from here (the cleaner's registration holds this
    // state), it cannot be taken for dropped. Guarded by this.
    Object owner;

    State(NativeControlStreamer nativeStreamer) {
      this.nativeStreamer = nativeStreamer;
    }

    ControlStreamerStats stats() {
      synchronized (releaseLock) {
        if (!released) {
          lastStats = nativeStreamer.readStats();
        }
        return lastStats;
      }
    }

    void checkOpen() {
      if (closed) {
        throw new IllegalStateException("ControlStreamer is closed");
      }
    }

    /** close(): called once, by ControlStreamer.close() or by the cleaner. */
    @Override
    public void run() {
      closed = true;
      // Not under the lock: a connect in progress holds it until this ends it.
      nativeStreamer.cancel();
      synchronized (this) {
        synchronized (releaseLock) {
          lastStats = nativeStreamer.readStats();
          released = true;
          nativeStreamer.releaseCounted();
        }
      }
    }
  }
}
