#include "media/common/packet.h"

#include "media/common/logging.h"

namespace cloud::zentrik::media {

Packet::Packet(const ByteBuffer& buffer, int header_length, int payload_length, int trailer_length)
    : buffer_(buffer) {
  SetLengths(header_length, payload_length, trailer_length);
}

void Packet::SetLengths(int header_length, int payload_length, int trailer_length) {
  CHECK(header_length >= 0);
  CHECK(payload_length >= 0);
  CHECK(trailer_length >= 0);
  CHECK(header_length + payload_length + trailer_length <= buffer_.capacity());
  header_length_ = header_length;
  payload_length_ = payload_length;
  trailer_length_ = trailer_length;
}

void Packet::Clear() {
  buffer_.Reset(nullptr, 0);
  SetLengths(0, 0, 0);
}

const uint8_t* Packet::payload() const {
  return buffer_.data() == nullptr ? nullptr : buffer_.data() + header_length_;
}

const uint8_t* Packet::trailer() const {
  return buffer_.data() == nullptr ? nullptr : buffer_.data() + header_length_ + payload_length_;
}

}  // namespace cloud::zentrik::media
