package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import cloud.zentrik.proto.ControlProtos.Register;
import cloud.zentrik.proto.ControlProtos.Signal;
import cloud.zentrik.proto.ControlProtos.VideoParams;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

class VideoPlayerTest {
  private static final Pattern SUMMARY = Pattern.compile(
      "(\\d+) frames in \\d+ datagrams; (\\d+) status reports \\((\\d+) with loss[,)]");
  private final ExecutorService executor = Executors.newCachedThreadPool();

  @AfterEach
  void shutDown() throws InterruptedException {
    executor.shutdownNow();
    assertTrue(executor.awaitTermination(30, TimeUnit.SECONDS));
  }

  /** Parameters under which only stop() ends a run against a silent server. */
  private static VideoParams.Builder neverTimingOut() {
    return VideoParamsDefaults.builder().setFirstFrameTimeoutMs(-1).setFrameTimeoutMs(-1);
  }

  @Test
  void stopFromAnotherThreadEndsARegisteringRun() throws Exception {
    try (DatagramSocket server = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      server.setSoTimeout(10_000);
      ConnectionConfig config = ConnectionConfig.builder()
                                    .port(server.getLocalPort())
                                    .clientId("client-42")
                                    .key("abcd")
                                    .build();
      try (VideoPlayer player = new VideoPlayer(config, neverTimingOut().build())) {
        CompletableFuture<Integer> run = player.startOn(executor);

        // The run is under way once its registration arrives, in the clear.
        DatagramPacket datagram = new DatagramPacket(new byte[2048], 2048);
        server.receive(datagram);
        Signal signal = Signal.parseFrom(Arrays.copyOf(datagram.getData(), datagram.getLength()));
        Register register = signal.getRegister();
        assertEquals("client-42", register.getClientId());
        assertEquals("abcd", register.getKey());
        assertEquals("video_player", register.getName());
        assertEquals("video_streamer", register.getSubscriptions(0).getName());
        assertTrue(player.isRunning());

        player.stop();
        assertEquals(VideoPlayer.ERROR_NONE, run.get(10, TimeUnit.SECONDS));
        assertEquals(VideoPlayer.ERROR_NONE, player.error());
        assertTrue(!player.isRunning());
      }
    }
  }

  /**
   * A stop that lands anywhere in the first 200 µs after startOn, while the run thread is being
   * handed the task, is entering the native start or has just begun, ends the run. The receives
   * wait without limit, so a lost stop shows as a run that does not end.
   */
  @Test
  void stopRightAfterStartOnIsNeverLost() throws Exception {
    ExecutorService runThread = Executors.newSingleThreadExecutor();
    try (DatagramSocket server = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      ConnectionConfig config = ConnectionConfig.builder().port(server.getLocalPort()).build();
      VideoParams params = neverTimingOut()
                               .setRegisterReceiveTimeoutMs(-1)
                               .setReceiveTimeoutMs(-1)
                               .setMaxNumChannelPackets(1)
                               .build();
      Random random = new Random(5);
      try (VideoPlayer player = new VideoPlayer(config, params)) {
        for (int i = 0; i < 20_000; i++) {
          CompletableFuture<Integer> run = player.startOn(runThread);
          long until = System.nanoTime() + random.nextInt(200_000);
          while (System.nanoTime() < until) {
            Thread.onSpinWait();
          }
          player.stop();
          try {
            assertEquals(VideoPlayer.ERROR_NONE, run.get(5, TimeUnit.SECONDS));
          } catch (TimeoutException e) {
            fail("stop lost at try " + i + ": the run did not end within 5 s");
          }
        }
      }
    } finally {
      runThread.shutdownNow();
    }
  }

  /** A player dropped while it runs is stopped and released by the cleaner. */
  @Test
  void droppedPlayerIsStoppedAndReleased() throws Exception {
    try (DatagramSocket server = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      server.setSoTimeout(10_000);
      int before = NativeVideoPlayer.liveCount();
      CompletableFuture<Integer> run = startAndDrop(server.getLocalPort());
      server.receive(new DatagramPacket(new byte[2048], 2048));
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
      while ((!run.isDone() || NativeVideoPlayer.liveCount() != before)
          && System.nanoTime() < deadline) {
        System.gc();
        Thread.sleep(10);
      }
      assertTrue(run.isDone(), "the dropped player's run did not end");
      assertEquals(VideoPlayer.ERROR_NONE, run.get());
      assertEquals(before, NativeVideoPlayer.liveCount());
    }
  }

  private CompletableFuture<Integer> startAndDrop(int port) {
    ConnectionConfig config = ConnectionConfig.builder().port(port).build();
    VideoPlayer player = new VideoPlayer(config, neverTimingOut().setReceiveTimeoutMs(-1).build());
    return player.startOn(executor);
  }

  /**
   * Only a player dropped before its start is the cleaner's: a caller whose sole reference ends
   * with the call to start() or connect() must see the whole run or handshake. The probe's JVM
   * compiles every method of these classes first, so that its stack drops such references as an
   * app's optimised code does, and collects garbage all the time.
   */
  @Test
  void callsWhoseCallerHoldsNoReferenceRunTheirWholeTimeOut() throws Exception {
    int timeoutMs = 1000;
    List<String> classPath =
        List.of(TestSetup.property("zentrik.tests.jar"), TestSetup.property("zentrik.jar"),
            TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar"));
    TestSetup.ChildResult result = TestSetup.runJava(classPath,
        List.of("-Xcomp", "-XX:TieredStopAtLevel=1", "-XX:CompileCommand=quiet",
            "-XX:CompileCommand=compileonly,com.brontel.android.libraries.zentrik.framework.*::*",
            "-D" + ZentrikLibrary.PATH_PROPERTY + "="
                + TestSetup.property(ZentrikLibrary.PATH_PROPERTY)),
        UnheldProbe.class.getName(), Integer.toString(timeoutMs));
    assertEquals(0, result.exitCode, result.output);
    Matcher player = Pattern.compile("player error (\\d+) after").matcher(result.output);
    assertTrue(player.find(), result.output);
    assertEquals(VideoPlayer.ERROR_FRAME_TIMEOUT, Integer.parseInt(player.group(1)), result.output);
    Matcher connect = Pattern.compile("connect false after (\\d+) ms").matcher(result.output);
    assertTrue(connect.find(), result.output);
    assertTrue(Long.parseLong(connect.group(1)) >= timeoutMs, result.output);
  }

  @Test
  void closeWhileRunningStopsAndReleases() throws Exception {
    try (DatagramSocket server = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      server.setSoTimeout(10_000);
      ConnectionConfig config = ConnectionConfig.builder().port(server.getLocalPort()).build();
      VideoPlayer player = new VideoPlayer(config, neverTimingOut().build());
      CompletableFuture<Integer> run = player.startOn(executor);
      server.receive(new DatagramPacket(new byte[2048], 2048));
      player.close();
      assertTrue(!player.isRunning());
      assertEquals(VideoPlayer.ERROR_NONE, run.get(10, TimeUnit.SECONDS));
      assertThrows(IllegalStateException.class, () -> player.startOn(executor));
    }
  }

  @Test
  void secondStartWhileRunningIsRefused() throws Exception {
    try (DatagramSocket server = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      ConnectionConfig config = ConnectionConfig.builder().port(server.getLocalPort()).build();
      try (VideoPlayer player = new VideoPlayer(config, neverTimingOut().build())) {
        CompletableFuture<Integer> run = player.startOn(executor);
        assertThrows(IllegalStateException.class, player::start);
        player.stop();
        assertNotNull(run.get(10, TimeUnit.SECONDS));
      }
    }
  }

  @Test
  void failuresEndTheRunWithTheirCode() {
    class Case {
      final String name;
      final ConnectionConfig config;
      final VideoParams params;
      final int error;

      Case(String name, ConnectionConfig config, VideoParams params, int error) {
        this.name = name;
        this.config = config;
        this.params = params;
        this.error = error;
      }
    }
    ConnectionConfig refused = ConnectionConfig.builder().port(TestSetup.unusedUdpPort()).build();
    Case[] cases = {
        new Case("address that is not dotted IPv4",
            ConnectionConfig.builder().address("localhost").build(),
            VideoParamsDefaults.builder().build(), VideoPlayer.ERROR_CONNECT_FAILED),
        new Case("nothing listens on the port", refused, VideoParamsDefaults.builder().build(),
            VideoPlayer.ERROR_RECEIVE_FAILED),
        new Case("encryption with a key that is not hexadecimal",
            refused.toBuilder().key("not a key").build(),
            VideoParamsDefaults.builder().setEncryptionEnabled(true).build(),
            VideoPlayer.ERROR_CRYPTOR_INIT_FAILED),
    };
    for (Case c : cases) {
      try (VideoPlayer player = new VideoPlayer(c.config, c.params)) {
        assertEquals(VideoPlayer.errorName(c.error), VideoPlayer.errorName(player.start()), c.name);
        assertEquals(c.error, player.error(), c.name);
      }
    }
  }

  @Test
  void sealedClipArrivesInDecodeAndRenderByteExact() throws Exception {
    List<byte[]> clip = ClipFrames.load();
    List<byte[]> frames = Collections.synchronizedList(new ArrayList<>());
    List<Integer> numbers = Collections.synchronizedList(new ArrayList<>());
    List<String> faults = Collections.synchronizedList(new ArrayList<>());
    CountDownLatch allFrames = new CountDownLatch(clip.size());
    try (ReferenceServer server = ReferenceServer.video("--encryption", "--frame-rate=100")) {
      // The raw class, so that the test sees exactly what decodeAndRender receives. It takes
      // any frame array size Java passes; the native side allocates only what a block can fill.
      VideoParams params = VideoParamsDefaults.builder()
                               .setEncryptionEnabled(true)
                               .setMaxFrameLength(Integer.MAX_VALUE)
                               .build();
      NativeVideoPlayer player = new NativeVideoPlayer(params.toByteArray(), "127.0.0.1",
          server.port("video"), ConnectionConfig.DEFAULT_CLIENT_ID, TestSetup.KEY);
      player.setListener((frame, number) -> {
        if (!frame.isDirect() || frame.position() != 0 || frame.limit() != frame.capacity()) {
          faults.add("frame " + number + ": " + frame);
        }
        byte[] copy = new byte[frame.capacity()];
        frame.get(copy);
        frames.add(copy);
        numbers.add(number);
        allFrames.countDown();
      });
      player.setDecoderRenderer();
      Thread run = new Thread(player::start, "video");
      run.start();
      boolean complete = allFrames.await(60, TimeUnit.SECONDS);
      player.stop();
      run.join(TimeUnit.SECONDS.toMillis(30));
      assertTrue(!run.isAlive(), "start did not return after stop");
      assertEquals(0, player.error());
      player.release();
      assertTrue(complete, "only " + frames.size() + " of " + clip.size() + " frames arrived");

      assertEquals(List.of(), faults);
      assertEquals(clip.size(), frames.size());
      for (int i = 0; i < clip.size(); i++) {
        assertEquals(i, numbers.get(i));
        assertArrayEquals(clip.get(i), frames.get(i), "frame " + i);
      }
      // One report per frame came back, none with loss.
      assertEquals(0, server.waitFor(30), server.output());
      Matcher summary = SUMMARY.matcher(server.output());
      assertTrue(summary.find(), server.output());
      assertEquals(clip.size(), Integer.parseInt(summary.group(1)));
      assertEquals(clip.size(), Integer.parseInt(summary.group(2)));
      assertEquals(0, Integer.parseInt(summary.group(3)));
    }
  }

  /** Frames of {@code clip} that hold an IDR picture (NAL unit type 5). */
  private static int keyFrames(List<byte[]> clip) {
    int count = 0;
    for (byte[] frame : clip) {
      for (int i = 0; i + 3 < frame.length; i++) {
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && (frame[i + 3] & 0x1F) == 5) {
          count++;
          break;
        }
      }
    }
    return count;
  }

  @Test
  void statsFollowTheRunFromAnotherThreadAndOutliveTheRelease() throws Exception {
    List<byte[]> clip = ClipFrames.load();
    AtomicInteger frames = new AtomicInteger();
    CountDownLatch allFrames = new CountDownLatch(clip.size());
    List<String> faults = Collections.synchronizedList(new ArrayList<>());
    AtomicInteger streamingSnapshots = new AtomicInteger();
    CountDownLatch readerDone = new CountDownLatch(1);
    try (ReferenceServer server = ReferenceServer.video("--frame-rate=100")) {
      ConnectionConfig config =
          ConnectionConfig.builder().port(server.port("video")).key(TestSetup.KEY).build();
      VideoPlayer player = new VideoPlayer(config, VideoParamsDefaults.builder().build());
      assertEquals(VideoPlayerStats.State.IDLE, player.stats().state());
      player.setFrameListener((frame, number) -> {
        frames.incrementAndGet();
        allFrames.countDown();
      });
      Thread reader = new Thread(() -> {
        long lastRendered = 0;
        while (allFrames.getCount() > 0) {
          VideoPlayerStats s = player.stats();
          if (s.framesRendered() < lastRendered
              || s.framesAssembled() != s.framesRendered() + s.framesWithheld()) {
            faults.add(s.toString());
          }
          lastRendered = s.framesRendered();
          if (s.state() == VideoPlayerStats.State.STREAMING) {
            streamingSnapshots.incrementAndGet();
          }
        }
        readerDone.countDown();
      }, "stats reader");
      reader.start();
      CompletableFuture<Integer> run = player.startOn(executor);
      assertTrue(allFrames.await(60, TimeUnit.SECONDS), frames.get() + " frames arrived");
      // The server has sent everything (the last block's repair packets too)
      // once it has ended.
      assertEquals(0, server.waitFor(30), server.output());
      player.stop();
      assertEquals(VideoPlayer.ERROR_NONE, run.get(10, TimeUnit.SECONDS));
      assertTrue(readerDone.await(10, TimeUnit.SECONDS));
      assertEquals(List.of(), faults);
      assertTrue(streamingSnapshots.get() > 0);

      VideoPlayerStats s = player.stats();
      assertEquals(VideoPlayerStats.State.IDLE, s.state(), s.toString());
      assertEquals(frames.get(), s.framesRendered(), s.toString());
      assertEquals(clip.size(), s.framesRendered(), s.toString());
      assertEquals(clip.size(), s.framesAssembled(), s.toString());
      assertEquals(clip.size(), s.blocksComplete(), s.toString());
      assertEquals(clip.size(), s.statusReportsSent(), s.toString());
      assertEquals(keyFrames(clip), s.keyFramesRendered(), s.toString());
      assertEquals(0, s.datagramsInvalid() + s.packetsLost() + s.framesWithheld(), s.toString());
      assertTrue(s.registrationsSent() >= 1, s.toString());
      assertTrue(s.runDurationMicros() > 0, s.toString());

      player.close();
      VideoPlayerStats released = player.stats();
      assertEquals(released, player.stats());
      assertEquals(s.framesRendered(), released.framesRendered());
      assertEquals(s.runEndedAtMicros(), released.runEndedAtMicros());

      // The server sent exactly what the player received.
      Matcher sent = Pattern.compile("frames in (\\d+) datagrams").matcher(server.output());
      assertTrue(sent.find(), server.output());
      assertEquals(Long.parseLong(sent.group(1)), s.datagramsReceived(), s.toString());
    }
  }

  @Test
  void stopFromAnotherThreadEndsAStreamingRun() throws Exception {
    AtomicInteger frames = new AtomicInteger();
    CountDownLatch streaming = new CountDownLatch(10);
    try (ReferenceServer server = ReferenceServer.video("--loops=100", "--frame-rate=100")) {
      ConnectionConfig config =
          ConnectionConfig.builder().port(server.port("video")).key(TestSetup.KEY).build();
      try (VideoPlayer player = new VideoPlayer(config, VideoParamsDefaults.builder().build())) {
        player.setFrameListener((frame, number) -> {
          frames.incrementAndGet();
          streaming.countDown();
        });
        CompletableFuture<Integer> run = player.startOn(executor);
        assertTrue(streaming.await(30, TimeUnit.SECONDS), frames.get() + " frames arrived");
        player.stop();
        assertEquals(VideoPlayer.ERROR_NONE, run.get(10, TimeUnit.SECONDS));
        int afterStop = frames.get();
        assertTrue(!player.isRunning());
        assertEquals(afterStop, frames.get());
      }
    }
  }

  @Test
  void frameNumberIsZeroWhenTheFrameAsksForIt() throws Exception {
    List<Integer> numbers = Collections.synchronizedList(new ArrayList<>());
    CountDownLatch thirtyFrames = new CountDownLatch(30);
    try (ReferenceServer server = ReferenceServer.video("--flags=1", "--frame-rate=100")) {
      ConnectionConfig config =
          ConnectionConfig.builder().port(server.port("video")).key(TestSetup.KEY).build();
      try (VideoPlayer player = new VideoPlayer(config, VideoParamsDefaults.builder().build())) {
        player.setFrameListener((frame, number) -> {
          numbers.add(number);
          thirtyFrames.countDown();
        });
        CompletableFuture<Integer> run = player.startOn(executor);
        assertTrue(thirtyFrames.await(30, TimeUnit.SECONDS), numbers.size() + " frames arrived");
        player.stop();
        assertEquals(VideoPlayer.ERROR_NONE, run.get(10, TimeUnit.SECONDS));
      }
    }
    assertEquals(List.of(0), numbers.stream().distinct().collect(Collectors.toList()));
  }

  @Test
  void closeFromTheListenerReleasesAfterTheRunEnds() throws Exception {
    AtomicInteger frames = new AtomicInteger();
    try (ReferenceServer server = ReferenceServer.video("--loops=100", "--frame-rate=100")) {
      ConnectionConfig config =
          ConnectionConfig.builder().port(server.port("video")).key(TestSetup.KEY).build();
      VideoPlayer player = new VideoPlayer(config, VideoParamsDefaults.builder().build());
      player.setFrameListener((frame, number) -> {
        if (frames.incrementAndGet() == 5) {
          player.close();
        }
      });
      CompletableFuture<Integer> run = player.startOn(executor);
      assertEquals(VideoPlayer.ERROR_NONE, run.get(30, TimeUnit.SECONDS));
      assertTrue(frames.get() >= 5);
      assertEquals(VideoPlayer.ERROR_NONE, player.error());
      assertThrows(IllegalStateException.class, player::start);
      player.close();
    }
  }

  @Test
  void throwingListenerAndThousandsOfFramesUnderCheckedJni() throws Exception {
    int frames = 2000;
    try (ReferenceServer server =
             ReferenceServer.video("--encryption", "--loops=25", "--frame-rate=1000")) {
      TestSetup.ChildResult result = TestSetup.runJava(
          List.of(TestSetup.property("zentrik.tests.jar"), TestSetup.property("zentrik.jar"),
              TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar")),
          List.of("-Xcheck:jni",
              "-D" + ZentrikLibrary.PATH_PROPERTY + "="
                  + TestSetup.property(ZentrikLibrary.PATH_PROPERTY)),
          FrameCountingClient.class.getName(), Integer.toString(server.port("video")),
          TestSetup.KEY, Integer.toString(frames), "7");
      String output = result.output;
      assertEquals(0, result.exitCode, output);
      // A frame or two may still come between reaching the count and the stop.
      Matcher counted = Pattern.compile("(?m)^frames (\\d+)$").matcher(output);
      assertTrue(counted.find(), output);
      assertTrue(Integer.parseInt(counted.group(1)) >= frames, output);
      // Every seventh call threw; the native side logged and cleared it and went on.
      assertTrue(
          output.contains(
              "decodeAndRender threw for frame 6: java.lang.IllegalStateException: listener fault"),
          output);
      assertTrue(!output.contains("WARNING in native method"), output);
      assertTrue(!output.contains("JNI local refs"), output);
    }
  }
}
