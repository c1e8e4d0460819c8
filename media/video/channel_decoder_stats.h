// What a ChannelDecoder counted since it was built: every valid channel
// packet handed to it falls into exactly one of the packet counters below
// (late, duplicated, inconsistent, or taken as a source, repair or filler
// packet), and every block it emitted into one of the block counters.
//
// Plain counters of the receive thread; the video player publishes them as
// part of its statistics.
#ifndef MEDIA_VIDEO_CHANNEL_DECODER_STATS_H_
#define MEDIA_VIDEO_CHANNEL_DECODER_STATS_H_

#include <cstdint>

namespace cloud::zentrik::media::video {

struct ChannelDecoderStats {
  // Packets of the block being followed, each packet id counted once.
  int64_t source_packets_received = 0;
  int64_t fec_packets_received = 0;
  int64_t filler_packets_received = 0;
  // A packet id already seen in its block (fillers, which share id 255, are
  // never counted here).
  int64_t packets_duplicated = 0;
  // Packets of a block older than the one being followed (late or
  // replayed): dropped.
  int64_t packets_late = 0;
  // Dropped because they disagree with their block (K or N differ from its
  // first packet, an id beyond the configured maximum, an empty payload, a
  // repair payload shorter than the block's symbols), and lone clear packets
  // far ahead of the stream that no second packet confirmed.
  int64_t packets_inconsistent = 0;
  // Per closed block, its packet count N less the distinct packets that came
  // while it was followed; counted when the next block begins.
  int64_t packets_lost = 0;
  // Block numbers skipped entirely (no packet of them arrived in time)
  // between blocks of the stream; the numbers before its first block are
  // not counted, wherever it begins.
  int64_t blocks_missed = 0;
  // Emitted blocks: every source packet received; every missing one rebuilt
  // from repair packets; some content missing. A block without source
  // packets (fillers only) counts as complete and makes no frame.
  int64_t blocks_complete = 0;
  int64_t blocks_rebuilt = 0;
  int64_t blocks_beyond_repair = 0;
  // Source packets rebuilt from repair packets. Each used one repair packet.
  int64_t packets_repaired = 0;
  // Repair packets that rebuilt nothing: their block had enough without
  // them, could not be rebuilt, or was already emitted when they came. The
  // repair packets of the block still being collected are in neither this
  // counter nor packets_repaired yet.
  int64_t fec_packets_discarded = 0;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_CHANNEL_DECODER_STATS_H_
