package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarInputStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class LibraryLoadTest {
  private static final String PACKAGE = "com/brontel/android/libraries/zentrik/framework/";
  private static final String PLAYER = PACKAGE + "NativeVideoPlayer";
  private static final String STREAMER = PACKAGE + "NativeControlStreamer";

  static Stream<Arguments> classPaths() {
    return Stream.of(
        // name, class left out of the jar, extra jar, expected exit, expected texts
        Arguments.of("every class present", null, null, 0, List.of("loaded")),
        Arguments.of("NativeVideoPlayer missing", PLAYER, null, 3,
            List.of("unsupported JNI version 0xFFFFFFFF", "Failed to find class " + PLAYER)),
        Arguments.of("NativeControlStreamer missing", STREAMER, null, 3,
            List.of("unsupported JNI version 0xFFFFFFFF", "Failed to find class " + STREAMER)),
        Arguments.of("NativeControlStreamer without its natives", STREAMER,
            "zentrik.fixture.no_natives.jar", 3,
            List.of(
                "unsupported JNI version 0xFFFFFFFF", "Failed to register " + STREAMER + ".send")));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("classPaths")
  void loadFailsWhenAClassOrRegistrationIsMissing(String name, String leftOut,
      String extraJarProperty, int exitCode, List<String> texts, @TempDir Path classes)
      throws Exception {
    extractJar(Path.of(TestSetup.property("zentrik.jar")), classes, leftOut);
    List<String> classPath = new ArrayList<>();
    classPath.add(classes.toString());
    if (extraJarProperty != null) {
      classPath.add(TestSetup.property(extraJarProperty));
    }
    classPath.add(TestSetup.property("zentrik.tests.jar"));
    classPath.add(TestSetup.property("zentrik.proto.jar"));
    classPath.add(TestSetup.property("zentrik.protobuf.jar"));

    TestSetup.ChildResult result = TestSetup.runJava(classPath, List.of("-Xcheck:jni"),
        LoadProbe.class.getName(), TestSetup.property(ZentrikLibrary.PATH_PROPERTY));
    assertEquals(exitCode, result.exitCode, result.output);
    for (String text : texts) {
      assertTrue(result.output.contains(text), "missing '" + text + "' in:\n" + result.output);
    }
    // The failed lookup or registration left no exception behind for later JNI calls.
    assertTrue(!result.output.contains("WARNING in native method"), result.output);
  }

  /**
   * An application whose own copies of the two native classes were built before the optional
   * natives existed: the library still loads, skips what they lack with one debug line each, and
   * plays the whole clip and runs a handshake through them.
   */
  @Test
  void classesWithOnlyTheTwelveNativesLoadAndPlayAsBefore(@TempDir Path classes) throws Exception {
    extractJar(Path.of(TestSetup.property("zentrik.jar")), classes, PLAYER, STREAMER);
    List<String> classPath =
        List.of(classes.toString(), TestSetup.property("zentrik.fixture.twelve_natives.jar"),
            TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar"));
    int frames = ClipFrames.load().size();
    try (ReferenceServer server = ReferenceServer.video("--frame-rate=200")) {
      TestSetup.ChildResult result = TestSetup.runJava(classPath,
          List.of("-Xcheck:jni",
              "-D" + ZentrikLibrary.PATH_PROPERTY + "="
                  + TestSetup.property(ZentrikLibrary.PATH_PROPERTY)),
          PACKAGE.replace('/', '.') + "TwelveNativesProbe", Integer.toString(server.port("video")),
          Integer.toString(frames), Integer.toString(TestSetup.unusedUdpPort()), TestSetup.KEY);
      String output = result.output;
      assertEquals(0, result.exitCode, output);
      for (String line : List.of("frames " + frames, "error 0", "connect false")) {
        assertTrue(output.lines().anyMatch(line::equals), "missing '" + line + "' in:\n" + output);
      }
      // Each thing the classes lack is said once, at load; the runs go on as they did.
      for (String text : List.of(PLAYER + ".stats([J)I is not declared; left out.",
               STREAMER + ".stats([J)I is not declared; left out.",
               STREAMER + ".cancel()V is not declared; left out.",
               "NativeVideoPlayer has no stopRequested(): a stop just before a run begins may be "
                   + "lost.")) {
        assertEquals(1, output.lines().filter(l -> l.endsWith(text)).count(), output);
      }
      assertTrue(!output.contains("WARNING in native method"), output);
    }
  }

  @Test
  void freshPlayerReportsNoErrorAndReleasesOnce() {
    // Empty parameters are fine as long as the player is never started.
    NativeVideoPlayer raw = new NativeVideoPlayer(new byte[0], "127.0.0.1", 9, "id", "");
    assertEquals(0, raw.error());
    raw.release();

    VideoPlayer player =
        new VideoPlayer(ConnectionConfig.builder().build(), VideoParamsDefaults.builder().build());
    assertEquals(VideoPlayer.ERROR_NONE, player.error());
    player.close();
    player.close();
    assertEquals(VideoPlayer.ERROR_NONE, player.error());
    assertThrows(IllegalStateException.class, player::start);
  }

  @Test
  void paramsThatWouldStopTheProcessAreRefusedInJava() {
    ConnectionConfig config = ConnectionConfig.builder().build();
    for (int packets : new int[] {0, 256, -1}) {
      assertThrows(IllegalArgumentException.class,
          ()
              -> new VideoPlayer(
                  config, VideoParamsDefaults.builder().setMaxNumChannelPackets(packets).build()));
    }
    for (int length :
        new int[] {-1, VideoParamsDefaults.MAX_FRAME_LENGTH_LIMIT + 1, Integer.MAX_VALUE}) {
      IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
          ()
              -> new VideoPlayer(
                  config, VideoParamsDefaults.builder().setMaxFrameLength(length).build()));
      assertEquals("max_frame_length outside 0..16777216: " + length, refused.getMessage());
    }
    new VideoPlayer(config,
        VideoParamsDefaults.builder()
            .setMaxFrameLength(VideoParamsDefaults.MAX_FRAME_LENGTH_LIMIT)
            .build())
        .close();
  }

  @Test
  void randomKeysAreFreshAndOfTheAskedSize() {
    String a = ConnectionConfig.randomKey(128);
    String b = ConnectionConfig.randomKey(128);
    assertTrue(a.matches("[0-9a-f]{32}"), a);
    assertTrue(!a.equals(b));
    assertTrue(ConnectionConfig.randomKey(256).matches("[0-9a-f]{64}"));
    assertThrows(IllegalArgumentException.class, () -> ConnectionConfig.randomKey(192));
    assertTrue(ConnectionConfig.builder().randomKey(256).build().key().matches("[0-9a-f]{64}"));
  }

  @Test
  void streamerReleasesOnceAndRefusesUseAfterClose() {
    ControlStreamer streamer =
        new ControlStreamer(ConnectionConfig.builder().key(TestSetup.KEY).build());
    streamer.close();
    streamer.close();
    assertThrows(IllegalStateException.class, streamer::connect);
    assertThrows(IllegalStateException.class, () -> streamer.send(Signals.back()));
  }

  /** A child JVM that does not end is ended, and fails its test, instead of hanging it. */
  @Test
  void childJvmThatDoesNotEndIsEndedWithinItsBound() {
    long start = System.nanoTime();
    IllegalStateException failed = assertTimeoutPreemptively(Duration.ofSeconds(30),
        ()
            -> assertThrows(IllegalStateException.class,
                ()
                    -> TestSetup.runJava(5, List.of(TestSetup.property("zentrik.tests.jar")),
                        List.of(), Sleeper.class.getName())));
    // What the child wrote is not asked for: a loaded machine may not have
    // started it by then.
    assertTrue(failed.getMessage().contains("did not end within 5 s"), failed.getMessage());
    assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(30));
  }

  /** Says so and sleeps far longer than the bound it is run with. */
  static final class Sleeper {
    public static void main(String[] args) throws InterruptedException {
      System.out.println("asleep");
      System.out.flush();
      Thread.sleep(60_000);
    }
  }

  private static void extractJar(Path jar, Path target, String... leftOutClasses)
      throws IOException {
    try (InputStream file = Files.newInputStream(jar);
         JarInputStream in = new JarInputStream(file)) {
      for (JarEntry entry = in.getNextJarEntry(); entry != null; entry = in.getNextJarEntry()) {
        String name = entry.getName();
        if (entry.isDirectory() || !name.endsWith(".class")) {
          continue;
        }
        if (isOneOf(name, leftOutClasses)) {
          continue;
        }
        Path out = target.resolve(name);
        Files.createDirectories(out.getParent());
        Files.copy(in, out);
      }
    }
  }

  /** Whether the jar entry {@code name} is one of {@code classes} or nested in one. */
  private static boolean isOneOf(String name, String... classes) {
    for (String leftOut : classes) {
      if (leftOut != null && (name.equals(leftOut + ".class") || name.startsWith(leftOut + "$"))) {
        return true;
      }
    }
    return false;
  }
}
