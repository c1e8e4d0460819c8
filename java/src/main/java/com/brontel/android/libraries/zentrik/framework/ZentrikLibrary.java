package com.brontel.android.libraries.zentrik.framework;

/**
 * Loads {@code libzentrik.so} once per class loader. The system property {@code
 * zentrik.library.path} names the file to load; without it the library is looked up by name on
 * {@code java.library.path} (on Android: inside the app's APK).
 *
 * <p>Loading runs the library's {@code JNI_OnLoad}, which registers the natives of {@link
 * NativeVideoPlayer} and {@link NativeControlStreamer}; it fails with an {@link
 * UnsatisfiedLinkError} when either class is missing or the registration of one of the twelve
 * fails. The optional {@code stats} natives are skipped where a class does not declare them.
 */
public final class ZentrikLibrary {
  /** System property with the path of the library file. */
  public static final String PATH_PROPERTY = "zentrik.library.path";

  private static boolean loaded;

  private ZentrikLibrary() {}

  /** Loads the library unless already loaded. Thread-safe. */
  public static synchronized void load() {
    if (loaded) {
      return;
    }
    String path = System.getProperty(PATH_PROPERTY);
    if (path != null && !path.isEmpty()) {
      System.load(java.nio.file.Path.of(path).toAbsolutePath().toString());
    } else {
      System.loadLibrary("zentrik");
    }
    NativeVideoPlayer.init();
    NativeControlStreamer.init();
    loaded = true;
  }
}
