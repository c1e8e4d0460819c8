/*
 * Keeps a write position inside a fixed byte region, checking capacity, position and length before
 * a field changes, so remaining() never goes negative.
 */
#include "media/common/byte_buffer.h"

#include <cstring>

#include "media/common/logging.h"

namespace cloud::zentrik::media {

ByteBuffer::ByteBuffer(uint8_t* data, int capacity) { Reset(data, capacity); }

void ByteBuffer::Reset(uint8_t* data, int capacity) {
  if (data == nullptr) {
    capacity = 0;
  } else {
    CHECK(capacity >= 0) << "Capacity is negative.";
  }
  data_ = data;
  capacity_ = capacity;
  position_ = 0;
}

void ByteBuffer::set_position(int position) {
  CHECK(position >= 0);
  CHECK(position <= capacity_) << "Position exceeds capacity.";
  position_ = position;
}

void ByteBuffer::Put(const uint8_t* source, int offset, int length) {
  if (length == 0) return;
  CHECK(length >= 0);
  // Comparing with remaining(), not position_ + length with capacity_, avoids int overflow for a
  // huge length.
  CHECK(length <= remaining()) << "Length exceeds bytes remaining.";
  std::memcpy(data_ + position_, source + offset, static_cast<size_t>(length));
  position_ += length;
}

}  // namespace cloud::zentrik::media
