package com.brontel.android.libraries.zentrik.framework;

/**
 * What a {@link Session} tells an app, on the executor the app chose with {@link
 * Session#setListener(SessionListener, java.util.concurrent.Executor)}, one call at a time and in
 * the order the events happened. Every method does nothing unless overridden. A listener may call
 * {@link Session#close()}.
 */
public interface SessionListener {
  /**
   * The server acknowledged the control channel's registration: after {@link Session#start} and
   * after each {@link Session#networkChanged()} that registered again.
   */
  default void onRegistered() {}

  /** The first decodable frame of a video run arrived (once per run, restarts included). */
  default void onFirstFrame() {}

  /**
   * No frame came for longer than the statistics' freeze rule allows: max(3 × mean, mean + 150 ms),
   * the mean taken over the last 30 gaps between frames (at least one gap must be known).
   */
  default void onFrozen() {}

  /**
   * The first frame after {@link #onFrozen()} came, whatever happened in between: in the same run,
   * or in a run the restart policy started after the frozen one ended ({@link #onRestarting}, then
   * {@link #onFirstFrame()}, then this).
   */
  default void onResumed() {}

  /**
   * The video run ended with {@code error}, and the restart policy starts it again after {@code
   * delayMs}.
   *
   * @param error the player's error code, a {@code VideoPlayer.ERROR_} constant
   * @param restart which restart in a row this is, from 1
   * @param delayMs the back-off before it
   */
  default void onRestarting(int error, int restart, long delayMs) {}

  /**
   * The video ended with {@code error} and no restart follows; the session stays open until
   * closed. Not called after {@link Session#close()}. Besides the player's codes, {@code error}
   * may be the session's own: {@link VideoPlayer#ERROR_NOT_FOLLOWED} (a network change the server
   * did not follow, told at once when the bound has passed) or {@link
   * VideoPlayer#ERROR_HOST_UNRESOLVED}. Each {@code VideoPlayer.ERROR_} constant says what to
   * check, {@link Session#videoStats()} tells the cases apart, and the native log's "Video player:
   * the run ended with ..." line names the cause.
   *
   * @param error the player's error code, a {@code VideoPlayer.ERROR_} constant
   */
  default void onEnded(int error) {}

  /**
   * The control channel is not registered: the registration at the start or after a network change
   * failed (also when the host name gave no address: {@link ControlResult#UNRESOLVED}), or a signal
   * could not be sent after a registration. Called once per loss; {@link
   * #onRegistered()} follows if a later {@link Session#networkChanged()} registers again.
   *
   * @param reason why, and so what to check (see each {@link ControlResult})
   */
  default void onControlLost(ControlResult reason) {}
}
