package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/** The priority chosen from Java decides which native lines reach the standard error stream. */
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
      TestSetup.ChildResult result = TestSetup.runJava(classPath,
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
    }
  }
}
