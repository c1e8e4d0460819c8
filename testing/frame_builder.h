// Builds H.264 Annex B access units byte by byte for tests, and cuts them
// into content packets the way the server fragments a frame into a block.
//
// FrameBuilder owns the bytes it builds. ContentPackets owns a copy of every
// fragment; the Packets it hands out view that copy and live as long as it.
#ifndef TESTING_FRAME_BUILDER_H_
#define TESTING_FRAME_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "media/common/packet.h"

namespace cloud::zentrik::testing {

class FrameBuilder {
 public:
  static constexpr uint8_t kFill = 0xAB;

  // 00 00 01 (or 00 00 00 01), |header|, then |payload_length| fill bytes.
  FrameBuilder& Nal(uint8_t header, int payload_length);
  FrameBuilder& Nal4(uint8_t header, int payload_length);
  // A custom data unit: 00 00 01, |header| (type 30), then |message| as is.
  FrameBuilder& CustomData(const std::string& message, uint8_t header = 0x7E);
  FrameBuilder& Bytes(std::initializer_list<uint8_t> bytes);
  FrameBuilder& Fill(int length);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int length() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

class ContentPackets {
 public:
  // Fragments of at most |fragment_length| bytes, in order.
  ContentPackets(const std::vector<uint8_t>& frame, int fragment_length);
  // One fragment per entry, of the given payload lengths, filled with bytes
  // that count up from |first_byte| (so concatenations are recognisable).
  explicit ContentPackets(const std::vector<int>& payload_lengths, uint8_t first_byte = 1);
  ContentPackets(const ContentPackets&) = delete;
  ContentPackets& operator=(const ContentPackets&) = delete;

  // Replaces packet |index| by the empty packet: a lost fragment.
  ContentPackets& Drop(int index);

  const std::vector<media::Packet>& packets() const { return packets_; }
  // The payloads of the packets still present, back to back.
  std::vector<uint8_t> PresentBytes() const;

 private:
  void Add(std::vector<uint8_t> payload);

  std::vector<std::vector<uint8_t>> storage_;
  std::vector<media::Packet> packets_;
};

}  // namespace cloud::zentrik::testing

#endif  // TESTING_FRAME_BUILDER_H_
