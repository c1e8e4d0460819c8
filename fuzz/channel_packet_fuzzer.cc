// ChannelPacket parsing of one datagram of any length.
//
// Beside memory safety (the datagram sits in a heap copy of exactly its
// length, so any read past it is caught), the parse is compared with the
// datagram format worked out here independently: the same datagrams must be
// accepted, split at the same place and classified alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_logging.h"
#include "media/common/byte_buffer.h"
#include "media/video/channel_packet.h"

namespace {

using cloud::zentrik::media::ByteBuffer;
using cloud::zentrik::media::video::ChannelPacket;
using cloud::zentrik::media::video::ChannelPacketType;

// Longer inputs add nothing: a datagram above kMaxLength is refused by its
// length alone.
constexpr size_t kMaxInputLength = 1024;

struct Expected {
  bool valid = false;
  int payload_length = 0;
  int trailer_length = 0;
  ChannelPacketType type = cloud::zentrik::media::video::kInvalid;
};

Expected Classify(const uint8_t* d, int t) {
  Expected e;
  if (t < 6 || t > 540) return e;
  int extension = 0;
  if (d[t - 1] == 0) {
    extension = d[t - 3] << 8 | d[t - 2];
    if (extension < 3 || extension > t - 6) return e;
  }
  const int p = t - 6 - extension;
  const int packet_id = d[p + 3];
  const int k = d[p + 4];
  const int n = d[p + 5];
  if (n == 0 || k > n) return e;
  if (packet_id == 255 ? k >= n : packet_id >= n) return e;
  e.valid = true;
  e.payload_length = p;
  e.trailer_length = t - p;
  if (packet_id == 255) {
    e.type = cloud::zentrik::media::video::kFiller;
  } else if (packet_id < k) {
    e.type = cloud::zentrik::media::video::kSource;
  } else if (e.trailer_length == 6) {
    e.type = cloud::zentrik::media::video::kRepair;
  } else {
    e.type = cloud::zentrik::media::video::kExtendedRepair;
  }
  return e;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "channel_packet_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cloud::zentrik::fuzz::QuietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputLength) return 0;
  const int length = static_cast<int>(size);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const ByteBuffer buffer(size == 0 ? nullptr : copy.get(), length);

  const ChannelPacket packet(buffer, length);
  const Expected expected = Classify(copy.get(), length);
  if (packet.IsValid() != expected.valid) Fail("acceptance differs from the format");
  if (!packet.IsValid()) {
    if (packet.length() != 0 || packet.type() != cloud::zentrik::media::video::kInvalid ||
        packet.block_id() != -1 || packet.packet_id() != -1 ||
        packet.num_source_packets_in_block() != -1 || packet.num_packets_in_block() != -1) {
      Fail("a refused datagram is not the empty packet");
    }
    return 0;
  }
  if (packet.length() != length || packet.header_length() != 0 ||
      packet.payload_length() != expected.payload_length ||
      packet.trailer_length() != expected.trailer_length) {
    Fail("split differs from the format");
  }
  if (packet.type() != expected.type) Fail("type differs from the format");
  const uint8_t* trailer = copy.get() + expected.payload_length;
  if (packet.block_id() != (trailer[0] << 16 | trailer[1] << 8 | trailer[2]) ||
      packet.packet_id() != trailer[3] || packet.num_source_packets_in_block() != trailer[4] ||
      packet.num_packets_in_block() != trailer[5]) {
    Fail("trailer fields differ from the bytes");
  }
  // Touch every byte of both views so that a view past the datagram shows.
  unsigned sum = 0;
  for (int i = 0; i < packet.payload_length(); ++i) sum += packet.payload()[i];
  for (int i = 0; i < packet.trailer_length(); ++i) sum += packet.trailer()[i];
  if (packet.payload_length() > 0 && packet.payload() != copy.get()) Fail("payload moved");

  // Parsing a parsed packet again gives the same split.
  ChannelPacket again = packet;
  if (!again.Parse() || again.payload_length() != packet.payload_length() ||
      again.trailer_length() != packet.trailer_length()) {
    Fail("a second parse differs");
  }
  return static_cast<int>(sum & 0);
}
