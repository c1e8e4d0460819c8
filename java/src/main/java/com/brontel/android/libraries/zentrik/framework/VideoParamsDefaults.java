package com.brontel.android.libraries.zentrik.framework;

import cloud.zentrik.proto.ControlProtos.VideoParams;

/**
 * The stream parameters a video player runs with when nothing else is asked for. The native side
 * replaces its whole parameter record with the bytes Java passes, so a field left out reads as 0
 * there; start from {@link #builder()} to keep every other field at its default.
 *
 * <pre>{@code
 * VideoParams params = VideoParamsDefaults.builder().setEncryptionEnabled(true).build();
 * }</pre>
 */
public final class VideoParamsDefaults {
  /** Size in bytes of the frame array: the largest frame that can be received. */
  public static final int MAX_FRAME_LENGTH = 65536;
  /**
   * Largest {@code max_frame_length} accepted: 16 MiB. No frame can be longer than a block of 255
   * channel packets (137190 bytes), so a larger array could never be filled.
   */
  public static final int MAX_FRAME_LENGTH_LIMIT = 16 << 20;
  /** Most channel packets in one block (1 to 255). */
  public static final int MAX_NUM_CHANNEL_PACKETS = 75;
  /** Receive time-out in ms while registering. */
  public static final int REGISTER_RECEIVE_TIMEOUT_MS = 10;
  /** Longest time in ms without a decodable frame before the run ends. */
  public static final int FRAME_TIMEOUT_MS = 3000;
  /** Receive time-out in ms while streaming. */
  public static final int RECEIVE_TIMEOUT_MS = 100;
  /** Time in ms allowed for the first decodable frame; 0 turns the first-frame rules off. */
  public static final int FIRST_FRAME_TIMEOUT_MS = 150;
  /** Whether channel packets and signals are sealed. */
  public static final boolean ENCRYPTION_ENABLED = false;

  private VideoParamsDefaults() {}

  /**
   * {@return a {@code VideoParams} builder with every field the player reads set to its default}
   */
  public static VideoParams.Builder builder() {
    return VideoParams.newBuilder()
        .setMaxFrameLength(MAX_FRAME_LENGTH)
        .setMaxNumChannelPackets(MAX_NUM_CHANNEL_PACKETS)
        .setRegisterReceiveTimeoutMs(REGISTER_RECEIVE_TIMEOUT_MS)
        .setFrameTimeoutMs(FRAME_TIMEOUT_MS)
        .setReceiveTimeoutMs(RECEIVE_TIMEOUT_MS)
        .setFirstFrameTimeoutMs(FIRST_FRAME_TIMEOUT_MS)
        .setEncryptionEnabled(ENCRYPTION_ENABLED);
  }

  /**
   * Refuses parameters the native player cannot run with: a block size outside 1 to 255, or a
   * frame array size outside 0 to {@link #MAX_FRAME_LENGTH_LIMIT}.
   *
   * @param params the parameters to look at
   * @throws IllegalArgumentException naming the field and its accepted range
   */
  public static void validate(VideoParams params) {
    int packets = params.getMaxNumChannelPackets();
    if (packets < 1 || packets > 255) {
      throw new IllegalArgumentException("max_num_channel_packets outside 1..255: " + packets);
    }
    int frameLength = params.getMaxFrameLength();
    if (frameLength < 0 || frameLength > MAX_FRAME_LENGTH_LIMIT) {
      throw new IllegalArgumentException(
          "max_frame_length outside 0.." + MAX_FRAME_LENGTH_LIMIT + ": " + frameLength);
    }
  }
}
