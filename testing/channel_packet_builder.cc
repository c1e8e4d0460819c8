/*
 * Builds channel datagrams and whole erasure-coded blocks in memory. BuildChannelBlock takes the
 * source payloads as they are, gets the repair payloads from ChannelRepairSymbol, and hands both
 * to BuildChannelDatagram, which appends the trailer. ChannelRepairSymbol brings the contents to
 * one length through ChannelSourceSymbol, then sums them, weighted by LagrangeCoefficient. The
 * functions keep no state of their own between calls.
 */
#include "testing/channel_packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/common/byte_buffer.h"
#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::testing {
namespace {

// Size of the length prefix in a source symbol; it has to match the two bytes that
// ChannelSourceSymbol writes.
constexpr int kContentLengthLength = 2;

const reedsolomon::GaloisField& Field() { return reedsolomon::GaloisField::Get(8); }

// Lagrange coefficient of source i for the value at |point| of the
// polynomial through the points 1 .. K: product over j != i of
// (point - x_j) / (x_i - x_j), subtraction being exclusive or.
uint8_t LagrangeCoefficient(int k, int i, uint8_t point) {
  const reedsolomon::GaloisField& field = Field();
  const uint8_t x_i = static_cast<uint8_t>(i + 1);
  uint8_t numerator = 1;
  uint8_t denominator = 1;
  for (int j = 0; j < k; ++j) {
    // Skipping j == i keeps the denominator nonzero, since the other points differ from x_i. With
    // k = 2 and point = 3, source 0 gets (3^2)/(1^2) = 1/3 and source 1 gets (3^1)/(2^1) = 2/3,
    // divisions in the field; the two add up to 1.
    if (j == i) continue;
    const uint8_t x_j = static_cast<uint8_t>(j + 1);
    numerator = field.Multiply(numerator, static_cast<uint8_t>(point ^ x_j));
    denominator = field.Multiply(denominator, static_cast<uint8_t>(x_i ^ x_j));
  }
  return field.Multiply(numerator, field.Inverse(denominator));
}

}  // namespace

Bytes BuildChannelDatagram(const Bytes& payload, const ChannelTrailer& trailer,
                           int extension_length) {
  Bytes datagram = payload;
  // The block id takes three bytes, high byte first, so its top eight bits are dropped: 0x01020304
  // is written as 02 03 04.
  datagram.push_back(static_cast<uint8_t>(trailer.block_id >> 16));
  datagram.push_back(static_cast<uint8_t>(trailer.block_id >> 8));
  datagram.push_back(static_cast<uint8_t>(trailer.block_id));
  datagram.push_back(static_cast<uint8_t>(trailer.packet_id));
  datagram.push_back(static_cast<uint8_t>(trailer.num_source_packets));
  datagram.push_back(static_cast<uint8_t>(trailer.num_packets));
  if (extension_length > 0) {
    // The length counts the whole extension, its own three closing bytes included: 5 gives EE EE
    // 00 05 00. For 1 or 2 the loop does not run, and three bytes still follow.
    for (int i = 0; i < extension_length - 3; ++i) datagram.push_back(0xEE);
    datagram.push_back(static_cast<uint8_t>(extension_length >> 8));
    datagram.push_back(static_cast<uint8_t>(extension_length));
    datagram.push_back(0x00);
  }
  return datagram;
}

Bytes ExtendChannelDatagram(const Bytes& datagram, int target_length) {
  const int extension_length = target_length - static_cast<int>(datagram.size());
  EXPECT_TRUE(extension_length == 0 || extension_length >= 3)
      << "cannot lengthen " << datagram.size() << " bytes to " << target_length;
  Bytes extended = datagram;
  // An exact fit returns the datagram unchanged, and so does a length rejected by the expectation
  // above. Going from 20 to 26 bytes appends EE EE EE 00 06 00.
  if (extension_length < 3) return extended;
  for (int i = 0; i < extension_length - 3; ++i) extended.push_back(0xEE);
  extended.push_back(static_cast<uint8_t>(extension_length >> 8));
  extended.push_back(static_cast<uint8_t>(extension_length));
  extended.push_back(0x00);
  return extended;
}

Bytes BuildFillerDatagram(uint32_t block_id, int num_source_packets, int num_packets,
                          int payload_length) {
  return BuildChannelDatagram(
      Bytes(static_cast<size_t>(payload_length), 0xF1),
      {block_id, media::video::ChannelPacket::kFillerPacketId, num_source_packets, num_packets});
}

int ChannelSymbolLength(const std::vector<Bytes>& contents) {
  int length = 0;
  for (const Bytes& content : contents) {
    length = std::max(length, static_cast<int>(content.size()) + kContentLengthLength);
  }
  return length;
}

Bytes ChannelSourceSymbol(const Bytes& content, int symbol_length) {
  // symbol_length must be at least content.size() + 2, or the copy runs past the end. Content AA
  // BB in a symbol of 6 becomes 00 02 AA BB 00 00; the prefix tells content from padding.
  Bytes symbol(static_cast<size_t>(symbol_length), 0);
  symbol[0] = static_cast<uint8_t>(content.size() >> 8);
  symbol[1] = static_cast<uint8_t>(content.size());
  std::copy(content.begin(), content.end(), symbol.begin() + kContentLengthLength);
  return symbol;
}

Bytes ChannelRepairSymbol(const std::vector<Bytes>& contents, int repair_id) {
  const int k = static_cast<int>(contents.size());
  if (k == 0) return Bytes{0};
  const int symbol_length = ChannelSymbolLength(contents);
  // Source i sits at point i + 1, so ids from K up get points of their own. An id of 255 would
  // wrap to point 0.
  const uint8_t point = static_cast<uint8_t>(repair_id + 1);
  // Must start as zeros, because each round adds one weighted source symbol into it.
  Bytes repair(static_cast<size_t>(symbol_length), 0);
  for (int i = 0; i < k; ++i) {
    const Bytes source = ChannelSourceSymbol(contents[i], symbol_length);
    Field().MultiplyAccumulateRegion(LagrangeCoefficient(k, i, point), source.data(), repair.data(),
                                     symbol_length);
  }
  return repair;
}

std::vector<Bytes> BuildChannelBlock(uint32_t block_id, const std::vector<Bytes>& contents,
                                     int num_packets) {
  const int k = static_cast<int>(contents.size());
  std::vector<Bytes> datagrams;
  for (int id = 0; id < num_packets; ++id) {
    // Source packets carry the bare content, while repair packets cover the prefixed, padded
    // symbols. Contents of 3 and 5 bytes with num_packets = 3 give payloads of 3, 5 and 7 bytes. A
    // num_packets below k leaves out the last contents.
    const Bytes payload = id < k ? contents[id] : ChannelRepairSymbol(contents, id);
    datagrams.push_back(BuildChannelDatagram(payload, {block_id, id, k, num_packets}));
  }
  return datagrams;
}

media::video::ChannelPacket ViewChannelDatagram(Bytes* datagram) {
  const int length = static_cast<int>(datagram->size());
  return media::video::ChannelPacket(media::ByteBuffer(datagram->data(), length), length);
}

}  // namespace cloud::zentrik::testing
