/*
 * Assembles encoded frames by appending bytes to one growing buffer, and splits frames or
 * generated payloads into packets. Both ContentPackets constructors go through Add, which stores
 * the bytes first and then makes a packet that views them. Dropping a packet affects packets_
 * alone, and PresentBytes joins what remains.
 */
#include "testing/frame_builder.h"

#include <algorithm>

namespace cloud::zentrik::testing {

FrameBuilder& FrameBuilder::Nal(uint8_t header, int payload_length) {
  Bytes({0x00, 0x00, 0x01, header});
  return Fill(payload_length);
}

FrameBuilder& FrameBuilder::Nal4(uint8_t header, int payload_length) {
  Bytes({0x00, 0x00, 0x00, 0x01, header});
  return Fill(payload_length);
}

FrameBuilder& FrameBuilder::CustomData(const std::string& message, uint8_t header) {
  Bytes({0x00, 0x00, 0x01, header});
  bytes_.insert(bytes_.end(), message.begin(), message.end());
  return *this;
}

FrameBuilder& FrameBuilder::Bytes(std::initializer_list<uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

FrameBuilder& FrameBuilder::Fill(int length) {
  // length must not be negative: the cast would turn it into a huge count.
  bytes_.insert(bytes_.end(), static_cast<size_t>(length), kFill);
  return *this;
}

ContentPackets::ContentPackets(const std::vector<uint8_t>& frame, int fragment_length) {
  // fragment_length must be positive, or offset never advances. A frame of 10 bytes cut at 4 gives
  // fragments of 4, 4 and 2; an empty frame gives none.
  for (size_t offset = 0; offset < frame.size(); offset += static_cast<size_t>(fragment_length)) {
    const size_t end = std::min(frame.size(), offset + static_cast<size_t>(fragment_length));
    Add(std::vector<uint8_t>(frame.begin() + static_cast<long>(offset),
                             frame.begin() + static_cast<long>(end)));
  }
}

ContentPackets::ContentPackets(const std::vector<int>& payload_lengths, uint8_t first_byte) {
  uint8_t next = first_byte;
  for (int length : payload_lengths) {
    std::vector<uint8_t> payload(static_cast<size_t>(length));
    // The count runs on across fragments and wraps from 255 to 0: lengths 2 and 3 from 1 give 01
    // 02 and 03 04 05.
    for (uint8_t& b : payload) b = next++;
    Add(std::move(payload));
  }
}

void ContentPackets::Add(std::vector<uint8_t> payload) {
  // Moving a vector keeps its heap bytes where they are, so earlier views
  // stay valid as storage_ grows.
  storage_.push_back(std::move(payload));
  // The view has to come from the stored vector, since payload has been moved from.
  std::vector<uint8_t>& bytes = storage_.back();
  const int length = static_cast<int>(bytes.size());
  packets_.emplace_back(media::ByteBuffer(bytes.data(), length), 0, length, 0);
}

ContentPackets& ContentPackets::Drop(int index) {
  // The slot stays in place, so later packets keep their indices; an index out of range throws.
  packets_.at(static_cast<size_t>(index)).Clear();
  return *this;
}

std::vector<uint8_t> ContentPackets::PresentBytes() const {
  std::vector<uint8_t> out;
  for (const media::Packet& packet : packets_) {
    if (!packet.IsValid()) continue;
    out.insert(out.end(), packet.payload(), packet.payload() + packet.payload_length());
  }
  return out;
}

}  // namespace cloud::zentrik::testing
