package com.brontel.android.libraries.zentrik.demo;

import cloud.zentrik.proto.ControlProtos.KeyKind;
import cloud.zentrik.proto.ControlProtos.Signal;
import cloud.zentrik.proto.ControlProtos.TouchKind;
import cloud.zentrik.proto.ControlProtos.VideoParams;
import com.brontel.android.libraries.zentrik.framework.ConnectionConfig;
import com.brontel.android.libraries.zentrik.framework.ControlStreamer;
import com.brontel.android.libraries.zentrik.framework.ControlStreamerStats;
import com.brontel.android.libraries.zentrik.framework.Signals;
import com.brontel.android.libraries.zentrik.framework.VideoParamsDefaults;
import com.brontel.android.libraries.zentrik.framework.VideoPlayer;
import com.brontel.android.libraries.zentrik.framework.VideoPlayerStats;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The demo client: registers on the control channel and sends a few touches and a key, then plays
 * the video stream with a live progress line built from the player's statistics, and writes every
 * rendered frame, as the listener receives it, to an H.264 file (something else decodes it
 * afterwards). At the end it writes the statistics of the player and the control streamer, and
 * why it stopped, as one JSON document.
 *
 * <p>It stops when the server process it was given has ended (the stream is over; its parent must
 * reap it, as a shell does, for the process to be gone), when no frame was rendered for {@code
 * --idle-ms}, after {@code --max-seconds}, or when the player ends by itself with an error. Exit
 * code 0 when the control channel registered, every signal went out, the player ended without an
 * error and the client played to the end (the server finished, or without {@code --server-pid}
 * the stream went idle); 1 otherwise; 2 for a bad command line.
 */
public final class DemoClient {
  private static final String USAGE =
      "Usage: DemoClient --video-port N --control-port N (--key HEX | --key-file PATH)"
      + " [options]\n"
      + "  --address A            server address (default 127.0.0.1)\n"
      + "  --no-encryption        expect the video stream in the clear\n"
      + "  --output PATH          H.264 file of the rendered frames (default out/received.h264)\n"
      + "  --stats-json PATH      statistics of the run as JSON (default out/client-stats.json)\n"
      + "  --touches N            touch signals to send (default 5)\n"
      + "  --server-pid PID       play until this process (the server) has ended\n"
      + "  --idle-ms N            stop once no frame was rendered for this long; 0 never"
      + " (default 1500)\n"
      + "  --max-seconds N        stop after this long in any case (default 60)\n"
      + "  --frame-timeout-ms N   the player's frame time-out; negative never (default 3000)\n"
      + "  --max-packets N        most channel packets per block, 1 to 255 (default 75)\n";

  /** Why the client stopped playing. */
  enum StopReason {
    SERVER_FINISHED("server_finished"),
    IDLE("idle"),
    MAX_SECONDS("max_seconds"),
    PLAYER_ENDED("player_ended");

    final String code;

    StopReason(String code) {
      this.code = code;
    }
  }

  private String address = "127.0.0.1";
  private int videoPort = -1;
  private int controlPort = -1;
  private String key = "";
  private boolean encryption = true;
  private Path output = Path.of("out", "received.h264");
  private Path statsJson = Path.of("out", "client-stats.json");
  private int touches = 5;
  private long serverPid = -1;
  private int idleMs = 1500;
  private int maxSeconds = 60;
  private int frameTimeoutMs = VideoParamsDefaults.FRAME_TIMEOUT_MS;
  private int maxPackets = VideoParamsDefaults.MAX_NUM_CHANNEL_PACKETS;

  // The last progress line printed and what it was computed from, on the
  // main thread.
  private String lastProgressLine = "";
  private long lastProgressBytes;
  private long lastProgressMicros;

  // Written on the video thread.
  private volatile long framesWritten;
  private volatile long bytesWritten;
  private volatile long firstFrameNanos;
  private volatile long lastFrameNanos;
  private volatile long framesSeen;
  private volatile IOException writeFailure;
  private long nanosToPlayerMicros;

  private DemoClient() {}

  public static void main(String[] args) throws Exception {
    DemoClient client = new DemoClient();
    String problem = client.parse(args);
    if (problem != null) {
      System.err.print((problem.isEmpty() ? "" : "DemoClient: " + problem + "\n") + USAGE);
      System.exit(problem.isEmpty() ? 0 : 2);
    }
    System.exit(client.run());
  }

  /** Null when usable, "" for --help, else what is wrong. */
  private String parse(String[] args) {
    for (int i = 0; i < args.length; i++) {
      String arg = args[i];
      if (arg.equals("--help")) {
        return "";
      }
      if (arg.equals("--no-encryption")) {
        encryption = false;
        continue;
      }
      if (i + 1 >= args.length) {
        return arg + " needs a value";
      }
      String value = args[++i];
      try {
        switch (arg) {
          case "--address":
            address = value;
            break;
          case "--video-port":
            videoPort = inRange(arg, value, 1, 65535);
            break;
          case "--control-port":
            controlPort = inRange(arg, value, 1, 65535);
            break;
          case "--key":
            key = value;
            break;
          case "--key-file":
            // Keeps the key out of the process list.
            try {
              key = Files.readAllLines(Path.of(value)).get(0).trim();
            } catch (IOException | IndexOutOfBoundsException e) {
              return "cannot read the key from " + value;
            }
            break;
          case "--output":
            output = Path.of(value);
            break;
          case "--stats-json":
            statsJson = Path.of(value);
            break;
          case "--touches":
            touches = inRange(arg, value, 0, 1000);
            break;
          case "--server-pid":
            serverPid = Long.parseLong(value);
            if (serverPid <= 0) {
              throw new NumberFormatException();
            }
            break;
          case "--idle-ms":
            idleMs = inRange(arg, value, 0, Integer.MAX_VALUE);
            break;
          case "--max-seconds":
            maxSeconds = inRange(arg, value, 1, 86400);
            break;
          case "--frame-timeout-ms":
            frameTimeoutMs = Integer.parseInt(value);
            break;
          case "--max-packets":
            maxPackets = inRange(arg, value, 1, 255);
            break;
          default:
            return "unknown option " + arg;
        }
      } catch (NumberFormatException e) {
        return "bad number for " + arg + ": " + value;
      } catch (IllegalArgumentException e) {
        return e.getMessage();
      }
    }
    if (videoPort <= 0 || controlPort <= 0) {
      return "--video-port and --control-port are needed";
    }
    if (key.isEmpty()) {
      return "--key or --key-file is needed";
    }
    return null;
  }

  private static int inRange(String option, String text, int low, int high) {
    int value = Integer.parseInt(text);
    if (value < low || value > high) {
      throw new IllegalArgumentException(
          option + " must lie between " + low + " and " + high + ": " + text);
    }
    return value;
  }

  private int run() throws Exception {
    Path parent = output.toAbsolutePath().getParent();
    if (parent != null) {
      Files.createDirectories(parent);
    }
    // Watching the server from the start: if it has already gone, the
    // stream is over before it began.
    Optional<CompletableFuture<ProcessHandle>> serverEnded = serverPid > 0
        ? Optional.of(ProcessHandle.of(serverPid)
                          .map(ProcessHandle::onExit)
                          .orElse(CompletableFuture.completedFuture(null)))
        : Optional.empty();

    // Control channel first: register, then a short swipe and a key.
    int signalsSent = 0;
    List<Signal> signals = swipe(touches);
    signals.add(Signals.key(KeyKind.KEY_KIND_TEXT, "z"));
    boolean registered;
    ControlStreamerStats controlStats;
    ConnectionConfig control =
        ConnectionConfig.builder().address(address).port(controlPort).key(key).build();
    try (ControlStreamer streamer = new ControlStreamer(control, 3000, 20)) {
      registered = streamer.connect();
      System.out.println("control: " + (registered ? "registered" : "registration FAILED")
          + " with " + address + ":" + controlPort);
      if (registered) {
        for (Signal signal : signals) {
          if (streamer.send(signal)) {
            signalsSent++;
          }
        }
      }
      System.out.println("control: sent " + signalsSent + " of " + signals.size()
          + " signals (touches and a key)");
      controlStats = streamer.stats();
    }

    // Loss is expected on this link: with the first-frame rules on, any loss
    // before the first decodable frame would end the run.
    VideoParams params = VideoParamsDefaults.builder()
                             .setEncryptionEnabled(encryption)
                             .setFirstFrameTimeoutMs(0)
                             .setFrameTimeoutMs(frameTimeoutMs)
                             .setMaxNumChannelPackets(maxPackets)
                             .build();
    ExecutorService videoThread = Executors.newSingleThreadExecutor(r -> new Thread(r, "video"));
    int error;
    StopReason reason;
    VideoPlayerStats stats;
    try (
        FileChannel file = FileChannel.open(output, StandardOpenOption.CREATE,
            StandardOpenOption.TRUNCATE_EXISTING, StandardOpenOption.WRITE);
        VideoPlayer player = new VideoPlayer(
            ConnectionConfig.builder().address(address).port(videoPort).key(key).build(), params)) {
      player.setFrameListener((frame, number) -> onFrame(file, frame));
      System.out.println("video: playing from " + address + ":" + videoPort + " (encryption "
          + (encryption ? "on" : "off") + ")");
      long start = System.nanoTime();
      CompletableFuture<Integer> run = player.startOn(videoThread);
      boolean terminal = System.console() != null;
      long lastPrint = 0;
      while (true) {
        long now = System.nanoTime();
        VideoPlayerStats current = player.stats();
        if (run.isDone()) {
          reason = StopReason.PLAYER_ENDED;
          break;
        }
        if (serverEnded.isPresent() && serverEnded.get().isDone()) {
          reason = StopReason.SERVER_FINISHED;
          break;
        }
        if (idleMs > 0 && framesSeen > 0
            && now - lastFrameNanos > TimeUnit.MILLISECONDS.toNanos(idleMs)) {
          reason = StopReason.IDLE;
          break;
        }
        if (now - start > TimeUnit.SECONDS.toNanos(maxSeconds)) {
          reason = StopReason.MAX_SECONDS;
          break;
        }
        if (terminal || now - lastPrint >= TimeUnit.SECONDS.toNanos(1)) {
          printProgress(current, terminal, false);
          lastPrint = now;
        }
        try {
          run.get(100, TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
          // Time to look again.
        }
      }
      player.stop();
      error = run.get(10, TimeUnit.SECONDS);
      long before = System.nanoTime();
      stats = player.stats();
      // The listener's times on the player's clock, the one its statistics
      // (and the server's counters) use.
      nanosToPlayerMicros = stats.takenAtMicros() - (before + System.nanoTime()) / 2000;
      if (terminal) {
        System.out.println();
      }
      printProgress(stats, false, true);
    } finally {
      videoThread.shutdownNow();
    }
    // A player that ended by itself has its error in the reason already.
    String why = describe(reason, error);
    System.out.println("video: stopped: " + why
        + (reason == StopReason.PLAYER_ENDED
                ? ""
                : "; the player ended with " + VideoPlayer.errorName(error)));
    if (writeFailure != null) {
      System.out.println("video: " + writeFailure.getMessage());
    }

    boolean playedToTheEnd =
        reason == StopReason.SERVER_FINISHED || (serverPid <= 0 && reason == StopReason.IDLE);
    boolean ok = registered && signalsSent == signals.size() && error == VideoPlayer.ERROR_NONE
        && playedToTheEnd && writeFailure == null;
    Map<String, Object> client = new LinkedHashMap<>();
    client.put("ok", ok);
    client.put("registered", registered);
    client.put("signals_sent", signalsSent);
    client.put("signals_total", signals.size());
    client.put("stop_reason", reason.code);
    client.put("stop_text", why);
    client.put("played_to_the_end", playedToTheEnd);
    client.put("player_error", error);
    client.put("player_error_name", VideoPlayer.errorName(error));
    client.put(
        "first_frame_at_us", framesSeen > 0 ? firstFrameNanos / 1000 + nanosToPlayerMicros : 0);
    client.put(
        "last_frame_at_us", framesSeen > 0 ? lastFrameNanos / 1000 + nanosToPlayerMicros : 0);
    client.put("frames_written", framesWritten);
    client.put("bytes_written", bytesWritten);
    client.put("output", output.toString());
    client.put("encryption", encryption);
    client.put("idle_ms", idleMs);
    client.put("max_seconds", maxSeconds);
    client.put("frame_timeout_ms", frameTimeoutMs);
    client.put("max_packets", maxPackets);
    Map<String, Object> document = new LinkedHashMap<>();
    document.put("client", client);
    document.put("player", stats.asMap());
    document.put("control", controlStats.asMap());
    writeJson(document);
    return ok ? 0 : 1;
  }

  private String describe(StopReason reason, int error) {
    switch (reason) {
      case SERVER_FINISHED:
        return "the server finished";
      case IDLE:
        return String.format(Locale.ROOT, "no frame for %s s (--idle-ms)", seconds(idleMs));
      case MAX_SECONDS:
        return "still playing after " + maxSeconds + " s (--max-seconds)";
      default:
        return "the player ended by itself with " + VideoPlayer.errorName(error);
    }
  }

  private static String seconds(int millis) {
    return millis % 1000 == 0 ? Integer.toString(millis / 1000)
                              : String.format(Locale.ROOT, "%.1f", millis / 1000.0);
  }

  /** Down, moves across the screen, up. */
  private static List<Signal> swipe(int count) {
    List<Signal> swipe = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      TouchKind kind = i == 0 ? TouchKind.TOUCH_KIND_DOWN
          : i == count - 1    ? TouchKind.TOUCH_KIND_UP
                              : TouchKind.TOUCH_KIND_MOVE;
      swipe.add(Signals.touch(kind, 40f + 240f * i / Math.max(1, count - 1), 120f));
    }
    return swipe;
  }

  // On the video thread. The buffer is valid only during this call: the
  // bytes go to the file before it returns. A failed write is kept for the
  // end of the run; the stream goes on.
  private void onFrame(FileChannel file, ByteBuffer frame) {
    int length = frame.remaining();
    lastFrameNanos = System.nanoTime();
    if (framesSeen == 0) {
      firstFrameNanos = lastFrameNanos;
    }
    framesSeen++;
    if (writeFailure != null) {
      return;
    }
    try {
      while (frame.hasRemaining()) {
        file.write(frame);
      }
    } catch (IOException e) {
      writeFailure = new IOException("cannot write " + output + ": " + e.getMessage(), e);
      return;
    }
    bytesWritten += length;
    framesWritten++;
  }

  // Live: the frame rate of about the last second and the bitrate since the
  // line before. The last line: both averaged over the time the stream lasted.
  private void printProgress(VideoPlayerStats stats, boolean terminal, boolean last) {
    long micros = stats.takenAtMicros();
    double fps;
    double kilobits;
    if (last) {
      long streamMicros = stats.lastValidDatagramAtMicros() - stats.runStartedAtMicros();
      // Over the whole time the stream lasted, standstills included: from the
      // run's start to the last datagram.
      fps = streamMicros > 0 ? stats.framesRendered() * 1e6 / streamMicros : 0;
      kilobits = streamMicros > 0 ? stats.bytesReceived() * 8e3 / streamMicros : 0;
    } else {
      fps = stats.framesPerSecond();
      kilobits = micros > lastProgressMicros && lastProgressMicros > 0
          ? (stats.bytesReceived() - lastProgressBytes) * 8e3 / (micros - lastProgressMicros)
          : 0;
    }
    lastProgressBytes = stats.bytesReceived();
    lastProgressMicros = micros;
    // The player knows its loss only from blocks it has closed.
    long taken =
        stats.sourcePacketsReceived() + stats.fecPacketsReceived() + stats.fillerPacketsReceived();
    boolean lossKnown = stats.packetsLost() + taken > 0;
    String line = String.format(Locale.ROOT,
        "%sframes rendered %4d  withheld %3d  blocks rebuilt %3d  beyond repair %3d"
            + "  loss %6s  %5.1f fps  %6.0f kbit/s",
        last ? "in all: " : "", stats.framesRendered(), stats.framesWithheld(),
        stats.blocksRebuilt(), stats.blocksBeyondRepair(),
        lossKnown ? String.format(Locale.ROOT, "%.1f%%", stats.lossRate() * 100) : "-", fps,
        kilobits);
    if (terminal) {
      System.out.print("\r" + line);
    } else if (!line.equals(lastProgressLine)) {
      // Without a terminal each line stays: print only what changed.
      System.out.println(line);
    }
    lastProgressLine = line;
    System.out.flush();
  }

  private void writeJson(Map<String, Object> document) throws IOException {
    Path parent = statsJson.toAbsolutePath().getParent();
    if (parent != null) {
      Files.createDirectories(parent);
    }
    StringBuilder text = new StringBuilder();
    appendJson(text, document, "");
    text.append('\n');
    // Written whole, then moved into place: a reader never sees half of it.
    Path partial = statsJson.resolveSibling(statsJson.getFileName() + ".partial");
    Files.writeString(partial, text, StandardCharsets.UTF_8);
    Files.move(
        partial, statsJson, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
  }

  private static void appendJson(StringBuilder text, Object value, String indent) {
    if (value instanceof Map) {
      String inner = indent + "  ";
      text.append("{\n");
      boolean first = true;
      for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
        text.append(first ? "" : ",\n").append(inner);
        appendString(text, entry.getKey().toString());
        text.append(": ");
        appendJson(text, entry.getValue(), inner);
        first = false;
      }
      text.append('\n').append(indent).append('}');
    } else if (value instanceof Double || value instanceof Float) {
      double number = ((Number) value).doubleValue();
      text.append(Double.isFinite(number) ? Double.toString(number) : "null");
    } else if (value instanceof Number || value instanceof Boolean) {
      text.append(value);
    } else {
      appendString(text, String.valueOf(value));
    }
  }

  private static void appendString(StringBuilder text, String value) {
    text.append('"');
    for (int i = 0; i < value.length(); i++) {
      char c = value.charAt(i);
      if (c == '"' || c == '\\') {
        text.append('\\').append(c);
      } else if (c < 0x20) {
        text.append(String.format(Locale.ROOT, "\\u%04x", (int) c));
      } else {
        text.append(c);
      }
    }
    text.append('"');
  }
}
