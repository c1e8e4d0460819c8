package com.brontel.android.libraries.zentrik.framework;

import java.util.Arrays;

/**
 * When a {@link Session} starts its video again by itself after the player ended with an error: for
 * which error codes, how many times in a row, and how long it waits first. The first restart waits
 * the initial back-off, each further one twice as long as the one before. Every wait lies between
 * {@link #MIN_BACKOFF_MS} and {@link #MAX_BACKOFF_MS}: a smaller initial back-off (0 included) is
 * raised to the first, a larger one cut to the second, so that no policy makes the restarts spin.
 * A run that reaches its first frame and lasts at least {@link #STABLE_RUN_MS} starts the count
 * (and the back-off) again; a shorter one does not. So restarts in a row are at most the policy's
 * count, and however large that count, at most about ten come in the first minute and one a minute
 * after that. Immutable.
 *
 * <pre>{@code
 * // After ERROR_FIRST_FRAME_FAILED: again after 200 ms, 400 ms and 800 ms, then give up.
 * RestartPolicy policy = RestartPolicy.afterFirstFrameFailure(3, 200);
 * }</pre>
 */
public final class RestartPolicy {
  /** Never restarts: a run that ends with an error ends the session's video. The default. */
  public static final RestartPolicy NONE = new RestartPolicy(0, 0, new int[0]);

  /** The shortest wait before a restart, in ms; a smaller initial back-off is raised to it. */
  public static final long MIN_BACKOFF_MS = 100;
  /** The longest wait before a restart, in ms; the back-off grows no further. */
  public static final long MAX_BACKOFF_MS = 60_000;
  /**
   * How long a run must last, in ms from its start, having reached its first frame, for the count
   * of restarts in a row to start again.
   */
  public static final long STABLE_RUN_MS = 10_000;

  private final int maxRestarts;
  private final long initialBackoffMs;
  private final int[] errors;

  private RestartPolicy(int maxRestarts, long initialBackoffMs, int[] errors) {
    this.maxRestarts = maxRestarts;
    this.initialBackoffMs = Math.max(MIN_BACKOFF_MS, Math.min(initialBackoffMs, MAX_BACKOFF_MS));
    this.errors = errors;
  }

  /**
   * Restarts after {@link VideoPlayer#ERROR_FIRST_FRAME_FAILED}: a start that lost a datagram
   * before its first frame, or got none in time.
   *
   * @param maxRestarts restarts in a row at most, 0 or more
   * @param initialBackoffMs wait before the first restart in ms, 0 or more; doubled for each next
   *     one; raised to {@link #MIN_BACKOFF_MS} and cut to {@link #MAX_BACKOFF_MS}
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
   *     one; raised to {@link #MIN_BACKOFF_MS} and cut to {@link #MAX_BACKOFF_MS}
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
   * @return the wait in ms, from {@link #MIN_BACKOFF_MS} to {@link #MAX_BACKOFF_MS}
   */
  public long backoffMs(int restartsSoFar) {
    long wait = initialBackoffMs;
    for (int i = 0; i < restartsSoFar && wait < MAX_BACKOFF_MS; i++) {
      wait *= 2;
    }
    return Math.min(wait, MAX_BACKOFF_MS);
  }

  /**
   * Whether a run starts the count of restarts in a row again.
   *
   * @param reachedFirstFrame the run rendered a frame
   * @param runMs how long the run lasted, in ms
   * @return true for a run that reached its first frame and lasted at least {@link
   *     #STABLE_RUN_MS}
   */
  public boolean startsCountAgain(boolean reachedFirstFrame, long runMs) {
    return reachedFirstFrame && runMs >= STABLE_RUN_MS;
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
