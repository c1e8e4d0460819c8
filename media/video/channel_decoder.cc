#include "media/video/channel_decoder.h"

#include <algorithm>

#include "media/common/logging.h"
#include "media/video/channel_codec_core.h"

namespace cloud::zentrik::media::video {

ChannelDecoder::ChannelDecoder(int max_num_channel_packets)
    : max_num_channel_packets_(max_num_channel_packets) {
  CHECK(max_num_channel_packets_ <= ChannelPacket::kMaxNumPacketsInBlock);
  // A run ends by following back once longer than max(N, 8) <= 255.
  late_run_.reserve(ChannelPacket::kMaxNumPacketsInBlock + 1);
  codec_core_ =
      std::make_unique<ChannelCodecCore>(max_num_channel_packets_, ChannelPacket::kMaxLength);
}

ChannelDecoder::~ChannelDecoder() = default;

int ChannelDecoder::max_block_content_length() const {
  // The stride of a slot includes the stored content length, so those bytes are taken off before
  // multiplying.
  return max_num_channel_packets_ *
         (codec_core_->symbol_stride() - ChannelCodecCore::kContentLengthLength);
}

void ChannelDecoder::OpenBlock(uint32_t block_id) {
  opened_any_block_ = true;
  block_id_ = block_id;
  // A block emitted before is never emitted again (its number may come back
  // after the decoder followed the sender back): its packets count as
  // arriving after its emission.
  block_decoded_ = WasEmitted(block_id);
  num_source_packets_ = 0;
  num_packets_ = 0;
  num_received_packets_ = 0;
  late_run_.clear();
  seen_packet_ids_.reset();
  num_duplicated_packets_ = 0;
}

bool ChannelDecoder::IsAfter(uint32_t a, uint32_t b) {
  const uint32_t ahead = BlocksAhead(a, b);
  return ahead != 0 && ahead < kBlockIdHalfRange;
}

bool ChannelDecoder::WasEmitted(uint32_t block_id) const {
  // Every entry of the ring compared (those not written yet masked out),
  // without an early exit, so that the loop runs on vectors: it is asked at
  // least once per block.
  uint32_t hits = 0;
  for (int i = 0; i < kRecentlyEmitted; ++i) {
    hits |= static_cast<uint32_t>(recently_emitted_[i] == block_id) &
            static_cast<uint32_t>(i < num_recently_emitted_);
  }
  return hits != 0;
}

bool ChannelDecoder::CountsTowardsFollowingBack(uint32_t block_id, int packet_id) {
  // Only after a jump that may have been forged (or from a first block that
  // may have been), only for blocks the decoder jumped over, and each packet
  // once: a replayed packet, or any packet of a block already emitted,
  // never moves the stream back.
  if (!follow_back_armed_) return false;
  if (follow_back_floor_valid_ && !IsAfter(block_id, follow_back_floor_)) return false;
  if (WasEmitted(block_id)) return false;
  const uint32_t key = (block_id << 8) | static_cast<uint32_t>(packet_id);
  if (std::find(late_run_.begin(), late_run_.end(), key) != late_run_.end()) return false;
  late_run_.push_back(key);
  return true;
}

bool ChannelDecoder::ProcessChannelPacket(const ChannelPacket& packet,
                                          std::vector<ContentPacket>* content_packets,
                                          int* block_id, bool* has_loss) {
  content_packets->clear();
  *has_loss = false;
  const ChannelPacketType type = packet.type();
  if (type == kInvalid) {
    LOG_LIMITED(WARNING) << "Dropped an invalid channel packet.";
    return true;
  }

  const uint32_t packet_block_id = static_cast<uint32_t>(packet.block_id()) & kBlockIdMask;
  // Before the first packet nothing is older: any block may open the stream.
  const bool stream_started = opened_any_block_ || num_received_packets_ > 0;
  if (stream_started && packet_block_id != block_id_ && !IsAfter(packet_block_id, block_id_)) {
    // Only packets in a row confirm a far one.
    far_packet_valid_ = false;
    if (authenticated_ || !CountsTowardsFollowingBack(packet_block_id, packet.packet_id())) {
      ++stats_.packets_late;
      return true;
    }
    // After a far jump the sender is followed back once the run is as long
    // as what came for the blocks since the jump (a forged pair gives one
    // packet: the first late packet after it brings the decoder back, and
    // is not lost); in any case once the run is longer than
    // max(N, kMinLateRunToFollow).
    const int longest = std::max(packet.num_packets_in_block(), kMinLateRunToFollow) + 1;
    const int needed =
        follow_back_floor_valid_ ? std::min(longest, std::max(taken_since_armed_, 1)) : longest;
    if (static_cast<int>(late_run_.size()) < needed) {
      ++stats_.packets_late;
      return true;
    }
    LOG_LIMITED(WARNING) << "Followed the sender back from block " << block_id_ << " to block "
                         << packet_block_id << " after " << late_run_.size() << " late packets.";
    *has_loss = true;
    // The jump into the abandoned block did not skip the blocks it counted;
    // the sender skipped (for us) only those between the block before it and
    // this one.
    stats_.blocks_missed -= blocks_missed_by_opening_;
    if (IsAfter(packet_block_id, first_skippable_block_)) {
      stats_.blocks_missed += BlocksAhead(packet_block_id, first_skippable_block_);
    }
    first_skippable_block_ = packet_block_id;
    blocks_missed_by_opening_ = 0;
    follow_back_armed_ = false;
    OpenBlock(packet_block_id);
    return false;
  }
  late_run_.clear();
  if (packet_block_id != block_id_) {
    const bool first_block = num_received_packets_ == 0;
    if (!first_block && !authenticated_ &&
        BlocksAhead(packet_block_id, block_id_) > kMaxUnconfirmedJump &&
        !ConfirmsFarPacket(packet_block_id, packet.packet_id())) {
      // A lone packet far ahead: anyone can send one in the clear. It waits
      // for a second one to confirm it (see kMaxUnconfirmedJump).
      ++stats_.packets_inconsistent;
      LOG_LIMITED(WARNING) << "Dropped channel packet " << packet.packet_id() << " of block "
                           << packet_block_id << ": far ahead of block " << block_id_
                           << ", not confirmed yet.";
      return true;
    }
    far_packet_valid_ = false;
    if (first_block) {
      if (opened_any_block_) {
        LOG(FATAL) << "Number of received channel packets cannot be 0 in block " << block_id_;
      }
      *has_loss = true;
      // The stream may begin at any number (a sender that goes on with its
      // numbering): nothing before the first block counts as missed.
      blocks_missed_by_opening_ = 0;
      // Whatever the first packet says, the sender may be elsewhere.
      follow_back_armed_ = !authenticated_;
      follow_back_floor_valid_ = false;
      emitted_since_armed_ = 0;
      taken_since_armed_ = 0;
    } else {
      if (!block_decoded_) {
        EmitBlock(content_packets);
        *block_id = static_cast<int>(block_id_);
      }
      const int64_t ahead = BlocksAhead(packet_block_id, block_id_);
      *has_loss = num_received_packets_ < num_packets_ || ahead > 1;
      stats_.packets_lost +=
          std::max(0, num_packets_ - (num_received_packets_ - num_duplicated_packets_));
      blocks_missed_by_opening_ = ahead - 1;
      if (!authenticated_ && ahead > kMaxUnconfirmedJump) {
        // Confirmed, yet possibly forged by two packets: the sender may
        // still be behind, but never at or before what was emitted so far.
        follow_back_armed_ = true;
        follow_back_floor_ = block_id_;
        follow_back_floor_valid_ = true;
        emitted_since_armed_ = 0;
        taken_since_armed_ = 0;
      }
    }
    stats_.blocks_missed += blocks_missed_by_opening_;
    first_skippable_block_ =
        (packet_block_id - static_cast<uint32_t>(blocks_missed_by_opening_)) & kBlockIdMask;
    OpenBlock(packet_block_id);
    return false;
  }

  if (num_received_packets_ == 0) {
    num_source_packets_ = packet.num_source_packets_in_block();
    num_packets_ = packet.num_packets_in_block();
    codec_core_->Reset();
  }
  far_packet_valid_ = false;
  ++num_received_packets_;
  if (follow_back_armed_) ++taken_since_armed_;
  // Counting only: a duplicate goes the same way as before.
  const bool duplicate = type != kFiller && seen_packet_ids_.test(packet.packet_id());
  if (duplicate) {
    ++stats_.packets_duplicated;
    ++num_duplicated_packets_;
  }
  if (block_decoded_ || type == kFiller) {
    if (!duplicate) {
      CountTaken(packet, type);
      if (type != kSource && type != kFiller) ++stats_.fec_packets_discarded;
    }
    return true;
  }
  if (!IsStorable(packet, type)) {
    if (!duplicate) ++stats_.packets_inconsistent;
    return true;
  }
  if (!duplicate) CountTaken(packet, type);

  // A refused duplicate stores nothing; the count check below runs all the
  // same.
  if (type == kSource) {
    (void)codec_core_->AddSourceSymbol(packet.packet_id(), packet.payload(),
                                       packet.payload_length());
  } else {
    (void)codec_core_->AddRepairSymbol(packet.packet_id(), packet.payload(),
                                       packet.payload_length());
  }
  if (!defer_decoding_ &&
      codec_core_->num_available_source_symbols() + codec_core_->num_available_repair_symbols() ==
          num_source_packets_) {
    EmitBlock(content_packets);
    *block_id = static_cast<int>(block_id_);
  }
  return true;
}

bool ChannelDecoder::ConfirmsFarPacket(uint32_t block_id, int packet_id) {
  // The second of two distinct packets of one far block, or of two blocks a
  // few numbers apart, confirms; anything else far ahead is remembered in
  // place of the earlier one.
  if (far_packet_valid_ && !(block_id == far_block_ && packet_id == far_packet_id_) &&
      BlocksAhead(block_id, far_block_) <= kMaxUnconfirmedJump) {
    return true;
  }
  far_packet_valid_ = true;
  far_block_ = block_id;
  far_packet_id_ = packet_id;
  return false;
}

bool ChannelDecoder::IsStorable(const ChannelPacket& packet, ChannelPacketType type) const {
  const char* reason = nullptr;
  if (packet.num_source_packets_in_block() != num_source_packets_ ||
      packet.num_packets_in_block() != num_packets_) {
    reason = "K or N differs from the block's first packet";
  } else if (packet.packet_id() >= max_num_channel_packets_) {
    reason = "packet ID at or above the maximum number of channel packets";
  } else if (packet.payload_length() == 0) {
    // Only repairs have a minimum length; sources may differ in length within a block.
    reason = "empty payload";
  } else if (type != kSource && packet.payload_length() < codec_core_->symbol_length()) {
    reason = "repair payload shorter than the block's symbol length";
  }
  if (reason == nullptr) return true;
  LOG_LIMITED(WARNING) << "Dropped channel packet " << packet.packet_id() << " of block "
                       << block_id_ << ": " << reason << ".";
  return false;
}

void ChannelDecoder::CountTaken(const ChannelPacket& packet, ChannelPacketType type) {
  seen_packet_ids_.set(packet.packet_id());
  if (type == kSource) {
    ++stats_.source_packets_received;
  } else if (type == kFiller) {
    ++stats_.filler_packets_received;
  } else {
    ++stats_.fec_packets_received;
  }
}

void ChannelDecoder::EmitBlock(std::vector<ContentPacket>* content_packets) {
  const int received_sources = codec_core_->num_available_source_symbols();
  const int received_repairs = codec_core_->num_available_repair_symbols();
  int emitted_sources = 0;
  if (!codec_core_->Recover(num_source_packets_)) {
    LOG_LIMITED(DEBUG) << "Channel decoding in block " << block_id_
                       << " failed to recover all content.";
  }
  for (int i = 0; i < num_source_packets_; ++i) {
    ByteBuffer content;
    int content_length = 0;
    // Ids at or above the slot count were never stored (their packets were
    // dropped), so they stay empty without asking the core.
    if (i < max_num_channel_packets_ &&
        codec_core_->GetSourceSymbol(i, &content, &content_length) && content_length >= 0 &&
        content_length <= content.capacity()) {
      content_packets->emplace_back(content, content_length);
      ++emitted_sources;
    } else {
      content_packets->emplace_back();
    }
  }
  block_decoded_ = true;
  if (follow_back_armed_ && ++emitted_since_armed_ >= kRecentlyEmitted) {
    // The sender has been followed for as many blocks as are remembered:
    // it is where the decoder is, and beyond this point a run of late
    // packets could reach blocks emitted but forgotten.
    follow_back_armed_ = false;
  }
  recently_emitted_[next_recently_emitted_] = block_id_;
  next_recently_emitted_ = (next_recently_emitted_ + 1) % kRecentlyEmitted;
  num_recently_emitted_ = std::min(num_recently_emitted_ + 1, kRecentlyEmitted);

  const int rebuilt = std::max(0, emitted_sources - received_sources);
  stats_.packets_repaired += rebuilt;
  stats_.fec_packets_discarded += std::max(0, received_repairs - rebuilt);
  if (emitted_sources < num_source_packets_) {
    ++stats_.blocks_beyond_repair;
  } else if (rebuilt > 0) {
    ++stats_.blocks_rebuilt;
  } else {
    ++stats_.blocks_complete;
  }
}

}  // namespace cloud::zentrik::media::video
