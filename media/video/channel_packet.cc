/*
 * Splits a datagram into payload and trailer by reading from its end. The constructor starts with
 * the whole datagram as payload; Parse then finds the extension, records the split and checks the
 * block fields through accessors that rely on it. When a check fails, the constructor empties the
 * packet.
 */
#include "media/video/channel_packet.h"

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {

ChannelPacket::ChannelPacket(const ByteBuffer& buffer, int length) : Packet(buffer, 0, length, 0) {
  if (!Parse()) {
    LOG_LIMITED(ERROR) << "Invalid channel packet format.";
    // Parse can fail after SetLengths has already recorded a split, so the lengths are dropped
    // here.
    Clear();
  }
}

bool ChannelPacket::Parse() {
  const int total_length = length();
  if (total_length < kTrailerLength) {
    LOG_LIMITED(ERROR) << "Packet length less than kTrailerLength.";
    return false;
  }
  if (total_length > kMaxLength) {
    LOG_LIMITED(ERROR) << "Packet length greater than kMaxLength.";
    return false;
  }
  const ByteReader datagram(buffer_.data(), total_length);
  int extension_length = 0;
  if (datagram.ReadUint8(total_length - 1) == 0) {
    // The 16-bit length and the final 0x00 end the datagram.
    extension_length = datagram.ReadBigEndian16(total_length - kMinExtensionLength);
    if (extension_length < kMinExtensionLength) {
      LOG_LIMITED(ERROR) << "Extension length less than min. allowed.";
      return false;
    }
    // Without this bound the payload length below could go negative.
    if (extension_length > total_length - kTrailerLength) {
      LOG_LIMITED(ERROR) << "Extension length greater than max. allowed.";
      return false;
    }
  }
  // For example, T = 100 and E = 10 give a payload of 84 and a trailer of 16.
  const int payload_length = total_length - kTrailerLength - extension_length;
  const int trailer_length = total_length - payload_length;
  if (trailer_length < kTrailerLength) {
    LOG_LIMITED(ERROR) << "Trailer length less than kTrailerLength.";
    return false;
  }
  // Must come before the field reads: the accessors locate the trailer through these lengths.
  SetLengths(0, payload_length, trailer_length);

  const int num_packets = num_packets_in_block();
  const int num_source_packets = num_source_packets_in_block();
  if (!IsValid() || num_packets == 0) {
    LOG_LIMITED(ERROR) << "Number of packets in block less than 1.";
    return false;
  }
  if (num_source_packets > num_packets) {
    LOG_LIMITED(ERROR) << "Number of source packets in block exceeds "
                       << "number of packets in block.";
    return false;
  }
  const int id = packet_id();
  // Handled before the range check, which ID 255 would always fail because N is at most 255.
  if (id == kFillerPacketId) {
    if (num_source_packets < num_packets) return true;
    LOG_LIMITED(ERROR) << "Number of source and filler packets in block "
                       << "exceeds number of packets in block.";
    return false;
  }
  if (id < num_packets) return true;
  LOG_LIMITED(ERROR) << "Out-of-range packet ID.";
  return false;
}

}  // namespace cloud::zentrik::media::video
