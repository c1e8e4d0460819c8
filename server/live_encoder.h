// The live source of the reference server: draws a moving test pattern and
// encodes it with x264 frame by frame, as a real sender encodes its screen.
//
// The stream has the shape of the sample clip (testdata/make_clip.sh):
// 320x240 at 30 frames per second, baseline profile, an access unit
// delimiter before every frame, no B-frames and one reference frame, so that
// every dependent frame depends on the one before it only; a key frame (IDR,
// SPS and PPS before it) every |key_frame_interval| frames and whenever one
// is asked for, the schedule counting again from there. No SEI units. The
// encoder runs on the caller's thread (no encoder threads, no look-ahead),
// so every call returns its own frame. Single-threaded.
#ifndef SERVER_LIVE_ENCODER_H_
#define SERVER_LIVE_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/frame_encoder.h"

struct x264_t;

namespace cloud::zentrik::server {

struct LiveEncoderOptions {
  int width = 320;
  int height = 240;
  double frame_rate = 30.0;
  int key_frame_interval = 30;
  int bitrate_kbps = 600;
  int max_bitrate_kbps = 700;
  int buffer_kbit = 300;
  // Largest access unit the sender can put into one block; when not 0 the
  // rate control's buffer is kept well below it. 0: no bound.
  size_t max_frame_length = 0;

  // Empty when usable, else the reason.
  std::string Validate() const;
};

class LiveEncoder : public FrameEncoder {
 public:
  explicit LiveEncoder(const LiveEncoderOptions& options);
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;
  ~LiveEncoder() override;

  // Opens the encoder. Logs the reason and returns false when it cannot.
  [[nodiscard]] bool Init();
  // Requires: Init succeeded.
  [[nodiscard]] bool Encode(bool key_frame, AccessUnit* unit) override;

  int64_t frames_encoded() const { return frames_encoded_; }

  // Draws picture |index| of the test pattern as 8-bit I420 planes: colour
  // bars that drift sideways, a bright square that bounces and a scrolling
  // ramp, so that every frame differs from the one before.
  static void DrawTestPattern(int64_t index, int width, int height, uint8_t* y, int y_stride,
                              uint8_t* u, int u_stride, uint8_t* v, int v_stride);

 private:
  const LiveEncoderOptions options_;
  x264_t* encoder_ = nullptr;
  int64_t frames_encoded_ = 0;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_LIVE_ENCODER_H_
