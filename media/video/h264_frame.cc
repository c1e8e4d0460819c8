#include "media/video/h264_frame.h"

#include <cstring>

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {
namespace {

constexpr uint8_t kNalUnitTypeMask = 0x1F;

// Sixteen bytes as one vector: SSE2 on x86-64, NEON on arm64.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Non-zero lanes where p[k] and p[k + 1] are both zero, k = 0 .. 15.
inline Bytes16 ZeroPairs(const uint8_t* p) {
  Bytes16 first;
  Bytes16 second;
  std::memcpy(&first, p, sizeof(first));
  std::memcpy(&second, p + 1, sizeof(second));
  return reinterpret_cast<Bytes16>((first == 0) & (second == 0));
}

bool AnyLane(Bytes16 lanes) {
  uint64_t halves[2];
  static_assert(sizeof(lanes) == sizeof(halves), "sixteen lanes of one byte");
  std::memcpy(halves, &lanes, sizeof(halves));
  return (halves[0] | halves[1]) != 0;
}

// The header byte after the first start code 00 00 01 in p[0, n), or null.
// A start code needs at least one byte after it inside the range.
//
// The whole frame is scanned for the custom data unit at its end, so the
// scan tests 32 positions at once for a zero byte followed by another, which
// coded picture data rarely has, and looks at single bytes only where such a
// pair is.
const uint8_t* FindStartCode(const uint8_t* p, int n) {
  constexpr int kStep = 32;
  // The last position a start code may begin at.
  const int last = n - 4;
  int i = 0;
  // Positions i .. i + kStep - 1, reading up to p[i + kStep + 1].
  for (; i + kStep - 1 <= last; i += kStep) {
    const Bytes16 pairs = ZeroPairs(p + i) | ZeroPairs(p + i + 16);
    if (!AnyLane(pairs)) continue;
    for (int j = i; j < i + kStep; ++j) {
      if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) return p + j + 3;
    }
  }
  for (; i <= last; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return p + i + 3;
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
    LOG_LIMITED(WARNING) << "Frame " << id_ << " of " << block_length
                         << " bytes does not fit the frame array of " << capacity_
                         << " bytes; kept " << length_ << " bytes.";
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
