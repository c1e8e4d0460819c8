#include "media/video/depacketizer.h"

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {

Depacketizer::Depacketizer(int max_frame_length) : max_frame_length_(max_frame_length) {
  CHECK(max_frame_length >= 0);
  // The check ends the process, but the compiler cannot see that.
  const size_t size = max_frame_length > 0 ? static_cast<size_t>(max_frame_length) : 0;
  storage_ = std::make_unique<uint8_t[]>(size);
  buffer_ = std::make_unique<ByteBuffer>(storage_.get(), max_frame_length);
}

Depacketizer::~Depacketizer() {
  storage_.reset();
  buffer_.reset();
  frame_.reset();
}

}  // namespace cloud::zentrik::media::video
