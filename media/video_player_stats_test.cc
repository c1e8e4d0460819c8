#include "media/video_player_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/video_player.h"
#include "testing/fake_clock.h"

namespace cloud::zentrik::media {
namespace {

constexpr int64_t kMs = 1000;

// A recorder in a run that began at 1 s on a clock the test sets, fed
// rendered frames at given times.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetMicros(1000 * kMs);
    recorder_.StartRun(0);
  }

  // Events reported at |us|.
  void BatchAt(int64_t us) {
    clock_.SetMicros(us);
    recorder_.BatchReceived();
  }
  void RenderedAt(uint32_t id, bool key_frame, int64_t us) {
    clock_.SetMicros(us);
    recorder_.FrameRendered(id, key_frame);
  }

  // Frame |id|, whose block's first datagram came at |first_us|, rendered at
  // |render_us|.
  void Render(uint32_t id, int64_t first_us, int64_t render_us) {
    BatchAt(first_us);
    recorder_.ValidPacket(id);
    RenderedAt(id, false, render_us);
  }

  // Frames 0, 1, ... rendered |gaps_ms| apart, from 2 s on.
  void RenderWithGaps(const std::vector<int64_t>& gaps_ms) {
    int64_t now_us = 2000 * kMs;
    uint32_t id = 0;
    Render(id++, now_us, now_us);
    for (int64_t gap_ms : gaps_ms) {
      now_us += gap_ms * kMs;
      Render(id++, now_us, now_us);
    }
  }

  VideoPlayerStats Published() {
    recorder_.Publish(nullptr);
    return recorder_.Snapshot();
  }

  testing::FakeClock clock_;
  VideoPlayerStatsRecorder recorder_{clock_};
};

std::vector<int64_t> Repeat(int64_t gap_ms, int count) {
  return std::vector<int64_t>(static_cast<size_t>(count), gap_ms);
}

std::vector<int64_t> Then(std::vector<int64_t> gaps, const std::vector<int64_t>& more) {
  gaps.insert(gaps.end(), more.begin(), more.end());
  return gaps;
}

TEST_F(RecorderTest, AFreezeIsAGapLongerThanThreeMeansAndTheMeanAndAHundredFiftyMilliseconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> gaps_ms;
    int64_t freezes;
    int64_t freeze_ms;
  };
  const Case cases[] = {
      // Mean 33 ms: a freeze is longer than 33 + 150 = 183 ms.
      {"30 fps, one gap of 184 ms", Then(Repeat(33, 10), {184}), 1, 184},
      {"30 fps, one gap of 183 ms", Then(Repeat(33, 10), {183}), 0, 0},
      // Mean 100 ms: a freeze is longer than 3 * 100 = 300 ms.
      {"10 fps, one gap of 301 ms", Then(Repeat(100, 10), {301}), 1, 301},
      {"10 fps, one gap of 300 ms", Then(Repeat(100, 10), {300}), 0, 0},
      {"the first gap has no mean to compare with", {1000, 33}, 0, 0},
      // The mean covers only the last 30 gaps (100 ms), not the 40 short
      // ones before them, which would put the threshold near 200 ms.
      {"the mean forgets gaps older than the last 30",
       Then(Repeat(10, 40), Then(Repeat(100, 30), {299})), 0, 0},
      // A freeze's own gap enters the mean of those after it.
      {"two long gaps in a row", Then(Repeat(33, 29), {500, 500}), 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RenderWithGaps(c.gaps_ms);
    const VideoPlayerStats stats = Published();
    EXPECT_EQ(stats.freeze_count, c.freezes);
    EXPECT_EQ(stats.total_freezes_duration_us, c.freeze_ms * kMs);
    int64_t total_us = 0;
    double squares = 0;
    for (int64_t gap_ms : c.gaps_ms) {
      total_us += gap_ms * kMs;
      squares += static_cast<double>(gap_ms * kMs) * static_cast<double>(gap_ms * kMs);
    }
    EXPECT_EQ(stats.total_inter_frame_delay_us, total_us);
    EXPECT_DOUBLE_EQ(stats.total_squared_inter_frame_delay_us2, squares);
    EXPECT_EQ(stats.frames_rendered, static_cast<int64_t>(c.gaps_ms.size()) + 1);
  }
}

TEST_F(RecorderTest, AssemblyTimeRunsFromTheFirstDatagramOfTheBlockToTheRenderer) {
  // Block 0 opens at 10 ms, block 1 at 20 ms; block 0 is emitted and
  // rendered only when block 1's first datagram has come.
  BatchAt(10 * kMs);
  recorder_.ValidPacket(0);
  BatchAt(12 * kMs);
  recorder_.ValidPacket(0);
  recorder_.ValidPacket(1);
  RenderedAt(0, true, 13 * kMs);
  // A late packet of block 0 does not open a block.
  BatchAt(14 * kMs);
  recorder_.ValidPacket(0);
  RenderedAt(1, false, 15 * kMs);
  VideoPlayerStats stats = Published();
  EXPECT_EQ(stats.total_assembly_time_us, 3 * kMs + 3 * kMs);
  EXPECT_EQ(stats.assembly_time_histogram[6], 2);  // [2 ms, 5 ms)
  EXPECT_EQ(stats.key_frames_rendered, 1);
  EXPECT_EQ(stats.last_valid_datagram_at_us, 14 * kMs);
}

// Block numbers need not grow: after a packet of a far later block (a forged
// or stray one), the real blocks still have their own first arrivals.
TEST_F(RecorderTest, AssemblyTimeFollowsBlocksWhoseNumbersJumpBack) {
  BatchAt(10 * kMs);
  recorder_.ValidPacket(7);
  recorder_.ValidPacket(1000000);
  BatchAt(12 * kMs);
  recorder_.ValidPacket(8);
  recorder_.ValidPacket(7);
  RenderedAt(7, false, 12 * kMs + 400);
  RenderedAt(8, false, 12 * kMs + 700);
  const VideoPlayerStats stats = Published();
  EXPECT_EQ(stats.total_assembly_time_us, 2 * kMs + 400 + 700);
  EXPECT_EQ(stats.assembly_time_histogram[6], 1);  // 2.4 ms
  EXPECT_EQ(stats.assembly_time_histogram[4], 1);  // 0.7 ms
}

TEST_F(RecorderTest, AssemblyTimesFallIntoTheBucketBelowTheirLimit) {
  struct Case {
    int64_t assembly_us;
    int bucket;
  };
  const Case cases[] = {{0, 0},   {49, 0},   {50, 1},     {99, 1},      {100, 2},
                        {999, 4}, {1000, 5}, {99999, 10}, {100000, 11}, {5000000, 11}};
  uint32_t id = 0;
  std::vector<int64_t> expected(VideoPlayerStats::kAssemblyTimeBuckets);
  int64_t total_us = 0;
  for (const Case& c : cases) {
    const int64_t first_us = (100 + id) * 10000 * kMs;
    Render(id++, first_us, first_us + c.assembly_us);
    ++expected[c.bucket];
    total_us += c.assembly_us;
  }
  const VideoPlayerStats stats = Published();
  EXPECT_EQ(std::vector<int64_t>(std::begin(stats.assembly_time_histogram),
                                 std::end(stats.assembly_time_histogram)),
            expected);
  EXPECT_EQ(stats.total_assembly_time_us, total_us);
}

TEST_F(RecorderTest, FramesPerSecondCountsTheLastSecondOfSlots) {
  struct Case {
    const char* name;
    int64_t run_ms;
    std::vector<int64_t> render_ms;
    int64_t taken_ms;
    double fps;
  };
  std::vector<int64_t> every_40_ms;
  for (int64_t t = 5000; t < 7000; t += 40) every_40_ms.push_back(t);
  const Case cases[] = {
      // Slots 61 to 70 hold the frames from 6100 ms on: the 22 from 6120 to
      // 6960 ms, over the 0.96 s from 6100 to 7060 ms.
      {"25 fps", 1000, every_40_ms, 7060, 22 / 0.96},
      // A slot is reused ten slots later: the frames of slot 50 must not
      // count again in slot 60.
      {"a burst, then one frame a second later",
       1000,
       {5000, 5010, 5020, 5030, 6050},
       6099,
       1 / 0.999},
      {"nothing in the last second", 1000, {5000, 5010}, 6500, 0},
      // A run begun 0.26 s ago: its 7 frames over those 0.26 s, not over the
      // 0.96 s of the slots.
      {"25 fps in a young run", 6800, {6800, 6840, 6880, 6920, 6960, 7000, 7040}, 7060, 7 / 0.26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetMicros(c.run_ms * kMs);
    recorder_.StartRun(0);
    uint32_t id = 0;
    for (int64_t t : c.render_ms) Render(id++, t * kMs, t * kMs);
    // The snapshot is stamped with the time it is taken.
    clock_.SetMicros(c.taken_ms * kMs);
    const VideoPlayerStats stats = Published();
    EXPECT_EQ(stats.taken_at_us, c.taken_ms * kMs);
    EXPECT_NEAR(stats.FramesPerSecond(), c.fps, 1e-9);
  }
}

// A clock may start at 0: in the first second the ten slots up to the
// current one include slots before 0, which hold nothing.
TEST_F(RecorderTest, FramesPerSecondOnAClockThatStartsAtZero) {
  clock_.SetMicros(0);
  recorder_.StartRun(0);
  Render(0, 50 * kMs, 50 * kMs);
  Render(1, 80 * kMs, 80 * kMs);
  clock_.SetMicros(150 * kMs);
  const VideoPlayerStats stats = Published();
  // Slots -8 to 1, of which only those from the run's start count: 2 frames
  // in 150 ms.
  EXPECT_NEAR(stats.FramesPerSecond(), 2 / 0.15, 1e-9);
}

TEST_F(RecorderTest, EachRunStartsFromZeroAndEndsIdleWithItsError) {
  Render(0, 1100 * kMs, 1101 * kMs);
  recorder_.DatagramReceived(100);
  recorder_.SetState(kStreaming);
  clock_.SetMicros(1200 * kMs);
  recorder_.EndRun(kFrameTimeout);
  VideoPlayerStats stats = recorder_.Snapshot();
  EXPECT_EQ(stats.state, kIdle);
  EXPECT_EQ(stats.error, kFrameTimeout);
  EXPECT_EQ(stats.frames_rendered, 1);
  EXPECT_EQ(stats.run_ended_at_us, 1200 * kMs);

  clock_.SetMicros(1300 * kMs);
  recorder_.StartRun(kFrameTimeout);
  // The first frame of the new run has no gap before it.
  Render(0, 1400 * kMs, 1500 * kMs);
  stats = Published();
  EXPECT_EQ(stats.state, kConnecting);
  EXPECT_EQ(stats.frames_rendered, 1);
  EXPECT_EQ(stats.datagrams_received, 0);
  EXPECT_EQ(stats.total_inter_frame_delay_us, 0);
  EXPECT_EQ(stats.run_started_at_us, 1300 * kMs);
  EXPECT_EQ(stats.run_ended_at_us, 0);
}

}  // namespace
}  // namespace cloud::zentrik::media
