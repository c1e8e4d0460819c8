/*
 * Keeps the cold path of Packet out of line: the fatal length checks, and the reset that drops the
 * buffer view and zeroes the lengths.
 */
#include "media/common/packet.h"

#include "media/common/logging.h"

namespace cloud::zentrik::media {

void Packet::CheckLengths(int header_length, int payload_length, int trailer_length) const {
  CHECK(header_length >= 0);
  CHECK(payload_length >= 0);
  CHECK(trailer_length >= 0);
  CHECK(header_length + payload_length + trailer_length <= buffer_.capacity());
}

void Packet::Clear() {
  buffer_.Reset(nullptr, 0);
  SetLengths(0, 0, 0);
}

}  // namespace cloud::zentrik::media
