package com.brontel.android.libraries.zentrik.framework;

import java.net.DatagramSocket;
import java.net.InetAddress;

/**
 * Runs a player and a handshake whose callers drop their reference as soon as the call begins,
 * while another thread keeps collecting garbage, and prints how each ended. Against a silent
 * server both must run their whole time-out: "player error 4 after N ms", "connect false after N
 * ms".
 */
public final class UnheldProbe {
  private static volatile boolean done;

  private UnheldProbe() {}

  public static void main(String[] args) throws Exception {
    int timeoutMs = Integer.parseInt(args[0]);
    Thread collector = new Thread(() -> {
      while (!done) {
        System.gc();
        try {
          Thread.sleep(10);
        } catch (InterruptedException e) {
          return;
        }
      }
    });
    collector.setDaemon(true);
    collector.start();
    try (DatagramSocket silent = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      ConnectionConfig config = ConnectionConfig.builder()
                                    .port(silent.getLocalPort())
                                    .key(ConnectionConfig.randomKey(128))
                                    .build();
      long start = System.nanoTime();
      int error = play(config, timeoutMs);
      System.out.println("player error " + error + " after " + sinceMs(start) + " ms");
      start = System.nanoTime();
      boolean connected = connect(config, timeoutMs);
      System.out.println("connect " + connected + " after " + sinceMs(start) + " ms");
    }
    done = true;
  }

  private static long sinceMs(long startNanos) {
    return (System.nanoTime() - startNanos) / 1_000_000;
  }

  private static int play(ConnectionConfig config, int timeoutMs) {
    return new VideoPlayer(config,
        VideoParamsDefaults.builder()
            .setFirstFrameTimeoutMs(0)
            .setFrameTimeoutMs(timeoutMs)
            .build())
        .start();
  }

  private static boolean connect(ConnectionConfig config, int timeoutMs) {
    return new ControlStreamer(config, timeoutMs, 20).connect();
  }
}
