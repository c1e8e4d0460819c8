// A source of video frames made one at a time as they are sent, in place of
// a pre-encoded clip: the video peer asks it for every frame and can ask for
// a key frame when the client reports a frame it could not decode.
#ifndef SERVER_FRAME_ENCODER_H_
#define SERVER_FRAME_ENCODER_H_

#include "server/clip.h"

namespace cloud::zentrik::server {

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;

  // Encodes the next picture into |unit| (one access unit, Annex B, with an
  // access unit delimiter first). With |key_frame| the picture is a key frame
  // that depends on nothing before it; without, the encoder's own schedule
  // decides, and a dependent frame depends on the frame before it only.
  // False (logged) when encoding failed.
  [[nodiscard]] virtual bool Encode(bool key_frame, AccessUnit* unit) = 0;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_FRAME_ENCODER_H_
