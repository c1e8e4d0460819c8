package com.brontel.android.libraries.zentrik.framework;

/**
 * The priorities of the library's log lines, as the Android log names them. {@link
 * ZentrikLibrary#setLogPriority(LogPriority)} chooses the lowest one written.
 */
public enum LogPriority {
  /** Every detail, down to single datagrams and blocks. */
  VERBOSE(2),
  /** Details of a run that help to find a fault. */
  DEBUG(3),
  /** What a run does: start, registration, end. */
  INFO(4),
  /** Something went wrong and the run carries on (a bad datagram, encryption switched off). */
  WARN(5),
  /** Something failed (a send, a receive, a connect). */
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
