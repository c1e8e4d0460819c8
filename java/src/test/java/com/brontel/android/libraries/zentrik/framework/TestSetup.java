package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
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
    return runJava(120, classPath, jvmOptions, mainClass, args);
  }

  /**
   * As above; a child still running after {@code timeoutSeconds} is killed and the call throws
   * IllegalStateException with what it wrote.
   */
  static ChildResult runJava(int timeoutSeconds, List<String> classPath, List<String> jvmOptions,
      String mainClass, String... args) throws IOException, InterruptedException {
    return runJava(timeoutSeconds, Map.of(), classPath, jvmOptions, mainClass, args);
  }

  /** As above, with {@code environment} added to this JVM's for the child. */
  static ChildResult runJava(int timeoutSeconds, Map<String, String> environment,
      List<String> classPath, List<String> jvmOptions, String mainClass, String... args)
      throws IOException, InterruptedException {
    List<String> command = new ArrayList<>();
    command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    command.addAll(jvmOptions);
    command.add("-cp");
    command.add(String.join(File.pathSeparator, classPath));
    command.add(mainClass);
    command.addAll(List.of(args));
    // Written to a file rather than read from a pipe: reading a pipe to its end would wait for
    // the child however long it runs.
    Path output = Files.createTempFile("child-jvm", ".out");
    try {
      ProcessBuilder builder =
          new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(output.toFile());
      builder.environment().putAll(environment);
      Process process = builder.start();
      if (!process.waitFor(timeoutSeconds, TimeUnit.SECONDS)) {
        process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
        throw new IllegalStateException("child JVM did not end within " + timeoutSeconds
            + " s: " + command + "\n" + text(output));
      }
      return new ChildResult(process.exitValue(), text(output));
    } finally {
      Files.deleteIfExists(output);
    }
  }

  private static String text(Path file) throws IOException {
    return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
  }
}
