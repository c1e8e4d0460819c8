package com.brontel.android.libraries.zentrik.demo;

import cloud.zentrik.proto.ControlProtos.KeyKind;
import cloud.zentrik.proto.ControlProtos.Signal;
import cloud.zentrik.proto.ControlProtos.TouchKind;
import cloud.zentrik.proto.ControlProtos.VideoParams;
import com.brontel.android.libraries.zentrik.framework.ConnectionConfig;
import com.brontel.android.libraries.zentrik.framework.ControlStreamer;
import com.brontel.android.libraries.zentrik.framework.Signals;
import com.brontel.android.libraries.zentrik.framework.VideoParamsDefaults;
import com.brontel.android.libraries.zentrik.framework.VideoPlayer;
import java.io.IOException;
import java.io.PrintWriter;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * The demo client: registers on the control channel and sends a few touches and a key, then plays
 * the video stream with a live progress line, writes every rendered frame to an H.264 file, and
 * writes its figures as "name=value" lines for the demo's summary.
 *
 * <p>Exit code 0 when the control channel registered, every signal went out, frames were rendered
 * and the player ended without an error; 1 otherwise; 2 for a bad command line.
 */
public final class DemoClient {
  private static final String USAGE =
      "Usage: DemoClient --video-port N --control-port N --key HEX [options]\n"
      + "  --address A         server address (default 127.0.0.1)\n"
      + "  --no-encryption     expect the video stream in the clear\n"
      + "  --output PATH       H.264 file of the rendered frames (default out/received.h264)\n"
      + "  --stats PATH        figures as name=value lines (default out/client-stats.txt)\n"
      + "  --touches N         touch signals to send (default 5)\n"
      + "  --idle-ms N         stop once no frame came for this long (default 1500)\n"
      + "  --max-seconds N     stop after this long in any case (default 60)\n";

  private String address = "127.0.0.1";
  private int videoPort = -1;
  private int controlPort = -1;
  private String key = "";
  private boolean encryption = true;
  private Path output = Path.of("out", "received.h264");
  private Path stats = Path.of("out", "client-stats.txt");
  private int touches = 5;
  private int idleMs = 1500;
  private int maxSeconds = 60;

  // The last progress line printed, on the main thread.
  private String lastProgressLine = "";

  // Written on the video thread, read by the progress loop.
  private int framesRendered;
  private long bytesRendered;
  private long lastFrameNanos;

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
            videoPort = Integer.parseInt(value);
            break;
          case "--control-port":
            controlPort = Integer.parseInt(value);
            break;
          case "--key":
            key = value;
            break;
          case "--key-file":
            // Keeps the key out of the process list.
            try {
              key = java.nio.file.Files.readAllLines(Path.of(value)).get(0).trim();
            } catch (java.io.IOException | IndexOutOfBoundsException e) {
              return "cannot read the key from " + value;
            }
            break;
          case "--output":
            output = Path.of(value);
            break;
          case "--stats":
            stats = Path.of(value);
            break;
          case "--touches":
            touches = Integer.parseInt(value);
            break;
          case "--idle-ms":
            idleMs = Integer.parseInt(value);
            break;
          case "--max-seconds":
            maxSeconds = Integer.parseInt(value);
            break;
          default:
            return "unknown option " + arg;
        }
      } catch (NumberFormatException e) {
        return "bad number for " + arg + ": " + value;
      }
    }
    if (videoPort <= 0 || controlPort <= 0) {
      return "--video-port and --control-port are needed";
    }
    return null;
  }

  private int run() throws Exception {
    Path parent = output.toAbsolutePath().getParent();
    if (parent != null) {
      Files.createDirectories(parent);
    }
    ConnectionConfig control =
        ConnectionConfig.builder().address(address).port(controlPort).key(key).build();

    // Control channel first: register, then a short swipe and a key.
    int signalsSent = 0;
    List<Signal> signals = swipe(touches);
    signals.add(Signals.key(KeyKind.KEY_KIND_TEXT, "z"));
    boolean registered;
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
    }

    // Loss is expected on this link: with the first-frame rules on, any loss
    // before the first decodable frame would end the run.
    VideoParams params = VideoParamsDefaults.builder()
                             .setEncryptionEnabled(encryption)
                             .setFirstFrameTimeoutMs(0)
                             .build();
    ExecutorService videoThread = Executors.newSingleThreadExecutor(r -> new Thread(r, "video"));
    int error;
    LinkTap.Figures figures;
    try (LinkTap tap = new LinkTap(InetAddress.getByName(address), videoPort);
         FileChannel file = FileChannel.open(output, StandardOpenOption.CREATE,
             StandardOpenOption.TRUNCATE_EXISTING, StandardOpenOption.WRITE);
         VideoPlayer player = new VideoPlayer(
             ConnectionConfig.builder().address("127.0.0.1").port(tap.port()).key(key).build(),
             params)) {
      player.setFrameListener((frame, number) -> onFrame(file, frame));
      System.out.println("video: playing from " + address + ":" + videoPort + " (encryption "
          + (encryption ? "on" : "off") + ")");
      long start = System.nanoTime();
      CompletableFuture<Integer> run = player.startOn(videoThread);
      boolean terminal = System.console() != null;
      long lastPrint = 0;
      while (!run.isDone()) {
        long now = System.nanoTime();
        long idle;
        int frames;
        synchronized (this) {
          frames = framesRendered;
          idle = frames > 0 ? TimeUnit.NANOSECONDS.toMillis(now - lastFrameNanos) : 0;
        }
        if ((frames > 0 && idle > idleMs) || now - start > TimeUnit.SECONDS.toNanos(maxSeconds)) {
          break;
        }
        if (terminal || now - lastPrint >= TimeUnit.SECONDS.toNanos(1)) {
          printProgress(tap.figures(), terminal);
          lastPrint = now;
        }
        try {
          run.get(200, TimeUnit.MILLISECONDS);
        } catch (java.util.concurrent.TimeoutException e) {
          // Time for the next progress line.
        }
      }
      player.stop();
      error = run.get(10, TimeUnit.SECONDS);
      figures = tap.figures();
      printProgress(figures, terminal);
      if (terminal) {
        System.out.println();
      }
    } finally {
      videoThread.shutdownNow();
    }
    System.out.println("video: player ended with " + VideoPlayer.errorName(error));

    writeStats(registered, signalsSent, signals.size(), error, figures);
    boolean ok = registered && signalsSent == signals.size() && framesRendered > 0
        && error == VideoPlayer.ERROR_NONE;
    return ok ? 0 : 1;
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
  // bytes go to the file before it returns.
  private void onFrame(FileChannel file, ByteBuffer frame) {
    int length = frame.remaining();
    try {
      while (frame.hasRemaining()) {
        file.write(frame);
      }
    } catch (IOException e) {
      throw new IllegalStateException("cannot write " + output + ": " + e.getMessage(), e);
    }
    synchronized (this) {
      framesRendered++;
      bytesRendered += length;
      lastFrameNanos = System.nanoTime();
    }
  }

  private void printProgress(LinkTap.Figures figures, boolean terminal) {
    int frames;
    synchronized (this) {
      frames = framesRendered;
    }
    String line = String.format(Locale.ROOT,
        "frames rendered %4d  withheld %3d  FEC recoveries %3d  loss %5.1f%%  %7.1f kbit/s", frames,
        Math.max(0, figures.blocks - frames), figures.fecRecoveries, figures.lossPercent(),
        figures.kilobitsPerSecond);
    if (terminal) {
      System.out.print("\r" + line);
    } else if (!line.equals(lastProgressLine)) {
      // Without a terminal each line stays: print only what changed.
      System.out.println(line);
    }
    lastProgressLine = line;
    System.out.flush();
  }

  private void writeStats(boolean registered, int signalsSent, int signalsTotal, int error,
      LinkTap.Figures figures) throws IOException {
    Path parent = stats.toAbsolutePath().getParent();
    if (parent != null) {
      Files.createDirectories(parent);
    }
    try (
        PrintWriter out = new PrintWriter(Files.newBufferedWriter(stats, StandardCharsets.UTF_8))) {
      synchronized (this) {
        out.println("control_registered=" + registered);
        out.println("signals_sent=" + signalsSent);
        out.println("signals_total=" + signalsTotal);
        out.println("frames_rendered=" + framesRendered);
        out.println("frames_withheld=" + Math.max(0, figures.blocks - framesRendered));
        out.println("blocks_seen=" + figures.blocks);
        out.println("blocks_lost_entirely=" + figures.blocksLostEntirely);
        out.println("fec_recoveries=" + figures.fecRecoveries);
        out.println("blocks_beyond_repair=" + figures.blocksBeyondRepair);
        out.println("datagrams_expected=" + figures.datagramsExpected);
        out.println("datagrams_received=" + figures.datagramsReceived);
        out.println(String.format(Locale.ROOT, "loss_percent=%.1f", figures.lossPercent()));
        out.println(String.format(Locale.ROOT, "bitrate_kbps=%.1f", figures.kilobitsPerSecond));
        out.println("bytes_written=" + bytesRendered);
        out.println("player_error=" + VideoPlayer.errorName(error));
      }
    }
  }
}
