package com.brontel.android.libraries.zentrik.framework;

/**
 * Chooses the log priority named by its first argument (or none), then runs a clear player
 * against a port where nothing listens: it logs a warning (encryption off), debug lines (the
 * codec's set-up) and an error (the refused receive). Prints the player's error code.
 *
 * <p>Arguments: priority name or "default", the unused port.
 */
public final class LogPriorityProbe {
  private LogPriorityProbe() {}

  public static void main(String[] args) {
    if (!args[0].equals("default")) {
      ZentrikLibrary.setLogPriority(LogPriority.valueOf(args[0]));
    }
    ConnectionConfig config =
        ConnectionConfig.builder().port(Integer.parseInt(args[1])).key(TestSetup.KEY).build();
    try (VideoPlayer player = new VideoPlayer(config, VideoParamsDefaults.builder().build())) {
      System.out.println("error " + player.start());
    }
  }
}
