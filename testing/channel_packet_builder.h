// Builds channel packet datagrams for tests: payload, six-byte trailer and
// optional extension, whole blocks with their repair packets, and views of
// them as parsed ChannelPackets.
//
// Repair symbols are computed straight from the format's definition (byte by
// byte, the value at point packet_id + 1 of the polynomial of degree below K
// over GF(2^8) that passes through (i + 1, source symbol i)) by Lagrange
// interpolation, independently of the library's generator matrix, so that
// tests of the decoding side do not share code with what they check.
//
// Everything returned is owned by the caller. Trailer values are written as
// given (cut to their field widths), so malformed datagrams can be built too.
// Safe to call from any thread.
#ifndef TESTING_CHANNEL_PACKET_BUILDER_H_
#define TESTING_CHANNEL_PACKET_BUILDER_H_

#include <cstdint>
#include <vector>

#include "media/video/channel_packet.h"

namespace cloud::zentrik::testing {

using Bytes = std::vector<uint8_t>;

struct ChannelTrailer {
  uint32_t block_id = 0;
  int packet_id = 0;
  int num_source_packets = 0;
  int num_packets = 1;
};

// payload, the trailer and, when extension_length > 0, an extension of that
// many bytes (0xEE filler, then the 16-bit length and 0x00). An
// extension_length of 1 or 2 writes those bytes anyway, for malformed cases.
Bytes BuildChannelDatagram(const Bytes& payload, const ChannelTrailer& trailer,
                           int extension_length = 0);

// |datagram| lengthened by an extension to |target_length| bytes.
// Requires (gtest-fatal otherwise): target_length - size is 0 or at least 3.
Bytes ExtendChannelDatagram(const Bytes& datagram, int target_length);

// A filler packet of |block_id| with |payload_length| bytes of filler.
Bytes BuildFillerDatagram(uint32_t block_id, int num_source_packets, int num_packets,
                          int payload_length = 0);

// Largest content length + 2 over |contents|: the block's symbol length L.
int ChannelSymbolLength(const std::vector<Bytes>& contents);

// The erasure code's source symbol: 16-bit big-endian content length, the
// content, zeros up to |symbol_length|.
Bytes ChannelSourceSymbol(const Bytes& content, int symbol_length);

// Repair symbol |repair_id| (K <= repair_id <= 254) of the block whose source
// contents are |contents| (K = contents.size()), ChannelSymbolLength bytes.
// With K = 0 there is nothing to protect: one zero byte.
Bytes ChannelRepairSymbol(const std::vector<Bytes>& contents, int repair_id);

// The |num_packets| datagrams of a block, in id order: source packets 0 ..
// K - 1 with the contents, then repair packets K .. num_packets - 1.
std::vector<Bytes> BuildChannelBlock(uint32_t block_id, const std::vector<Bytes>& contents,
                                     int num_packets);

// |datagram| viewed as a channel packet (empty when it does not parse). The
// bytes are not copied: the vector must outlive the packet, unchanged.
media::video::ChannelPacket ViewChannelDatagram(Bytes* datagram);

}  // namespace cloud::zentrik::testing

#endif  // TESTING_CHANNEL_PACKET_BUILDER_H_
