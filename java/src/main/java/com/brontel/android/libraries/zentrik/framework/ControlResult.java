package com.brontel.android.libraries.zentrik.framework;

/**
 * Why a {@link ControlStreamer#connectForResult()} or {@link ControlStreamer#sendForResult} ended
 * as it did, and why a {@link Session#networkChanged()} did. Every value but {@link #OK} is a
 * failure; the native log (tag {@code native}) may say more.
 */
public enum ControlResult {
  /** Connect: the server acknowledged the registration. Send: the whole signal went out. */
  OK(0),
  /**
   * Connect: no final reply came within the handshake time-out. A silent server, one that is not
   * there, or one that does not know this session's key (it ignores what it cannot open) all look
   * like this.
   */
  TIMED_OUT(1),
  /** Connect: the server answered with {@code Shutdown}: it refuses this client. */
  SHUTDOWN(2),
  /**
   * Connect: nothing could be opened: the key text is unusable, the address is not dotted IPv4, or
   * the socket reported an error (on loopback, for instance, nothing listens on the port).
   */
  OPEN_FAILED(3),
  /** Connect: the streamer was closed while the handshake ran, or before it. */
  CANCELLED(4),
  /** Send: no connect has succeeded on the current socket, so nothing was sent. */
  NOT_CONNECTED(5),
  /**
   * Send, or a registration of connect: the signal could not be sealed (its envelope would exceed
   * one datagram) or the socket did not send it (for instance the server's port was closed).
   */
  SEND_FAILED(6),
  /**
   * Connect: datagrams came back, but none could be opened or parsed, until the handshake time-out:
   * the server answers under another key.
   */
  UNREADABLE_REPLY(7),
  /**
   * A {@link Session}'s host name gave no IPv4 address (the lookup failed, found none, or took
   * longer than {@link Session#RESOLVE_TIMEOUT_MS}). A session's result: no native code has it.
   */
  UNRESOLVED(100),
  /**
   * {@link Session#networkChanged()}: no valid video datagram came to the new socket within {@link
   * SessionConfig#networkChangeTimeoutMs()}: the server did not move the stream to the device's
   * new address (the reference server does only with {@code --follow-client}). A session's result:
   * no native code has it.
   */
  NOT_FOLLOWED(101);

  private final int code;

  ControlResult(int code) {
    this.code = code;
  }

  /**
   * The native code of this result.
   *
   * @return the number the native side uses for it; 100 and up for a session's own results
   */
  public int code() {
    return code;
  }

  /**
   * The result with a native code.
   *
   * @param code a number from {@link #code()}
   * @return its result
   * @throws IllegalArgumentException for a code no result has
   */
  public static ControlResult ofCode(int code) {
    for (ControlResult result : values()) {
      if (result.code == code) {
        return result;
      }
    }
    throw new IllegalArgumentException("no control result has code " + code);
  }
}
