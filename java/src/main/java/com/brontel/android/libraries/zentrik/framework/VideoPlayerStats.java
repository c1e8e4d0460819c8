package com.brontel.android.libraries.zentrik.framework;

import static com.brontel.android.libraries.zentrik.framework.VideoPlayerStatsLayout.*;

import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;

/**
 * One snapshot of a {@link VideoPlayer}'s statistics: what arrived, what the pipeline made of it
 * and how smoothly frames reached the listener, all figures of the same moment of the current or
 * last run. Immutable. Counters start from zero with every run. Times are microseconds on the
 * native side's monotonic clock ({@code CLOCK_MONOTONIC}), so only differences between them mean
 * anything.
 *
 * <p>Every valid channel packet falls into exactly one of: late, duplicated, inconsistent, or
 * taken as a source, repair or filler packet (one packet may still be on its way through the
 * pipeline). Every assembled frame is either rendered or withheld for one of two reasons.
 */
public final class VideoPlayerStats {
  /** Where a run is. */
  public enum State {
    /** Before the first run and after every run. */
    IDLE,
    /** Connecting the socket. */
    CONNECTING,
    /** Sending the registration until the first valid datagram arrives. */
    REGISTERING,
    /** Streaming; the first decodable frame has not come yet (first-frame rules on). */
    WAITING_FOR_FIRST_FRAME,
    /** Streaming. */
    STREAMING,
  }

  // Where each figure lies in the array the native side fills, and the
  // record's constants: VideoPlayerStatsLayout, written at build time from
  // the native record's declaration.

  /** The snapshot of a player that never ran. */
  static final VideoPlayerStats NONE = new VideoPlayerStats(new long[FIELD_COUNT]);

  private final long[] values;

  private VideoPlayerStats(long[] values) {
    this.values = values;
  }

  /** A snapshot from the figures the native side wrote (the array is copied). */
  static VideoPlayerStats of(long[] values) {
    return new VideoPlayerStats(Arrays.copyOf(values, FIELD_COUNT));
  }

  /** {@return when the snapshot was taken} */
  public long takenAtMicros() {
    return values[TAKEN_AT];
  }

  /** {@return where the run was when the snapshot was taken} */
  public State state() {
    int state = (int) values[STATE];
    State[] states = State.values();
    return state >= 0 && state < states.length ? states[state] : State.IDLE;
  }

  /** {@return {@link VideoPlayer#error()} at that moment: the code of the last failed run} */
  public int error() {
    return (int) values[ERROR];
  }

  /** {@return start of the current or last run; 0 before the first} */
  public long runStartedAtMicros() {
    return values[RUN_STARTED_AT];
  }

  /** {@return end of the last run; 0 while one is going} */
  public long runEndedAtMicros() {
    return values[RUN_ENDED_AT];
  }

  /** {@return arrival of the last valid channel packet; 0 when none came in this run} */
  public long lastValidDatagramAtMicros() {
    return values[LAST_VALID_DATAGRAM_AT];
  }

  /** {@return every datagram the socket delivered} */
  public long datagramsReceived() {
    return values[DATAGRAMS_RECEIVED];
  }

  /** {@return the bytes of every datagram delivered, as they arrived} */
  public long bytesReceived() {
    return values[BYTES_RECEIVED];
  }

  /** {@return datagrams that were not valid channel packets (empty ones included)} */
  public long datagramsMalformed() {
    return values[DATAGRAMS_MALFORMED];
  }

  /** {@return datagrams longer than a channel packet may be} */
  public long datagramsOversized() {
    return values[DATAGRAMS_OVERSIZED];
  }

  /** {@return sealed datagrams that did not open: a wrong key or damaged bytes} */
  public long datagramsFailedDecryption() {
    return values[DATAGRAMS_FAILED_DECRYPTION];
  }

  /** {@return datagrams refused as invalid, for any of the three reasons} */
  public long datagramsInvalid() {
    return datagramsMalformed() + datagramsOversized() + datagramsFailedDecryption();
  }

  /** {@return source packets taken into their block, each packet id once} */
  public long sourcePacketsReceived() {
    return values[SOURCE_PACKETS_RECEIVED];
  }

  /** {@return repair packets taken into their block, each packet id once} */
  public long fecPacketsReceived() {
    return values[FEC_PACKETS_RECEIVED];
  }

  /** {@return filler packets taken into their block} */
  public long fillerPacketsReceived() {
    return values[FILLER_PACKETS_RECEIVED];
  }

  /** {@return packets whose id had already come in their block} */
  public long packetsDuplicated() {
    return values[PACKETS_DUPLICATED];
  }

  /** {@return packets of a block older than the one being followed: dropped} */
  public long packetsLate() {
    return values[PACKETS_LATE];
  }

  /** {@return packets dropped because they disagree with the rest of their block} */
  public long packetsInconsistent() {
    return values[PACKETS_INCONSISTENT];
  }

  /**
   * {@return per closed block, the packets it should have had that did not come while it was open}
   */
  public long packetsLost() {
    return values[PACKETS_LOST];
  }

  /** {@return block numbers skipped entirely} */
  public long blocksMissed() {
    return values[BLOCKS_MISSED];
  }

  /** {@return blocks whose every source packet arrived} */
  public long blocksComplete() {
    return values[BLOCKS_COMPLETE];
  }

  /** {@return blocks whose missing source packets were all rebuilt from repair packets} */
  public long blocksRebuilt() {
    return values[BLOCKS_REBUILT];
  }

  /** {@return blocks emitted with content missing: their frames are withheld as incomplete} */
  public long blocksBeyondRepair() {
    return values[BLOCKS_BEYOND_REPAIR];
  }

  /** {@return source packets rebuilt from repair packets} */
  public long packetsRepaired() {
    return values[PACKETS_REPAIRED];
  }

  /** {@return repair packets that rebuilt a source packet: one per packet repaired} */
  public long fecPacketsUsed() {
    return packetsRepaired();
  }

  /**
   * Repair packets not needed: their block was complete without them, could not be rebuilt, or was
   * already emitted. Those of the block still being collected are neither used nor discarded yet.
   *
   * @return the number of such repair packets
   */
  public long fecPacketsDiscarded() {
    return values[FEC_PACKETS_DISCARDED];
  }

  /** {@return frames made from emitted blocks: rendered plus withheld} */
  public long framesAssembled() {
    return values[FRAMES_ASSEMBLED];
  }

  /** {@return decodable frames handed to the listener (counted also when none is set)} */
  public long framesRendered() {
    return values[FRAMES_RENDERED];
  }

  /** {@return rendered frames that depend on no other frame} */
  public long keyFramesRendered() {
    return values[KEY_FRAMES_RENDERED];
  }

  /**
   * {@return frames withheld because a fragment was missing (or the frame did not fit the frame
   * array)}
   */
  public long framesWithheldIncomplete() {
    return values[FRAMES_WITHHELD_INCOMPLETE];
  }

  /** {@return complete frames withheld because the frame they depend on was not rendered} */
  public long framesWithheldMissingReference() {
    return values[FRAMES_WITHHELD_MISSING_REFERENCE];
  }

  /** {@return frames withheld for either reason} */
  public long framesWithheld() {
    return framesWithheldIncomplete() + framesWithheldMissingReference();
  }

  /** {@return status reports sent back to the server, one per assembled frame} */
  public long statusReportsSent() {
    return values[STATUS_REPORTS_SENT];
  }

  /** {@return registrations sent: until the first valid datagram, and after a renewed socket} */
  public long registrationsSent() {
    return values[REGISTRATIONS_SENT];
  }

  /**
   * Sockets renewed in this run, one per network change that reached a playing run.
   *
   * @return the count; 0 from a library without the figure
   */
  public long socketRenewals() {
    return values[SOCKET_RENEWALS];
  }

  /**
   * When the first valid channel packet arrived on the latest renewed socket: the server moved the
   * stream to the new address.
   *
   * @return the time in microseconds on the monotonic clock; 0 until it came, and before any
   *     renewal
   */
  public long renewedSocketFirstValidAtMicros() {
    return values[RENEWED_SOCKET_FIRST_VALID_AT];
  }

  /**
   * {@return over all rendered frames: from the first datagram of its block to the listener call}
   */
  public long totalAssemblyTimeMicros() {
    return values[TOTAL_ASSEMBLY_TIME];
  }

  /**
   * {@return rendered frames per assembly-time bucket; see {@link
   * #assemblyTimeBucketLimitsMicros()}}
   */
  public long[] assemblyTimeHistogram() {
    return Arrays.copyOfRange(
        values, ASSEMBLY_TIME_HISTOGRAM, ASSEMBLY_TIME_HISTOGRAM + ASSEMBLY_TIME_BUCKETS);
  }

  /** {@return the exclusive upper bounds of all buckets but the last, which is open} */
  public static long[] assemblyTimeBucketLimitsMicros() {
    return ASSEMBLY_TIME_BUCKET_LIMITS_US.clone();
  }

  /** {@return sum of the delays between consecutive rendered frames} */
  public long totalInterFrameDelayMicros() {
    return values[TOTAL_INTER_FRAME_DELAY];
  }

  /** {@return sum of the squares of those delays, in square microseconds} */
  public double totalSquaredInterFrameDelayMicros2() {
    return Double.longBitsToDouble(values[TOTAL_SQUARED_INTER_FRAME_DELAY]);
  }

  /**
   * Gaps between rendered frames longer than max(3 × mean, mean + 150 ms), the mean over the 30
   * gaps before.
   *
   * @return the number of such gaps
   */
  public long freezeCount() {
    return values[FREEZE_COUNT];
  }

  /** {@return the total length of those gaps, in microseconds} */
  public long totalFreezesDurationMicros() {
    return values[TOTAL_FREEZES_DURATION];
  }

  // Derived figures.

  /**
   * Packets lost over packets expected, from the closed blocks: {@link #packetsLost()} over it plus
   * the packets taken. Blocks missed entirely are not in it (their size is unknown). 0 when nothing
   * is known yet.
   *
   * @return 0 to 1
   */
  public double lossRate() {
    long lost = packetsLost();
    long expected = lost + sourcePacketsReceived() + fecPacketsReceived() + fillerPacketsReceived();
    return expected > 0 ? (double) lost / expected : 0;
  }

  /**
   * Frames rendered per second over about the last second before the snapshot: the frames of the
   * current 100-ms slot and the nine before it over the time those span (from the run's start when
   * that is later).
   *
   * @return frames per second, 0 before the first
   */
  public double framesPerSecond() {
    long taken = takenAtMicros();
    long nowSlot = taken / RECENT_FRAME_SLOT_US;
    long firstSlot = nowSlot - (RECENT_FRAME_SLOTS - 1);
    long newest = values[RECENT_FRAMES_SLOT];
    long frames = 0;
    for (long slot = Math.max(firstSlot, newest - (RECENT_FRAME_SLOTS - 1));
         slot <= Math.min(nowSlot, newest); slot++) {
      frames += values[RECENT_FRAMES + (int) Math.floorMod(slot, (long) RECENT_FRAME_SLOTS)];
    }
    // A run younger than the window has rendered only since its start.
    long windowUs = taken - Math.max(firstSlot * RECENT_FRAME_SLOT_US, runStartedAtMicros());
    return windowUs > 0 ? frames * 1e6 / windowUs : 0;
  }

  /**
   * The assembly time below which {@code percent} of the rendered frames lie, interpolated within
   * its histogram bucket (the open last bucket gives its lower bound). NaN before the first
   * rendered frame.
   *
   * @param percent 0 to 100
   * @return the time in microseconds, or NaN
   */
  public double assemblyTimePercentileMicros(double percent) {
    if (!(percent >= 0 && percent <= 100)) {
      throw new IllegalArgumentException("percent must lie between 0 and 100: " + percent);
    }
    long[] buckets = assemblyTimeHistogram();
    long count = 0;
    for (long bucket : buckets) {
      count += bucket;
    }
    if (count == 0) {
      return Double.NaN;
    }
    double rank = percent / 100 * count;
    long below = 0;
    for (int i = 0; i < buckets.length; i++) {
      if (buckets[i] == 0 || below + buckets[i] < rank) {
        below += buckets[i];
        continue;
      }
      double lower = i == 0 ? 0 : ASSEMBLY_TIME_BUCKET_LIMITS_US[i - 1];
      if (i == buckets.length - 1) {
        return lower;
      }
      double upper = ASSEMBLY_TIME_BUCKET_LIMITS_US[i];
      return lower + (upper - lower) * Math.max(0, rank - below) / buckets[i];
    }
    return ASSEMBLY_TIME_BUCKET_LIMITS_US[ASSEMBLY_TIME_BUCKET_LIMITS_US.length - 1];
  }

  /** {@return mean assembly time of the rendered frames; NaN before the first} */
  public double meanAssemblyTimeMicros() {
    long frames = 0;
    for (long bucket : assemblyTimeHistogram()) {
      frames += bucket;
    }
    return frames > 0 ? (double) totalAssemblyTimeMicros() / frames : Double.NaN;
  }

  /**
   * {@return standard deviation of the delays between rendered frames; NaN with fewer than two
   * frames}
   */
  public double interFrameDelayDeviationMicros() {
    long delays = framesRendered() - 1;
    if (delays < 1) {
      return Double.NaN;
    }
    double mean = (double) totalInterFrameDelayMicros() / delays;
    double variance = totalSquaredInterFrameDelayMicros2() / delays - mean * mean;
    return Math.sqrt(Math.max(0, variance));
  }

  /** {@return how long the run has lasted (until its end, once it ended); 0 before the first} */
  public long runDurationMicros() {
    if (runStartedAtMicros() == 0) {
      return 0;
    }
    long end = runEndedAtMicros() != 0 ? runEndedAtMicros() : takenAtMicros();
    return Math.max(0, end - runStartedAtMicros());
  }

  /**
   * Every figure by a stable name (the native record's, in its order), for tools that write them
   * out: the counters and times as {@code Long}, then the derived figures as {@code Double}
   * ({@code loss_rate}, {@code frames_per_second}, {@code assembly_time_p50_us}, {@code
   * assembly_time_p95_us}, {@code assembly_time_p99_us}). The histogram's buckets are {@code
   * assembly_time_histogram_0} to {@code _11}; the state is its ordinal.
   *
   * @return the figures by name, in a map that keeps their order
   */
  public Map<String, Number> asMap() {
    Map<String, Number> map = new LinkedHashMap<>();
    for (int i = 0; i < RECENT_FRAMES_SLOT; i++) {
      if (i == TOTAL_SQUARED_INTER_FRAME_DELAY) {
        map.put(NAMES[i], totalSquaredInterFrameDelayMicros2());
      } else {
        map.put(NAMES[i], values[i]);
      }
    }
    map.put(NAMES[SOCKET_RENEWALS], socketRenewals());
    map.put(NAMES[RENEWED_SOCKET_FIRST_VALID_AT], renewedSocketFirstValidAtMicros());
    map.put("loss_rate", lossRate());
    map.put("frames_per_second", framesPerSecond());
    map.put("assembly_time_p50_us", assemblyTimePercentileMicros(50));
    map.put("assembly_time_p95_us", assemblyTimePercentileMicros(95));
    map.put("assembly_time_p99_us", assemblyTimePercentileMicros(99));
    return Collections.unmodifiableMap(map);
  }

  @Override
  public boolean equals(Object other) {
    return other instanceof VideoPlayerStats
        && Arrays.equals(values, ((VideoPlayerStats) other).values);
  }

  @Override
  public int hashCode() {
    return Arrays.hashCode(values);
  }

  @Override
  public String toString() {
    return String.format(Locale.ROOT,
        "VideoPlayerStats{%s, error %d, run %.3f s; datagrams %d (%d bytes), invalid %d"
            + " (%d malformed, %d oversized, %d failed decryption); packets: %d source, %d repair,"
            + " %d filler, %d duplicated, %d late, %d inconsistent, %d lost (%.2f%%);"
            + " blocks: %d complete, %d rebuilt, %d beyond repair, %d missed;"
            + " %d packets repaired, %d repair packets discarded;"
            + " frames: %d assembled, %d rendered (%d key), %d withheld incomplete,"
            + " %d withheld missing reference; %.1f fps; assembly p50 %.0f us, p95 %.0f us;"
            + " inter-frame deviation %.0f us; %d freezes (%d ms);"
            + " %d status reports, %d registrations}",
        state(), error(), runDurationMicros() / 1e6, datagramsReceived(), bytesReceived(),
        datagramsInvalid(), datagramsMalformed(), datagramsOversized(), datagramsFailedDecryption(),
        sourcePacketsReceived(), fecPacketsReceived(), fillerPacketsReceived(), packetsDuplicated(),
        packetsLate(), packetsInconsistent(), packetsLost(), lossRate() * 100, blocksComplete(),
        blocksRebuilt(), blocksBeyondRepair(), blocksMissed(), packetsRepaired(),
        fecPacketsDiscarded(), framesAssembled(), framesRendered(), keyFramesRendered(),
        framesWithheldIncomplete(), framesWithheldMissingReference(), framesPerSecond(),
        assemblyTimePercentileMicros(50), assemblyTimePercentileMicros(95),
        interFrameDelayDeviationMicros(), freezeCount(), totalFreezesDurationMicros() / 1000,
        statusReportsSent(), registrationsSent());
  }
}
