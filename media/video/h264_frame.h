// One reassembled video frame: the Annex B byte stream of one H.264 access
// unit, as the server sent it in one block.
//
//   ... 00 00 01 | hdr | picture data ... 00 00 01 | 0x7E | VideoCustomData
//                                                   type 30: custom data unit,
//                                                   always the last NAL unit
//
// A start code is 00 00 01 (a four-byte 00 00 00 01 is found through its last
// three bytes); the NAL unit type is the low five bits of the byte after it.
// Type 5 marks a key frame, type 30 the custom data unit whose payload runs to
// the end of the frame.
//
// The frame never owns its bytes: they live in the array behind the
// ByteBuffer given at construction (the depacketizer's frame array) and are
// overwritten by the next frame assembled there. Used on one thread.
#ifndef MEDIA_VIDEO_H264_FRAME_H_
#define MEDIA_VIDEO_H264_FRAME_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/packet.h"
#include "proto/video.pb.h"

namespace cloud::zentrik::media::video {

class H264Frame {
 public:
  static constexpr int kKeyFrameNalUnitType = 5;
  static constexpr int kCustomDataNalUnitType = 30;

  // Assembles the payloads of |packets| (one block's content packets in
  // source order) back to back into |frame_buffer|, from position 0. An empty
  // packet is skipped and makes the frame incomplete. Payloads that do not
  // fit are cut at the end of the array, the frame is marked incomplete and a
  // warning names the frame id and the sizes.
  // |packets| is any vector of Packet or of a class derived from it (the
  // channel decoder's content packets), read in place without a copy.
  template <typename PacketVector>
  H264Frame(const PacketVector& packets, ByteBuffer* frame_buffer, uint32_t id) : id_(id) {
    uint8_t* const frame = frame_buffer->data();
    const int capacity = frame_buffer->capacity();
    int kept = 0;
    int64_t block_length = 0;
    for (const Packet& packet : packets) {
      if (!packet.IsValid()) {
        complete_ = false;
        continue;
      }
      const int length = packet.payload_length();
      block_length += length;
      const int fitting = std::min(length, capacity - kept);
      if (fitting > 0) std::memcpy(frame + kept, packet.payload(), static_cast<size_t>(fitting));
      kept += fitting;
    }
    frame_buffer->set_position(kept);
    Finish(*frame_buffer, block_length);
  }
  H264Frame(const H264Frame&) = delete;
  H264Frame& operator=(const H264Frame&) = delete;
  virtual ~H264Frame() = default;

  uint32_t id() const { return id_; }
  const uint8_t* data() const { return data_; }
  int length() const { return length_; }
  int capacity() const { return capacity_; }
  // Every fragment was present and fitted into the frame array.
  bool complete() const { return complete_; }

  // The frame holds a NAL unit of type 5.
  bool IsKeyFrame() const;

  // The payload of the first type-30 NAL unit, running to the end of the
  // frame; null and 0 when there is none.
  void FindCustomData(const uint8_t** data, int* length) const;

  // Clears |message|, then parses the custom data into it in place. A parse
  // failure is not reported: the message keeps what was read. |found| tells
  // whether the frame has a custom data unit at all.
  void ExtractCustomData(bool* found, proto::VideoCustomData* message) const;

  // Start code and header byte in front of the custom data message.
  static int custom_data_overhead_length() { return 4; }

 private:
  // The end of construction: takes the frame's extent from |frame_buffer|
  // and warns when the block did not fit.
  void Finish(const ByteBuffer& frame_buffer, int64_t block_length);

  // Address of the header byte of the first NAL unit of |type|, or null.
  const uint8_t* FindNalUnit(int type) const;

  const uint8_t* data_ = nullptr;
  int capacity_ = 0;
  int length_ = 0;
  uint32_t id_ = 0;
  bool complete_ = true;
};

namespace internal {

// A scan for the first start code 00 00 01 in p[0, n) that has at least one
// byte after it: the address of that byte (the NAL unit header), or null.
using StartCodeScan = const uint8_t* (*)(const uint8_t* p, int n);
// Every scan this CPU can run, the one frames use first; for tests, which
// hold each to the plain definition.
std::vector<StartCodeScan> StartCodeScans();

}  // namespace internal

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_H264_FRAME_H_
