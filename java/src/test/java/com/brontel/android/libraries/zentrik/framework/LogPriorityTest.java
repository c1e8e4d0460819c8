package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * The priority chosen from Java decides which native lines are written, to the standard error
 * stream and to the host's stand-in of the Android log (the file ZENTRIK_LOGCAT names) alike.
 */
class LogPriorityTest {
  @Test
  void linesBelowThePriorityChosenAreNotWritten() throws Exception {
    class Case {
      final String priority;
      final boolean debug;
      final boolean warning;

      Case(String priority, boolean debug, boolean warning) {
        this.priority = priority;
        this.debug = debug;
        this.warning = warning;
      }
    }
    Case[] cases = {
        new Case("default", true, true),
        new Case("VERBOSE", true, true),
        new Case("WARN", false, true),
        new Case("ERROR", false, false),
    };
    List<String> classPath =
        List.of(TestSetup.property("zentrik.tests.jar"), TestSetup.property("zentrik.jar"),
            TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar"));
    for (Case c : cases) {
      Path logcat = Files.createTempFile("log-priority", ".logcat");
      TestSetup.ChildResult result =
          TestSetup.runJava(120, Map.of("ZENTRIK_LOGCAT", logcat.toString()), classPath,
              List.of("-D" + ZentrikLibrary.PATH_PROPERTY + "="
                  + TestSetup.property(ZentrikLibrary.PATH_PROPERTY)),
              LogPriorityProbe.class.getName(), c.priority,
              Integer.toString(TestSetup.unusedUdpPort()));
      String out = result.output;
      assertEquals(0, result.exitCode, out);
      assertTrue(out.contains("error " + VideoPlayer.ERROR_RECEIVE_FAILED), out);
      assertEquals(c.debug, out.contains(" encoders takes "), c.priority + ":\n" + out);
      assertEquals(c.warning, out.contains("Encryption is off"), c.priority + ":\n" + out);
      assertTrue(out.contains("Failed to receive: "), c.priority + ":\n" + out);

      String entries = Files.readString(logcat);
      Files.delete(logcat);
      assertEquals(c.debug, entries.contains("D/native: channel_codec_core.cc"), entries);
      assertEquals(c.warning, entries.contains("W/native: video_player.cc"), entries);
      assertTrue(entries.contains("E/native: socket_util.cc"), entries);
      // The stand-in's copy and the standard error copy hold the same lines.
      assertEquals(entries.lines().count(),
          out.lines().filter(line -> line.startsWith("native : ")).count(), entries + out);
    }
  }
}
