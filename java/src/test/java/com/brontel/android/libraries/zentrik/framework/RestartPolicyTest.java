package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

class RestartPolicyTest {
  /** Every wait lies between the floor and the ceiling, whatever the back-off and the count. */
  @Test
  void backOffsAreRaisedToTheFloorAndCutAtTheCeiling() {
    long floor = RestartPolicy.MIN_BACKOFF_MS;
    long ceiling = RestartPolicy.MAX_BACKOFF_MS;
    // initial back-off, then the waits before restarts 1, 2, 3, 11 and the last possible one.
    long[][] cases = {
        {0, floor, 2 * floor, 4 * floor, ceiling, ceiling},
        {1, floor, 2 * floor, 4 * floor, ceiling, ceiling},
        {200, 200, 400, 800, ceiling, ceiling},
        {ceiling - 1, ceiling - 1, ceiling, ceiling, ceiling, ceiling},
        {ceiling + 1, ceiling, ceiling, ceiling, ceiling, ceiling},
        {Long.MAX_VALUE, ceiling, ceiling, ceiling, ceiling, ceiling},
    };
    int[] restartsSoFar = {0, 1, 2, 10, Integer.MAX_VALUE - 1};
    for (long[] c : cases) {
      RestartPolicy policy =
          RestartPolicy.afterErrors(Integer.MAX_VALUE, c[0], VideoPlayer.ERROR_RECEIVE_FAILED);
      for (int i = 0; i < restartsSoFar.length; i++) {
        assertEquals(c[i + 1], policy.backoffMs(restartsSoFar[i]),
            "back-off " + c[0] + " after " + restartsSoFar[i] + " restarts");
      }
    }
    for (long backoff : new long[] {-1, Long.MIN_VALUE}) {
      assertThrows(IllegalArgumentException.class,
          () -> RestartPolicy.afterFirstFrameFailure(3, backoff));
    }
  }

  @Test
  void countsRestartsInARowUntilAStableRun() {
    for (int max : new int[] {0, 1, Integer.MAX_VALUE}) {
      RestartPolicy policy = RestartPolicy.afterFirstFrameFailure(max, 0);
      assertEquals(max > 0, policy.restartsAfter(VideoPlayer.ERROR_FIRST_FRAME_FAILED, 0));
      assertEquals(max > 1, policy.restartsAfter(VideoPlayer.ERROR_FIRST_FRAME_FAILED, 1));
      assertFalse(policy.restartsAfter(VideoPlayer.ERROR_FIRST_FRAME_FAILED, max));
      assertFalse(policy.restartsAfter(VideoPlayer.ERROR_RECEIVE_FAILED, 0));
    }
    assertThrows(IllegalArgumentException.class, () -> RestartPolicy.afterFirstFrameFailure(-1, 0));
    RestartPolicy policy = RestartPolicy.afterFirstFrameFailure(3, 0);
    assertFalse(policy.startsCountAgain(false, Long.MAX_VALUE));
    assertFalse(policy.startsCountAgain(true, RestartPolicy.STABLE_RUN_MS - 1));
    assertTrue(policy.startsCountAgain(true, RestartPolicy.STABLE_RUN_MS));
  }

  /**
   * Against a server that refuses every run at once, the edges of the back-off and of the count:
   * the restarts in 3 s, the playing thread's CPU time (the JVM's per-thread clock) and the native
   * log lines. With a back-off of 0 the waits are 100, 200, 400, 800 and 1600 ms: at most 6
   * restarts announced (each before its wait; and a few log lines each), where a back-off left at
   * 0 gave tens of thousands.
   */
  @Test
  void noPolicyMakesTheRestartsSpin() throws Exception {
    long runMs = 3000;
    List<String> classPath =
        List.of(TestSetup.property("zentrik.tests.jar"), TestSetup.property("zentrik.jar"),
            TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar"));
    // max restarts, initial back-off, most restarts announced
    long[][] cases = {
        {Integer.MAX_VALUE, 0, 6},
        {Integer.MAX_VALUE, 1, 6},
        {Integer.MAX_VALUE, Long.MAX_VALUE, 1},
        {0, 0, 0},
        {1, 0, 1},
    };
    StringBuilder table = new StringBuilder();
    for (long[] c : cases) {
      TestSetup.ChildResult result = TestSetup.runJava(120, Map.of(), classPath,
          List.of("-D" + ZentrikLibrary.PATH_PROPERTY + "="
              + TestSetup.property(ZentrikLibrary.PATH_PROPERTY)),
          RestartProbe.class.getName(), Long.toString(c[0]), Long.toString(c[1]),
          Long.toString(runMs));
      String out = result.output;
      assertEquals(0, result.exitCode, out);
      String summary = out.lines().filter(line -> line.startsWith("restarts ")).findFirst()
          .orElseThrow(() -> new AssertionError("no summary in:\n" + out));
      String[] words = summary.split(" ");
      long restarts = Long.parseLong(words[1]);
      long cpuMicros = Long.parseLong(words[3]);
      long nativeLines = out.lines().filter(line -> line.startsWith("native : ")).count();
      String row = "max " + c[0] + ", back-off " + c[1] + " ms: " + restarts + " restarts, "
          + cpuMicros + " us CPU, " + nativeLines + " native lines";
      table.append(row).append('\n');
      assertTrue(restarts <= c[2], row);
      assertTrue(c[2] == 0 || restarts >= 1, row);
      // A spinning loop would take the whole 3 s; each run logs a few lines.
      assertTrue(cpuMicros < 500_000, row);
      assertTrue(nativeLines <= 6 * (restarts + 1) + 10, row + "\n" + out);
    }
    System.out.print(table);
  }
}
