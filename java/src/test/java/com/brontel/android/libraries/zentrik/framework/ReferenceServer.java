package com.brontel.android.libraries.zentrik.framework;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A server program (zentrik-server or the control signal recorder) run as a child process whose
 * output lines are collected as they come. Closing it kills a process that is still running.
 */
final class ReferenceServer implements AutoCloseable {
  private static final Pattern PORT_LINE = Pattern.compile("^(\\w+) port (\\d+)$");

  private final Process process;
  private final List<String> lines = new ArrayList<>();
  private final Thread reader;

  private ReferenceServer(Process process) {
    this.process = process;
    this.reader = new Thread(this::readLines, "server-output");
    reader.setDaemon(true);
    reader.start();
  }

  static ReferenceServer start(List<String> command) throws IOException {
    return new ReferenceServer(new ProcessBuilder(command).redirectErrorStream(true).start());
  }

  /**
   * zentrik-server with a free video port, no control peer, the test run's key and {@code
   * options}.
   */
  static ReferenceServer video(String... options) throws IOException {
    List<String> command = new ArrayList<>();
    command.add(TestSetup.serverProgram().toString());
    command.add("--video-port=0");
    command.add("--no-control");
    command.add("--key=" + TestSetup.KEY);
    command.add("--clip=" + TestSetup.clip());
    command.add("--register-timeout-ms=20000");
    command.addAll(List.of(options));
    return start(command);
  }

  private void readLines() {
    try (BufferedReader in = new BufferedReader(
             new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line = in.readLine(); line != null; line = in.readLine()) {
        synchronized (this) {
          lines.add(line);
          notifyAll();
        }
      }
    } catch (IOException e) {
      // The process ended; what was read stays.
    }
  }

  /** The port from the "<channel> port <n>" line, waiting up to 20 s for it. */
  synchronized int port(String channel) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
    while (true) {
      for (String line : lines) {
        Matcher matcher = PORT_LINE.matcher(line);
        if (matcher.matches() && matcher.group(1).equals(channel)) {
          return Integer.parseInt(matcher.group(2));
        }
      }
      long left = deadline - System.nanoTime();
      if (left <= 0 || (!process.isAlive() && !reader.isAlive())) {
        throw new IllegalStateException("no " + channel + " port line in:\n" + output());
      }
      wait(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)));
    }
  }

  /** Waits up to {@code seconds} for the process to end; returns its exit code. */
  int waitFor(int seconds) throws InterruptedException {
    if (!process.waitFor(seconds, TimeUnit.SECONDS)) {
      throw new IllegalStateException("server did not end in " + seconds + " s:\n" + output());
    }
    reader.join(TimeUnit.SECONDS.toMillis(seconds));
    return process.exitValue();
  }

  synchronized List<String> lines() {
    return new ArrayList<>(lines);
  }

  synchronized String output() {
    return String.join("\n", lines);
  }

  /** Ends the process at once (SIGKILL) and waits for it. */
  void kill() throws InterruptedException {
    process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
  }

  @Override
  public void close() {
    if (process.isAlive()) {
      process.destroy();
      try {
        if (!process.waitFor(5, TimeUnit.SECONDS)) {
          process.destroyForcibly();
        }
      } catch (InterruptedException e) {
        process.destroyForcibly();
        Thread.currentThread().interrupt();
      }
    }
  }
}
