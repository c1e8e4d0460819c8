package com.brontel.android.libraries.zentrik.framework;

import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;

/**
 * A server address as an app gives it: a dotted IPv4 address, or a host name that a {@link Session}
 * resolves to one. The native side takes dotted IPv4 text only.
 */
final class ServerAddress {
  /** How a host name is looked up; tests put another in its place. */
  interface Lookup {
    InetAddress[] addresses(String name) throws UnknownHostException;
  }

  static volatile Lookup lookup = InetAddress::getAllByName;

  private ServerAddress() {}

  /**
   * Whether {@code text} is a dotted IPv4 address: four decimal numbers from 0 to 255, without
   * leading zeros (which other parsers read as octal).
   */
  static boolean isDottedIpv4(String text) {
    String[] parts = text.split("\\.", -1);
    if (parts.length != 4) {
      return false;
    }
    for (String part : parts) {
      if (part.isEmpty() || part.length() > 3 || (part.length() > 1 && part.charAt(0) == '0')) {
        return false;
      }
      for (int i = 0; i < part.length(); i++) {
        if (part.charAt(i) < '0' || part.charAt(i) > '9') {
          return false;
        }
      }
      if (Integer.parseInt(part) > 255) {
        return false;
      }
    }
    return true;
  }

  /**
   * Whether {@code text} is a valid host name: labels of 1 to 63 letters, digits and hyphens, none
   * beginning or ending with a hyphen, separated by dots (one trailing dot allowed), 253 characters
   * at most, the last label not all digits (so that a mistyped address is not taken for a name).
   */
  static boolean isHostName(String text) {
    String name = text.endsWith(".") ? text.substring(0, text.length() - 1) : text;
    if (name.isEmpty() || name.length() > 253) {
      return false;
    }
    String[] labels = name.split("\\.", -1);
    for (String label : labels) {
      if (label.isEmpty() || label.length() > 63 || label.charAt(0) == '-'
          || label.charAt(label.length() - 1) == '-') {
        return false;
      }
      for (int i = 0; i < label.length(); i++) {
        char c = label.charAt(i);
        boolean letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-') {
          return false;
        }
      }
    }
    String last = labels[labels.length - 1];
    for (int i = 0; i < last.length(); i++) {
      if (last.charAt(i) < '0' || last.charAt(i) > '9') {
        return true;
      }
    }
    return false;
  }

  /**
   * {@code text} when it is a dotted IPv4 address or a host name.
   *
   * @throws IllegalArgumentException otherwise, saying so
   */
  static String check(String text) {
    if (!isDottedIpv4(text) && !isHostName(text)) {
      throw new IllegalArgumentException(String.format(Locale.ROOT,
          "the address must be a dotted IPv4 address (such as 10.0.0.5) or a host name (such as"
              + " stream.example.com), not \"%s\"",
          text));
    }
    return text;
  }

  /**
   * Looks {@code text} up on a thread of its own (a lookup cannot be interrupted; the caller waits
   * only as long as it chooses): completes with the dotted text of its first IPv4 address, at once
   * for a dotted address, or with null when it has none or the lookup failed.
   */
  static CompletableFuture<String> resolve(final String text) {
    final CompletableFuture<String> result = new CompletableFuture<>();
    if (isDottedIpv4(text)) {
      result.complete(text);
      return result;
    }
    Thread thread = new Thread(new Runnable() {
      @Override
      public void run() {
        String found = null;
        try {
          for (InetAddress address : ServerAddress.lookup.addresses(text)) {
            if (address instanceof Inet4Address) {
              found = address.getHostAddress();
              break;
            }
          }
        } catch (UnknownHostException | SecurityException e) {
          found = null;
        }
        result.complete(found);
      }
    }, "zentrik-resolve");
    thread.setDaemon(true);
    thread.start();
    return result;
  }
}
