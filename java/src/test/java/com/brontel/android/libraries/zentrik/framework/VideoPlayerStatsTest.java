package com.brontel.android.libraries.zentrik.framework;

import static com.brontel.android.libraries.zentrik.framework.VideoPlayerStatsLayout.*;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** The figures derived from a snapshot, on snapshots written by hand. */
class VideoPlayerStatsTest {
  /** A snapshot with {@code values} set at the given positions: position, value, position, ... */
  private static VideoPlayerStats stats(long... positionsAndValues) {
    long[] values = new long[FIELD_COUNT];
    for (int i = 0; i < positionsAndValues.length; i += 2) {
      values[(int) positionsAndValues[i]] = positionsAndValues[i + 1];
    }
    return VideoPlayerStats.of(values);
  }

  private static int bucket(int index) {
    return ASSEMBLY_TIME_HISTOGRAM + index;
  }

  @Test
  void percentilesInterpolateWithinTheirBucket() {
    // 10 frames in [100, 200) us, 10 in [1000, 2000) us.
    VideoPlayerStats s = stats(bucket(2), 10, bucket(5), 10);
    double[][] cases = {{0, 100}, {25, 150}, {50, 200}, {75, 1500}, {100, 2000}};
    for (double[] c : cases) {
      assertEquals(c[1], s.assemblyTimePercentileMicros(c[0]), 1e-9, "p" + c[0]);
    }
    // The open last bucket gives its lower bound.
    assertEquals(100_000, stats(bucket(11), 3).assemblyTimePercentileMicros(50), 1e-9);
    assertTrue(Double.isNaN(stats().assemblyTimePercentileMicros(50)));
    assertThrows(IllegalArgumentException.class, () -> s.assemblyTimePercentileMicros(100.5));
    assertThrows(IllegalArgumentException.class, () -> s.assemblyTimePercentileMicros(Double.NaN));
  }

  @Test
  void lossRateCountsWhatClosedBlocksLacked() {
    VideoPlayerStats s = stats(PACKETS_LOST, 10,
        SOURCE_PACKETS_RECEIVED, 70, FEC_PACKETS_RECEIVED, 15,
        FILLER_PACKETS_RECEIVED, 5, PACKETS_DUPLICATED, 40);
    assertEquals(0.1, s.lossRate(), 1e-12);
    assertEquals(0, stats().lossRate());
  }

  @Test
  void framesPerSecondCountsTheSlotsOfTheLastSecond() {
    int slots = RECENT_FRAMES;
    // The newest slot is 60 (6.0 s, 1 frame); slot 55 held 7. Taken at 6.55 s
    // the last second starts with slot 56: 1 frame over 0.95 s.
    VideoPlayerStats s = stats(TAKEN_AT, 6_550_000,
        RECENT_FRAMES_SLOT, 60, slots, 1, slots + 5, 7);
    assertEquals(1 / 0.95, s.framesPerSecond(), 1e-9);
    // 3 frames in each slot from 61 to 69, taken at 7.06 s: 27 frames over
    // the 0.96 s from the start of slot 61.
    long[] steady = new long[4 + 2 * 9];
    steady[0] = TAKEN_AT;
    steady[1] = 7_060_000;
    steady[2] = RECENT_FRAMES_SLOT;
    steady[3] = 69;
    for (int slot = 61; slot <= 69; slot++) {
      steady[4 + 2 * (slot - 61)] = slots + slot % 10;
      steady[5 + 2 * (slot - 61)] = 3;
    }
    assertEquals(27 / 0.96, stats(steady).framesPerSecond(), 1e-9);
    // A run begun at 6.8 s, taken at 7.06 s: its 7 frames (slots 68 to 70) over 0.26 s.
    assertEquals(7 / 0.26,
        stats(RUN_STARTED_AT, 6_800_000, TAKEN_AT, 7_060_000,
            RECENT_FRAMES_SLOT, 70, slots + 8, 3, slots + 9, 2, slots, 2)
            .framesPerSecond(),
        1e-9);
    // Nothing rendered for more than a second.
    assertEquals(0,
        stats(TAKEN_AT, 9_000_000, RECENT_FRAMES_SLOT, 60, slots,
            25)
            .framesPerSecond());
  }

  @Test
  void interFrameDeviationComesFromTheTotalAndTheSquares() {
    // Delays of 10 and 30 us: mean 20, deviation 10.
    VideoPlayerStats s =
        stats(FRAMES_RENDERED, 3, TOTAL_INTER_FRAME_DELAY, 40,
            TOTAL_SQUARED_INTER_FRAME_DELAY, Double.doubleToLongBits(1000));
    assertEquals(10, s.interFrameDelayDeviationMicros(), 1e-9);
    assertEquals(1000, s.totalSquaredInterFrameDelayMicros2());
    assertTrue(
        Double.isNaN(stats(FRAMES_RENDERED, 1).interFrameDelayDeviationMicros()));
  }

  @Test
  void asMapNamesEveryFigureOnce() {
    long[] figures = new long[2 * FIELD_COUNT];
    for (int i = 0; i < FIELD_COUNT; i++) {
      figures[2 * i] = i;
      figures[2 * i + 1] = 1000 + i;
    }
    figures[2 * TOTAL_SQUARED_INTER_FRAME_DELAY + 1] =
        Double.doubleToLongBits(2.5);
    java.util.Map<String, Number> map = stats(figures).asMap();
    // The figures before the recent-frame slots, the two of socket renewals, then five derived
    // ones.
    assertEquals(RECENT_FRAMES_SLOT + 2 + 5, map.size());
    assertEquals(1000L + SOCKET_RENEWALS, map.get("socket_renewals"));
    assertEquals(1000L + RENEWED_SOCKET_FIRST_VALID_AT, map.get("renewed_socket_first_valid_at_us"));
    assertEquals(1000L + FRAMES_RENDERED, map.get("frames_rendered"));
    assertEquals(1000L + PACKETS_LATE, map.get("packets_late"));
    assertEquals(
        1000L + TOTAL_FREEZES_DURATION, map.get("total_freezes_duration_us"));
    assertEquals(1000L + ASSEMBLY_TIME_HISTOGRAM + 11,
        map.get("assembly_time_histogram_11"));
    assertEquals(2.5, map.get("total_squared_inter_frame_delay_us2"));
    assertTrue(map.containsKey("assembly_time_p95_us"));
  }

  @Test
  void valuesReadBackByNameAndPrintReadably() {
    long[] figures = {STATE, 4, ERROR, 5,
        RUN_STARTED_AT, 1_000_000, RUN_ENDED_AT, 3_500_000,
        DATAGRAMS_MALFORMED, 2, DATAGRAMS_FAILED_DECRYPTION, 3,
        FRAMES_RENDERED, 117, FRAMES_WITHHELD_INCOMPLETE, 1,
        FRAMES_WITHHELD_MISSING_REFERENCE, 2, FREEZE_COUNT, 1,
        TOTAL_FREEZES_DURATION, 812_000};
    VideoPlayerStats s = stats(figures);
    assertEquals(VideoPlayerStats.State.STREAMING, s.state());
    assertEquals(VideoPlayerStats.State.IDLE, stats(STATE, 99).state());
    assertEquals(5, s.error());
    assertEquals(2_500_000, s.runDurationMicros());
    assertEquals(5, s.datagramsInvalid());
    assertEquals(3, s.framesWithheld());
    assertEquals(s, stats(figures));
    assertEquals(s.hashCode(), stats(figures).hashCode());
    assertNotEquals(s, stats());
    String text = s.toString();
    for (String part : new String[] {"STREAMING", "error 5", "run 2.500 s", "invalid 5",
             "2 malformed", "3 failed decryption", "117 rendered", "1 withheld incomplete",
             "2 withheld missing reference", "1 freezes (812 ms)"}) {
      assertTrue(text.contains(part), "missing '" + part + "' in " + text);
    }
  }
}
