/*
 * Checks how ChannelPacket splits a datagram into payload, trailer and extension, and which
 * datagrams it refuses. Trailer, Extension and Concat assemble datagrams field by field, so that a
 * table row can break a single rule. The constructor does the parsing, which is why the log
 * capture is opened before the packet is built. Packets view the bytes they are given, so the
 * local copy of each datagram has to outlive its packet.
 */
#include "media/video/channel_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace cloud::zentrik::media::video {
namespace {

using Bytes = std::vector<uint8_t>;

// The message of each captured line, without the "file:line " prefix and the
// newline.
std::vector<std::string> Messages(const testing::ScopedLogCapture& capture) {
  std::vector<std::string> messages;
  // Taken by value because the text is trimmed below.
  for (std::string text : capture.texts()) {
    // The first space is taken as the end of the prefix, so later spaces stay in the message. This
    // relies on a file path without spaces; a text with no space at all is kept whole.
    const size_t space = text.find(' ');
    text = space == std::string::npos ? text : text.substr(space + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    messages.push_back(text);
  }
  return messages;
}

// Lays out the six trailer bytes with the block id in big-endian order. Each cast keeps the low 8
// bits, so Trailer(0xFFFFFF, 0, 1, 1) gives FF FF FF 00 01 01. Nothing is range-checked, which
// lets the tests build invalid trailers.
Bytes Trailer(int block_id, int packet_id, int k, int n) {
  return {static_cast<uint8_t>(block_id >> 16),
          static_cast<uint8_t>(block_id >> 8),
          static_cast<uint8_t>(block_id),
          static_cast<uint8_t>(packet_id),
          static_cast<uint8_t>(k),
          static_cast<uint8_t>(n)};
}

// An extension of |length| bytes; its declared length is |declared|.
Bytes Extension(int length, int declared) {
  // The length counts the three closing bytes: two for the declared length, high byte first, and
  // the final 0x00. Extension(4, 4) gives EE 00 04 00. A length under 3 still yields those three
  // bytes. Keeping the declared length separate allows it to contradict the real one.
  Bytes extension(length >= 3 ? length - 3 : 0, 0xEE);
  extension.push_back(static_cast<uint8_t>(declared >> 8));
  extension.push_back(static_cast<uint8_t>(declared));
  extension.push_back(0x00);
  return extension;
}

// The parts must be given in wire order: payload, trailer, extension.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes PayloadOf(const ChannelPacket& packet) {
  return Bytes(packet.payload(), packet.payload() + packet.payload_length());
}

// Source packets 0 and 1 and repair packet 2 of block 1 with K = 2 and N = 3,
// the repair symbol being the code's value at point 3 of the source symbols
// 00 03 61 62 63 and 00 02 64 65 00.
TEST(ChannelPacketTest, ParsesWorkedExampleBlock) {
  struct Case {
    const char* name;
    Bytes datagram;
    ChannelPacketType type;
    int packet_id;
    Bytes payload;
    // Counts the extension as well, so 6 for a bare trailer and 6 + 3 = 9 with the shortest
    // extension.
    int trailer_length;
  };
  // A repair payload is the whole five-byte symbol, while the source datagrams carry only their 3
  // and 2 data bytes, without the leading length or the padding.
  const Bytes repair_payload = {0x00, 0xF6, 0x67, 0x93, 0x21};
  const Case cases[] = {
      {"source 0",
       {0x61, 0x62, 0x63, 0x00, 0x00, 0x01, 0x00, 0x02, 0x03},
       kSource,
       0,
       {0x61, 0x62, 0x63},
       6},
      {"source 1", {0x64, 0x65, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03}, kSource, 1, {0x64, 0x65}, 6},
      {"repair 2",
       {0x00, 0xF6, 0x67, 0x93, 0x21, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03},
       kRepair,
       2,
       repair_payload,
       6},
      {"repair 2 extended",
       {0x00, 0xF6, 0x67, 0x93, 0x21, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03, 0x00, 0x03, 0x00},
       kExtendedRepair,
       2,
       repair_payload,
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and ByteBuffer takes a mutable pointer, so the packet views this copy.
    Bytes datagram = c.datagram;
    testing::ScopedLogCapture capture;
    ChannelPacket packet(ByteBuffer(datagram.data(), static_cast<int>(datagram.size())),
                         static_cast<int>(datagram.size()));
    // A datagram that parses must not log anything.
    EXPECT_TRUE(capture.texts().empty());
    ASSERT_TRUE(packet.IsValid());
    EXPECT_EQ(packet.type(), c.type);
    EXPECT_EQ(packet.block_id(), 1);
    EXPECT_EQ(packet.packet_id(), c.packet_id);
    EXPECT_EQ(packet.num_source_packets_in_block(), 2);
    EXPECT_EQ(packet.num_packets_in_block(), 3);
    // There is no header in front: the payload starts at the first byte of the datagram.
    EXPECT_EQ(packet.header_length(), 0);
    EXPECT_EQ(packet.trailer_length(), c.trailer_length);
    EXPECT_EQ(PayloadOf(packet), c.payload);
    // A view of the caller's bytes, not a copy.
    EXPECT_EQ(packet.payload(), datagram.data());
    // The trailer follows the payload directly, which places the split at the right byte even
    // where the lengths alone would agree.
    EXPECT_EQ(packet.trailer(), datagram.data() + c.payload.size());
  }
}

TEST(ChannelPacketTest, AcceptsBoundaryDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
    ChannelPacketType type;
    int block_id;
    int payload_length;
    int trailer_length;
  };
  // The type follows from the packet id: 255 is a filler, an id below K is a source, and the rest
  // are repairs, extended when an extension is present. The longest extension is 540 - 6 = 534
  // bytes, declared as 02 16, so both length bytes are needed. A filler takes a place in the block
  // besides the K sources, hence K = N - 1 is its upper limit.
  const Case cases[] = {
      {"6 bytes, empty payload", Trailer(0, 0, 1, 1), kSource, 0, 0, 6},
      {"540 bytes", Concat({Bytes(534, 0x5A), Trailer(2, 3, 2, 4)}), kRepair, 2, 534, 6},
      {"540 bytes with the longest extension", Concat({Trailer(2, 3, 2, 4), Extension(534, 534)}),
       kExtendedRepair, 2, 0, 540},
      {"extension of T - 6 leaves an empty payload", Concat({Trailer(5, 2, 2, 3), Extension(3, 3)}),
       kExtendedRepair, 5, 0, 9},
      {"largest block id", Concat({Bytes{7}, Trailer(0xFFFFFF, 0, 1, 1)}), kSource, 0xFFFFFF, 1, 6},
      {"filler with K = N - 1", Concat({Bytes{1, 2}, Trailer(3, 255, 2, 3)}), kFiller, 3, 2, 6},
      {"filler with K = 0", Trailer(3, 255, 0, 1), kFiller, 3, 0, 6},
      {"filler with an extension stays a filler",
       Concat({Bytes{1}, Trailer(3, 255, 2, 3), Extension(4, 4)}), kFiller, 3, 1, 10},
      {"packet N - 1 with K = N is a source packet", Concat({Bytes{9}, Trailer(4, 254, 255, 255)}),
       kSource, 4, 1, 6},
      {"source with an extension stays a source",
       Concat({Bytes{1, 2, 3}, Trailer(4, 0, 2, 3), Extension(3, 3)}), kSource, 4, 3, 9},
      {"repair with K = 0", Concat({Bytes{1}, Trailer(4, 0, 0, 1)}), kRepair, 4, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes datagram = c.datagram;
    // A larger buffer than the datagram: only the given length is viewed.
    datagram.resize(datagram.size() + 16, 0x00);
    const int length = static_cast<int>(c.datagram.size());
    testing::ScopedLogCapture capture;
    ChannelPacket packet(ByteBuffer(datagram.data(), static_cast<int>(datagram.size())), length);
    EXPECT_TRUE(capture.texts().empty());
    ASSERT_TRUE(packet.IsValid());
    EXPECT_EQ(packet.length(), length);
    EXPECT_EQ(packet.type(), c.type);
    EXPECT_EQ(packet.block_id(), c.block_id);
    EXPECT_EQ(packet.payload_length(), c.payload_length);
    EXPECT_EQ(packet.trailer_length(), c.trailer_length);
  }
}

TEST(ChannelPacketTest, RejectsMalformedDatagramsWithTheirReason) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* reason;
  };
  // Each row meets the rules checked before its own, so the reason shows which check fired. N = 0
  // needs an extension behind it, because a datagram ending in that 0x00 would be read as having
  // one. Trailer(0, 0, 3, 0) shows this: its last three bytes declare 3 extension bytes, but 6 - 6
  // = 0 are available.
  const Case cases[] = {
      {"0 bytes", {}, "Packet length less than kTrailerLength."},
      {"5 bytes", {0x00, 0x00, 0x01, 0x01, 0x01}, "Packet length less than kTrailerLength."},
      {"541 bytes", Concat({Bytes(535, 0x5A), Trailer(0, 0, 1, 1)}),
       "Packet length greater than kMaxLength."},
      {"extension length 2", Concat({Trailer(0, 0, 1, 1), Extension(3, 2)}),
       "Extension length less than min. allowed."},
      {"extension length 0", Concat({Bytes{1}, Trailer(0, 0, 1, 1), Extension(3, 0)}),
       "Extension length less than min. allowed."},
      {"extension length T - 5", Concat({Trailer(0, 0, 1, 1), Extension(3, 4)}),
       "Extension length greater than max. allowed."},
      {"extension length far beyond the datagram",
       Concat({Bytes{1}, Trailer(0, 0, 1, 1), Extension(3, 0xFFFF)}),
       "Extension length greater than max. allowed."},
      // A last byte 0x00 always means an extension, even over a trailer only.
      {"6 bytes ending in 0x00", Trailer(0, 0, 3, 0),
       "Extension length greater than max. allowed."},
      {"N = 0 before a valid extension", Concat({Bytes{1}, Trailer(0, 0, 0, 0), Extension(3, 3)}),
       "Number of packets in block less than 1."},
      {"K > N", Concat({Bytes{1}, Trailer(0, 0, 3, 2)}),
       "Number of source packets in block exceeds number of packets in block."},
      {"filler with K = N", Concat({Bytes{1}, Trailer(0, 255, 3, 3)}),
       "Number of source and filler packets in block exceeds number of packets in block."},
      {"packet id N", Concat({Bytes{1}, Trailer(0, 3, 2, 3)}), "Out-of-range packet ID."},
      {"packet id 254 with N = 254", Concat({Bytes{1}, Trailer(0, 254, 2, 254)}),
       "Out-of-range packet ID."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes datagram = c.datagram;
    testing::ScopedLogCapture capture;
    ChannelPacket packet(ByteBuffer(datagram.data(), static_cast<int>(datagram.size())),
                         static_cast<int>(datagram.size()));
    // Parsing logs the specific reason first and the general line second. Comparing the full list
    // also proves that it stops at the first broken rule.
    EXPECT_EQ(Messages(capture),
              (std::vector<std::string>{c.reason, "Invalid channel packet format."}));
    // A refused packet has to look like a default one: no view of the rejected bytes, and -1 in
    // the numeric fields so that none can pass for a real id or count.
    EXPECT_FALSE(packet.IsValid());
    EXPECT_EQ(packet.length(), 0);
    EXPECT_EQ(packet.payload(), nullptr);
    EXPECT_EQ(packet.buffer().capacity(), 0);
    EXPECT_EQ(packet.type(), kInvalid);
    EXPECT_EQ(packet.block_id(), -1);
    EXPECT_EQ(packet.packet_id(), -1);
    EXPECT_EQ(packet.num_source_packets_in_block(), -1);
    EXPECT_EQ(packet.num_packets_in_block(), -1);
  }
}

TEST(ChannelPacketTest, EmptyPacketHasNoFields) {
  // Never given any bytes, so the getters must cope without a trailer to read, and nothing is
  // logged as malformed.
  const ChannelPacket packet;
  EXPECT_FALSE(packet.IsValid());
  EXPECT_EQ(packet.type(), kInvalid);
  EXPECT_EQ(packet.block_id(), -1);
  EXPECT_EQ(packet.packet_id(), -1);
  EXPECT_EQ(packet.num_source_packets_in_block(), -1);
  EXPECT_EQ(packet.num_packets_in_block(), -1);
}

// The cryptor re-views an opened payload: Parse works on whatever the packet
// spans, whatever its previous split, and survives a copy into a Packet.
TEST(ChannelPacketTest, ParseResplitsTheSpannedBytes) {
  // 4 payload, 6 trailer and 5 extension bytes. Packet 4 is at or above K = 2 and below N = 5,
  // hence a repair, extended by the extension.
  Bytes datagram = Concat({Bytes{1, 2, 3, 4}, Trailer(9, 4, 2, 5), Extension(5, 5)});
  ChannelPacket packet(ByteBuffer(datagram.data(), static_cast<int>(datagram.size())),
                       static_cast<int>(datagram.size()));
  ASSERT_TRUE(packet.IsValid());
  EXPECT_EQ(packet.type(), kExtendedRepair);

  // Slices the packet down to its base part.
  Packet as_packet = packet;
  ChannelPacket back;
  // Assigning through the base reference carries over only what Packet holds. The type and packet
  // id must already be right before Parse, so they cannot depend on state kept in ChannelPacket
  // alone.
  static_cast<Packet&>(back) = as_packet;
  EXPECT_EQ(back.type(), kExtendedRepair);
  EXPECT_EQ(back.packet_id(), 4);
  ASSERT_TRUE(back.Parse());
  EXPECT_EQ(back.payload_length(), 4);
  // The extension is part of the trailer again: 6 + 5 = 11.
  EXPECT_EQ(back.trailer_length(), 11);
}

}  // namespace
}  // namespace cloud::zentrik::media::video
