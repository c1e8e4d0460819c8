package com.brontel.android.libraries.zentrik.framework;

import java.util.Arrays;

/**
 * When a {@link Session} starts its video again by itself after the player ended with an error: for
 * which error codes, how many times in a row, and how long it waits first. The first restart waits
 * the initial back-off, each further one twice as long as the one before (at most a minute). A run
 * that reaches its first frame starts the count again. Immutable.
 *
 * <pre>{@code
 * // After ERROR_FIRST_FRAME_FAILED: again after 200 ms, 400 ms and 800 ms, then give up.
 * RestartPolicy policy = RestartPolicy.afterFirstFrameFailure(3, 200);
 * }</pre>
 */
public final class RestartPolicy {
  /** Never restarts: a run that ends with an error ends the session's video. The default. */
  public static final RestartPolicy NONE = new RestartPolicy(0, 0, new int[0]);

  private static final long MAX_BACKOFF_MS = 60_000;

  private final int maxRestarts;
  private final long initialBackoffMs;
  private final int[] errors;

  private RestartPolicy(int maxRestarts, long initialBackoffMs, int[] errors) {
    this.maxRestarts = maxRestarts;
    this.initialBackoffMs = initialBackoffMs;
    this.errors = errors;
  }

  /**
   * Restarts after {@link VideoPlayer#ERROR_FIRST_FRAME_FAILED}: a start that lost a datagram
   * before its first frame, or got none in time.
   *
   * @param maxRestarts restarts in a row at most, 0 or more
   * @param initialBackoffMs wait before the first restart in ms, 0 or more; doubled for each next
   *     one
   * @return the policy
   * @throws IllegalArgumentException for a negative count or back-off
   */
  public static RestartPolicy afterFirstFrameFailure(int maxRestarts, long initialBackoffMs) {
    return afterErrors(maxRestarts, initialBackoffMs, VideoPlayer.ERROR_FIRST_FRAME_FAILED);
  }

  /**
   * Restarts after any of {@code errors}.
   *
   * @param maxRestarts restarts in a row at most, 0 or more
   * @param initialBackoffMs wait before the first restart in ms, 0 or more; doubled for each next
   *     one
   * @param errors the {@link VideoPlayer} error codes after which to restart
   * @return the policy
   * @throws IllegalArgumentException for a negative count or back-off, or {@link
   *     VideoPlayer#ERROR_NONE} among the errors
   */
  public static RestartPolicy afterErrors(int maxRestarts, long initialBackoffMs, int... errors) {
    if (maxRestarts < 0 || initialBackoffMs < 0) {
      throw new IllegalArgumentException(
          "negative restarts or back-off: " + maxRestarts + ", " + initialBackoffMs);
    }
    for (int error : errors) {
      if (error == VideoPlayer.ERROR_NONE) {
        throw new IllegalArgumentException("ERROR_NONE is not a failure");
      }
    }
    return new RestartPolicy(maxRestarts, initialBackoffMs, errors.clone());
  }

  /**
   * Whether a run that ended with {@code error} is started again.
   *
   * @param error the player's error code after the run
   * @param restartsSoFar restarts in a row before this one
   * @return true when the policy restarts it
   */
  public boolean restartsAfter(int error, int restartsSoFar) {
    if (restartsSoFar >= maxRestarts) {
      return false;
    }
    for (int e : errors) {
      if (e == error) {
        return true;
      }
    }
    return false;
  }

  /**
   * How long the policy waits before a restart.
   *
   * @param restartsSoFar restarts in a row before this one (0 for the first)
   * @return the wait in ms
   */
  public long backoffMs(int restartsSoFar) {
    long wait = initialBackoffMs;
    for (int i = 0; i < restartsSoFar && wait < MAX_BACKOFF_MS; i++) {
      wait *= 2;
    }
    return Math.min(wait, Math.max(initialBackoffMs, MAX_BACKOFF_MS));
  }

  /**
   * The most restarts in a row.
   *
   * @return 0 for {@link #NONE}
   */
  public int maxRestarts() {
    return maxRestarts;
  }

  @Override
  public String toString() {
    return "RestartPolicy{" + maxRestarts + " restarts after " + Arrays.toString(errors)
        + ", back-off from " + initialBackoffMs + " ms}";
  }
}
