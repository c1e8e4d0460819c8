package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** The paths the build passes in as system properties, and child JVMs. */
final class TestSetup {
  /** The key of this test run: a fresh one every run, as every session should have. */
  static final String KEY = ConnectionConfig.randomKey(128);

  private TestSetup() {}

  static String property(String name) {
    String value = System.getProperty(name);
    if (value == null || value.isEmpty()) {
      throw new IllegalStateException("system property " + name + " is not set");
    }
    return value;
  }

  /** A program the build names in {@code property}; the test is skipped when it is not built. */
  static Path program(String property) {
    String path = System.getProperty(property);
    assumeTrue(path != null && !path.isEmpty(), property + " is not built");
    return Path.of(path);
  }

  static Path serverProgram() {
    return program("zentrik.server");
  }

  static Path clip() {
    return Path.of(property("zentrik.clip"));
  }

  /** A loopback port on which nothing listens (bound, then closed again). */
  static int unusedUdpPort() {
    try (DatagramSocket socket = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      return socket.getLocalPort();
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /** What a finished child process wrote and how it ended. */
  static final class ChildResult {
    final int exitCode;
    final String output;

    ChildResult(int exitCode, String output) {
      this.exitCode = exitCode;
      this.output = output;
    }
  }

  /** Runs {@code mainClass} in a new JVM with this JVM's sanitizer environment. */
  static ChildResult runJava(List<String> classPath, List<String> jvmOptions, String mainClass,
      String... args) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>();
    command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    command.addAll(jvmOptions);
    command.add("-cp");
    command.add(String.join(File.pathSeparator, classPath));
    command.add(mainClass);
    command.addAll(List.of(args));
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    byte[] output;
    try (InputStream in = process.getInputStream()) {
      output = in.readAllBytes();
    }
    if (!process.waitFor(120, TimeUnit.SECONDS)) {
      process.destroyForcibly();
      throw new IllegalStateException("child JVM did not end: " + command);
    }
    return new ChildResult(process.exitValue(), new String(output, StandardCharsets.UTF_8));
  }
}
