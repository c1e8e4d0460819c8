/*
 * Checks how Packet derives its section pointers from one buffer and three lengths, what counts as
 * empty, and which broken length contract ends the process first.
 */
#include "media/common/packet.h"

#include <gtest/gtest.h>

namespace cloud::zentrik::media {
namespace {

TEST(PacketTest, SectionsFollowEachOther) {
  uint8_t storage[540] = {};
  // The lengths fill the buffer exactly, 4 + 530 + 6 = 540, the largest sum allowed; the trailer
  // starts at 4 + 530 = 534.
  Packet packet(ByteBuffer(storage, 540), 4, 530, 6);
  EXPECT_TRUE(packet.IsValid());
  EXPECT_EQ(packet.length(), 540);
  EXPECT_EQ(packet.header(), storage);
  EXPECT_EQ(packet.payload(), storage + 4);
  EXPECT_EQ(packet.trailer(), storage + 534);

  packet.SetLengths(0, 534, 6);
  EXPECT_EQ(packet.payload(), storage);
  EXPECT_EQ(packet.trailer(), storage + 534);
}

TEST(PacketTest, ClearGivesTheEmptyPacket) {
  uint8_t storage[16] = {};
  Packet packet(ByteBuffer(storage, 16), 0, 10, 6);
  packet.Clear();
  EXPECT_FALSE(packet.IsValid());
  EXPECT_EQ(packet.length(), 0);
  EXPECT_EQ(packet.header(), nullptr);
  EXPECT_EQ(packet.payload(), nullptr);
  EXPECT_EQ(packet.trailer(), nullptr);
  EXPECT_EQ(packet.buffer().capacity(), 0);

  EXPECT_FALSE(Packet().IsValid());
  EXPECT_EQ(Packet().payload(), nullptr);
}

TEST(PacketTest, ZeroLengthsOverABufferAreNotValid) {
  uint8_t storage[16] = {};
  // Validity depends on the total length, not on having a buffer, so the payload pointer is still
  // set here.
  Packet packet(ByteBuffer(storage, 16), 0, 0, 0);
  EXPECT_FALSE(packet.IsValid());
  EXPECT_EQ(packet.payload(), storage);
}

TEST(PacketDeathTest, LengthChecksRunInOrder) {
  uint8_t storage[540] = {};
  const ByteBuffer buffer(storage, 540);
  // All three lengths are negative, yet the header's message must come out, because the first
  // failing check aborts.
  EXPECT_DEATH(Packet(buffer, -1, -1, -1), "Check failed: header_length >= 0 \n");
  EXPECT_DEATH(Packet(buffer, 0, -1, -1), "Check failed: payload_length >= 0 \n");
  EXPECT_DEATH(Packet(buffer, 0, 0, -1), "Check failed: trailer_length >= 0 \n");
  // No length is negative, but 0 + 535 + 6 = 541 is one over the capacity, so just the sum check
  // fails.
  EXPECT_DEATH(Packet(buffer, 0, 535, 6),
               "Check failed: header_length \\+ payload_length \\+ trailer_length <= "
               "buffer_.capacity\\(\\) \n");
}

}  // namespace
}  // namespace cloud::zentrik::media
