// One datagram of the video stream viewed as a channel packet.
//
// A datagram has no header; the payload starts at its first byte and a
// six-byte trailer of block bookkeeping follows it, optionally followed by an
// extension that only lengthens the datagram (all integers big-endian):
//
//   0                   P               P+6                      T
//   +-------------------+----------------+------------------------+
//   |      payload      |    trailer     |  extension (optional)  |
//   +-------------------+----------------+------------------------+
//
//   trailer:   +--------+--------+--------+-----------+--------+--------+
//              |   block_id (24 bits)     | packet_id |   K    |   N    |
//              +--------+--------+--------+-----------+--------+--------+
//
//   extension: +---------------------------+--------+--------+------+
//   (E bytes)  |   E - 3 bytes, ignored    |  E (16 bits)    | 0x00 |
//              +---------------------------+--------+--------+------+
//
// 6 <= T <= kMaxLength. The extension is present exactly when the last byte
// of the datagram is 0x00 (N, the last trailer byte, is never 0); then
// kMinExtensionLength <= E <= T - 6. packet_id < K marks a source packet,
// K <= packet_id < N a repair packet and kFillerPacketId a filler packet.
//
// A ChannelPacket never owns the bytes it views: they belong to the caller
// (a receive array, a decrypt buffer) and must stay alive and unchanged while
// the packet is used. After a successful parse the header length is 0, the
// payload length P and the trailer length 6 + E (the extension counts as
// trailer). A malformed datagram is refused with one error line and the
// packet is empty; nothing from the datagram can reach a check. Plain value,
// no thread affinity.
#ifndef MEDIA_VIDEO_CHANNEL_PACKET_H_
#define MEDIA_VIDEO_CHANNEL_PACKET_H_

#include <cstdint>

#include "media/common/byte_buffer.h"
#include "media/common/byte_io.h"
#include "media/common/packet.h"

namespace cloud::zentrik::media::video {

enum ChannelPacketType {
  kInvalid = 0,
  kSource = 1,
  kRepair = 2,
  // A repair packet carrying an extension; sealed differently from kRepair.
  kExtendedRepair = 3,
  kFiller = 4,
};

class ChannelPacket : public Packet {
 public:
  static constexpr int kTrailerLength = 6;
  static constexpr int kMaxLength = 540;
  static constexpr int kMaxNumPacketsInBlock = 255;
  static constexpr int kFillerPacketId = 255;
  static constexpr int kMinExtensionLength = 3;

  // The empty packet.
  ChannelPacket() = default;
  // Views the first |length| bytes of |buffer| as a datagram and parses it;
  // on failure logs "Invalid channel packet format." and is empty.
  // Requires: 0 <= length <= buffer.capacity().
  ChannelPacket(const ByteBuffer& buffer, int length);
  ChannelPacket(const ChannelPacket&) = default;
  ChannelPacket& operator=(const ChannelPacket&) = default;
  ~ChannelPacket() override = default;

  // Validates the bytes the packet currently spans (header + payload +
  // trailer) as a datagram and, on success, splits them into payload and
  // trailer. On failure logs the reason and returns false; the lengths are
  // then unspecified and the packet must not be used as valid.
  [[nodiscard]] bool Parse();

  // Trailer fields; -1 for an empty packet. Inline: the decoder reads them
  // for every datagram.
  int block_id() const {
    const ByteReader trailer = Trailer();
    return trailer.length() == 0 ? -1 : static_cast<int>(trailer.ReadBigEndian24(kBlockIdOffset));
  }
  int packet_id() const { return TrailerByte(kPacketIdOffset); }
  int num_source_packets_in_block() const { return TrailerByte(kNumSourcePacketsOffset); }
  int num_packets_in_block() const { return TrailerByte(kNumPacketsOffset); }

  // Inline: the decoder and the cryptor ask it for every datagram.
  ChannelPacketType type() const {
    if (length() == 0) return kInvalid;
    const int id = packet_id();
    if (id == kFillerPacketId) return kFiller;
    if (id < num_source_packets_in_block()) return kSource;
    if (trailer_length() == kTrailerLength) return kRepair;
    if (trailer_length() >= kTrailerLength + 1) return kExtendedRepair;
    return kInvalid;
  }

 private:
  friend class ChannelPacketCryptor;

  // A packet whose trailer a Parse of the same trailer bytes has already
  // split off: the opened form of a parsed sealed packet, whose checks all
  // hold again (the trailer is the same, the payload only lost its tag).
  ChannelPacket(const ByteBuffer& buffer, int payload_length, int trailer_length)
      : Packet(buffer, 0, payload_length, trailer_length) {}

  static constexpr int kBlockIdOffset = 0;
  static constexpr int kPacketIdOffset = 3;
  static constexpr int kNumSourcePacketsOffset = 4;
  static constexpr int kNumPacketsOffset = 5;

  // The six trailer bytes, or an empty view without a whole trailer.
  ByteReader Trailer() const {
    return trailer_length() < kTrailerLength
               ? ByteReader(nullptr, 0)
               : ByteReader(buffer_.data() + header_length() + payload_length(), kTrailerLength);
  }
  int TrailerByte(int offset) const {
    const ByteReader trailer = Trailer();
    return trailer.length() == 0 ? -1 : trailer.ReadUint8(offset);
  }
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_CHANNEL_PACKET_H_
