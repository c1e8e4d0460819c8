package com.brontel.android.libraries.zentrik.framework;

/**
 * Loads {@code libzentrik.so} once per class loader. The system property {@code
 * zentrik.library.path} names the file to load; without it the library is looked up by name on
 * {@code java.library.path} (on Android: inside the app's APK).
 *
 * <p>Loading runs the library's {@code JNI_OnLoad}, which registers the natives of {@link
 * NativeVideoPlayer} and {@link NativeControlStreamer}; it fails with an {@link
 * UnsatisfiedLinkError} when either class is missing or the registration of one of the twelve
 * fails. The optional natives are skipped where a class does not declare them.
 *
 * <p>Log lines: the library writes one line per event to the Android log with the tag {@code
 * native} (on Android: logcat) and the same line to the standard error stream (which an Android app
 * does not show). {@link #setLogPriority(LogPriority)} chooses the lowest priority written, for the
 * whole process; by default every line is written. Lines that data from the network causes are
 * rate-limited whatever the priority.
 */
public final class ZentrikLibrary {
  /** System property with the path of the library file. */
  public static final String PATH_PROPERTY = "zentrik.library.path";

  private static boolean loaded;
  private static volatile LogPriority logPriority = LogPriority.VERBOSE;

  private ZentrikLibrary() {}

  /**
   * Chooses the lowest priority of the lines the library writes from now on, in the whole process
   * (every player and streamer, on every thread). Lines below it are not even formatted. {@link
   * LogPriority#FATAL} lines are always written. Loads the library first when needed. Any thread.
   *
   * @param priority the lowest priority written; {@link LogPriority#VERBOSE}, the default, writes
   *     every line
   */
  public static void setLogPriority(LogPriority priority) {
    java.util.Objects.requireNonNull(priority, "priority");
    synchronized (ZentrikLibrary.class) {
      load();
      NativeVideoPlayer.setMinLogPriority(priority.androidPriority());
      logPriority = priority;
    }
  }

  /**
   * The lowest priority written.
   *
   * @return the last one {@link #setLogPriority(LogPriority)} chose, or {@link
   *     LogPriority#VERBOSE}
   */
  public static LogPriority logPriority() {
    return logPriority;
  }

  /** Loads the library unless already loaded. Thread-safe. */
  public static synchronized void load() {
    if (loaded) {
      return;
    }
    String path = System.getProperty(PATH_PROPERTY);
    if (path != null && !path.isEmpty()) {
      System.load(new java.io.File(path).getAbsolutePath());
    } else {
      System.loadLibrary("zentrik");
    }
    NativeVideoPlayer.init();
    NativeControlStreamer.init();
    loaded = true;
  }
}
