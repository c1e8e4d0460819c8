// A non-owning view of a fixed byte region with a write position.
//
// The viewed bytes belong to whoever created the view (a socket owner's
// receive array, a codec slot, the frame array) and must outlive it. Copies
// view the same bytes. Broken contracts (negative capacity, positions or
// lengths outside the region) are fatal checks; there is no recoverable error.
#ifndef MEDIA_COMMON_BYTE_BUFFER_H_
#define MEDIA_COMMON_BYTE_BUFFER_H_

#include <cstdint>

namespace cloud::zentrik::media {

class ByteBuffer {
 public:
  // The empty buffer: no data, capacity 0.
  ByteBuffer() = default;
  // With null |data| the capacity is 0 whatever is passed.
  // Requires: capacity >= 0 when data is not null.
  ByteBuffer(uint8_t* data, int capacity);
  ByteBuffer(const ByteBuffer&) = default;
  ByteBuffer& operator=(const ByteBuffer&) = default;
  virtual ~ByteBuffer() = default;

  // Re-points the view at another region and rewinds it; same rules as the
  // constructor.
  void Reset(uint8_t* data, int capacity);

  uint8_t* data() const { return data_; }
  int capacity() const { return capacity_; }
  int position() const { return position_; }
  int remaining() const { return capacity_ - position_; }

  // Requires: 0 <= position <= capacity().
  void set_position(int position);

  // Appends |length| bytes from source + offset at the position and advances
  // it. A length of 0 does nothing (the source is not read).
  // Requires: 0 <= length <= remaining().
  void Put(const uint8_t* source, int offset, int length);

 private:
  uint8_t* data_ = nullptr;
  int capacity_ = 0;
  int position_ = 0;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_BYTE_BUFFER_H_
