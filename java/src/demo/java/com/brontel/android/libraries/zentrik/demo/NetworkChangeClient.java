package com.brontel.android.libraries.zentrik.demo;

import cloud.zentrik.proto.ControlProtos.VideoParams;
import com.brontel.android.libraries.zentrik.framework.ControlResult;
import com.brontel.android.libraries.zentrik.framework.Session;
import com.brontel.android.libraries.zentrik.framework.SessionConfig;
import com.brontel.android.libraries.zentrik.framework.SessionListener;
import com.brontel.android.libraries.zentrik.framework.VideoParamsDefaults;
import com.brontel.android.libraries.zentrik.framework.VideoPlayer;
import com.brontel.android.libraries.zentrik.framework.VideoPlayerStats;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * A session as an app runs it through a change of network, for the link lab: plays the video and,
 * when a line "change" comes on its standard input (the lab has just moved the device to a new
 * address), calls {@link Session#networkChanged()} as a connectivity callback would. It prints
 * "first frame" when the first frame came, plays until the line "stop", the end of its input or
 * the video's end, and writes what happened as JSON: when each frame came, when the call was made
 * and returned with what, when the video arrived on the new socket, the listener's events and the
 * player's statistics. Times are microseconds on the monotonic clock, the server's.
 *
 * <p>Usage: NetworkChangeClient --address A --video-port N --control-port N --key-file PATH
 * --stats-json PATH [--max-seconds N]
 */
public final class NetworkChangeClient {
  private final List<Long> frameTimes = new ArrayList<>();
  private final List<String> events = new ArrayList<>();
  private long offsetMicros;

  private NetworkChangeClient() {}

  public static void main(String[] args) throws Exception {
    String address = "127.0.0.1";
    int videoPort = 0;
    int controlPort = 0;
    String keyFile = null;
    String statsJson = null;
    int maxSeconds = 60;
    for (int i = 0; i + 1 < args.length; i += 2) {
      switch (args[i]) {
        case "--address":
          address = args[i + 1];
          break;
        case "--video-port":
          videoPort = Integer.parseInt(args[i + 1]);
          break;
        case "--control-port":
          controlPort = Integer.parseInt(args[i + 1]);
          break;
        case "--key-file":
          keyFile = args[i + 1];
          break;
        case "--stats-json":
          statsJson = args[i + 1];
          break;
        case "--max-seconds":
          maxSeconds = Integer.parseInt(args[i + 1]);
          break;
        default:
          System.err.println("unknown option " + args[i]);
          System.exit(2);
      }
    }
    if (keyFile == null || statsJson == null || videoPort == 0 || controlPort == 0) {
      System.err.println("--video-port, --control-port, --key-file and --stats-json are needed");
      System.exit(2);
    }
    String key = new String(Files.readAllBytes(Paths.get(keyFile)), StandardCharsets.US_ASCII).trim();
    System.exit(new NetworkChangeClient().run(
        address, videoPort, controlPort, key, Paths.get(statsJson), maxSeconds));
  }

  private synchronized void event(String name) {
    events.add(String.format(Locale.ROOT, "{\"at_us\": %d, \"event\": \"%s\"}", now(), name));
  }

  private long now() {
    return System.nanoTime() / 1000 + offsetMicros;
  }

  private int run(String address, int videoPort, int controlPort, String key, Path statsJson,
      int maxSeconds) throws Exception {
    // A lossy start must not end the run: the first-frame rules are off, as in the demo client.
    VideoParams params = VideoParamsDefaults.builder()
                             .setEncryptionEnabled(true)
                             .setFirstFrameTimeoutMs(0)
                             .build();
    SessionConfig config = SessionConfig.builder()
                               .address(address)
                               .videoPort(videoPort)
                               .controlPort(controlPort)
                               .key(key)
                               .videoParams(params)
                               .handshakeTimeoutMs(1000)
                               .receiveTimeoutMs(20)
                               .build();
    ExecutorService video = Executors.newSingleThreadExecutor();
    ExecutorService listener = Executors.newSingleThreadExecutor();
    long calledAt = 0;
    long returnedAt = 0;
    ControlResult result = null;
    int error;
    VideoPlayerStats stats;
    try (Session session = new Session(config)) {
      // The player's clock is the monotonic clock in microseconds; so is the server's.
      offsetMicros = session.videoStats().takenAtMicros() - System.nanoTime() / 1000;
      session.setListener(new SessionListener() {
        @Override public void onRegistered() { event("registered"); }
        @Override public void onFirstFrame() {
          event("first frame");
          System.out.println("first frame");
          System.out.flush();
        }
        @Override public void onFrozen() { event("frozen"); }
        @Override public void onResumed() { event("resumed"); }
        @Override public void onRestarting(int e, int restart, long delayMs) {
          event("restarting " + VideoPlayer.errorName(e));
        }
        @Override public void onEnded(int e) { event("ended " + VideoPlayer.errorName(e)); }
        @Override public void onControlLost(ControlResult reason) {
          event("control lost " + reason);
        }
      }, listener);
      session.setFrameListener((frame, number) -> {
        synchronized (this) {
          frameTimes.add(now());
        }
      });
      CompletableFuture<Integer> ended = session.start(video);
      BufferedReader input =
          new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
      CompletableFuture<String> line = readLine(input);
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(maxSeconds);
      while (!ended.isDone() && System.nanoTime() < deadline) {
        String text;
        try {
          text = line.get(20, TimeUnit.MILLISECONDS);
        } catch (java.util.concurrent.TimeoutException e) {
          continue;
        }
        if (text == null || text.equals("stop")) {
          break;
        }
        if (text.equals("change") && calledAt == 0) {
          calledAt = now();
          result = session.networkChanged();
          returnedAt = now();
          System.out.println("network changed: " + result);
          System.out.flush();
        }
        line = readLine(input);
      }
      error = ended.isDone() ? ended.get() : VideoPlayer.ERROR_NONE;
      stats = session.videoStats();
    } finally {
      video.shutdownNow();
      listener.shutdown();
      listener.awaitTermination(2, TimeUnit.SECONDS);
    }
    StringBuilder json = new StringBuilder();
    synchronized (this) {
      json.append("{\"called_at_us\": ").append(calledAt)
          .append(", \"returned_at_us\": ").append(returnedAt)
          .append(", \"result\": ").append(result == null ? "null" : "\"" + result + "\"")
          .append(", \"error\": \"").append(VideoPlayer.errorName(error)).append('"')
          .append(", \"renewed_socket_first_valid_at_us\": ")
          .append(stats.renewedSocketFirstValidAtMicros())
          .append(", \"socket_renewals\": ").append(stats.socketRenewals())
          .append(", \"frames_rendered\": ").append(stats.framesRendered())
          .append(", \"datagrams_received\": ").append(stats.datagramsReceived())
          .append(", \"frame_times_us\": ").append(frameTimes)
          .append(", \"events\": ").append(events)
          .append("}\n");
    }
    Path temporary = statsJson.resolveSibling(statsJson.getFileName() + ".tmp");
    try (Writer out = Files.newBufferedWriter(temporary, StandardCharsets.UTF_8)) {
      out.write(json.toString());
    }
    Files.move(temporary, statsJson, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
    return 0;
  }

  // The next line of |input|, read on a daemon thread (null at its end).
  private static CompletableFuture<String> readLine(BufferedReader input) {
    CompletableFuture<String> line = new CompletableFuture<>();
    Thread reader = new Thread(() -> {
      try {
        line.complete(input.readLine());
      } catch (java.io.IOException e) {
        line.complete(null);
      }
    }, "stdin");
    reader.setDaemon(true);
    reader.start();
    return line;
  }
}
