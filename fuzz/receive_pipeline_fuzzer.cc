// The whole video receive pipeline, fed a sequence of datagrams the way the
// player feeds it: parse, open (fixed key), channel decoder, depacketizer,
// content decoder, status reporter and the sealed report.
//
// Input format (FuzzDataHelper): a configuration (encryption, the decoder's
// block size limit, the frame array size), then records until the input
// ends. A record is one of
//  - a raw datagram, taken as it is;
//  - one structured packet: trailer fields near the stream's block, a
//    payload and an optional extension, sealed under the fixed key when
//    encryption is on;
//  - a whole block built like the server builds it: an H.264-like frame with
//    a custom data unit, cut into K source payloads, repair payloads from the
//    Reed-Solomon encoder, fillers, then lost, duplicated, swapped or
//    bit-flipped datagrams;
//  - a switch of the decoder's deferred decoding.
//
// Oracle, for blocks that only whole well-formed blocks contributed to: a
// frame handed on as decodable must be complete and hold exactly the frame
// that was sent (a sealed datagram with a flipped bit never counts as damage
// of that kind, because opening must refuse it); and a block of which K
// distinct unaltered packets were taken while it was the decoder's current
// block must come out complete (losses within the code's capacity are
// repaired). Render lengths must stay within the frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_data_helper.h"
#include "fuzz/fuzz_logging.h"
#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/packet.h"
#include "media/common/signal_cryptor.h"
#include "media/video/channel_decoder.h"
#include "media/video/channel_packet.h"
#include "media/video/channel_packet_cryptor.h"
#include "media/video/content_decoder.h"
#include "media/video/depacketizer.h"
#include "media/video/h264_frame.h"
#include "media/video/status_reporter.h"
#include "proto/control.pb.h"
#include "proto/video.pb.h"
#include "server/block_encoder.h"

namespace {

namespace media = cloud::zentrik::media;
namespace video = cloud::zentrik::media::video;
using cloud::zentrik::fuzz::FuzzDataHelper;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInputLength = 16384;
constexpr int kMaxDatagrams = 400;
constexpr int kMaxLength = video::ChannelPacket::kMaxLength;
constexpr int kTagLength = video::kChannelPacketTagLength;
const char kKeyBytes[] = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";

std::string Key() { return std::string(kKeyBytes, 16); }

[[noreturn]] void Fail(const char* what, uint32_t block_id) {
  std::fprintf(stderr, "receive_pipeline_fuzzer: %s (block %u)\n", what, block_id);
  std::abort();
}

// Payload, trailer and optional extension; the payload sealed under |key|
// when |seal| (associated data: the last three bytes of an extended repair
// packet).
Bytes BuildDatagram(const Bytes& payload, uint32_t block_id, int packet_id, int k, int n,
                    int extension_length, bool seal, const std::string& key) {
  Bytes trailer = {static_cast<uint8_t>(block_id >> 16),
                   static_cast<uint8_t>(block_id >> 8),
                   static_cast<uint8_t>(block_id),
                   static_cast<uint8_t>(packet_id),
                   static_cast<uint8_t>(k),
                   static_cast<uint8_t>(n)};
  Bytes extension;
  if (extension_length >= 3) {
    extension.assign(extension_length - 3, 0xEE);
    extension.push_back(static_cast<uint8_t>(extension_length >> 8));
    extension.push_back(static_cast<uint8_t>(extension_length));
    extension.push_back(0);
  }
  Bytes datagram;
  if (seal) {
    media::AesGcmCryptor cryptor;
    if (!cryptor.Init(key, kTagLength, video::kChannelPacketNoncePrefix)) std::abort();
    media::Nonce nonce = 0;
    for (uint8_t byte : trailer) nonce = nonce << 8 | byte;
    const bool extended_repair = packet_id != 255 && packet_id >= k && !extension.empty();
    Bytes sealed(payload.size() + kTagLength);
    int sealed_length = 0;
    if (!cryptor.Seal(payload.data(), static_cast<int>(payload.size()),
                      extended_repair ? extension.data() + extension.size() - 3 : nullptr,
                      extended_repair ? 3 : 0, nonce, sealed.data(), &sealed_length)) {
      std::abort();
    }
    datagram = std::move(sealed);
  } else {
    datagram = payload;
  }
  datagram.insert(datagram.end(), trailer.begin(), trailer.end());
  datagram.insert(datagram.end(), extension.begin(), extension.end());
  return datagram;
}

// One datagram to deliver. |packet_id| is that of an unaltered datagram of a
// whole block (AddBlock), -1 for anything else.
struct Sent {
  Bytes bytes;
  int packet_id = -1;
};

struct ExpectedFrame {
  Bytes frame;
  int num_source_packets = 0;
};

// Mirrors the player's receive loop body for one datagram.
class Pipeline {
 public:
  Pipeline(bool encryption, int max_num_channel_packets, int max_frame_length)
      : encryption_(encryption),
        max_num_channel_packets_(max_num_channel_packets),
        decoder_(max_num_channel_packets),
        depacketizer_(max_frame_length),
        receive_storage_(new uint8_t[kMaxLength]),
        receive_buffer_(receive_storage_.get(), kMaxLength),
        send_storage_(new uint8_t[kMaxLength]),
        send_buffer_(send_storage_.get(), kMaxLength) {
    if (encryption_) {
      if (!packet_cryptor_.Init(media::kDecryptorMode, Key())) std::abort();
      if (!signal_cryptor_.Init(media::kEncryptorMode, Key(), 2, 1ull << 32)) std::abort();
    }
  }

  void DisableOracle() { oracle_ = false; }
  void set_defer_decoding(bool defer) { decoder_.set_defer_decoding(defer); }
  bool defer_decoding() const { return decoder_.defer_decoding(); }

  // Expected frames by block id, and the blocks something else touched.
  std::map<uint32_t, ExpectedFrame>* expected() { return &expected_; }
  std::set<uint32_t>* tainted() { return &tainted_; }

  void Receive(const Sent& sent) {
    const Bytes& datagram = sent.bytes;
    // The player drops a datagram longer than the receive array as invalid.
    const int n = static_cast<int>(datagram.size());
    if (n == 0 || n > kMaxLength) return;
    std::memcpy(receive_storage_.get(), datagram.data(), n);
    receive_buffer_.set_position(0);
    video::ChannelPacket packet(receive_buffer_, n);
    if (packet.IsValid() && encryption_) packet = packet_cryptor_.Decrypt(packet, &receive_buffer_);
    if (!packet.IsValid()) return;
    ++valid_packets_;
    if (packet.length() > kMaxLength) Fail("opened packet longer than a datagram", 0);
    const uint32_t packet_block_id = static_cast<uint32_t>(packet.block_id());
    for (int attempt = 0; attempt < 2; ++attempt) {
      int block_id = -1;
      bool loss = false;
      const bool consumed =
          decoder_.ProcessChannelPacket(packet, &content_packets_, &block_id, &loss);
      if (!consumed) {
        // The decoder opens the packet's block afresh: a later one, or an
        // older one it follows the sender back to.
        current_block_id_ = packet_block_id;
        taken_[packet_block_id].clear();
      }
      if (consumed) reporter_.AddBytes(packet.length());
      if (loss) reporter_.MarkLoss();
      // A block of no source packets is emitted empty: no frame, but counted.
      if (block_id >= 0) ++emitted_blocks_;
      if (!content_packets_.empty()) {
        if (block_id < 0) Fail("block emitted without its id", 0);
        HandleBlock(static_cast<uint32_t>(block_id));
      }
      if (consumed) {
        // Unaltered packets of the decoder's current block that fit its
        // slots are what it can rebuild the block from.
        if (sent.packet_id >= 0 && sent.packet_id != video::ChannelPacket::kFillerPacketId &&
            sent.packet_id < max_num_channel_packets_ && packet_block_id == current_block_id_) {
          taken_[packet_block_id].insert(sent.packet_id);
        }
        CheckCounters(packet_block_id);
        return;
      }
    }
    Fail("a resubmitted packet was not taken", static_cast<uint32_t>(packet.block_id()));
  }

  // Every valid packet lands in exactly one of the decoder's packet counters,
  // every emitted block in one of its block counters, and no repair packet
  // is both used and discarded.
  void CheckCounters(uint32_t block_id) const {
    const video::ChannelDecoderStats& s = decoder_.stats();
    if (s.source_packets_received + s.fec_packets_received + s.filler_packets_received +
            s.packets_duplicated + s.packets_late + s.packets_inconsistent !=
        valid_packets_) {
      Fail("a packet counted other than once", block_id);
    }
    if (s.blocks_complete + s.blocks_rebuilt + s.blocks_beyond_repair != emitted_blocks_) {
      Fail("a block counted other than once", block_id);
    }
    if (s.packets_repaired + s.fec_packets_discarded > s.fec_packets_received ||
        s.packets_lost < 0 || s.blocks_missed < 0) {
      Fail("repair or loss counters out of range", block_id);
    }
  }

 private:
  void HandleBlock(uint32_t block_id) {
    frame_packets_.assign(content_packets_.begin(), content_packets_.end());
    for (const media::Packet& p : frame_packets_) {
      if (p.IsValid() && (p.payload_length() > kMaxLength || p.payload() == nullptr)) {
        Fail("content packet out of bounds", block_id);
      }
    }
    video::H264Frame* frame = depacketizer_.Depacketize(frame_packets_, block_id);
    if (frame->length() < 0 || frame->length() > depacketizer_.max_frame_length()) {
      Fail("frame length outside the frame array", block_id);
    }
    const video::FrameInformation* info = nullptr;
    int render_length = -1;
    // As the player does when the decoder followed the sender back.
    if (!content_decoder_->Accepts(block_id)) {
      content_decoder_ = std::make_unique<video::ContentDecoder>();
    }
    const bool decodable = content_decoder_->Process(*frame, &info, &render_length);
    if (info == nullptr || render_length < 0 || render_length > frame->length()) {
      Fail("render length outside the frame", block_id);
    }
    const auto it = expected_.find(block_id);
    const bool compared = oracle_ && it != expected_.end() && tainted_.count(block_id) == 0;
    if (compared && static_cast<int>(taken_[block_id].size()) >= it->second.num_source_packets &&
        static_cast<int>(it->second.frame.size()) <= depacketizer_.max_frame_length() &&
        !frame->complete()) {
      Fail("a block with K unaltered packets was not rebuilt", block_id);
    }
    if (decodable) {
      if (!frame->complete()) Fail("incomplete frame found decodable", block_id);
      // What the renderer would read.
      unsigned sum = 0;
      for (int i = 0; i < render_length; ++i) sum += frame->data()[i];
      rendered_sum_ += sum;
      if (compared) {
        const Bytes& sent = it->second.frame;
        if (static_cast<int>(sent.size()) != frame->length() ||
            std::memcmp(sent.data(), frame->data(), sent.size()) != 0) {
          Fail("decodable frame differs from the frame sent", block_id);
        }
      }
    }
    reporter_.SetFrameIds(content_decoder_->last_decodable_frame_id(),
                          content_decoder_->last_undecodable_frame_id());
    *status_signal_.mutable_video_status() = reporter_.TakeReport();
    if (encryption_) {
      int envelope_length = 0;
      if (!signal_cryptor_.Encrypt(status_signal_, &send_buffer_, &envelope_length) ||
          envelope_length > kMaxLength) {
        Fail("status report could not be sealed", block_id);
      }
    } else if (status_signal_.ByteSizeLong() > static_cast<size_t>(kMaxLength)) {
      Fail("status report longer than the send array", block_id);
    }
  }

  const bool encryption_;
  const int max_num_channel_packets_;
  video::ChannelDecoder decoder_;
  video::Depacketizer depacketizer_;
  std::unique_ptr<video::ContentDecoder> content_decoder_ =
      std::make_unique<video::ContentDecoder>();
  video::StatusReporter reporter_;
  video::ChannelPacketCryptor packet_cryptor_;
  media::SignalCryptor signal_cryptor_;
  std::unique_ptr<uint8_t[]> receive_storage_;
  media::ByteBuffer receive_buffer_;
  std::unique_ptr<uint8_t[]> send_storage_;
  media::ByteBuffer send_buffer_;
  std::vector<video::ContentPacket> content_packets_;
  std::vector<media::Packet> frame_packets_;
  cloud::zentrik::proto::Signal status_signal_;
  std::map<uint32_t, ExpectedFrame> expected_;
  std::set<uint32_t> tainted_;
  uint32_t current_block_id_ = 0;
  std::map<uint32_t, std::set<int>> taken_;
  bool oracle_ = true;
  unsigned rendered_sum_ = 0;
  int64_t valid_packets_ = 0;
  int64_t emitted_blocks_ = 0;
};

// An access unit like the sample clip's (start codes, a key or dependent
// slice, filler bytes from the input) followed by the server's custom data
// unit.
Bytes BuildFrame(FuzzDataHelper* in, uint32_t block_id, bool* key_frame) {
  Bytes frame = {0, 0, 0, 1, 0x09, 0xF0};
  *key_frame = in->ReadBool();
  frame.insert(frame.end(), {0, 0, 0, 1, static_cast<uint8_t>(*key_frame ? 0x65 : 0x41)});
  const Bytes body = in->ReadBytes(in->ReadInRange(0, 1500));
  frame.insert(frame.end(), body.begin(), body.end());
  if (in->Chance(220)) {
    cloud::zentrik::proto::VideoCustomData custom_data;
    custom_data.set_reference_frame_id(*key_frame || block_id == 0 ? 0xFFFFFFFFu : block_id - 1);
    if (in->Chance(64)) custom_data.set_flags(in->ReadByte());
    const std::string message = custom_data.SerializeAsString();
    frame.insert(frame.end(), {0, 0, 1, 0x7E});
    frame.insert(frame.end(), message.begin(), message.end());
  }
  return frame;
}

struct Stream {
  uint32_t block_id = 0;
  bool encryption = false;
  cloud::zentrik::server::BlockEncoder* encoder = nullptr;
};

void AddBlock(FuzzDataHelper* in, Stream* stream, Pipeline* pipeline,
              std::vector<Sent>* datagrams) {
  const uint32_t block_id = stream->block_id + static_cast<uint32_t>(in->ReadInRange(0, 2));
  stream->block_id = block_id + 1;
  bool key_frame = false;
  const Bytes frame = BuildFrame(in, block_id, &key_frame);
  // Fragment lengths: mostly as large as fit, sometimes small.
  const int fragment_length = in->Chance(64) ? in->ReadInRange(1, 64) : 500;
  std::vector<Bytes> contents;
  for (size_t offset = 0; offset < frame.size(); offset += fragment_length) {
    const size_t end = std::min(frame.size(), offset + fragment_length);
    contents.emplace_back(frame.begin() + offset, frame.begin() + end);
  }
  if (contents.size() > 200) {
    pipeline->tainted()->insert(block_id);
    return;
  }
  const int k = static_cast<int>(contents.size());
  const int num_repair = std::min(in->ReadInRange(0, 6), 254 - k);
  const int num_filler = in->Chance(40) ? in->ReadInRange(1, 3) : 0;
  const int n = std::min(255, k + num_repair + num_filler);
  const std::vector<Bytes> repairs = stream->encoder->RepairPayloads(contents, num_repair);
  const int extension = in->Chance(40) ? in->ReadInRange(3, 20) : 0;

  if (!pipeline->expected()->emplace(block_id, ExpectedFrame{frame, k}).second) {
    pipeline->tainted()->insert(block_id);
  }
  std::vector<Sent> block;
  for (int id = 0; id < n; ++id) {
    const bool filler = id >= k + num_repair;
    const Bytes& payload = id < k ? contents[id] : filler ? Bytes(4, 0xF1) : repairs[id - k];
    Bytes datagram =
        BuildDatagram(payload, block_id, filler ? 255 : id, k, n,
                      payload.size() + 6 + kTagLength + extension <= kMaxLength ? extension : 0,
                      stream->encryption, Key());
    if (datagram.size() > kMaxLength) continue;  // lost
    block.push_back(Sent{std::move(datagram), filler ? 255 : id});
  }
  // Network faults on the block: loss, duplicates, swaps and bit flips.
  const int loss = in->ReadByte() & 0x7F;
  std::vector<Sent> sent;
  for (Sent& datagram : block) {
    if (in->Chance(loss)) continue;
    if (in->Chance(12)) sent.push_back(datagram);
    if (in->Chance(8)) {
      const int bit = in->ReadInRange(0, static_cast<int>(datagram.bytes.size()) * 8 - 1);
      datagram.bytes[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      datagram.packet_id = -1;
      // Without sealing a flipped bit cannot be told apart from content, and
      // one in the trailer moves the datagram to another block.
      if (!stream->encryption) {
        pipeline->tainted()->insert(block_id);
        Bytes copy = datagram.bytes;
        const video::ChannelPacket moved(
            media::ByteBuffer(copy.data(), static_cast<int>(copy.size())),
            static_cast<int>(copy.size()));
        if (moved.IsValid()) pipeline->tainted()->insert(static_cast<uint32_t>(moved.block_id()));
      }
    }
    sent.push_back(std::move(datagram));
  }
  for (int swaps = in->ReadInRange(0, 3); swaps > 0 && sent.size() > 1; --swaps) {
    const int a = in->ReadInRange(0, static_cast<int>(sent.size()) - 1);
    const int b = in->ReadInRange(0, static_cast<int>(sent.size()) - 1);
    std::swap(sent[a], sent[b]);
  }
  for (Sent& datagram : sent) datagrams->push_back(std::move(datagram));
}

// A trailer near the stream's current block, well-formed most of the time.
void AddPacket(FuzzDataHelper* in, Stream* stream, Pipeline* pipeline,
               std::vector<Sent>* datagrams) {
  const int delta = in->ReadInRange(-2, 2);
  const uint32_t block_id =
      static_cast<uint32_t>(static_cast<int64_t>(stream->block_id) + delta) & 0xFFFFFF;
  int n = in->ReadInRange(1, 255);
  int k = in->ReadInRange(0, n);
  int packet_id = in->Chance(16) ? 255 : in->ReadInRange(0, n - 1);
  if (in->Chance(24)) {  // anything at all
    n = in->ReadByte();
    k = in->ReadByte();
    packet_id = in->ReadByte();
  }
  const Bytes payload = in->ReadBytes(in->ReadInRange(0, 300));
  const int extension = in->Chance(48) ? in->ReadInRange(3, 200) : 0;
  const bool seal = stream->encryption && !in->Chance(16);
  Bytes datagram = BuildDatagram(payload, block_id, packet_id, k, n, extension, seal, Key());
  pipeline->tainted()->insert(block_id);
  datagrams->push_back(Sent{std::move(datagram), -1});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cloud::zentrik::fuzz::QuietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputLength) return 0;
  static cloud::zentrik::server::BlockEncoder* encoder = new cloud::zentrik::server::BlockEncoder();
  FuzzDataHelper in(data, size);

  Stream stream;
  stream.encoder = encoder;
  const uint8_t config = in.ReadByte();
  stream.encryption = (config & 1) != 0;
  // Block size limits. The decoder builds one encoder per K up front, which
  // takes about a second for 255 under the sanitizers, so the largest limit
  // fuzzed is the player's default of 75.
  static const int kMaxPackets[] = {40, 1, 2, 5, 16, 24, 75, 8};
  static const int kFrameLengths[] = {65536, 0, 100, 1000, 4096, 300, 65536, 2000};
  const int max_num_channel_packets = kMaxPackets[(config >> 1) & 7];
  const int max_frame_length = kFrameLengths[(config >> 4) & 7];
  Pipeline pipeline(stream.encryption, max_num_channel_packets, max_frame_length);
  pipeline.set_defer_decoding((config & 0x80) != 0);

  int num_datagrams = 0;
  std::vector<Sent> datagrams;
  while (!in.empty() && num_datagrams < kMaxDatagrams) {
    datagrams.clear();
    switch (in.ReadByte() % 8) {
      case 0: {
        // A raw datagram may name any block: the frames of this input are
        // no longer compared.
        pipeline.DisableOracle();
        datagrams.push_back(Sent{in.ReadBytes(in.ReadInRange(0, kMaxLength + 4)), -1});
        break;
      }
      case 1:
      case 2:
        AddPacket(&in, &stream, &pipeline, &datagrams);
        break;
      case 7:
        pipeline.set_defer_decoding(!pipeline.defer_decoding());
        break;
      default:
        AddBlock(&in, &stream, &pipeline, &datagrams);
        break;
    }
    for (const Sent& datagram : datagrams) {
      pipeline.Receive(datagram);
      ++num_datagrams;
    }
  }
  return 0;
}
