package com.brontel.android.libraries.zentrik.framework;

/**
 * Loads the library named by its argument in a JVM of its own and says how that went: exit 0 and
 * "loaded", or exit 3 and the error's message.
 */
public final class LoadProbe {
  private LoadProbe() {}

  public static void main(String[] args) {
    try {
      System.load(args[0]);
      System.out.println("loaded");
      System.exit(0);
    } catch (UnsatisfiedLinkError e) {
      System.out.println("UnsatisfiedLinkError: " + e.getMessage());
      System.exit(3);
    }
  }
}
