/*
 * Exercises ByteBuffer's null handling, appends up to the exact capacity, copies that share bytes,
 * and the fatal checks on bad arguments.
 */
#include "media/common/byte_buffer.h"

#include <gtest/gtest.h>

#include <array>

namespace cloud::zentrik::media {
namespace {

TEST(ByteBufferTest, NullDataIsTheEmptyBufferWhateverTheCapacity) {
  ByteBuffer buffer(nullptr, -5);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.capacity(), 0);
  EXPECT_EQ(buffer.remaining(), 0);
}

TEST(ByteBufferTest, PutAppendsAtPositionUpToCapacity) {
  std::array<uint8_t, 8> storage{};
  const uint8_t source[] = {9, 1, 2, 3, 4, 5, 6, 7, 8};
  ByteBuffer buffer(storage.data(), storage.size());

  // Offset 1 skips the leading 9, so 1, 2, 3 land at indices 0 to 2 and 8 - 3 = 5 bytes remain.
  buffer.Put(source, 1, 3);
  EXPECT_EQ(buffer.position(), 3);
  EXPECT_EQ(buffer.remaining(), 5);
  buffer.Put(source, 4, 5);  // exactly remaining()
  EXPECT_EQ(buffer.remaining(), 0);
  EXPECT_EQ(storage, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  buffer.Put(nullptr, 0, 0);  // a full buffer takes an empty put
  EXPECT_EQ(buffer.position(), 8);

  // A position equal to the capacity is accepted; going back to 0 makes all 8 bytes writable
  // again.
  buffer.set_position(8);
  buffer.set_position(0);
  EXPECT_EQ(buffer.remaining(), 8);
}

TEST(ByteBufferTest, CopiesViewTheSameBytes) {
  uint8_t storage[4] = {};
  ByteBuffer original(storage, 4);
  original.set_position(2);
  ByteBuffer copy = original;
  EXPECT_EQ(copy.data(), storage);
  EXPECT_EQ(copy.position(), 2);
  const uint8_t byte = 0xAB;
  // Writes at the copy's own position, 2: the original sees the byte but its position does not
  // move.
  copy.Put(&byte, 0, 1);
  EXPECT_EQ(storage[2], 0xAB);
  EXPECT_EQ(original.position(), 2);
}

TEST(ByteBufferDeathTest, BrokenContractsEndTheProcess) {
  uint8_t storage[4] = {};
  const uint8_t source[5] = {};
  EXPECT_DEATH(ByteBuffer(storage, -5), "Check failed: capacity >= 0 Capacity is negative.");
  EXPECT_DEATH(ByteBuffer(storage, 4).set_position(-1), "Check failed: position >= 0 \n");
  EXPECT_DEATH(ByteBuffer(storage, 4).set_position(5),
               "Check failed: position <= capacity_ Position exceeds capacity.");
  EXPECT_DEATH(ByteBuffer(storage, 4).Put(source, 0, 5),
               "Check failed: length <= remaining\\(\\) Length exceeds bytes remaining.");
  // Length 2 is below the capacity of 4, but only 4 - 3 = 1 byte remains, so the limit tested is
  // remaining().
  EXPECT_DEATH(
      {
        ByteBuffer buffer(storage, 4);
        buffer.set_position(3);
        buffer.Put(source, 0, 2);
      },
      "Length exceeds bytes remaining.");
}

}  // namespace
}  // namespace cloud::zentrik::media
