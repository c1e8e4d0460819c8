package com.brontel.android.libraries.zentrik.framework;

import java.io.IOException;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The sample clip cut into access units, the frames the reference server sends: each starts at the
 * start code of an access unit delimiter (NAL unit type 9), the leading zero of a four-byte start
 * code included; bytes before the first delimiter belong to the first unit.
 */
final class ClipFrames {
  private ClipFrames() {}

  static List<byte[]> load() throws IOException {
    byte[] clip = Files.readAllBytes(TestSetup.clip());
    List<Integer> starts = new ArrayList<>();
    for (int i = 0; i + 3 < clip.length; i++) {
      if (clip[i] == 0 && clip[i + 1] == 0 && clip[i + 2] == 1 && (clip[i + 3] & 0x1F) == 9) {
        // The leading zero of a four-byte start code belongs to the unit.
        starts.add(i > 0 && clip[i - 1] == 0 ? i - 1 : i);
      }
    }
    if (starts.isEmpty()) {
      throw new IllegalStateException("no access unit delimiter in the clip");
    }
    starts.set(0, 0);
    List<byte[]> frames = new ArrayList<>();
    for (int i = 0; i < starts.size(); i++) {
      int end = i + 1 < starts.size() ? starts.get(i + 1) : clip.length;
      frames.add(Arrays.copyOfRange(clip, starts.get(i), end));
    }
    return frames;
  }
}
