/*
 * Gathers the statistics of a player run and derives a frame rate from a snapshot of them. The
 * recorder works on a private running copy: block arrivals, rendered frames and withheld frames
 * change only that copy, and readers see the changes once it is published. Starting a run clears
 * everything and publishes at once; ending it publishes the final state with the decoder counters
 * last supplied. Block arrivals must be noted before the frame is rendered for its assembly time
 * to be counted.
 */
#include "media/video_player_stats.h"

#include <algorithm>

namespace cloud::zentrik::media {

double VideoPlayerStats::FramesPerSecond() const {
  const int64_t now_slot = taken_at_us / kRecentFrameSlotUs;
  const int64_t first_slot = now_slot - (kRecentFrameSlots - 1);
  int64_t frames = 0;
  // Only slots inside both the window ending now and the span the ring still holds are summed.
  // Without new frames the two drift apart, so the rate falls to 0.
  for (int64_t slot = std::max(first_slot, recent_frames_slot - (kRecentFrameSlots - 1));
       slot <= std::min(now_slot, recent_frames_slot); ++slot) {
    // Slots before 0 (a clock in its first second) have no counts.
    if (slot >= 0) frames += recent_frames[slot % kRecentFrameSlots];
  }
  // A run younger than the window has rendered only since its start.
  const int64_t window_us =
      taken_at_us - std::max(first_slot * kRecentFrameSlotUs, run_started_at_us);
  return window_us > 0 ? static_cast<double>(frames) * 1e6 / static_cast<double>(window_us) : 0;
}

void VideoPlayerStatsRecorder::StartRun(int error) {
  const int64_t now_us = clock_->NowMicros();
  current_ = VideoPlayerStats();
  run_decoder_ = nullptr;
  current_.state = kConnecting;
  current_.error = error;
  current_.run_started_at_us = now_us;
  batch_received_at_us_ = now_us;
  awaiting_renewed_socket_ = false;
  for (BlockArrival& arrival : arrivals_) arrival = BlockArrival();
  next_arrival_ = 0;
  last_arrival_ = 0;
  // Negative means no frame yet, so the first frame of a run yields no inter-frame delay.
  last_render_at_us_ = -1;
  num_recent_delays_ = 0;
  next_recent_delay_ = 0;
  recent_delays_sum_us_ = 0;
  Publish(nullptr);
}

void VideoPlayerStatsRecorder::EndRun(int error) {
  current_.state = kIdle;
  current_.run_ended_at_us = clock_->NowMicros();
  current_.error = error;
  // Reads through the pointer from the last publish, so those decoder statistics must still exist
  // here.
  Publish(run_decoder_);
}

// Keeps the time of a block's first datagram: a repeat only moves last_arrival_. A new block
// overwrites the oldest entry once the ring is full.
void VideoPlayerStatsRecorder::NoteBlock(uint32_t block_id) {
  for (int i = 0; i < kBlockArrivals; ++i) {
    if (arrivals_[i].known && arrivals_[i].block_id == block_id) {
      last_arrival_ = i;
      return;
    }
  }
  arrivals_[next_arrival_] = {block_id, batch_received_at_us_, true};
  last_arrival_ = next_arrival_;
  next_arrival_ = (next_arrival_ + 1) % kBlockArrivals;
}

void VideoPlayerStatsRecorder::FrameWithheld(bool complete) {
  ++current_.frames_assembled;
  if (complete) {
    ++current_.frames_withheld_missing_reference;
  } else {
    ++current_.frames_withheld_incomplete;
  }
}

void VideoPlayerStatsRecorder::FrameRendered(uint32_t frame_id, bool key_frame) {
  const int64_t now_us = clock_->NowMicros();
  ++current_.frames_assembled;
  ++current_.frames_rendered;
  if (key_frame) ++current_.key_frames_rendered;

  const BlockArrival* arrival = nullptr;
  for (const BlockArrival& candidate : arrivals_) {
    if (candidate.known && candidate.block_id == frame_id) arrival = &candidate;
  }
  // A block already pushed out of the ring adds no assembly time, so the histogram can total less
  // than frames_rendered.
  if (arrival != nullptr) {
    const int64_t assembly_us = std::max<int64_t>(0, now_us - arrival->first_datagram_at_us);
    current_.total_assembly_time_us += assembly_us;
    int bucket = 0;
    // Limits are exclusive upper bounds; the last bucket takes everything beyond them.
    while (bucket < VideoPlayerStats::kAssemblyTimeBuckets - 1 &&
           assembly_us >= VideoPlayerStats::kAssemblyTimeBucketLimitsUs[bucket]) {
      ++bucket;
    }
    ++current_.assembly_time_histogram[bucket];
  }

  if (last_render_at_us_ >= 0)
    CountInterFrameDelay(std::max<int64_t>(0, now_us - last_render_at_us_));
  last_render_at_us_ = now_us;
  CountRecentFrame(now_us);
}

void VideoPlayerStatsRecorder::CountInterFrameDelay(int64_t delay_us) {
  current_.total_inter_frame_delay_us += delay_us;
  current_.total_squared_inter_frame_delay_us2 +=
      static_cast<double>(delay_us) * static_cast<double>(delay_us);
  if (num_recent_delays_ > 0) {
    const int64_t mean_us = recent_delays_sum_us_ / num_recent_delays_;
    // Judged against the mean of earlier delays, before this one joins it. The fixed extra decides
    // while the mean is below half of it, the factor of three above that.
    if (delay_us > std::max(3 * mean_us, mean_us + kFreezeMinimumExtraUs)) {
      ++current_.freeze_count;
      current_.total_freezes_duration_us += delay_us;
    }
  }
  // When the window is full, the next position holds the oldest delay, which must leave the sum
  // before being overwritten.
  if (num_recent_delays_ == kFreezeWindow) {
    recent_delays_sum_us_ -= recent_delays_us_[next_recent_delay_];
  } else {
    ++num_recent_delays_;
  }
  recent_delays_us_[next_recent_delay_] = delay_us;
  recent_delays_sum_us_ += delay_us;
  next_recent_delay_ = (next_recent_delay_ + 1) % kFreezeWindow;
}

void VideoPlayerStatsRecorder::CountRecentFrame(int64_t now_us) {
  constexpr int kSlots = VideoPlayerStats::kRecentFrameSlots;
  int64_t* const frames = current_.recent_frames;
  const int64_t slot = now_us / VideoPlayerStats::kRecentFrameSlotUs;
  if (slot > current_.recent_frames_slot) {
    // Slots that passed since the newest one start again from zero.
    const int64_t passed = std::min<int64_t>(slot - current_.recent_frames_slot, kSlots);
    // Going from slot 12 to 15 clears 13, 14 and 15; a longer gap than the ring clears each cell
    // once.
    for (int64_t i = 1; i <= passed; ++i) frames[(current_.recent_frames_slot + i) % kSlots] = 0;
    current_.recent_frames_slot = slot;
  }
  if (slot > current_.recent_frames_slot - kSlots) ++frames[slot % kSlots];
}

void VideoPlayerStatsRecorder::Publish(const video::ChannelDecoderStats* decoder) {
  run_decoder_ = decoder;
  current_.decoder = decoder != nullptr ? *decoder : video::ChannelDecoderStats();
  published_.Publish(current_);
}

VideoPlayerStats VideoPlayerStatsRecorder::Snapshot() const {
  VideoPlayerStats stats = published_.Read();
  // Stamped at reading, not publishing, so the frame rate covers the time up to now.
  stats.taken_at_us = clock_->NowMicros();
  return stats;
}

}  // namespace cloud::zentrik::media
