package com.brontel.android.libraries.zentrik.framework;

import java.nio.ByteBuffer;

/** Receives every decodable video frame of a {@link VideoPlayer}. */
@FunctionalInterface
public interface FrameListener {
  /**
   * Called on the thread running {@link VideoPlayer#start()}, once per decodable frame, in order.
   *
   * @param frame one H.264 Annex B access unit: a read-only direct buffer over native memory whose
   *     capacity is the frame's length. It is valid only during this call: decode or copy it before
   *     returning, and keep no reference to it.
   * @param frameNumber the frame's block id, or 0 when the server asks for it in the frame's flags
   */
  void onFrame(ByteBuffer frame, int frameNumber);
}
