// Turns one block's content packets back into one H.264 frame in a frame
// array that the depacketizer owns and reuses for every frame.
//
// The returned frame and its bytes stay owned by the depacketizer and are
// valid until the next Depacketize or the depacketizer's destruction. Used on
// the video player's thread only.
#ifndef MEDIA_VIDEO_DEPACKETIZER_H_
#define MEDIA_VIDEO_DEPACKETIZER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/packet.h"
#include "media/video/h264_frame.h"

namespace cloud::zentrik::media::video {

class Depacketizer {
 public:
  // Allocates the frame array. Requires: max_frame_length >= 0.
  explicit Depacketizer(int max_frame_length);
  Depacketizer(const Depacketizer&) = delete;
  Depacketizer& operator=(const Depacketizer&) = delete;
  virtual ~Depacketizer();

  // Concatenates the payloads of |packets| (source order, empty packets for
  // lost fragments) into the frame array as frame |frame_id| and returns it.
  // The previous frame is destroyed. A block that does not fit the array
  // yields an incomplete frame holding what fitted (see H264Frame).
  // |packets| is a vector of Packet or of a class derived from it.
  template <typename PacketVector>
  H264Frame* Depacketize(const PacketVector& packets, uint32_t frame_id) {
    frame_.reset();
    return &frame_.emplace(packets, buffer_.get(), frame_id);
  }

  int max_frame_length() const { return max_frame_length_; }

 private:
  const int max_frame_length_;
  // Rebuilt in place for every frame, so that depacketizing allocates nothing.
  std::optional<H264Frame> frame_;
  std::unique_ptr<ByteBuffer> buffer_;
  // Declared last so it is freed first, before the views on it.
  std::unique_ptr<uint8_t[]> storage_;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_DEPACKETIZER_H_
