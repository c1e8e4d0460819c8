// Statistics of a VideoPlayer's run: what arrived, what the pipeline made of
// it and how smoothly frames reached the renderer. The names follow the
// web's statistics of an inbound RTP video stream where one fits.
//
// VideoPlayerStats is one snapshot: every figure in it belongs to the same
// moment of the run. The receive thread keeps the counters where each event
// happens (the channel decoder counts packets and blocks, the recorder below
// datagrams and frames) and publishes a snapshot before every receive call,
// that is whenever it has handled every datagram taken so far, and when the
// run starts and ends; any thread may take the latest one at any time, also
// after the run. While datagrams keep coming a snapshot lags by at most one
// receive batch (32 datagrams, with the renderer calls of their frames).
//
// Times are microseconds on the recorder's clock (the player's: the
// monotonic clock unless the owner passes another).
#ifndef MEDIA_VIDEO_PLAYER_STATS_H_
#define MEDIA_VIDEO_PLAYER_STATS_H_

#include <cstdint>

#include "media/common/clock.h"
#include "media/common/seqlock_snapshot.h"
#include "media/video/channel_decoder_stats.h"

namespace cloud::zentrik::media {

// Where a run is; kIdle before the first run and after every run.
enum VideoPlayerState : int64_t {
  kIdle = 0,
  kConnecting = 1,
  // Sending the registration until the first valid datagram.
  kRegistering = 2,
  // Streaming, the first decodable frame not yet rendered (first-frame
  // rules on).
  kWaitingForFirstFrame = 3,
  kStreaming = 4,
};

// A record of 64-bit words only, so that it can be published word by word
// and copied into a Java long[] in declaration order. Fields are only ever
// appended, never moved.
struct VideoPlayerStats {
  // Upper bounds (exclusive) of the assembly-time buckets; the last bucket
  // has none.
  static constexpr int kAssemblyTimeBuckets = 12;
  static constexpr int64_t kAssemblyTimeBucketLimitsUs[kAssemblyTimeBuckets - 1] = {
      50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000};
  // Rendered frames are also counted in slots of 100 ms, the last ten of
  // them, for the frame rate over the last second.
  static constexpr int kRecentFrameSlots = 10;
  static constexpr int64_t kRecentFrameSlotUs = 100000;

  // When the snapshot was taken (by the reader).
  int64_t taken_at_us = 0;
  VideoPlayerState state = kIdle;
  // The player's error(): the code of the last failed run, kept across runs.
  int64_t error = 0;
  // Start of the current or last run; 0 before the first.
  int64_t run_started_at_us = 0;
  // End of the last run; 0 while a run is going and before the first.
  int64_t run_ended_at_us = 0;
  // Arrival of the last datagram that was a valid channel packet (the time
  // its receive call returned); 0 when none came in this run.
  int64_t last_valid_datagram_at_us = 0;

  // Every datagram the socket delivered, and its bytes on the wire (all of an
  // oversized one).
  int64_t datagrams_received = 0;
  int64_t bytes_received = 0;
  // Datagrams that are not valid channel packets (empty ones included).
  int64_t datagrams_malformed = 0;
  // Datagrams longer than a channel packet may be.
  int64_t datagrams_oversized = 0;
  // Sealed datagrams that did not open (wrong key, damaged bytes).
  int64_t datagrams_failed_decryption = 0;
  // The valid channel packets, as the channel decoder counted them.
  video::ChannelDecoderStats decoder;

  // Frames made from emitted blocks, and what became of them: rendered
  // (decodable; counted also when no renderer is installed) or withheld,
  // because a fragment is missing (or the frame did not fit the frame array)
  // or because the frame it depends on was not rendered.
  int64_t frames_assembled = 0;
  int64_t frames_rendered = 0;
  // Rendered frames that depend on no other frame.
  int64_t key_frames_rendered = 0;
  int64_t frames_withheld_incomplete = 0;
  int64_t frames_withheld_missing_reference = 0;
  int64_t status_reports_sent = 0;
  int64_t registrations_sent = 0;

  // Per rendered frame, from the arrival of the first datagram of its block
  // to the renderer call: the total and a histogram.
  int64_t total_assembly_time_us = 0;
  int64_t assembly_time_histogram[kAssemblyTimeBuckets] = {};
  // Between the renderer calls of consecutive rendered frames: the total,
  // and the total of squares (in square microseconds, a double's bits) for
  // the spread.
  int64_t total_inter_frame_delay_us = 0;
  double total_squared_inter_frame_delay_us2 = 0;
  // Gaps between rendered frames longer than max(3 * mean, mean + 150 ms),
  // the mean taken over the (up to) 30 gaps before; their count and total
  // length.
  int64_t freeze_count = 0;
  int64_t total_freezes_duration_us = 0;
  // Rendered frames per 100-ms slot of the monotonic clock: slot n covers
  // [n * 100 ms, (n + 1) * 100 ms) and is counted in recent_frames[n % 10]
  // while n is one of the ten slots up to recent_frames_slot.
  int64_t recent_frames_slot = 0;
  int64_t recent_frames[kRecentFrameSlots] = {};

  // Sockets renewed in this run (VideoPlayer::RenewSocket), and when the
  // first valid channel packet arrived on the latest one: 0 until it did
  // (and before any renewal). A renewal that stays without a valid packet is
  // a server that did not move the stream to the new address.
  int64_t socket_renewals = 0;
  int64_t renewed_socket_first_valid_at_us = 0;

  // Frames rendered per second over about the last second before
  // taken_at_us: the frames of the current slot and the nine before it over
  // the time those span, from the run's start when that is later.
  double FramesPerSecond() const;
};

// Keeps the statistics of a player: the receive thread reports events and
// publishes; any thread reads snapshots. One recorder serves every run of
// its player; StartRun begins each from zero. Every time it records is a
// reading of its clock, taken when the event is reported.
class VideoPlayerStatsRecorder {
 public:
  static constexpr int kFreezeWindow = 30;
  static constexpr int64_t kFreezeMinimumExtraUs = 150000;

  // |clock| must outlive the recorder.
  explicit VideoPlayerStatsRecorder(const Clock& clock = Clock::Real()) : clock_(&clock) {}
  VideoPlayerStatsRecorder(const VideoPlayerStatsRecorder&) = delete;
  VideoPlayerStatsRecorder& operator=(const VideoPlayerStatsRecorder&) = delete;
  virtual ~VideoPlayerStatsRecorder() = default;

  // The receive thread's side. Nothing here allocates or waits.
  void StartRun(int error);
  void SetState(VideoPlayerState state) { current_.state = state; }
  // Publishes the final figures of the run, in state kIdle, with the
  // decoder figures last handed to Publish in this run, as they are now.
  void EndRun(int error);
  // The datagrams handed out next arrived now.
  void BatchReceived() { batch_received_at_us_ = clock_->NowMicros(); }
  void DatagramReceived(int length) {
    ++current_.datagrams_received;
    current_.bytes_received += length;
  }
  void DatagramMalformed() { ++current_.datagrams_malformed; }
  // A datagram longer than a channel packet: counted here only, not as
  // malformed.
  void DatagramOversized() { ++current_.datagrams_oversized; }
  void DatagramFailedDecryption() { ++current_.datagrams_failed_decryption; }
  // A valid channel packet of block |block_id| from the current batch.
  void ValidPacket(uint32_t block_id) {
    current_.last_valid_datagram_at_us = batch_received_at_us_;
    if (awaiting_renewed_socket_) {
      awaiting_renewed_socket_ = false;
      current_.renewed_socket_first_valid_at_us = batch_received_at_us_;
    }
    const BlockArrival& last = arrivals_[last_arrival_];
    if (!last.known || last.block_id != block_id) NoteBlock(block_id);
  }
  void RegistrationSent() { ++current_.registrations_sent; }
  // A new socket took the place of the old one; its first valid packet is
  // awaited.
  void SocketRenewed() {
    ++current_.socket_renewals;
    current_.renewed_socket_first_valid_at_us = 0;
    awaiting_renewed_socket_ = true;
  }
  void StatusReportSent() { ++current_.status_reports_sent; }
  void FrameWithheld(bool complete);
  // Frame |frame_id| goes to the renderer now.
  void FrameRendered(uint32_t frame_id, bool key_frame);
  // Makes the figures so far, with |decoder|'s (zeros when null), the ones
  // readers get. |decoder| must stay valid until the end of the run.
  void Publish(const video::ChannelDecoderStats* decoder);

  // Any thread: the last published figures, stamped with the time now.
  VideoPlayerStats Snapshot() const;

 private:
  struct BlockArrival {
    uint32_t block_id = 0;
    int64_t first_datagram_at_us = 0;
    bool known = false;
  };
  // The first arrivals of the last few distinct blocks whose packets came, in
  // the order they began: a frame is emitted while its block's packets come
  // or when the next block begins, so its block is one of the last two.
  static constexpr int kBlockArrivals = 4;

  // Remembers the first arrival of |block_id| unless it is known already.
  void NoteBlock(uint32_t block_id);
  void CountInterFrameDelay(int64_t delay_us);
  void CountRecentFrame(int64_t now_us);

  const Clock* const clock_;
  VideoPlayerStats current_;
  const video::ChannelDecoderStats* run_decoder_ = nullptr;
  int64_t batch_received_at_us_ = 0;
  bool awaiting_renewed_socket_ = false;
  BlockArrival arrivals_[kBlockArrivals];
  // Where the next block goes (the oldest), and the block of the last packet.
  int next_arrival_ = 0;
  int last_arrival_ = 0;
  int64_t last_render_at_us_ = -1;
  // The last kFreezeWindow inter-frame delays, as a ring.
  int64_t recent_delays_us_[kFreezeWindow] = {};
  int num_recent_delays_ = 0;
  int next_recent_delay_ = 0;
  int64_t recent_delays_sum_us_ = 0;

  // Apart from the writer's fields, so that readers do not share their cache
  // lines.
  alignas(64) SeqlockSnapshot<VideoPlayerStats> published_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_VIDEO_PLAYER_STATS_H_
