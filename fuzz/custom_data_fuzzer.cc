// VideoCustomData extraction from frames and the render length the content
// decoder derives from it.
//
// Input format (FuzzDataHelper): a frame array size, then frames until the
// input ends. Each frame's bytes come from the input, optionally with an
// appended custom data unit (00 00 01 and a type-30 header byte with any of
// the upper three bits, then message bytes from the input) and cut into
// content packets of which some may be lost. Every frame goes through the
// depacketizer and the content decoder of one stream, in increasing ids.
//
// Oracle: the frame holds the present fragments back to back (cut at the
// frame array); the custom data found is the first type-30 unit, found by an
// independent scan, and runs to the end of the frame; the render length is the
// frame length less the overhead and the message's serialized size, never
// below 0; a decodable frame is complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_data_helper.h"
#include "fuzz/fuzz_logging.h"
#include "media/common/byte_buffer.h"
#include "media/common/packet.h"
#include "media/video/content_decoder.h"
#include "media/video/depacketizer.h"
#include "media/video/h264_frame.h"
#include "proto/video.pb.h"

namespace {

namespace media = cloud::zentrik::media;
namespace video = cloud::zentrik::media::video;
using cloud::zentrik::fuzz::FuzzDataHelper;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInputLength = 16384;
constexpr int kMaxFrames = 32;

[[noreturn]] void Fail(const char* what, uint32_t id) {
  std::fprintf(stderr, "custom_data_fuzzer: %s (frame %u)\n", what, id);
  std::abort();
}

// Offset of the header byte of the first type-30 unit in |bytes|, or -1.
int FirstCustomDataHeader(const Bytes& bytes) {
  const int n = static_cast<int>(bytes.size());
  for (int i = 0; i + 3 < n; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 30) {
      return i + 3;
    }
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cloud::zentrik::fuzz::QuietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputLength) return 0;
  FuzzDataHelper in(data, size);
  static const int kFrameLengths[] = {65536, 0, 1, 4, 16, 100, 540, 2048};
  const int max_frame_length = kFrameLengths[in.ReadByte() & 7];
  video::Depacketizer depacketizer(max_frame_length);
  video::ContentDecoder content_decoder;
  uint32_t id = in.ReadByte();

  for (int f = 0; f < kMaxFrames && !in.empty(); ++f) {
    Bytes frame = in.ReadBytes(in.ReadInRange(0, 700));
    if (in.Chance(160)) {
      frame.insert(frame.end(), {0, 0, 1, static_cast<uint8_t>(0x1E | (in.ReadByte() & 0xE0))});
      const Bytes message = in.ReadBytes(in.ReadInRange(0, 24));
      frame.insert(frame.end(), message.begin(), message.end());
    }
    // Fragments, each in a heap array of its own size, some lost.
    const int fragment_length = in.ReadInRange(1, 256);
    std::vector<Bytes> fragments;
    for (size_t offset = 0; offset < frame.size(); offset += fragment_length) {
      fragments.emplace_back(frame.begin() + offset,
                             frame.begin() + std::min(frame.size(), offset + fragment_length));
    }
    std::vector<media::Packet> packets;
    Bytes present;
    bool complete = true;
    for (Bytes& fragment : fragments) {
      if (in.Chance(16)) {
        packets.emplace_back();
        complete = false;
        continue;
      }
      packets.emplace_back(media::ByteBuffer(fragment.data(), static_cast<int>(fragment.size())), 0,
                           static_cast<int>(fragment.size()), 0);
      present.insert(present.end(), fragment.begin(), fragment.end());
    }
    if (static_cast<int>(present.size()) > max_frame_length) {
      present.resize(max_frame_length);
      complete = false;
    }

    id += 1 + in.ReadInRange(0, 3);
    const video::H264Frame* h264 = depacketizer.Depacketize(packets, id);
    if (h264->id() != id || h264->length() != static_cast<int>(present.size()) ||
        h264->complete() != complete ||
        (h264->length() > 0 && std::memcmp(h264->data(), present.data(), present.size()) != 0)) {
      Fail("frame differs from its fragments", id);
    }

    const uint8_t* custom_data = nullptr;
    int custom_data_length = -1;
    h264->FindCustomData(&custom_data, &custom_data_length);
    const int header = FirstCustomDataHeader(present);
    if (header < 0) {
      if (custom_data != nullptr || custom_data_length != 0) Fail("custom data invented", id);
    } else if (custom_data != h264->data() + header + 1 ||
               custom_data_length != h264->length() - header - 1) {
      Fail("custom data at the wrong place", id);
    }

    bool found = false;
    cloud::zentrik::proto::VideoCustomData message;
    message.set_flags(7);
    h264->ExtractCustomData(&found, &message);
    if (found != (header >= 0)) Fail("custom data found wrongly", id);
    if (!found && message.ByteSizeLong() != 0) Fail("message not cleared", id);

    const video::FrameInformation* info = nullptr;
    int render_length = -1;
    const bool decodable = content_decoder.Process(*h264, &info, &render_length);
    int64_t expected = h264->length();
    if (found) {
      expected -= video::H264Frame::custom_data_overhead_length() +
                  static_cast<int64_t>(message.ByteSizeLong());
    }
    if (expected < 0) expected = 0;
    if (render_length != expected) Fail("render length differs", id);
    if (info == nullptr || info->flags != message.flags()) Fail("flags differ", id);
    if (decodable && !h264->complete()) Fail("incomplete frame decodable", id);
    unsigned sum = 0;
    for (int i = 0; i < render_length; ++i) sum += h264->data()[i];
    (void)sum;
    (void)h264->IsKeyFrame();
  }
  return 0;
}
