#include "media/video/h264_frame.h"

#include <cstring>

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {
namespace {

constexpr uint8_t kNalUnitTypeMask = 0x1F;

// The header byte after the first start code 00 00 01 in p[0, n), or null.
// A start code needs at least one byte after it inside the range.
//
// Coded picture data holds few 01 bytes, so the scan jumps from one to the
// next with memchr and looks back for the two zeros, instead of testing
// every byte: the whole frame is scanned for the custom data unit at its end.
const uint8_t* FindStartCode(const uint8_t* p, int n) {
  if (n < 4) return nullptr;
  // The 01 of a start code at i lies at i + 2, and i + 3 < n.
  const uint8_t* one = p + 2;
  const uint8_t* const last_one = p + n - 2;
  while (one <= last_one) {
    one = static_cast<const uint8_t*>(std::memchr(one, 1, static_cast<size_t>(last_one - one) + 1));
    if (one == nullptr) return nullptr;
    if (one[-1] == 0 && one[-2] == 0) return one + 1;
    ++one;
  }
  return nullptr;
}

}  // namespace

H264Frame::H264Frame(const std::vector<Packet>& packets, ByteBuffer* frame_buffer, uint32_t id)
    : id_(id) {
  frame_buffer->set_position(0);
  int64_t block_length = 0;
  for (const Packet& packet : packets) {
    if (!packet.IsValid()) {
      complete_ = false;
      continue;
    }
    const int length = packet.payload_length();
    block_length += length;
    const int kept = length <= frame_buffer->remaining() ? length : frame_buffer->remaining();
    frame_buffer->Put(packet.payload(), 0, kept);
  }
  data_ = frame_buffer->data();
  capacity_ = frame_buffer->capacity();
  length_ = frame_buffer->position();
  if (block_length > capacity_) {
    complete_ = false;
    LOG(WARNING) << "Frame " << id_ << " of " << block_length
                 << " bytes does not fit the frame array of " << capacity_ << " bytes; kept "
                 << length_ << " bytes.";
  }
}

const uint8_t* H264Frame::FindNalUnit(int type) const {
  const uint8_t* p = data_;
  int n = length_;
  while (const uint8_t* header = FindStartCode(p, n)) {
    if ((*header & kNalUnitTypeMask) == type) return header;
    n -= static_cast<int>(header - p);
    p = header;
  }
  return nullptr;
}

bool H264Frame::IsKeyFrame() const { return FindNalUnit(kKeyFrameNalUnitType) != nullptr; }

void H264Frame::FindCustomData(const uint8_t** data, int* length) const {
  const uint8_t* header = FindNalUnit(kCustomDataNalUnitType);
  if (header == nullptr) {
    *data = nullptr;
    *length = 0;
    return;
  }
  *data = header + 1;
  *length = static_cast<int>(data_ + length_ - *data);
}

void H264Frame::ExtractCustomData(bool* found, proto::VideoCustomData* message) const {
  message->Clear();
  const uint8_t* custom_data;
  int length;
  FindCustomData(&custom_data, &length);
  *found = custom_data != nullptr;
  if (!*found) return;
  // Network input: a failed parse leaves what was read, which is all the
  // decision needs.
  (void)message->ParseFromArray(custom_data, length);
}

}  // namespace cloud::zentrik::media::video
