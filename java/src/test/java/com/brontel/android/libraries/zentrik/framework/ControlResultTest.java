package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;

import cloud.zentrik.proto.ControlProtos.KeyKind;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** Each reason a connect or send gives, from a real cause; the old booleans agree with it. */
class ControlResultTest {
  private static ReferenceServer controlServer(String reply) throws Exception {
    return ReferenceServer.start(
        List.of(TestSetup.serverProgram().toString(), "--no-video", "--control-port=0",
            "--key=" + TestSetup.KEY, "--control-reply=" + reply, "--control-run-ms=60000"));
  }

  private static ConnectionConfig config(int port, String key) {
    return ConnectionConfig.builder().port(port).key(key).build();
  }

  @Test
  void connectTellsWhyItFailed() throws Exception {
    class Case {
      final String cause;
      final String reply; // the reference server's answer; null: no server at all
      final String key;
      final ControlResult expected;

      Case(String cause, String reply, String key, ControlResult expected) {
        this.cause = cause;
        this.reply = reply;
        this.key = key;
        this.expected = expected;
      }
    }
    Case[] cases = {
        new Case("server acknowledges", "ack", TestSetup.KEY, ControlResult.OK),
        new Case("silent server", "none", TestSetup.KEY, ControlResult.TIMED_OUT),
        new Case("shutdown reply", "shutdown", TestSetup.KEY, ControlResult.SHUTDOWN),
        // The server ignores what it cannot open: the client sees only silence.
        new Case("wrong key", "ack", ConnectionConfig.randomKey(128), ControlResult.TIMED_OUT),
        new Case("closed port", null, TestSetup.KEY, ControlResult.OPEN_FAILED),
        new Case("key that is not hexadecimal", null, "not a key", ControlResult.OPEN_FAILED),
    };
    for (Case c : cases) {
      ReferenceServer server = c.reply == null ? null : controlServer(c.reply);
      try {
        int port = server == null ? TestSetup.unusedUdpPort() : server.port("control");
        try (ControlStreamer streamer = new ControlStreamer(config(port, c.key), 300, 20)) {
          assertEquals(c.expected, streamer.connectForResult(), c.cause);
          assertEquals(c.expected == ControlResult.OK, streamer.connect(), c.cause);
          assertEquals(c.expected, streamer.connectForResult(), c.cause);
        }
      } finally {
        if (server != null) {
          server.close();
        }
      }
    }
  }

  /** A peer that answers every registration with bytes no key opens. */
  @Test
  void repliesThatDoNotOpenAreUnreadable() throws Exception {
    try (DatagramSocket peer = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      peer.setSoTimeout(50);
      CompletableFuture<Void> answering = CompletableFuture.runAsync(() -> {
        DatagramPacket packet = new DatagramPacket(new byte[2048], 2048);
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (System.nanoTime() < until) {
          try {
            peer.receive(packet);
            byte[] garbage = new byte[60];
            peer.send(new DatagramPacket(garbage, garbage.length, packet.getSocketAddress()));
          } catch (java.io.IOException e) {
            // A receive time-out: go on until the end.
          }
        }
      });
      try (ControlStreamer streamer =
               new ControlStreamer(config(peer.getLocalPort(), TestSetup.KEY), 300, 20)) {
        assertEquals(ControlResult.UNREADABLE_REPLY, streamer.connectForResult());
      }
      answering.cancel(true);
    }
  }

  @Test
  void cancelledByClose() throws Exception {
    try (ReferenceServer server = controlServer("none")) {
      ControlStreamer streamer =
          new ControlStreamer(config(server.port("control"), TestSetup.KEY), -1, 20);
      CompletableFuture<ControlResult> connect =
          CompletableFuture.supplyAsync(streamer::connectForResult);
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      while (streamer.stats().registrationsSent() < 2 && System.nanoTime() < deadline) {
        Thread.sleep(5);
      }
      streamer.close();
      assertEquals(ControlResult.CANCELLED, connect.get(10, TimeUnit.SECONDS));
    }
  }

  @Test
  void sendTellsWhyItFailed() throws Exception {
    try (ReferenceServer server = controlServer("ack")) {
      try (ControlStreamer streamer =
               new ControlStreamer(config(server.port("control"), TestSetup.KEY), 5000, 20)) {
        assertEquals(ControlResult.NOT_CONNECTED, streamer.sendForResult(Signals.back()));
        assertEquals(false, streamer.send(Signals.back()));
        assertEquals(ControlResult.OK, streamer.connectForResult());
        assertEquals(ControlResult.OK, streamer.sendForResult(Signals.back()));
        // The envelope would not fit one datagram.
        assertEquals(ControlResult.SEND_FAILED,
            streamer.sendForResult(Signals.key(KeyKind.KEY_KIND_TEXT, "x".repeat(600))));
        assertEquals(true, streamer.send(Signals.back()));
      }
    }
  }
}
