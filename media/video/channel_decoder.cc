/*
 * Follows one block at a time and turns its packets into an ordered list of contents. Packets of
 * an older block are counted as late until a long run of them moves the decoder back; a packet of
 * a newer block closes the current one and returns false, so the caller hands it in again. For the
 * current block, the first packet fixes K and N, storable payloads go to the codec core, and
 * EmitBlock recovers and lists the contents once. The counters in stats_ are updated along the
 * way.
 */
#include "media/video/channel_decoder.h"

#include <algorithm>

#include "media/common/logging.h"
#include "media/video/channel_codec_core.h"

namespace cloud::zentrik::media::video {

ChannelDecoder::ChannelDecoder(int max_num_channel_packets)
    : max_num_channel_packets_(max_num_channel_packets) {
  CHECK(max_num_channel_packets_ <= ChannelPacket::kMaxNumPacketsInBlock);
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

// Leaves the codec core and the two missed-block fields alone: the caller sets those fields first,
// and the core is reset only when the block's first packet is processed.
void ChannelDecoder::OpenBlock(uint32_t block_id) {
  block_id_ = block_id;
  block_decoded_ = false;
  num_source_packets_ = 0;
  num_packets_ = 0;
  num_received_packets_ = 0;
  num_late_packets_in_a_row_ = 0;
  seen_packet_ids_.reset();
  num_duplicated_packets_ = 0;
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

  const uint32_t packet_block_id = static_cast<uint32_t>(packet.block_id());
  if (packet_block_id < block_id_) {
    ++num_late_packets_in_a_row_;
    // With N = 5 the limit is max(5, 8) = 8, so the ninth late packet in a row gets past this
    // test. It is not counted as late, because it comes back as a packet of the reopened block.
    if (num_late_packets_in_a_row_ <=
        std::max(packet.num_packets_in_block(), kMinLateRunToFollow)) {
      ++stats_.packets_late;
      return true;
    }
    LOG_LIMITED(WARNING) << "Followed the sender back from block " << block_id_ << " to block "
                         << packet_block_id << " after " << num_late_packets_in_a_row_
                         << " late packets.";
    *has_loss = true;
    // The jump into the abandoned block did not skip the blocks it counted;
    // the sender skipped (for us) only those between the block before it and
    // this one.
    stats_.blocks_missed -= blocks_missed_by_opening_;
    // Example: after block 0, a jump to block 16777200 counted 16777199 missed blocks and made
    // block 1 the first skippable one. Going back to block 2 removes that count and adds 2 - 1 =
    // 1.
    if (packet_block_id > first_skippable_block_) {
      stats_.blocks_missed += packet_block_id - first_skippable_block_;
    }
    first_skippable_block_ = packet_block_id;
    blocks_missed_by_opening_ = 0;
    OpenBlock(packet_block_id);
    return false;
  }
  num_late_packets_in_a_row_ = 0;
  if (packet_block_id > block_id_) {
    if (num_received_packets_ == 0) {
      // Block 0 is exempt because the decoder starts there before anything has arrived.
      if (block_id_ != 0) {
        LOG(FATAL) << "Number of received channel packets cannot be 0 in block " << block_id_;
      }
      *has_loss = true;
      blocks_missed_by_opening_ = packet_block_id - block_id_;
    } else {
      if (!block_decoded_) {
        // Must run before OpenBlock, which clears the K and block number that EmitBlock uses.
        EmitBlock(content_packets);
        *block_id = static_cast<int>(block_id_);
      }
      *has_loss = num_received_packets_ < num_packets_ || block_id_ < packet_block_id - 1;
      stats_.packets_lost +=
          std::max(0, num_packets_ - (num_received_packets_ - num_duplicated_packets_));
      blocks_missed_by_opening_ = packet_block_id - block_id_ - 1;
    }
    stats_.blocks_missed += blocks_missed_by_opening_;
    // Going from block 0 to 4 counts 3 missed and gives 4 - 3 = 1; a stream that starts at block 4
    // counts 4 and gives 0.
    first_skippable_block_ = packet_block_id - static_cast<uint32_t>(blocks_missed_by_opening_);
    OpenBlock(packet_block_id);
    return false;
  }

  if (num_received_packets_ == 0) {
    num_source_packets_ = packet.num_source_packets_in_block();
    num_packets_ = packet.num_packets_in_block();
    // Resetting here and not in OpenBlock keeps contents emitted along with a false result
    // readable until the caller resubmits the packet.
    codec_core_->Reset();
  }
  ++num_received_packets_;
  // Counting only: a duplicate goes the same way as before.
  const bool duplicate = type != kFiller && seen_packet_ids_.test(packet.packet_id());
  if (duplicate) {
    ++stats_.packets_duplicated;
    ++num_duplicated_packets_;
  }
  // Fillers leave before IsStorable and the codec core, and so does everything that arrives after
  // the block was emitted.
  if (block_decoded_ || type == kFiller) {
    if (!duplicate) {
      CountTaken(packet, type);
      if (type != kSource && type != kFiller) ++stats_.fec_packets_discarded;
    }
    return true;
  }
  // A refused packet is not marked as seen, so a good packet with the same id can still be stored
  // and counted later.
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
  // Sources and repairs count alike: with K = 3, sources 0 and 2 plus repair 3 give 2 + 1 = 3 and
  // emit the block.
  if (!defer_decoding_ &&
      codec_core_->num_available_source_symbols() + codec_core_->num_available_repair_symbols() ==
          num_source_packets_) {
    EmitBlock(content_packets);
    *block_id = static_cast<int>(block_id_);
  }
  return true;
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
  // Both counts are read before Recover so that they describe what arrived, not what was rebuilt.
  const int received_sources = codec_core_->num_available_source_symbols();
  const int received_repairs = codec_core_->num_available_repair_symbols();
  int emitted_sources = 0;
  // Failure is not fatal: the loop below still lists the sources that are available and leaves
  // gaps for the others.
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

  // With K = 3, sources 0 and 2 and repairs 3 and 4 stored, 3 - 2 = 1 source was rebuilt and 2 - 1
  // = 1 repair is discarded. The clamp covers a received source that was listed as empty because
  // its content length did not fit.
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
