// A ByteBuffer divided into three consecutive sections: header, payload and
// trailer. The empty packet (no buffer, all lengths 0) stands for the absence
// of a packet.
//
// A Packet never owns the bytes it views; it is valid only while they are
// alive and unchanged. Derived packets (ChannelPacket, ContentPacket) add no
// fields, so they copy into a Packet value and back without loss. Broken
// length contracts are fatal checks.
#ifndef MEDIA_COMMON_PACKET_H_
#define MEDIA_COMMON_PACKET_H_

#include <cstdint>

#include "media/common/byte_buffer.h"

namespace cloud::zentrik::media {

class Packet {
 public:
  Packet() = default;
  Packet(const ByteBuffer& buffer, int header_length, int payload_length, int trailer_length)
      : buffer_(buffer) {
    SetLengths(header_length, payload_length, trailer_length);
  }
  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = default;
  virtual ~Packet() = default;

  // Requires: every length >= 0 and their sum <= buffer().capacity().
  // Inline: every datagram is split at least twice on the receive path.
  void SetLengths(int header_length, int payload_length, int trailer_length) {
    if (header_length < 0 || payload_length < 0 || trailer_length < 0 ||
        header_length + payload_length + trailer_length > buffer_.capacity()) {
      CheckLengths(header_length, payload_length, trailer_length);
    }
    header_length_ = header_length;
    payload_length_ = payload_length;
    trailer_length_ = trailer_length;
  }
  // Becomes the empty packet.
  void Clear();
  bool IsValid() const { return length() > 0; }

  int length() const { return header_length_ + payload_length_ + trailer_length_; }
  int header_length() const { return header_length_; }
  int payload_length() const { return payload_length_; }
  int trailer_length() const { return trailer_length_; }

  const uint8_t* header() const { return buffer_.data(); }
  // Null when the packet views no bytes.
  const uint8_t* payload() const {
    return buffer_.data() == nullptr ? nullptr : buffer_.data() + header_length_;
  }
  const uint8_t* trailer() const {
    return buffer_.data() == nullptr ? nullptr : buffer_.data() + header_length_ + payload_length_;
  }

  const ByteBuffer& buffer() const { return buffer_; }

 protected:
  ByteBuffer buffer_;

 private:
  // The fatal checks of SetLengths, out of line.
  void CheckLengths(int header_length, int payload_length, int trailer_length) const;

  int header_length_ = 0;
  int payload_length_ = 0;
  int trailer_length_ = 0;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_PACKET_H_
