package com.brontel.android.libraries.zentrik.framework;

/**
 * The priorities of the library's log lines, as the Android log names them. {@link
 * ZentrikLibrary#setLogPriority(LogPriority)} chooses the lowest one written.
 */
public enum LogPriority {
  /** Every line the library writes (it writes none at this priority itself). */
  VERBOSE(2),
  /**
   * Details for finding a fault: which optional natives an older class lacks, how long the erasure
   * code's set-up took.
   */
  DEBUG(3),
  /**
   * What a run does, a few lines each: the video run's start, its first channel packet, its first
   * decodable frame and its end; the control channel's registration; a renewed socket.
   */
  INFO(4),
  /** Something went wrong and the run carries on (a bad datagram, encryption switched off). */
  WARN(5),
  /**
   * Something failed: a send, a receive, a connect; a video run or a control registration that
   * ended in failure, with what to check.
   */
  ERROR(6),
  /** A broken contract inside the library; the process ends after the line. Always written. */
  FATAL(7);

  private final int androidPriority;

  LogPriority(int androidPriority) {
    this.androidPriority = androidPriority;
  }

  /**
   * The number the Android log gives this priority ({@code android.util.Log.VERBOSE} is 2).
   *
   * @return 2 to 7
   */
  public int androidPriority() {
    return androidPriority;
  }
}
