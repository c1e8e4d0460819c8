package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import cloud.zentrik.proto.ControlProtos.Register;
import cloud.zentrik.proto.ControlProtos.Signal;
import cloud.zentrik.proto.ControlProtos.VideoParams;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

class VideoPlayerTest {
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

  @Test
  void stopRightAfterStartOnIsNotLost() throws Exception {
    try (DatagramSocket server = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      ConnectionConfig config = ConnectionConfig.builder().port(server.getLocalPort()).build();
      try (VideoPlayer player = new VideoPlayer(config, neverTimingOut().build())) {
        for (int i = 0; i < 20; i++) {
          CompletableFuture<Integer> run = player.startOn(executor);
          player.stop();
          assertEquals(VideoPlayer.ERROR_NONE, run.get(10, TimeUnit.SECONDS));
        }
      }
    }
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
      assertTrue(run.isDone());
      assertEquals(VideoPlayer.ERROR_NONE, run.get());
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
}
