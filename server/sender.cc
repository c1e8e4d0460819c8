/*
 * Turns each frame into the packets of one block, lays out and optionally seals their datagrams,
 * and passes these through the fault injector, which fills the caller's list. Init must succeed
 * first: it fixes the tag and content lengths that the shape calculation and the datagram layout
 * share. The packet counts come from ShapeOf alone, so the check made in advance and the real send
 * obey the same limits. The running block id links the steps, since it numbers the block, names
 * the reference of the next dependent frame and goes into the nonce. A final Flush hands over what
 * the injector still holds.
 */
#include "server/sender.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media/common/byte_io.h"
#include "media/common/logging.h"
#include "media/video/channel_packet.h"
#include "media/video/channel_packet_cryptor.h"
#include "proto/video.pb.h"

namespace cloud::zentrik::server {
namespace {

using media::video::ChannelPacket;

constexpr int kTrailerLength = ChannelPacket::kTrailerLength;
constexpr int kMaxLength = ChannelPacket::kMaxLength;
constexpr int kMinExtensionLength = ChannelPacket::kMinExtensionLength;
constexpr int kFillerPacketId = ChannelPacket::kFillerPacketId;
constexpr int kCustomDataStartCodeLength = 3;
// Start code, header byte and a message with both fields at their longest.
constexpr int kMaxCustomDataLength = kCustomDataStartCodeLength + 1 + 2 * (1 + 5);

// Zero without encryption, so the same length sums serve sealed and clear datagrams.
int TagLength(bool encryption) { return encryption ? media::video::kChannelPacketTagLength : 0; }

// Largest content with which a repair packet (content + 2 + trailer + tag)
// still fits a datagram of |length|, leaving room for the shortest extension
// when datagrams are padded to |length|.
int LargestContent(int length, bool padded, int tag_length) {
  // The content length bytes are taken off for every packet, although source packets go out
  // without them, because the repair packet of a full-length source must fit too. With 6 trailer,
  // 2 length and 8 tag bytes, 1200 bytes leave 1184 for content, or 1181 with a 3-byte extension.
  // The result can be zero or negative for a short |length|, which Validate tests.
  return length - kTrailerLength - BlockEncoder::kContentLengthLength - tag_length -
         (padded ? kMinExtensionLength : 0);
}

}  // namespace

std::string SenderOptions::Validate() const {
  const int tag_length = TagLength(encryption);
  if (encryption) {
    const size_t key_length = media::HexStringToBytes(key).size();
    if (key_length != 16 && key_length != 32) {
      return "Encryption needs a key of 32 or 64 hexadecimal digits.";
    }
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well; the
  // frame rate test below does the same.
  if (!(redundancy >= 0.0 && redundancy <= 254.0))
    return "The redundancy must lie between 0 and 254.";
  if (max_packets_per_block < 1 || max_packets_per_block > ChannelPacket::kMaxNumPacketsInBlock) {
    return "The packets per block must lie between 1 and 255.";
  }
  if (pad_length != 0 &&
      (LargestContent(pad_length, true, tag_length) < 1 || pad_length > kMaxLength)) {
    // LargestContent takes a fixed overhead off the length, so this difference plus one is the
    // shortest pad length that leaves one content byte. With sealing the overhead is 6 + 2 + 8 + 3
    // = 19 and the message names 20.
    return "The pad length must be 0 or lie between " +
           std::to_string(kMaxLength - LargestContent(kMaxLength, true, tag_length) + 1) + " and " +
           std::to_string(kMaxLength) + ".";
  }
  // Relies on the pad length having passed its test above, since the limit for the payload is
  // derived from it.
  const int largest =
      LargestContent(pad_length != 0 ? pad_length : kMaxLength, pad_length != 0, tag_length);
  if (max_payload_length < 0 || max_payload_length > largest) {
    return "The payload length must be 0 or lie between 1 and " + std::to_string(largest) + ".";
  }
  if (num_filler_packets < 0 || num_filler_packets >= ChannelPacket::kMaxNumPacketsInBlock) {
    return "The filler packets per block must lie between 0 and 254.";
  }
  if (!(frame_rate >= 0.0 && frame_rate <= 10000.0))
    return "The frame rate must lie between 0 and 10000.";
  const std::string faults_reason = faults.Validate();
  if (!faults_reason.empty()) return faults_reason;
  if (faults.wrong_key_rate > 0 && !encryption)
    return "Sealing under a wrong key needs encryption.";
  return "";
}

Sender::Sender(const SenderOptions& options) : options_(options) {}

Sender::~Sender() = default;

bool Sender::Init() {
  // A repeated call keeps the existing injector, and with it the fault counts and any datagrams
  // held back.
  if (initialized_) return true;
  const std::string reason = options_.Validate();
  if (!reason.empty()) {
    LOG(ERROR) << "Sender options refused: " << reason;
    return false;
  }
  tag_length_ = TagLength(options_.encryption);
  max_content_length_ = LargestContent(options_.pad_length != 0 ? options_.pad_length : kMaxLength,
                                       options_.pad_length != 0, tag_length_);
  // Validate has bounded the configured length by the value just computed, so replacing that value
  // can only shorten the packets.
  if (options_.max_payload_length > 0) max_content_length_ = options_.max_payload_length;
  if (options_.encryption) {
    const std::string key = media::HexStringToBytes(options_.key);
    std::string wrong_key = key;
    // Flipping the bits keeps the key at a valid length and makes it differ from the shared key
    // whatever that is.
    for (char& byte : wrong_key) byte = static_cast<char>(~byte);
    if (!cryptor_.Init(key, tag_length_, media::video::kChannelPacketNoncePrefix) ||
        !wrong_key_cryptor_.Init(wrong_key, tag_length_, media::video::kChannelPacketNoncePrefix)) {
      return false;
    }
  }
  faults_ = std::make_unique<FaultInjector>(options_.faults);
  initialized_ = true;
  return true;
}

FaultCounts Sender::fault_counts() const { return faults_ ? faults_->counts() : FaultCounts(); }

bool Sender::ShapeOf(size_t frame_length, BlockShape* shape, std::string* reason) const {
  if (frame_length == 0) {
    if (reason != nullptr) *reason = "an empty frame has no source packets";
    return false;
  }
  // Division rounded up: with contents of 1000 bytes, a frame of 2500 gives 3499 / 1000 = 3 source
  // packets.
  const size_t num_source = (frame_length + max_content_length_ - 1) / max_content_length_;
  // The small allowance keeps products such as 5 * 0.2 from rounding up to 2.
  const double repairs = std::ceil(static_cast<double>(num_source) * options_.redundancy - 1e-9);
  const size_t limit = static_cast<size_t>(options_.max_packets_per_block);
  // The order matters: the first test keeps the unsigned limit - num_source from wrapping, and the
  // second bounds the repairs before they are cast to an integer. With the default limit of 75 and
  // redundancy of 0.2, 62 sources need 13 repairs and just fit, while 63 also need 13, make 76 and
  // are refused. Fillers count only towards the 255 of the whole block.
  if (num_source > limit || repairs > static_cast<double>(limit - num_source) ||
      num_source + static_cast<size_t>(repairs) + options_.num_filler_packets >
          static_cast<size_t>(ChannelPacket::kMaxNumPacketsInBlock)) {
    if (reason != nullptr) {
      *reason = "a frame of " + std::to_string(frame_length) + " bytes needs " +
                std::to_string(num_source) + " source and " +
                std::to_string(static_cast<int64_t>(repairs)) + " repair packets of at most " +
                std::to_string(max_content_length_) + " bytes; one block holds at most " +
                std::to_string(options_.max_packets_per_block) + " (and 255 with " +
                std::to_string(options_.num_filler_packets) + " fillers)";
    }
    return false;
  }
  shape->num_source = static_cast<int>(num_source);
  shape->num_repair = static_cast<int>(repairs);
  shape->num_packets = shape->num_source + shape->num_repair + options_.num_filler_packets;
  return true;
}

bool Sender::FrameFits(size_t length, std::string* reason) const {
  CHECK(initialized_) << "Sender not initialized.";
  BlockShape shape;
  // Reserves the longest custom data unit, 16 bytes, because the real one varies with the block id
  // and the flags. A length accepted here therefore also passes in SendFrame.
  return ShapeOf(length + (options_.custom_data ? kMaxCustomDataLength : 0), &shape, reason);
}

size_t Sender::MaxFrameLength() const {
  // Fitting is monotonic in the length: search the longest that fits.
  size_t fits = 0;
  // One byte more than 255 full packets needs a 256th source packet, so this length cannot fit
  // under any valid options.
  size_t too_long = static_cast<size_t>(ChannelPacket::kMaxNumPacketsInBlock) *
                        static_cast<size_t>(max_content_length_) +
                    1;
  if (!FrameFits(1, nullptr)) return 0;
  fits = 1;
  // Throughout the loop |fits| is a length that fits and |too_long| one that does not; the search
  // ends when they are neighbours.
  while (too_long - fits > 1) {
    const size_t middle = fits + (too_long - fits) / 2;
    (FrameFits(middle, nullptr) ? fits : too_long) = middle;
  }
  return fits;
}

std::vector<uint8_t> Sender::FrameWithCustomData(const AccessUnit& unit) const {
  std::vector<uint8_t> frame = unit.bytes;
  if (!options_.custom_data) return frame;
  proto::VideoCustomData custom_data;
  if (unit.key_frame) {
    custom_data.set_reference_frame_id(kNoReferenceFrame);
  } else if (next_block_id_ > 0) {
    // Refused frames take no block id, so this is the last frame actually sent, even when others
    // were refused in between.
    custom_data.set_reference_frame_id(next_block_id_ - 1);
  }
  // A dependent first frame names no reference: the client then judges it
  // by its content, and it cannot be decoded.
  custom_data.set_flags(options_.flags);
  frame.insert(frame.end(), {0x00, 0x00, 0x01, kCustomDataNalHeader});
  const std::string message = custom_data.SerializeAsString();
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

bool Sender::SendFrame(const AccessUnit& unit, std::vector<std::vector<uint8_t>>* datagrams) {
  CHECK(initialized_) << "Sender not initialized.";
  // The trailer has three bytes for the id; a larger one would be cut to an earlier value and
  // repeat its nonces.
  if (next_block_id_ > kMaxBlockId) {
    LOG(ERROR) << "Cannot send frame: the 24-bit block ids are used up.";
    return false;
  }
  const std::vector<uint8_t> frame = FrameWithCustomData(unit);
  BlockShape shape;
  std::string reason;
  if (!ShapeOf(frame.size(), &shape, &reason)) {
    LOG(ERROR) << "Cannot send frame " << next_block_id_ << " in one block: " << reason << ".";
    return false;
  }

  std::vector<std::vector<uint8_t>> contents;
  // Cuts at the same length ShapeOf divided by, so the number of contents equals shape.num_source.
  // Only the last one may be shorter.
  for (size_t offset = 0; offset < frame.size(); offset += max_content_length_) {
    const size_t end = std::min(frame.size(), offset + max_content_length_);
    contents.emplace_back(frame.begin() + offset, frame.begin() + end);
  }
  const std::vector<std::vector<uint8_t>> repairs =
      block_encoder_.RepairPayloads(contents, shape.num_repair);

  for (int id = 0; id < shape.num_source; ++id) {
    // Decided before building, as the key must be known when the payload is sealed. Without
    // encryption the injector is not asked at all.
    const bool wrong_key = options_.encryption && faults_->UsesWrongKey();
    Emit(BuildDatagram(contents[id], id, shape, wrong_key), datagrams);
  }
  for (int r = 0; r < shape.num_repair; ++r) {
    const bool wrong_key = options_.encryption && faults_->UsesWrongKey();
    Emit(BuildDatagram(repairs[r], shape.num_source + r, shape, wrong_key), datagrams);
  }
  if (options_.num_filler_packets > 0) {
    const std::vector<uint8_t> filler(BlockEncoder::SymbolLength(contents), 0);
    std::vector<uint8_t> sealed[2];  // under the shared key, under the wrong one
    for (int f = 0; f < options_.num_filler_packets; ++f) {
      const bool wrong_key = options_.encryption && faults_->UsesWrongKey();
      // Each key has its own slot, filled on first use and copied for later fillers. A failed
      // build leaves the slot empty, so the next filler with that key tries again.
      std::vector<uint8_t>& datagram = sealed[wrong_key ? 1 : 0];
      if (datagram.empty()) datagram = BuildDatagram(filler, kFillerPacketId, shape, wrong_key);
      Emit(datagram, datagrams);
    }
  }
  // Advances even when sealing some packet failed, so that an id already used for sealing is not
  // used for another frame.
  ++next_block_id_;
  return true;
}

// Lays out payload, tag, trailer and extension in that order. The trailer and the extension are
// written before sealing, because the nonce is read from the one and the associated data from the
// other.
std::vector<uint8_t> Sender::BuildDatagram(const std::vector<uint8_t>& payload, int packet_id,
                                           const BlockShape& shape, bool wrong_key) {
  const int payload_length = static_cast<int>(payload.size());
  const int unextended_length = payload_length + tag_length_ + kTrailerLength;
  const int extension_length =
      options_.pad_length != 0 ? options_.pad_length - unextended_length : 0;
  CHECK(extension_length == 0 || extension_length >= kMinExtensionLength)
      << "Cannot pad a datagram of " << unextended_length << " bytes to " << options_.pad_length
      << ".";
  std::vector<uint8_t> datagram(unextended_length + extension_length, 0);

  uint8_t* trailer = datagram.data() + payload_length + tag_length_;
  const media::ByteWriter trailer_writer(trailer, kTrailerLength);
  trailer_writer.WriteBigEndian24(0, next_block_id_);
  trailer_writer.WriteUint8(3, static_cast<uint8_t>(packet_id));
  trailer_writer.WriteUint8(4, static_cast<uint8_t>(shape.num_source));
  trailer_writer.WriteUint8(5, static_cast<uint8_t>(shape.num_packets));
  if (extension_length > 0) {
    // Only the last three bytes mean something: the length and a zero byte.
    const media::ByteWriter end(datagram.data() + datagram.size() - 3, 3);
    // For a pad length of 1200, a payload of 1000 with 8 tag and 6 trailer bytes makes 1014, so
    // the extension is 186 bytes long and the datagram ends in 00 BA 00.
    end.WriteBigEndian16(0, static_cast<uint16_t>(extension_length));
    end.WriteUint8(2, 0x00);
  }

  if (!options_.encryption) {
    std::copy(payload.begin(), payload.end(), datagram.begin());
  } else {
    // The six trailer bytes read big-endian.
    const media::Nonce nonce = media::ByteReader(trailer, kTrailerLength).ReadBigEndian48(0);
    // Fillers are excluded by their id and sources by lying below K, so both are sealed without
    // associated data even when padded.
    const bool extended_repair =
        packet_id >= shape.num_source && packet_id != kFillerPacketId && extension_length > 0;
    const uint8_t* associated_data =
        extended_repair ? datagram.data() + datagram.size() - kMinExtensionLength : nullptr;
    media::AesGcmCryptor& cryptor = wrong_key ? wrong_key_cryptor_ : cryptor_;
    int sealed_length = 0;
    // Nonces rise with the packet id inside a block and with the block id.
    const bool sealed = cryptor.Seal(payload.data(), payload_length, associated_data,
                                     extended_repair ? kMinExtensionLength : 0, nonce,
                                     datagram.data(), &sealed_length);
    // Any other length would leave a gap before the trailer or overwrite it, as its place was
    // fixed from the expected tag length.
    if (!sealed || sealed_length != payload_length + tag_length_) {
      LOG(ERROR) << "Failed to seal packet " << packet_id << " of block " << next_block_id_ << ".";
      return {};
    }
    if (wrong_key) faults_->CountWrongKey();
  }
  // Counts builds, so a filler sent several times from one build adds one.
  ++datagrams_built_;
  return datagram;
}

void Sender::Emit(std::vector<uint8_t> datagram, std::vector<std::vector<uint8_t>>* datagrams) {
  if (datagram.empty()) return;  // sealing failed, already logged
  faults_->Process(std::move(datagram), datagrams);
}

void Sender::Flush(std::vector<std::vector<uint8_t>>* datagrams) {
  // Before Init there is no injector and nothing can be held back.
  if (faults_) faults_->Flush(datagrams);
}

}  // namespace cloud::zentrik::server
