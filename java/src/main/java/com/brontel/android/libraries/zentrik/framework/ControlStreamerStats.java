package com.brontel.android.libraries.zentrik.framework;

import static com.brontel.android.libraries.zentrik.framework.ControlStreamerStatsLayout.*;

import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;

/**
 * One snapshot of a {@link ControlStreamer}'s statistics since its construction, across every
 * {@code connect} and {@code send}. Immutable. Times are microseconds on the native side's
 * monotonic clock ({@code CLOCK_MONOTONIC}).
 */
public final class ControlStreamerStats {
  // Where each figure lies in the array the native side fills:
  // ControlStreamerStatsLayout, written at build time from the native
  // record's declaration.

  /** The snapshot of a streamer that did nothing. */
  static final ControlStreamerStats NONE = new ControlStreamerStats(new long[FIELD_COUNT]);

  private final long[] values;

  private ControlStreamerStats(long[] values) {
    this.values = values;
  }

  /** A snapshot from the figures the native side wrote (the array is copied). */
  static ControlStreamerStats of(long[] values) {
    return new ControlStreamerStats(Arrays.copyOf(values, FIELD_COUNT));
  }

  /** {@return when the snapshot was taken, in microseconds of the monotonic clock} */
  public long takenAtMicros() {
    return values[TAKEN_AT];
  }

  /** {@return {@code connect} calls} */
  public long connects() {
    return values[CONNECTS];
  }

  /** {@return registrations the handshakes sent} */
  public long registrationsSent() {
    return values[REGISTRATIONS_SENT];
  }

  /** {@return handshake replies that acknowledged the registration} */
  public long registerAcksReceived() {
    return values[REGISTER_ACKS_RECEIVED];
  }

  /** {@return handshake replies that refused it} */
  public long shutdownsReceived() {
    return values[SHUTDOWNS_RECEIVED];
  }

  /** {@return handshake replies of any other kind (the client registered again)} */
  public long otherRepliesReceived() {
    return values[OTHER_REPLIES_RECEIVED];
  }

  /** {@return signals {@code send} sealed and sent whole} */
  public long signalsSent() {
    return values[SIGNALS_SENT];
  }

  /** {@return signals {@code send} could not seal or send (or sent before any connect)} */
  public long signalsNotSent() {
    return values[SIGNALS_NOT_SENT];
  }

  /** {@return signals received and opened} */
  public long signalsReceived() {
    return values[SIGNALS_RECEIVED];
  }

  /** {@return datagrams received that did not open or parse as a signal} */
  public long signalsFailedToOpen() {
    return values[SIGNALS_FAILED_TO_OPEN];
  }

  /**
   * {@return signals of the server that opened but were dropped as replayed: opened before, older
   * than the replay window, or, during a connect, not newer than what the server had sent before it
   * began}
   */
  public long signalsReplayed() {
    return values[SIGNALS_REPLAYED];
  }

  /** {@return every figure by a stable name (the native record's, in its order), for tools} */
  public Map<String, Long> asMap() {
    Map<String, Long> map = new LinkedHashMap<>();
    for (int i = 0; i < FIELD_COUNT; i++) {
      map.put(NAMES[i], values[i]);
    }
    return Collections.unmodifiableMap(map);
  }

  @Override
  public boolean equals(Object other) {
    return other instanceof ControlStreamerStats
        && Arrays.equals(values, ((ControlStreamerStats) other).values);
  }

  @Override
  public int hashCode() {
    return Arrays.hashCode(values);
  }

  @Override
  public String toString() {
    return String.format(Locale.ROOT,
        "ControlStreamerStats{%d connects, %d registrations sent; replies: %d acks, %d shutdowns,"
            + " %d other; signals: %d sent, %d not sent, %d received, %d failed to open,"
            + " %d replayed}",
        connects(), registrationsSent(), registerAcksReceived(), shutdownsReceived(),
        otherRepliesReceived(), signalsSent(), signalsNotSent(), signalsReceived(),
        signalsFailedToOpen(), signalsReplayed());
  }
}
