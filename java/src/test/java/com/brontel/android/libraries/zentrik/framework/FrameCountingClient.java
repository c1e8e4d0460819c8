package com.brontel.android.libraries.zentrik.framework;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Plays a sealed stream in a JVM of its own until a number of frames has arrived, with a listener
 * that throws on every n-th frame. Prints "frames <count>" and "error <code>"; exits 0 when the
 * count was reached.
 *
 * <p>Arguments: video port, key, frames to await, throw every n-th frame (0: never).
 */
public final class FrameCountingClient {
  private FrameCountingClient() {}

  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    String key = args[1];
    int target = Integer.parseInt(args[2]);
    int throwEvery = Integer.parseInt(args[3]);

    AtomicInteger frames = new AtomicInteger();
    CountDownLatch reached = new CountDownLatch(1);
    ConnectionConfig config = ConnectionConfig.builder().port(port).key(key).build();
    try (VideoPlayer player = new VideoPlayer(
             config, VideoParamsDefaults.builder().setEncryptionEnabled(true).build())) {
      player.setFrameListener((frame, number) -> {
        int count = frames.incrementAndGet();
        if (count == target) {
          reached.countDown();
        }
        if (throwEvery > 0 && count % throwEvery == 0) {
          throw new IllegalStateException("listener fault at frame " + number);
        }
      });
      Thread run = new Thread(player::start, "video");
      run.start();
      boolean done = reached.await(60, TimeUnit.SECONDS);
      player.stop();
      run.join();
      System.out.println("frames " + frames.get());
      System.out.println("error " + player.error());
      System.exit(done ? 0 : 1);
    }
  }
}
