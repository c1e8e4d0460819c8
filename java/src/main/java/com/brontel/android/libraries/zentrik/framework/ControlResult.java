package com.brontel.android.libraries.zentrik.framework;

/**
 * Why a {@link ControlStreamer#connectForResult()} or {@link ControlStreamer#sendForResult} ended
 * as it did, and why a {@link Session#networkChanged()} did. Every value but {@link #OK} is a
 * failure, and each says what to check. Every connect also ends with one line of the native log
 * (tag {@code native}), "Control streamer: ...", that names the server's address and port.
 */
public enum ControlResult {
  /** Connect: the server acknowledged the registration. Send: the whole signal went out. */
  OK(0),
  /**
   * Connect: no final reply came within the handshake time-out. A server ignores what it cannot
   * open or does not accept, so all of these look alike from here: no server at that address (or a
   * firewall in between), a port that is the server's video port rather than its control port
   * (the two ports swapped), another key, another client id. Check them in that order; the server's
   * own log tells a wrong key from swapped ports (the reference server says which).
   */
  TIMED_OUT(1),
  /**
   * Connect: the server answered with {@code Shutdown}: it knows the key and refuses this client
   * (its id, or the server's own policy); registering again will not change that.
   */
  SHUTDOWN(2),
  /**
   * Connect: nothing could be opened: the key text is unusable, the address is not dotted IPv4, or
   * the socket reported an error. The last is the usual one: nothing listens on that port (the
   * host refused it), so check the address, the control port and that the server runs.
   */
  OPEN_FAILED(3),
  /** Connect: the streamer was closed while the handshake ran, or before it. */
  CANCELLED(4),
  /**
   * Send: no connect has succeeded on the current socket, so nothing was sent; the connect's own
   * result says why.
   */
  NOT_CONNECTED(5),
  /**
   * Send, or a registration of connect: the signal could not be sealed (its envelope would exceed
   * one datagram: a smaller signal) or the socket did not send it (the server's port closed after
   * the registration: the server has gone; connect again once it is back).
   */
  SEND_FAILED(6),
  /**
   * Connect: datagrams came back, but none could be opened or parsed, until the handshake time-out:
   * the server answers under another key. Give both ends the same session key.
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
