package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import cloud.zentrik.proto.ControlProtos.KeyKind;
import cloud.zentrik.proto.ControlProtos.Register;
import cloud.zentrik.proto.ControlProtos.ShutdownKind;
import cloud.zentrik.proto.ControlProtos.Signal;
import cloud.zentrik.proto.ControlProtos.TouchKind;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class ControlStreamerTest {
  private static final String CLIENT_ID = "client-control-7";

  /** The reference control peer, answering registrations with {@code reply}. */
  private static ReferenceServer recorder(String reply, int signals) throws Exception {
    return ReferenceServer.start(List.of(TestSetup.program("zentrik.control_recorder").toString(),
        TestSetup.KEY, reply, Integer.toString(signals), "20000", CLIENT_ID));
  }

  private static ConnectionConfig config(int port) {
    return ConnectionConfig.builder().port(port).clientId(CLIENT_ID).key(TestSetup.KEY).build();
  }

  /** The signals the peer opened, in arrival order. */
  private static List<Signal> recorded(ReferenceServer peer) throws Exception {
    List<Signal> signals = new ArrayList<>();
    for (String line : peer.lines()) {
      if (line.startsWith("signal ")) {
        String[] parts = line.split(" ");
        byte[] bytes = parts.length > 2 ? HexFormat.of().parseHex(parts[2]) : new byte[0];
        Signal signal = Signal.parseFrom(bytes);
        assertEquals(Integer.parseInt(parts[1]), signal.getPayloadCase().getNumber(), line);
        signals.add(signal);
      }
    }
    return signals;
  }

  @Test
  void touchesAndKeysArriveAsSentAtThePeer() throws Exception {
    List<Signal> sent = List.of(Signals.touch(TouchKind.TOUCH_KIND_DOWN, 10.5f, 20.25f),
        Signals.touch(
            TouchKind.TOUCH_KIND_MOVE, Signals.pointer(0, 11f, 21f), Signals.pointer(1, 300f, 40f)),
        Signals.touch(TouchKind.TOUCH_KIND_UP, 12f, 22f),
        Signals.key(KeyKind.KEY_KIND_TEXT, "héllo"), Signals.key(KeyKind.KEY_KIND_DOWN, ""),
        Signals.back(), Signals.shutdown(ShutdownKind.SHUTDOWN_KIND_USER_EXIT));
    try (ReferenceServer peer = recorder("ack", sent.size())) {
      try (ControlStreamer streamer = new ControlStreamer(config(peer.port("control")), 5000, 20)) {
        assertTrue(streamer.connect(), peer.output());
        for (Signal signal : sent) {
          assertTrue(streamer.send(signal));
        }
        ControlStreamerStats stats = streamer.stats();
        assertEquals(1, stats.registerAcksReceived(), stats.toString());
        assertEquals(sent.size(), stats.signalsSent(), stats.toString());
        assertEquals(0, stats.signalsNotSent() + stats.signalsFailedToOpen(), stats.toString());
      }
      assertEquals(0, peer.waitFor(30), peer.output());

      List<Signal> received = recorded(peer);
      Register register = received.get(0).getRegister();
      assertEquals(CLIENT_ID, register.getClientId());
      assertEquals(TestSetup.KEY, register.getKey());
      assertEquals("control_streamer", register.getName());
      assertEquals(0, register.getSubscriptionsCount());
      received.removeIf(Signal::hasRegister);
      assertEquals(sent, received);
    }
  }

  @ParameterizedTest(name = "server replies {0}")
  @CsvSource({"shutdown", "none"})
  void connectFailsWhenTheServerRefusesOrStaysSilent(String reply) throws Exception {
    try (ReferenceServer peer = recorder(reply, 1)) {
      int handshakeTimeoutMs = 300;
      try (ControlStreamer streamer =
               new ControlStreamer(config(peer.port("control")), handshakeTimeoutMs, 20)) {
        long start = System.nanoTime();
        assertFalse(streamer.connect());
        long elapsedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        if (reply.equals("none")) {
          assertTrue(elapsedMs >= handshakeTimeoutMs, "returned after " + elapsedMs + " ms");
        }
      }
    }
  }

  @Test
  void statsDoNotWaitForAConnectAndOutliveTheRelease() throws Exception {
    try (ReferenceServer peer = recorder("none", 1)) {
      ControlStreamer streamer = new ControlStreamer(config(peer.port("control")), 3000, 20);
      CompletableFuture<Boolean> connect = CompletableFuture.supplyAsync(streamer::connect);
      // connect() holds the streamer for its whole handshake; stats() does not wait for it.
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
      ControlStreamerStats during = streamer.stats();
      while (during.registrationsSent() < 2 && System.nanoTime() < deadline) {
        during = streamer.stats();
      }
      assertTrue(during.registrationsSent() >= 2, during.toString());
      assertFalse(connect.isDone());
      assertEquals(1, during.connects());
      assertFalse(connect.get(30, TimeUnit.SECONDS));
      assertFalse(streamer.send(Signals.key(KeyKind.KEY_KIND_TEXT, "x".repeat(600))));

      streamer.close();
      ControlStreamerStats after = streamer.stats();
      assertEquals(after, streamer.stats());
      assertTrue(after.registrationsSent() > during.registrationsSent(), after.toString());
      assertEquals(0, after.registerAcksReceived() + after.shutdownsReceived());
      assertEquals(0, after.signalsSent());
      assertEquals(1, after.signalsNotSent());
    }
  }

  @Test
  void sendRefusesWhatCannotGoOutAndGoesOn() throws Exception {
    try (ReferenceServer peer = recorder("ack", 1)) {
      try (ControlStreamer streamer = new ControlStreamer(config(peer.port("control")), 5000, 20)) {
        // No socket before the first connect.
        assertFalse(streamer.send(Signals.back()));
        assertTrue(streamer.connect(), peer.output());
        // The envelope would exceed one 540-byte datagram.
        assertFalse(streamer.send(Signals.key(KeyKind.KEY_KIND_TEXT, "x".repeat(600))));
        assertTrue(streamer.send(Signals.back()));
      }
      assertEquals(0, peer.waitFor(30), peer.output());
      List<Signal> received = recorded(peer);
      received.removeIf(Signal::hasRegister);
      assertEquals(List.of(Signals.back()), received);
    }
  }

  /** close() does not wait for a connect that no time-out ends: it ends it. */
  @Test
  void closeEndsAConnectWithoutTimeOuts() throws Exception {
    try (DatagramSocket silent = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
      silent.setSoTimeout(10_000);
      ControlStreamer streamer = new ControlStreamer(config(silent.getLocalPort()), -1, -1);
      CompletableFuture<Boolean> connected = CompletableFuture.supplyAsync(streamer::connect);
      silent.receive(new DatagramPacket(new byte[2048], 2048)); // registering now
      long start = System.nanoTime();
      streamer.close();
      assertFalse(connected.get(10, TimeUnit.SECONDS));
      long elapsedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
      assertTrue(elapsedMs < 1000, "close took " + elapsedMs + " ms");
    }
  }

  /** A streamer dropped without close() is released by the cleaner. */
  @Test
  void droppedStreamerIsReleased() throws Exception {
    int before = NativeControlStreamer.liveCount();
    createAndDrop();
    assertEquals(before + 1, NativeControlStreamer.liveCount());
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    while (NativeControlStreamer.liveCount() != before && System.nanoTime() < deadline) {
      System.gc();
      Thread.sleep(10);
    }
    assertEquals(before, NativeControlStreamer.liveCount());
  }

  private static void createAndDrop() {
    new ControlStreamer(config(TestSetup.unusedUdpPort()));
  }
}
