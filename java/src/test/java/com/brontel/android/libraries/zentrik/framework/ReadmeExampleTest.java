package com.brontel.android.libraries.zentrik.framework;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.Test;

/**
 * The README's Java example, taken from the README's own text, compiles without warnings as Java 8
 * (as an app for Android 24 compiles it) and runs as written against the reference server: a
 * README whose example drifts fails here.
 */
class ReadmeExampleTest {
  private static final Pattern JAVA_BLOCK = Pattern.compile("```java\n(.*?)```", Pattern.DOTALL);

  private static String example() throws Exception {
    String readme = Files.readString(Path.of(TestSetup.property("zentrik.readme")));
    Matcher block = JAVA_BLOCK.matcher(readme);
    while (block.find()) {
      if (block.group(1).contains("public final class FirstSession")) {
        return block.group(1);
      }
    }
    return null;
  }

  @Test
  void readmeExampleCompilesAndRunsAgainstTheReferenceServer() throws Exception {
    String source = example();
    assertNotNull(source, "no Java block with class FirstSession in the README");
    Path dir = Files.createTempDirectory("readme-example");
    Path file = dir.resolve("FirstSession.java");
    Files.writeString(file, source, StandardCharsets.UTF_8);
    String classPath = String.join(File.pathSeparator, TestSetup.property("zentrik.jar"),
        TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar"));
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    StringWriter messages = new StringWriter();
    boolean compiled =
        javac
            .getTask(messages, null, null,
                // Java 8's language and API, as an app for Android 24 compiles it.
                List.of("--release", "8", "-Xlint:all", "-Werror", "-cp", classPath, "-d",
                    dir.toString()),
                null,
                javac.getStandardFileManager(null, null, StandardCharsets.UTF_8)
                    .getJavaFileObjects(file))
            .call();
    assertTrue(compiled, messages.toString());

    Path keyFile = dir.resolve("key");
    try (ReferenceServer server = ReferenceServer.start(List.of(
             TestSetup.serverProgram().toString(), "--video-port=0", "--control-port=0",
             "--key-out=" + keyFile, "--encryption", "--loops=20", "--clip=" + TestSetup.clip()))) {
      int videoPort = server.port("video");
      int controlPort = server.port("control");
      TestSetup.ChildResult result = TestSetup.runJava(60,
          List.of(dir.toString(), TestSetup.property("zentrik.jar"),
              TestSetup.property("zentrik.proto.jar"), TestSetup.property("zentrik.protobuf.jar")),
          List.of("-D" + ZentrikLibrary.PATH_PROPERTY + "="
              + TestSetup.property(ZentrikLibrary.PATH_PROPERTY)),
          "FirstSession", "127.0.0.1", Integer.toString(videoPort), Integer.toString(controlPort),
          keyFile.toString());
      assertEquals(0, result.exitCode, result.output);
      for (String line : List.of("registered", "touch: OK", "key: OK", "first frame")) {
        assertTrue(result.output.contains(line + "\n"), line + " missing:\n" + result.output);
      }
      assertTrue(result.output.matches("(?s).*\\n6\\d frames, .*"), result.output);
    } finally {
      for (Path p : List.of(file, dir.resolve("FirstSession.class"),
               dir.resolve("FirstSession$1.class"), keyFile)) {
        Files.deleteIfExists(p);
      }
      Files.deleteIfExists(dir);
    }
  }
}
