// Turns the stream of valid channel packets into blocks of content packets.
//
// The decoder follows one block at a time. It stores the payload of every
// source and repair packet of the block in its codec core (the one copy on
// the receive path) and emits the block's K content packets in source order
// as soon as K distinct symbols of the block are present or, at the latest,
// when the first packet of a later block arrives, rebuilding lost source
// packets from repair packets where the erasure code allows. Entry i of an
// emitted block always belongs to source packet i; a source packet that was
// neither received nor rebuilt is an empty ContentPacket.
//
// Emitted content packets view the codec core's slots: they stay valid until
// the next ProcessChannelPacket call. Packets that pass the format checks but
// would break the codec core's limits (see ProcessChannelPacket) are dropped
// with a warning; nothing derived from datagram bytes reaches a check. Single
// thread: the one that runs the video receive loop.
#ifndef MEDIA_VIDEO_CHANNEL_DECODER_H_
#define MEDIA_VIDEO_CHANNEL_DECODER_H_

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/packet.h"
#include "media/video/channel_decoder_stats.h"
#include "media/video/channel_packet.h"

namespace cloud::zentrik::media::video {

class ChannelCodecCore;

// The content of one source symbol: header 0, payload = the content, trailer
// 0. Views the bytes it was built over; owns nothing.
class ContentPacket : public Packet {
 public:
  ContentPacket() = default;
  // Requires: 0 <= content_length <= buffer.capacity().
  ContentPacket(const ByteBuffer& buffer, int content_length)
      : Packet(buffer, 0, content_length, 0) {}
  ContentPacket(const ContentPacket&) = default;
  ContentPacket& operator=(const ContentPacket&) = default;
  ~ContentPacket() override = default;
};

class ChannelDecoder {
 public:
  // Requires: max_num_channel_packets <= ChannelPacket::kMaxNumPacketsInBlock
  // (and >= 1, which the codec core checks). Starts following block 0.
  explicit ChannelDecoder(int max_num_channel_packets);
  ChannelDecoder(const ChannelDecoder&) = delete;
  ChannelDecoder& operator=(const ChannelDecoder&) = delete;
  virtual ~ChannelDecoder();

  // Takes one valid channel packet. |content_packets| is emptied and, when
  // this call emits a block, receives its K content packets; |block_id| is
  // then set to the emitted block's number (untouched otherwise). |has_loss|
  // is set by the call that sees the first packet of a later block: true when
  // the closed block lost packets or block numbers were skipped.
  //
  // Returns true when the packet was taken (stored, counted or dropped);
  // false when it begins a later block: the previous block is then closed
  // (and emitted if it was not yet), and the caller must handle the outputs
  // and call again with the same packet, which opens the new block. Not
  // resubmitting is a broken contract and fatal on the next later block.
  //
  // A packet of the current block is dropped with a warning, but counted as
  // received, when its K or N disagree with the block's first packet, its
  // payload is empty, its packet_id is at or above max_num_channel_packets,
  // or it is a repair packet shorter than the block's symbols so far.
  //
  // Block numbers are 24 bits wide and compared by serial-number arithmetic:
  // a block is later than the current one when its number is ahead by less
  // than 2^23 modulo 2^24, so the wrap from 16777215 to 0 is a step forward
  // like any other. Packets of older blocks (late or replayed) are dropped
  // without a message and counted as late; a block once emitted is never
  // emitted again.
  //
  // Clear streams only (see set_authenticated), since anyone can forge a
  // clear packet:
  // - A packet more than kMaxUnconfirmedJump blocks ahead of the current
  //   block is dropped (counted as inconsistent, with a warning) unless it
  //   confirms the such packet just before it: a different packet of the
  //   same block or of one at most kMaxUnconfirmedJump blocks after it,
  //   with no other packet in between. The confirming
  //   packet then begins its block as usual. So a lone forged packet costs
  //   nothing, and a genuine jump (after a long outage) one packet.
  // - After such a jump, and after a first block other than block 0, the
  //   sender may still be behind (until kRecentlyEmitted blocks have been
  //   emitted since). Once a run of distinct packets in a row for blocks
  //   that the decoder jumped over (after the block it left, never one it
  //   emitted) is as long as the packets taken since a far jump, or longer
  //   than max(N, kMinLateRunToFollow) (N of the latest of them), the
  //   decoder follows the sender back: that packet is handled like the
  //   first packet of a later block (false, |has_loss| set, the abandoned
  //   block not emitted) and the resubmitted packet opens its block.
  //   Emitted block numbers then go down; see the video player. A packet
  //   seen before in the run, or of a block at or before the one left,
  //   never counts; a packet of the current block starts the run again.
  // Sealed streams never follow back: every packet that opened was sent by
  // a holder of the key, and one that looks older is a late or a replayed
  // one.
  [[nodiscard]] bool ProcessChannelPacket(const ChannelPacket& packet,
                                          std::vector<ContentPacket>* content_packets,
                                          int* block_id, bool* has_loss);

  // The most content bytes one block can carry: every packet a source
  // packet with the longest content a slot holds.
  int max_block_content_length() const;

  // Fewest late packets in a row that make the decoder follow the sender
  // back; see ProcessChannelPacket.
  static constexpr int kMinLateRunToFollow = 8;
  // The longest step forward a clear packet takes alone; see
  // ProcessChannelPacket. A forged packet at most this far ahead is taken
  // like a forged packet of the next block: the sender catches up within
  // this many blocks. A real stream skips this far only after losing whole
  // blocks, and farther only after an outage, where one dropped packet
  // costs little.
  static constexpr int kMaxUnconfirmedJump = 4;
  // Emitted block numbers remembered so that none is emitted twice.
  static constexpr int kRecentlyEmitted = 64;

  // True when every packet handed in was opened with the stream's key
  // (encryption on): it then cannot be forged, and the decoder never
  // follows a sender back nor waits for a far packet to be confirmed.
  bool authenticated() const { return authenticated_; }
  void set_authenticated(bool authenticated) { authenticated_ = authenticated; }

  // When set, a block is emitted only when a later block begins, never early.
  bool defer_decoding() const { return defer_decoding_; }
  void set_defer_decoding(bool defer_decoding) { defer_decoding_ = defer_decoding; }

  // What this decoder counted since construction.
  const ChannelDecoderStats& stats() const { return stats_; }

 private:
  // Recovers what the codec core allows and appends the block's K entries.
  void EmitBlock(std::vector<ContentPacket>* content_packets);
  // False, after a warning, for a packet of the current block that must not
  // reach the codec core.
  bool IsStorable(const ChannelPacket& packet, ChannelPacketType type) const;
  // Counts a packet taken into the current block by its kind; a later
  // packet with its id is a duplicate.
  void CountTaken(const ChannelPacket& packet, ChannelPacketType type);
  // Starts following block |block_id| with nothing received.
  void OpenBlock(uint32_t block_id);
  // Whether a late packet counts towards following the sender back; records
  // it in the run when it does.
  bool CountsTowardsFollowingBack(uint32_t block_id, int packet_id);
  // Whether a packet far ahead confirms the one remembered; remembers it
  // when it does not.
  bool ConfirmsFarPacket(uint32_t block_id, int packet_id);
  bool WasEmitted(uint32_t block_id) const;

  static constexpr uint32_t kBlockIdMask = 0xFFFFFF;
  static constexpr uint32_t kBlockIdHalfRange = 0x800000;
  // How far |a| is ahead of |b|, modulo 2^24.
  static uint32_t BlocksAhead(uint32_t a, uint32_t b) { return (a - b) & kBlockIdMask; }
  // |a| comes after |b| in serial-number order.
  static bool IsAfter(uint32_t a, uint32_t b);

  const int max_num_channel_packets_;
  bool authenticated_ = false;

  uint32_t block_id_ = 0;
  bool opened_any_block_ = false;
  bool block_decoded_ = false;
  int num_source_packets_ = 0;
  int num_packets_ = 0;
  int num_received_packets_ = 0;
  bool defer_decoding_ = false;
  std::unique_ptr<ChannelCodecCore> codec_core_;

  // Following back (clear streams): armed by a first block or a confirmed
  // far jump; then only blocks after the floor (the block left by the jump)
  // count, each (block, packet id) of the current run of late packets once.
  bool follow_back_armed_ = false;
  bool follow_back_floor_valid_ = false;
  uint32_t follow_back_floor_ = 0;
  // Blocks emitted since it was armed; at kRecentlyEmitted it is disarmed,
  // so that every block emitted meanwhile is still remembered.
  int emitted_since_armed_ = 0;
  // Packets taken into blocks since it was armed: the evidence that the
  // sender is where the decoder is.
  int taken_since_armed_ = 0;
  std::vector<uint32_t> late_run_;
  // The packet far ahead that waits for a second one.
  bool far_packet_valid_ = false;
  uint32_t far_block_ = 0;
  int far_packet_id_ = 0;
  // The last kRecentlyEmitted emitted block numbers (a ring).
  std::array<uint32_t, kRecentlyEmitted> recently_emitted_ = {};
  int num_recently_emitted_ = 0;
  int next_recently_emitted_ = 0;

  // Counting only: the ids of the packets taken into the current block and
  // how many of its packets repeated one.
  std::bitset<ChannelPacket::kFillerPacketId + 1> seen_packet_ids_;
  int num_duplicated_packets_ = 0;
  // The first block number the current block's opening could count as
  // missed (the one after the block followed before it; at the start the
  // first block itself, as nothing before it counts), and how many it
  // counted: taken back when the decoder follows the sender back from the
  // current block.
  uint32_t first_skippable_block_ = 0;
  int64_t blocks_missed_by_opening_ = 0;
  ChannelDecoderStats stats_;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_CHANNEL_DECODER_H_
