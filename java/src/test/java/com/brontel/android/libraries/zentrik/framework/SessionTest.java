package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import cloud.zentrik.proto.ControlProtos.KeyKind;
import cloud.zentrik.proto.ControlProtos.VideoParams;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

class SessionTest {
  private final ExecutorService video = Executors.newCachedThreadPool();
  private final ExecutorService events = Executors.newSingleThreadExecutor();

  @AfterEach
  void shutDown() throws InterruptedException {
    video.shutdownNow();
    events.shutdownNow();
    assertTrue(video.awaitTermination(30, TimeUnit.SECONDS));
    assertTrue(events.awaitTermination(30, TimeUnit.SECONDS));
  }

  /** Every event as one line, in the order the listener received them. */
  static class Recorder implements SessionListener {
    private final List<String> lines = new ArrayList<>();

    private synchronized void add(String line) {
      lines.add(line);
      notifyAll();
    }

    synchronized List<String> lines() {
      return new ArrayList<>(lines);
    }

    /** Waits up to 30 s for an event line; fails the test otherwise. */
    synchronized void await(String line) throws InterruptedException {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
      while (!lines.contains(line)) {
        long left = deadline - System.nanoTime();
        assertTrue(left > 0, "no \"" + line + "\" in " + lines);
        TimeUnit.NANOSECONDS.timedWait(this, left);
      }
    }

    @Override
    public void onRegistered() {
      add("registered");
    }
    @Override
    public void onFirstFrame() {
      add("first frame");
    }
    @Override
    public void onFrozen() {
      add("frozen");
    }
    @Override
    public void onResumed() {
      add("resumed");
    }
    @Override
    public void onRestarting(int error, int restart, long delayMs) {
      add("restarting " + VideoPlayer.errorName(error) + " " + restart + " after " + delayMs);
    }
    @Override
    public void onEnded(int error) {
      add("ended " + VideoPlayer.errorName(error));
    }
    @Override
    public void onControlLost(ControlResult reason) {
      add("control lost " + reason);
    }
  }

  /** zentrik-server's video peer alone, sealed, with the run's key. */
  private static ReferenceServer videoServer(String... options) throws Exception {
    List<String> command = new ArrayList<>(
        List.of(TestSetup.serverProgram().toString(), "--no-control", "--encryption",
            "--key=" + TestSetup.KEY, "--clip=" + TestSetup.clip(), "--register-timeout-ms=20000"));
    command.addAll(List.of(options));
    return ReferenceServer.start(command);
  }

  /** zentrik-server's control peer alone, answering with {@code reply}. */
  private static ReferenceServer controlServer(String reply, String key) throws Exception {
    return ReferenceServer.start(List.of(TestSetup.serverProgram().toString(), "--no-video",
        "--control-port=0", "--key=" + key, "--control-reply=" + reply, "--control-run-ms=60000"));
  }

  private static SessionConfig.Builder config(int videoPort, int controlPort) {
    return SessionConfig.builder().videoPort(videoPort).controlPort(controlPort).key(TestSetup.KEY);
  }

  private static void waitUntil(String what, BooleanSupplier condition) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
    while (!condition.getAsBoolean()) {
      assertTrue(System.nanoTime() < deadline, "timed out waiting for " + what);
      Thread.sleep(5);
    }
  }

  /** A configuration that cannot work is refused when it is built, not when the session runs. */
  @Test
  void configurationRefusesKeysAndPortsThatCannotWork() {
    SessionConfig.Builder builder = SessionConfig.builder();
    for (String key : new String[] {"", "abcd", "g".repeat(32), "\uff10".repeat(32),
             TestSetup.KEY + "0", " " + TestSetup.KEY.substring(1)}) {
      assertThrows(IllegalArgumentException.class, () -> builder.key(key), "key \"" + key + "\"");
    }
    assertThrows(IllegalStateException.class, builder::build); // no key yet
    assertThrows(IllegalArgumentException.class, () -> builder.videoPort(65536));
    assertThrows(IllegalArgumentException.class, () -> builder.controlPort(-1));
    SessionConfig config = builder.key(ConnectionConfig.randomKey(256)).controlPort(4000).build();
    assertEquals(SessionConfig.DEFAULT_VIDEO_PORT, config.video().port());
    assertEquals(4000, config.control().port());
    assertEquals(config.video().key(), config.control().key());
    assertTrue(config.videoParams().getEncryptionEnabled(), "a session seals its video by default");
    assertFalse(config.toString().contains(config.video().key()), "the key stays out of text");
    assertEquals(SessionConfig.DEFAULT_NETWORK_CHANGE_TIMEOUT_MS, config.networkChangeTimeoutMs());
    assertThrows(IllegalArgumentException.class, () -> builder.networkChangeTimeoutMs(0));
  }

  /** An address is a dotted IPv4 address or a host name; any other text is refused at once. */
  @Test
  void addressTakesDottedIpv4AndHostNamesOnly() {
    for (String good : new String[] {"10.0.0.5", "0.0.0.0", "255.255.255.255", "localhost",
             "stream.example.com", "stream.example.com.", "a-b.c9", "x1", "1.2.3.a"}) {
      assertEquals(good, SessionConfig.builder().address(good).key(TestSetup.KEY).build()
                             .video().address(), good);
    }
    for (String bad : new String[] {"", " ", "10.0.0.5 ", "1.2.3.256", "01.2.3.4", "1.2.3",
             "1.2.3.4.5", "local host", "-a.example", "a-.example", "a..b", "a_b.example",
             "stream.example.com..", "host:3392", "x".repeat(64) + ".com",
             ("a".repeat(63) + ".").repeat(4) + "com", "été.example", "[::1]"}) {
      IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
          () -> SessionConfig.builder().address(bad), "\"" + bad + "\"");
      assertTrue(refused.getMessage().contains("dotted IPv4 address"), refused.getMessage());
    }
  }

  /**
   * A host name is looked up off the caller's thread when the session starts; one that gives no
   * IPv4 address loses the control channel and ends the video with a reason of its own. A lookup
   * that never returns does not hold up close().
   */
  @Test
  void hostNameThatDoesNotResolve() throws Exception {
    ServerAddress.Lookup system = ServerAddress.lookup;
    CountDownLatch neverAnswered = new CountDownLatch(1);
    try {
      ServerAddress.lookup = name -> {
        throw new java.net.UnknownHostException(name);
      };
      Recorder recorder = new Recorder();
      try (Session session = new Session(config(TestSetup.unusedUdpPort(),
               TestSetup.unusedUdpPort()).address("stream.example.com").build())) {
        session.setListener(recorder, events);
        assertEquals(VideoPlayer.ERROR_HOST_UNRESOLVED,
            session.start(video).get(30, TimeUnit.SECONDS));
        recorder.await("ended ERROR_HOST_UNRESOLVED");
        assertEquals(List.of("control lost UNRESOLVED", "ended ERROR_HOST_UNRESOLVED"),
            recorder.lines());
        assertEquals(ControlResult.UNRESOLVED, session.networkChanged());
      }

      ServerAddress.lookup = name -> {
        try {
          neverAnswered.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        throw new java.net.UnknownHostException(name);
      };
      Session session = new Session(config(TestSetup.unusedUdpPort(), TestSetup.unusedUdpPort())
                                        .address("stream.example.com").build());
      CompletableFuture<Integer> ended = session.start(video);
      Thread.sleep(50);
      long start = System.nanoTime();
      session.close();
      assertEquals(VideoPlayer.ERROR_NONE, ended.get(2, TimeUnit.SECONDS));
      assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(2));
    } finally {
      neverAnswered.countDown();
      ServerAddress.lookup = system;
    }
  }

  /**
   * "localhost" plays. Against a server that does not follow a client to its new address, a
   * network change reports it within its bound, and the run ends with that reason; a restart policy
   * that names it starts a fresh run (which this server ignores too).
   */
  @Test
  void networkChangeThatTheServerDoesNotFollow() throws Exception {
    for (boolean restart : new boolean[] {false, true}) {
      try (ReferenceServer videoPeer = videoServer("--video-port=0", "--loops=20");
           ReferenceServer controlPeer = controlServer("ack", TestSetup.KEY)) {
        Recorder recorder = new Recorder();
        AtomicInteger frames = new AtomicInteger();
        SessionConfig.Builder builder = config(videoPeer.port("video"), controlPeer.port("control"))
                                            .address("localhost")
                                            .networkChangeTimeoutMs(300);
        if (restart) {
          builder.restartPolicy(
              RestartPolicy.afterErrors(1, 100, VideoPlayer.ERROR_NOT_FOLLOWED));
        }
        try (Session session = new Session(builder.build())) {
          session.setListener(recorder, events);
          session.setFrameListener((frame, number) -> frames.incrementAndGet());
          CompletableFuture<Integer> ended = session.start(video);
          waitUntil("10 frames", () -> frames.get() >= 10);
          long start = System.nanoTime();
          assertEquals(ControlResult.NOT_FOLLOWED, session.networkChanged());
          long tookMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
          assertTrue(tookMs >= 300 && tookMs < 1000, "took " + tookMs + " ms");
          int ending = restart ? VideoPlayer.ERROR_FIRST_FRAME_FAILED
                               : VideoPlayer.ERROR_NOT_FOLLOWED;
          assertEquals(ending, ended.get(30, TimeUnit.SECONDS));
          recorder.await("ended " + VideoPlayer.errorName(ending));
          List<String> expected = new ArrayList<>(List.of("registered", "first frame",
              "registered"));
          if (restart) {
            expected.add("restarting ERROR_NOT_FOLLOWED 1 after 100");
          }
          expected.add("ended " + VideoPlayer.errorName(ending));
          // The picture stands still from the change on: a freeze may be told before the end.
          List<String> lines = recorder.lines();
          lines.remove("frozen");
          assertEquals(expected, lines);
        }
        assertTrue(videoPeer.output().contains("ignored a datagram from another address"),
            videoPeer.output());
      }
    }
  }

  /** A send before any registration fails without telling the listener of a loss. */
  @Test
  void sendBeforeStartIsNotAControlLoss() throws Exception {
    Recorder recorder = new Recorder();
    try (Session session =
             new Session(config(TestSetup.unusedUdpPort(), TestSetup.unusedUdpPort()).build())) {
      session.setListener(recorder, events);
      assertEquals(ControlResult.NOT_CONNECTED, session.send(Signals.back()));
      assertThrows(IllegalStateException.class, session::networkChanged);
    }
    Thread.sleep(50);
    assertEquals(List.of(), recorder.lines());
  }

  /**
   * A lost datagram of a P frame (no redundancy) withholds the frames up to the next key frame,
   * which the freeze rule notices; the control peer's end makes a send fail; once the video peer
   * is killed too, a network change makes the player register from a new socket, whose receive
   * fails at once with the port's refusal (sooner than the freeze rule would notice the end of the
   * frames). Each event comes once, in that order.
   */
  @Test
  void eachEventOnceInOrder() throws Exception {
    ReferenceServer controlPeer = controlServer("ack", TestSetup.KEY);
    ReferenceServer videoPeer =
        videoServer("--video-port=0", "--redundancy=0", "--drop=165", "--loops=20");
    try {
      Recorder recorder = new Recorder();
      try (Session session =
               new Session(config(videoPeer.port("video"), controlPeer.port("control")).build())) {
        session.setListener(recorder, events);
        CompletableFuture<Integer> ended = session.start(video);
        recorder.await("resumed");
        controlPeer.close();
        // The first send after the peer has gone may still leave; the port's refusal comes back
        // and fails a later one.
        for (int i = 0; i < 200 && !recorder.lines().contains("control lost SEND_FAILED"); i++) {
          session.send(Signals.ping(i));
          Thread.sleep(10);
        }
        recorder.await("control lost SEND_FAILED");
        videoPeer.kill();
        assertEquals(ControlResult.OPEN_FAILED, session.networkChanged());
        assertEquals(VideoPlayer.ERROR_RECEIVE_FAILED, ended.get(30, TimeUnit.SECONDS));
        recorder.await("ended ERROR_RECEIVE_FAILED");
        VideoPlayerStats stats = session.videoStats();
        assertTrue(stats.freezeCount() >= 1, stats.toString());
        assertTrue(stats.framesWithheldMissingReference() > 0, stats.toString());
      }
      assertEquals(List.of("registered", "first frame", "frozen", "resumed",
                       "control lost SEND_FAILED", "ended ERROR_RECEIVE_FAILED"),
          recorder.lines());
    } finally {
      videoPeer.close();
      controlPeer.close();
    }
  }

  /** The server follows the client to its new address; frames keep coming, counters go on. */
  @Test
  void networkChangedWhilePlayingKeepsFramesComing() throws Exception {
    try (ReferenceServer videoPeer =
             videoServer("--video-port=0", "--loops=20", "--frame-rate=60", "--follow-client");
         ReferenceServer controlPeer = controlServer("ack", TestSetup.KEY)) {
      Recorder recorder = new Recorder();
      AtomicInteger frames = new AtomicInteger();
      try (Session session =
               new Session(config(videoPeer.port("video"), controlPeer.port("control")).build())) {
        session.setListener(recorder, events);
        session.setFrameListener((frame, number) -> frames.incrementAndGet());
        CompletableFuture<Integer> ended = session.start(video);
        waitUntil("30 frames", () -> frames.get() >= 30);
        long registrationsBefore = session.videoStats().registrationsSent();

        assertEquals(ControlResult.OK, session.networkChanged());
        assertEquals(ControlResult.OK, session.send(Signals.key(KeyKind.KEY_KIND_TEXT, "a")));
        int atChange = frames.get();
        waitUntil("60 more frames", () -> frames.get() >= atChange + 60);
        // The statistics are published before the loop's next receive, a moment after the frame.
        waitUntil("the statistics of 60 more frames",
            () -> session.videoStats().framesRendered() >= atChange + 60);

        VideoPlayerStats stats = session.videoStats();
        assertTrue(stats.registrationsSent() > registrationsBefore, stats.toString());
        assertTrue(stats.framesRendered() >= atChange + 60, stats.toString());
        assertEquals(VideoPlayerStats.State.STREAMING, stats.state());
        ControlStreamerStats control = session.controlStats();
        assertEquals(2, control.connects(), control.toString());
        assertEquals(2, control.registerAcksReceived(), control.toString());
        assertFalse(ended.isDone());
      }
      assertTrue(videoPeer.output().contains("Video peer: client moved to"), videoPeer.output());
      assertEquals(List.of("registered", "first frame", "registered"), recorder.lines());
    }
  }

  /**
   * A port that takes the registrations and never answers makes the first-frame time-out end every
   * run; the policy decides what follows. In the last case the server appears on that port once
   * the first run has failed, and the restart plays.
   */
  @Test
  void restartPolicyAfterAFirstFrameFailure() throws Exception {
    class Case {
      final RestartPolicy policy;
      final boolean serverAppears;
      final List<String> expected;

      Case(RestartPolicy policy, boolean serverAppears, String... expected) {
        this.policy = policy;
        this.serverAppears = serverAppears;
        this.expected = List.of(expected);
      }
    }
    Case[] cases = {
        new Case(RestartPolicy.NONE, false, "ended ERROR_FIRST_FRAME_FAILED"),
        new Case(RestartPolicy.afterFirstFrameFailure(2, 150), false,
            "restarting ERROR_FIRST_FRAME_FAILED 1 after 150",
            "restarting ERROR_FIRST_FRAME_FAILED 2 after 300", "ended ERROR_FIRST_FRAME_FAILED"),
        new Case(RestartPolicy.afterErrors(3, 300, VideoPlayer.ERROR_FIRST_FRAME_FAILED,
                     VideoPlayer.ERROR_RECEIVE_FAILED),
            true, "restarting ERROR_FIRST_FRAME_FAILED 1 after 300", "first frame"),
    };
    for (Case c : cases) {
      DatagramSocket silent = new DatagramSocket(0, InetAddress.getLoopbackAddress());
      int port = silent.getLocalPort();
      ReferenceServer server = null;
      Recorder recorder = new Recorder() {
        @Override
        public void onControlLost(ControlResult reason) {}
      };
      try (Session session = new Session(
               config(port, TestSetup.unusedUdpPort()).restartPolicy(c.policy).build())) {
        session.setListener(recorder, events);
        CompletableFuture<Integer> ended = session.start(video);
        silent.setSoTimeout(10_000);
        silent.receive(new DatagramPacket(new byte[2048], 2048));
        if (c.serverAppears) {
          recorder.await(c.expected.get(0));
          silent.close();
          server = videoServer("--video-port=" + port, "--loops=5");
          recorder.await("first frame");
          assertFalse(ended.isDone(), c.policy.toString());
        } else {
          assertEquals(VideoPlayer.ERROR_FIRST_FRAME_FAILED, ended.get(30, TimeUnit.SECONDS));
          recorder.await(c.expected.get(c.expected.size() - 1));
        }
        assertEquals(c.expected, recorder.lines(), c.policy.toString());
      } finally {
        silent.close();
        if (server != null) {
          server.close();
        }
      }
    }
  }

  /**
   * A second of lost datagrams freezes the picture and the frame time-out ends the run; the policy
   * starts it again, the server follows the new socket, and the restarted run's first frame ends
   * the freeze: the listener hears onResumed after onRestarting and onFirstFrame, as after a freeze
   * within one run.
   */
  @Test
  void restartThatEndsAFreezeResumes() throws Exception {
    // At 60 frames/s and about three datagrams a frame, datagrams 90 to 269 are a second of frames.
    StringBuilder drop = new StringBuilder("90");
    for (int i = 91; i < 270; i++) {
      drop.append(',').append(i);
    }
    try (ReferenceServer videoPeer = videoServer("--video-port=0", "--loops=20", "--frame-rate=60",
             "--follow-client", "--drop=" + drop);
         ReferenceServer controlPeer = controlServer("ack", TestSetup.KEY)) {
      Recorder recorder = new Recorder();
      // The stream goes on from where it was, so the restarted run cannot start at block 0.
      VideoParams params = VideoParamsDefaults.builder()
                               .setEncryptionEnabled(true)
                               .setFrameTimeoutMs(400)
                               .setFirstFrameTimeoutMs(0)
                               .build();
      try (Session session =
               new Session(config(videoPeer.port("video"), controlPeer.port("control"))
                               .videoParams(params)
                               .restartPolicy(RestartPolicy.afterErrors(
                                   10, 20, VideoPlayer.ERROR_FRAME_TIMEOUT))
                               .build())) {
        session.setListener(recorder, events);
        session.start(video);
        recorder.await("resumed");
      }
      List<String> lines = recorder.lines();
      int resumed = lines.indexOf("resumed");
      assertEquals(List.of("registered", "first frame", "frozen"), lines.subList(0, 3),
          lines.toString());
      assertTrue(resumed > 4, "no restart before the freeze ended: " + lines);
      for (String line : lines.subList(3, resumed - 1)) {
        assertTrue(line.startsWith("restarting ERROR_FRAME_TIMEOUT "), lines.toString());
      }
      assertEquals("first frame", lines.get(resumed - 1), lines.toString());
      assertEquals(resumed, lines.lastIndexOf("resumed"), lines.toString());
    }
  }

  /**
   * close() from the listener and from another thread ends the playing session within moments;
   * nothing is delivered afterwards and the session cannot start again.
   */
  @Test
  void closeFromTheListenerAndFromAnotherThread() throws Exception {
    for (boolean fromListener : new boolean[] {true, false}) {
      try (ReferenceServer videoPeer = videoServer("--video-port=0", "--loops=20");
           ReferenceServer controlPeer = controlServer("ack", TestSetup.KEY)) {
        Session session =
            new Session(config(videoPeer.port("video"), controlPeer.port("control")).build());
        CountDownLatch firstFrame = new CountDownLatch(1);
        AtomicInteger closeMillis = new AtomicInteger(-1);
        Recorder recorder = new Recorder() {
          @Override
          public void onFirstFrame() {
            super.onFirstFrame();
            if (fromListener) {
              long start = System.nanoTime();
              session.close();
              closeMillis.set((int) TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start));
            }
            firstFrame.countDown();
          }
        };
        session.setListener(recorder, events);
        CompletableFuture<Integer> ended = session.start(video);
        assertTrue(firstFrame.await(30, TimeUnit.SECONDS));
        if (!fromListener) {
          long start = System.nanoTime();
          session.close();
          closeMillis.set((int) TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start));
        }
        assertEquals(VideoPlayer.ERROR_NONE, ended.get(5, TimeUnit.SECONDS));
        assertTrue(closeMillis.get() >= 0 && closeMillis.get() < 1000,
            "close took " + closeMillis.get() + " ms");
        assertFalse(session.isPlaying());
        assertThrows(IllegalStateException.class, () -> session.start(video));
        assertThrows(IllegalStateException.class, () -> session.send(Signals.back()));
        Thread.sleep(300); // nothing may come after the close
        assertEquals(List.of("registered", "first frame"), recorder.lines(), "" + fromListener);
        session.close();
      }
    }
  }
}
