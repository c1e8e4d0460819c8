#include "media/video/channel_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/video/channel_packet.h"
#include "testing/channel_packet_builder.h"
#include "testing/counter_text.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media::video {
namespace {

using testing::BuildChannelBlock;
using testing::BuildChannelDatagram;
using testing::BuildFillerDatagram;
using testing::Bytes;
using testing::ViewChannelDatagram;

constexpr int kFiller = ChannelPacket::kFillerPacketId;
constexpr int kNotSet = -7;

// Distinct contents of distinct lengths for source packet i of block b.
Bytes Content(uint32_t block, int i) {
  Bytes content(1 + (i * 7 + block * 3) % 40);
  for (size_t j = 0; j < content.size(); ++j) {
    content[j] = static_cast<uint8_t>(block * 31 + i * 17 + j * 5 + 1);
  }
  return content;
}

// One call of a scenario: packet |id| of |block| (kFiller for a filler, or
// |datagram| when given) and the expected outcome, written as Describe()
// writes it. |log|, when given, must appear among that call's log lines.
struct Step {
  uint32_t block;
  int id;
  std::string expect;
  std::string log = "";
  Bytes datagram = {};
};

class ChannelDecoderTest : public ::testing::Test {
 protected:
  void Start(int max_num_channel_packets = ChannelPacket::kMaxNumPacketsInBlock,
             bool defer = false) {
    decoder_ = std::make_unique<ChannelDecoder>(max_num_channel_packets);
    decoder_->set_defer_decoding(defer);
  }

  void AddBlock(uint32_t block, int k, int n) {
    std::vector<Bytes>& contents = contents_[block];
    contents.clear();
    for (int i = 0; i < k; ++i) contents.push_back(Content(block, i));
    datagrams_[block] = BuildChannelBlock(block, contents, n);
    shape_[block] = {k, n};
  }

  Bytes Datagram(uint32_t block, int id) {
    if (id == kFiller)
      return BuildFillerDatagram(block, shape_[block].first, shape_[block].second, 3);
    return datagrams_.at(block).at(id);
  }

  // "taken" or "later" (the result), then " emit <block> [<entries>]" when a
  // block is emitted, each entry being the index of the source content it
  // equals, "-" for an empty one or "?" for wrong bytes, then " loss".
  std::string Feed(Bytes datagram) {
    const ChannelPacket packet = ViewChannelDatagram(&datagram);
    EXPECT_TRUE(packet.IsValid());
    std::vector<ContentPacket> content_packets(2);  // must be emptied
    int block_id = kNotSet;
    bool has_loss = true;  // must be reset
    const bool taken =
        decoder_->ProcessChannelPacket(packet, &content_packets, &block_id, &has_loss);
    std::string outcome = taken ? "taken" : "later";
    if (block_id != kNotSet) {
      outcome += " emit " + std::to_string(block_id) + " [";
      const std::vector<Bytes>& contents = contents_[static_cast<uint32_t>(block_id)];
      for (size_t i = 0; i < content_packets.size(); ++i) {
        const ContentPacket& entry = content_packets[i];
        if (i > 0) outcome += " ";
        if (!entry.IsValid()) {
          outcome += "-";
        } else if (i < contents.size() &&
                   Bytes(entry.payload(), entry.payload() + entry.payload_length()) ==
                       contents[i] &&
                   entry.header_length() == 0 && entry.trailer_length() == 0) {
          outcome += std::to_string(i);
        } else {
          outcome += "?";
        }
      }
      outcome += "]";
    } else if (!content_packets.empty()) {
      outcome += " stray " + std::to_string(content_packets.size());
    }
    if (has_loss) outcome += " loss";
    return outcome;
  }

  void Run(const std::vector<Step>& steps) {
    for (size_t s = 0; s < steps.size(); ++s) {
      const Step& step = steps[s];
      SCOPED_TRACE("call " + std::to_string(s) + ": block " + std::to_string(step.block) +
                   ", packet " + std::to_string(step.id));
      testing::ScopedLogCapture capture;
      EXPECT_EQ(Feed(step.datagram.empty() ? Datagram(step.block, step.id) : step.datagram),
                step.expect);
      if (!step.log.empty()) {
        EXPECT_EQ(capture.Count(step.log), 1)
            << "log lines: " << ::testing::PrintToString(capture.texts());
      }
    }
  }

  const std::vector<Bytes>& contents(uint32_t block) { return contents_[block]; }

  std::unique_ptr<ChannelDecoder> decoder_;
  std::map<uint32_t, std::vector<Bytes>> contents_;
  std::map<uint32_t, std::vector<Bytes>> datagrams_;
  std::map<uint32_t, std::pair<int, int>> shape_;
};

TEST_F(ChannelDecoderTest, FollowsBlocksThroughArrivalPatterns) {
  struct Scenario {
    const char* name;
    bool defer;
    std::vector<Step> steps;
  };
  const std::string kFailed = "Channel decoding in block 0 failed to recover all content.";
  const Scenario scenarios[] = {
      {"all sources in order, then the rest of the block",
       false,
       {{0, 0, "taken"},
        {0, 1, "taken"},
        {0, 2, "taken emit 0 [0 1 2]"},
        {0, 3, "taken"},
        {0, 4, "taken"},
        {1, 0, "later"},
        {1, 0, "taken"}}},
      {"a lost source is rebuilt by the K-th distinct symbol",
       false,
       {{0, 0, "taken"}, {0, 2, "taken"}, {0, 3, "taken emit 0 [0 1 2]"}, {1, 0, "later loss"}}},
      {"repair packets alone rebuild the block",
       false,
       {{0, 4, "taken"}, {0, 3, "taken"}, {0, 1, "taken emit 0 [0 1 2]"}}},
      {"too few symbols: the next block emits with a gap",
       false,
       {{0, 0, "taken"},
        {0, 2, "taken"},
        {1, 0, "later emit 0 [0 - 2] loss", kFailed},
        {1, 0, "taken"},
        {1, 1, "taken"},
        {1, 2, "taken emit 1 [0 1 2]"}}},
      {"the whole block then the next number: no loss",
       false,
       {{0, 0, "taken"},
        {0, 1, "taken"},
        {0, 2, "taken emit 0 [0 1 2]"},
        {0, 3, "taken"},
        {0, 4, "taken"},
        {1, 4, "later"},
        {1, 4, "taken"}}},
      {"the whole block then a skipped number: loss",
       false,
       {{0, 0, "taken"},
        {0, 1, "taken"},
        {0, 2, "taken emit 0 [0 1 2]"},
        {0, 3, "taken"},
        {0, 4, "taken"},
        {2, 0, "later loss"},
        {2, 0, "taken"}}},
      {"duplicates neither complete a block nor go missing from the count",
       false,
       {{0, 0, "taken"},
        {0, 0, "taken", "Duplicated source symbol 0."},
        {0, 1, "taken"},
        {0, 2, "taken emit 0 [0 1 2]"},
        {0, 2, "taken"},
        {1, 0, "later"}}},
      {"deferred: a complete block waits for the next one",
       true,
       {{0, 0, "taken"},
        {0, 1, "taken"},
        {0, 2, "taken"},
        {0, 3, "taken"},
        {0, 4, "taken"},
        {1, 0, "later emit 0 [0 1 2]"},
        {1, 0, "taken"}}},
      {"deferred with a loss",
       true,
       {{0, 1, "taken"}, {0, 4, "taken"}, {0, 3, "taken"}, {1, 0, "later emit 0 [0 1 2] loss"}}},
      {"first packet of the stream in a later block",
       false,
       {{4, 1, "later loss"}, {4, 1, "taken"}, {4, 0, "taken"}, {4, 2, "taken emit 4 [0 1 2]"}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Start(ChannelPacket::kMaxNumPacketsInBlock, scenario.defer);
    for (uint32_t block : {0u, 1u, 2u, 4u}) AddBlock(block, 3, 5);
    Run(scenario.steps);
  }
}

TEST_F(ChannelDecoderTest, LatePacketsAreIgnoredAndNotCounted) {
  Start();
  for (uint32_t block : {7u, 9u, 10u}) AddBlock(block, 2, 3);
  Run({{9, 0, "later loss"},
       {9, 0, "taken"},
       {7, 0, "taken"},
       {9, 1, "taken emit 9 [0 1]"},
       {7, 2, "taken"},
       // Block 9 saw 2 of its 3 packets: the late ones did not count.
       {10, 0, "later loss"}});
}

// Block numbers are compared modulo 2^24. In the clear, a lone packet far
// ahead is dropped; two confirm a jump, after which packets that keep
// arriving for the blocks jumped over make the decoder follow the sender
// back, as if a later block had begun. Replayed packets, and packets of
// blocks already emitted, never count towards that; sealed streams never
// follow back.
TEST_F(ChannelDecoderTest, FollowsTheSenderBackOnlyFromAnUnsealedJump) {
  // Far ahead of block 0, yet less than 2^23 ahead.
  constexpr uint32_t kForged = 0x7FFFF0;
  constexpr uint32_t kLast = 0xFFFFFF;
  const std::string kFollowed = "Followed the sender back from block ";
  const std::string kUnconfirmed = "far ahead of block 0, not confirmed yet.";
  const std::vector<Step> block0 = {
      {0, 0, "taken"}, {0, 1, "taken"}, {0, 2, "taken emit 0 [0 1 2]"}};
  auto concat = [](std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // Two forged packets of one block far ahead: the first waits, the second
  // confirms and pulls the decoder there.
  const std::vector<Step> forged_jump = concat(block0, {{kForged, 0, "taken", kUnconfirmed},
                                                        {kForged, 1, "later loss"},
                                                        {kForged, 1, "taken emit 8388592 [0]"}});

  std::vector<Step> lone = block0;
  lone.push_back({kForged, 0, "taken", kUnconfirmed});
  lone.push_back({0, 3, "taken"});
  lone.push_back({1, 0, "later loss"});
  lone.push_back({1, 0, "taken"});
  lone.push_back({kForged, 0, "taken"});  // the same packet again confirms nothing
  lone.push_back({1, 1, "taken"});
  lone.push_back({1, 2, "taken emit 1 [0 1 2]"});

  // After a forged pair (one packet taken at the jump) the first distinct
  // late packet opens its block again.
  std::vector<Step> followed = forged_jump;
  followed.push_back({1, 0, "later loss", kFollowed + std::to_string(kForged) + " to block 1"});
  for (int id = 0; id < 2; ++id) followed.push_back({1, id, "taken"});
  followed.push_back({1, 2, "taken emit 1 [0 1 2]"});
  followed.push_back({1, 0, "taken"});  // replayed: a duplicate now
  followed.push_back({2, 0, "later loss"});
  followed.push_back({2, 0, "taken"});
  followed.push_back({2, 1, "taken"});
  followed.push_back({2, 2, "taken emit 2 [0 1 2]"});

  // Packets of the block the jump left (emitted already) never count.
  std::vector<Step> emitted_replayed = forged_jump;
  for (int round = 0; round < 4; ++round) {
    for (int id = 0; id < 5; ++id) emitted_replayed.push_back({0, id, "taken"});
  }
  emitted_replayed.push_back({kForged, 0, "taken"});

  // A packet of the current block in between starts the count again, and
  // adds to what speaks for the jump.
  std::vector<Step> interrupted = forged_jump;
  interrupted.push_back({kForged, 0, "taken"});
  for (int id = 0; id < 5; ++id) {
    interrupted.push_back({1, id, "taken"});
    interrupted.push_back({kForged, 0, "taken"});
  }

  // From a first block other than 0 with much of it taken, the run must
  // still be longer than max(N, 8): eight distinct late packets are
  // ignored, the ninth opens its block again.
  std::vector<Step> large_block = {{5, 0, "later loss"}};
  for (int id = 0; id < 17; ++id) large_block.push_back({5, id, "taken"});
  large_block.push_back({5, 17, "taken emit 5 [0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17]"});
  large_block.push_back({5, 18, "taken"});
  large_block.push_back({5, 19, "taken"});
  for (int id = 0; id < 5; ++id) large_block.push_back({1, id, "taken"});
  for (int id = 0; id < 3; ++id) large_block.push_back({2, id, "taken"});
  large_block.push_back({2, 3, "later loss", kFollowed + "5 to block 2"});
  large_block.push_back({2, 3, "taken"});

  // The sender's numbering wraps from 2^24 - 1 to 0: a step forward.
  std::vector<Step> wrap = {{kLast, 0, "later loss"}, {kLast, 0, "taken"},
                            {kLast, 1, "taken"},      {kLast, 2, "taken emit 16777215 [0 1 2]"},
                            {0, 0, "later loss"},     {0, 0, "taken"},
                            {0, 1, "taken"},          {0, 2, "taken emit 0 [0 1 2]"},
                            {0, 3, "taken"},          {1, 0, "later loss"},
                            {1, 0, "taken"}};

  // Sealed: late and replayed packets stay late however many come, and a
  // far jump needs no second packet.
  std::vector<Step> sealed_replay = block0;
  sealed_replay.push_back({1, 0, "later loss"});
  sealed_replay.push_back({1, 0, "taken"});
  for (int round = 0; round < 3; ++round) {
    for (int id = 0; id < 5; ++id) sealed_replay.push_back({0, id, "taken"});
  }
  sealed_replay.push_back({1, 1, "taken"});
  sealed_replay.push_back({1, 2, "taken emit 1 [0 1 2]"});
  std::vector<Step> sealed_jump =
      concat(block0, {{kForged, 0, "later loss"}, {kForged, 0, "taken emit 8388592 [0]"}});
  for (int id = 0; id < 5; ++id) sealed_jump.push_back({1, id, "taken"});
  for (int id = 0; id < 5; ++id) sealed_jump.push_back({2, id, "taken"});

  const struct {
    const char* name;
    bool sealed;
    std::vector<Step> steps;
    // Block numbers counted as missed: following the sender back takes back
    // what the jump to the abandoned block counted.
    int64_t blocks_missed;
    int64_t packets_late;
    int64_t packets_inconsistent;
  } scenarios[] = {
      {"one forged packet far ahead", false, lone, 0, 0, 2},
      {"two forged packets far ahead, then the sender", false, followed, 0, 0, 1},
      {"packets of the emitted block replayed", false, emitted_replayed, kForged - 1, 20, 1},
      {"late packets interrupted by the current block", false, interrupted, kForged - 1, 5, 1},
      // Followed back from block 5, the stream counts as one that began at
      // block 2: nothing before it counts as missed.
      {"a run after much of the block came", false, large_block, 0, 8, 0},
      // A first block at 2^24 - 1 counts nothing before it as missed.
      {"numbering wraps", false, wrap, 0, 0, 0},
      {"numbering wraps, sealed", true, wrap, 0, 0, 0},
      {"replayed packets, sealed", true, sealed_replay, 0, 15, 0},
      {"a far jump, sealed", true, sealed_jump, kForged - 1, 10, 0},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Start();
    decoder_->set_authenticated(scenario.sealed);
    for (uint32_t block : {0u, 1u, 2u, 3u, kLast}) AddBlock(block, 3, 5);
    AddBlock(kForged, 1, 2);
    AddBlock(5, 18, 20);
    AddBlock(6, 3, 5);
    Run(scenario.steps);
    EXPECT_EQ(decoder_->stats().blocks_missed, scenario.blocks_missed);
    EXPECT_EQ(decoder_->stats().packets_late, scenario.packets_late);
    EXPECT_EQ(decoder_->stats().packets_inconsistent, scenario.packets_inconsistent);
  }
}

TEST_F(ChannelDecoderTest, FillersCountButNeverStoreOrEmit) {
  Start();
  AddBlock(0, 2, 3);  // sources 0, 1 and a filler
  AddBlock(1, 0, 2);  // fillers only
  AddBlock(2, 1, 1);
  Run({{0, 0, "taken"},
       {0, kFiller, "taken"},
       {0, 1, "taken emit 0 [0 1]"},
       {1, kFiller, "later"},
       {1, kFiller, "taken"},
       {1, kFiller, "taken"},
       // K = 0: an empty set, emitted only when the next block begins.
       {2, 0, "later emit 1 []"},
       {2, 0, "taken emit 2 [0]"}});
}

// Each kind of packet that passes the format checks but would break the
// codec core's limits is dropped with a warning, counted, and the rest of the
// block still decodes exactly.
TEST_F(ChannelDecoderTest, DropsPacketsThatBreakTheCodecLimits) {
  struct Scenario {
    const char* name;
    int max_num_channel_packets;
    int k;
    int n;
    std::vector<Step> steps;
  };
  // Block 0, K = 3, N = 5 unless a scenario says otherwise.
  AddBlock(0, 3, 5);
  const Bytes repair3 = testing::ChannelRepairSymbol(contents(0), 3);
  const Bytes repair4 = testing::ChannelRepairSymbol(contents(0), 4);
  const int so_far = static_cast<int>(std::max(Content(0, 0).size(), Content(0, 2).size())) + 2;
  const Bytes short_repair3(repair3.begin(), repair3.begin() + so_far - 1);
  const Bytes short_repair4(repair4.begin(), repair4.end() - 1);
  const std::string kDropped = "Dropped channel packet ";

  const Scenario scenarios[] = {
      {"K differs from the first packet",
       255,
       3,
       5,
       {{0, 0, "taken"},
        {0, 3, "taken", kDropped + "3 of block 0: K or N differs from the block's first packet.",
         BuildChannelDatagram(repair3, {0, 3, 2, 5})},
        {0, 2, "taken"},
        {0, 4, "taken emit 0 [0 1 2]"},
        {0, 1, "taken"},
        // Five packets were received, the dropped one included.
        {1, 0, "later"}}},
      {"N differs from the first packet",
       255,
       3,
       5,
       {{0, 0, "taken"},
        {0, 1, "taken", kDropped + "1 of block 0: K or N differs from the block's first packet.",
         BuildChannelDatagram(Content(0, 1), {0, 1, 3, 6})},
        {0, 2, "taken"},
        {0, 3, "taken emit 0 [0 1 2]"}}},
      {"empty source payload",
       255,
       3,
       5,
       {{0, 0, "taken"},
        {0, 1, "taken", kDropped + "1 of block 0: empty payload.",
         BuildChannelDatagram({}, {0, 1, 3, 5})},
        {0, 2, "taken"},
        {0, 3, "taken emit 0 [0 1 2]"}}},
      {"empty repair payload",
       255,
       3,
       5,
       {{0, 0, "taken"},
        {0, 3, "taken", kDropped + "3 of block 0: empty payload.",
         BuildChannelDatagram({}, {0, 3, 3, 5})},
        {0, 2, "taken"},
        {0, 4, "taken emit 0 [0 1 2]"}}},
      {"repair shorter than the sources so far",
       255,
       3,
       5,
       {{0, 0, "taken"},
        {0, 2, "taken"},
        {0, 3, "taken",
         kDropped + "3 of block 0: repair payload shorter than the block's symbol length.",
         BuildChannelDatagram(short_repair3, {0, 3, 3, 5})},
        {0, 4, "taken emit 0 [0 1 2]"}}},
      {"repair shorter than an earlier repair",
       255,
       3,
       5,
       {{0, 0, "taken"},
        {0, 3, "taken"},
        {0, 4, "taken",
         kDropped + "4 of block 0: repair payload shorter than the block's symbol length.",
         BuildChannelDatagram(short_repair4, {0, 4, 3, 5})},
        {0, 2, "taken emit 0 [0 1 2]"}}},
      {"packet ids at or above the maximum",
       6,
       3,
       8,
       {{0, 0, "taken"},
        {0, 6, "taken",
         kDropped + "6 of block 0: packet ID at or above the maximum number of channel packets."},
        {0, 2, "taken"},
        {0, 7, "taken",
         kDropped + "7 of block 0: packet ID at or above the maximum number of channel packets."},
        {0, 5, "taken emit 0 [0 1 2]"}}},
      {"a block with more sources than slots",
       4,
       5,
       6,
       {{0, 0, "taken"},
        {0, 1, "taken"},
        {0, 2, "taken"},
        {0, 3, "taken"},
        {0, 4, "taken",
         kDropped + "4 of block 0: packet ID at or above the maximum number of channel packets."},
        {0, 5, "taken",
         kDropped + "5 of block 0: packet ID at or above the maximum number of channel packets."},
        {1, 0, "later emit 0 [0 1 2 3 -]"}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Start(scenario.max_num_channel_packets);
    AddBlock(0, scenario.k, scenario.n);
    AddBlock(1, 1, 1);
    Run(scenario.steps);
  }
}

std::string NonZeroCounters(const ChannelDecoderStats& stats) {
  return testing::NonZeroCounters(testing::DecoderCounters(stats));
}

// Every packet lands in exactly one packet counter and every emitted block in
// one block counter, whatever the arrival pattern. Packets are fed as the
// player feeds them: one that begins a later block is handed in again.
TEST_F(ChannelDecoderTest, CountsEveryPacketAndBlockOnce) {
  struct Scenario {
    const char* name;
    bool defer;
    std::vector<std::pair<uint32_t, int>> packets;  // block, packet id
    std::string counters;
  };
  // Blocks of K = 3, N = 5 (ids 3 and 4 repair), except block 5: K = 2, N = 3,
  // which may also carry fillers.
  const Scenario scenarios[] = {
      {"complete block; the repairs after it rebuilt nothing",
       false,
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}},
       "source=4 fec=2 complete=1 discarded=2"},
      {"one source rebuilt by the first repair, the second one discarded",
       false,
       {{0, 0}, {0, 2}, {0, 3}, {0, 4}, {1, 0}},
       "source=3 fec=2 lost=1 rebuilt=1 repaired=1 discarded=1"},
      {"repairs alone rebuild two sources",
       false,
       {{0, 4}, {0, 3}, {0, 1}, {1, 0}},
       "source=2 fec=2 lost=2 rebuilt=1 repaired=2"},
      {"too few packets: beyond repair, its repair discarded",
       false,
       {{0, 0}, {0, 3}, {1, 0}},
       "source=2 fec=1 lost=3 beyond_repair=1 discarded=1"},
      {"duplicates before and after the block was emitted",
       false,
       {{0, 0}, {0, 0}, {0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 3}, {1, 0}},
       "source=4 fec=1 duplicated=3 lost=1 complete=1 discarded=1"},
      {"fillers share an id but are not duplicates",
       false,
       {{5, kFiller}, {5, kFiller}, {5, 0}, {5, 1}, {6, 0}},
       "source=3 filler=2 complete=1"},
      {"a packet of the block before is late",
       false,
       {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {0, 3}, {1, 1}, {0, 4}, {1, 2}},
       "source=6 late=2 lost=2 complete=2"},
      {"skipped block numbers are missed, not lost",
       false,
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {4, 0}},
       "source=4 fec=2 missed=3 complete=1 discarded=2"},
      {"deferred: the block is rebuilt when the next begins, with what it needs",
       true,
       {{0, 0}, {0, 3}, {0, 4}, {0, 1}, {1, 0}},
       "source=3 fec=2 lost=1 rebuilt=1 repaired=1 discarded=1"},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Start(ChannelPacket::kMaxNumPacketsInBlock, scenario.defer);
    for (uint32_t block : {0u, 1u, 4u, 6u}) AddBlock(block, 3, 5);
    AddBlock(5, 2, 3);
    for (const auto& [block, id] : scenario.packets) {
      if (Feed(Datagram(block, id)).rfind("later", 0) == 0) Feed(Datagram(block, id));
    }
    EXPECT_EQ(NonZeroCounters(decoder_->stats()), scenario.counters);
  }
}

// One stream, begun at block numbers all over the 24-bit space (through the
// wrap from 2^24 - 1 to 0 where it begins near the top), gives the same
// counters and the same blocks, clear or sealed: nothing before the first
// block counts as missed, and no counter depends on where the numbers are.
TEST_F(ChannelDecoderTest, CountersDoNotDependOnWhereTheNumbersBegin) {
  // Relative block, packet id (K = 3, N = 5: ids 3 and 4 are repairs).
  const std::vector<std::pair<uint32_t, int>> stream = {
      {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4},  // complete, repairs discarded
      {1, 0}, {1, 2}, {1, 3},                  // source 1 rebuilt
      {3, 0}, {3, 1}, {3, 1}, {1, 4}, {3, 2},  // block 2 missed; a duplicate, a late packet
      {4, 0},                                  // beyond repair
      {7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4},  // blocks 5 and 6 missed
      {8, 4}, {8, 3}, {8, 1},                  // sources 0 and 2 rebuilt
      {9, 0}, {9, 1}, {9, 2}};                 // emitted, never closed
  const std::string expected =
      "source=16 fec=7 duplicated=1 late=1 lost=10 missed=3 complete=4 rebuilt=2 "
      "beyond_repair=1 repaired=3 discarded=4";
  for (const bool sealed : {false, true}) {
    for (const uint32_t first :
         {0u, 1u, 0x7FFFFFu, 0x800000u, 0xFFFFFFu - 150, 0xFFFFFFu - 4, 0xFFFFFFu}) {
      SCOPED_TRACE(std::string(sealed ? "sealed" : "clear") + ", first block " +
                   std::to_string(first));
      Start();
      decoder_->set_authenticated(sealed);
      auto block_of = [first](uint32_t relative) { return (first + relative) & 0xFFFFFF; };
      for (uint32_t relative = 0; relative < 10; ++relative) AddBlock(block_of(relative), 3, 5);
      std::vector<std::string> emitted;
      for (const auto& [relative, id] : stream) {
        for (int call = 0; call < 2; ++call) {
          const std::string outcome = Feed(Datagram(block_of(relative), id));
          const size_t at = outcome.find(" emit ");
          if (at != std::string::npos) {
            // The block relative to the first, and its entries.
            const size_t end = outcome.find(' ', at + 6);
            const uint32_t block = static_cast<uint32_t>(std::stoul(outcome.substr(at + 6)));
            emitted.push_back(std::to_string((block - first) & 0xFFFFFF) +
                              outcome.substr(end, outcome.find(']') + 1 - end));
          }
          if (outcome.rfind("later", 0) != 0) break;
        }
      }
      EXPECT_EQ(NonZeroCounters(decoder_->stats()), expected);
      EXPECT_EQ(emitted,
                (std::vector<std::string>{"0 [0 1 2]", "1 [0 1 2]", "3 [0 1 2]", "4 [0 - -]",
                                          "7 [0 1 2]", "8 [0 1 2]", "9 [0 1 2]"}));
    }
  }
}

TEST_F(ChannelDecoderTest, CountsPacketsThatDisagreeWithTheirBlock) {
  Start(6);
  AddBlock(0, 3, 8);
  AddBlock(1, 1, 1);
  const Bytes other_k = BuildChannelDatagram(Content(0, 1), {0, 1, 2, 8});
  for (const Bytes& datagram :
       {Datagram(0, 0), other_k, Datagram(0, 6), Datagram(0, 1), Datagram(0, 2), Datagram(1, 0)}) {
    if (Feed(datagram).rfind("later", 0) == 0) Feed(datagram);
  }
  // The dropped packets count toward the block's datagrams, so 8 - 5 are lost.
  // A real packet after a refused one with its id is no duplicate.
  EXPECT_EQ(NonZeroCounters(decoder_->stats()), "source=4 inconsistent=2 lost=3 complete=2");
}

TEST_F(ChannelDecoderTest, DropsAnEmptyPacket) {
  Start();
  std::vector<ContentPacket> content_packets;
  int block_id = kNotSet;
  bool has_loss = true;
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(
      decoder_->ProcessChannelPacket(ChannelPacket(), &content_packets, &block_id, &has_loss));
  EXPECT_TRUE(content_packets.empty());
  EXPECT_EQ(block_id, kNotSet);
  EXPECT_FALSE(has_loss);
  EXPECT_EQ(capture.Count("Dropped an invalid channel packet."), 1);
}

// Block 1 with K = 2 and N = 3 as bytes on the wire; source 0 is lost and
// rebuilt from repair packet 2.
TEST_F(ChannelDecoderTest, RebuildsWorkedExampleBlock) {
  Bytes source1 = {0x64, 0x65, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03};
  Bytes repair2 = {0x00, 0xF6, 0x67, 0x93, 0x21, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03};
  contents_[1] = {{0x61, 0x62, 0x63}, {0x64, 0x65}};
  // The builder agrees with the wire bytes.
  EXPECT_EQ(BuildChannelBlock(1, contents_[1], 3)[2], repair2);

  Start();
  EXPECT_EQ(Feed(source1), "later loss");
  EXPECT_EQ(Feed(source1), "taken");
  EXPECT_EQ(Feed(repair2), "taken emit 1 [0 1]");
}

// Emitted content packets view the codec core's slots, valid until the next
// call, and carry exactly the received payload bytes.
TEST_F(ChannelDecoderTest, ContentPacketsViewTheStoredSymbols) {
  Start();
  AddBlock(0, 2, 2);
  std::vector<ContentPacket> content_packets;
  int block_id = kNotSet;
  bool has_loss = false;
  Bytes first = Datagram(0, 0);
  Bytes second = Datagram(0, 1);
  ASSERT_TRUE(decoder_->ProcessChannelPacket(ViewChannelDatagram(&first), &content_packets,
                                             &block_id, &has_loss));
  ASSERT_TRUE(decoder_->ProcessChannelPacket(ViewChannelDatagram(&second), &content_packets,
                                             &block_id, &has_loss));
  ASSERT_EQ(content_packets.size(), 2u);
  // Overwriting the datagrams does not change the emitted content.
  std::fill(first.begin(), first.end(), 0xAA);
  std::fill(second.begin(), second.end(), 0xAA);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ContentPacket& entry = content_packets[i];
    EXPECT_EQ(Bytes(entry.payload(), entry.payload() + entry.payload_length()), contents(0)[i]);
    EXPECT_EQ(entry.buffer().capacity(), ChannelPacket::kMaxLength - 2);
  }
  EXPECT_NE(content_packets[0].payload(), content_packets[1].payload());
}

// Random datagrams that pass the format checks (any K, N, packet id and
// payload length, blocks going back and forth) never stop the process, every
// emitted entry fits a slot, and a clean block afterwards decodes exactly.
TEST_F(ChannelDecoderTest, RandomValidDatagramsNeverStopTheDecoder) {
  std::mt19937 random(20261222);
  for (int max_num_channel_packets : {1, 8, 255}) {
    SCOPED_TRACE(max_num_channel_packets);
    Start(max_num_channel_packets);
    uint32_t block = 0;
    std::vector<ContentPacket> content_packets;
    int block_id = kNotSet;
    bool has_loss = false;
    for (int i = 0; i < 4000; ++i) {
      if (random() % 8 == 0) block += 1 + random() % 2;
      const uint32_t packet_block = random() % 16 == 0 && block > 0 ? block - 1 : block;
      const int n = 1 + static_cast<int>(random() % 20);
      const int k = static_cast<int>(random() % (n + 1));
      int id = static_cast<int>(random() % n);
      if (k < n && random() % 6 == 0) id = kFiller;
      Bytes payload(random() % 3 == 0 ? 0 : random() % 40, static_cast<uint8_t>(random()));
      if (random() % 50 == 0)
        payload.resize(ChannelPacket::kMaxLength - ChannelPacket::kTrailerLength);
      Bytes datagram = BuildChannelDatagram(payload, {packet_block, id, k, n});
      const ChannelPacket packet = ViewChannelDatagram(&datagram);
      ASSERT_TRUE(packet.IsValid());
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (decoder_->ProcessChannelPacket(packet, &content_packets, &block_id, &has_loss)) break;
      }
      for (const ContentPacket& entry : content_packets) {
        ASSERT_LE(entry.payload_length(), ChannelPacket::kMaxLength - 2);
      }
    }
    // As far ahead as a clear packet goes alone.
    const uint32_t clean = block + ChannelDecoder::kMaxUnconfirmedJump;
    AddBlock(clean, 1, 2);
    // The last random block may still be open and is emitted by this call.
    const std::string switched = Feed(Datagram(clean, 1));
    EXPECT_EQ(switched.substr(0, 5), "later");
    EXPECT_EQ(switched.substr(switched.size() - 5), " loss");
    const std::string emitted = "taken emit " + std::to_string(clean) + " [0]";
    if (max_num_channel_packets == 1) {
      // Repair packet 1 has no slot: dropped, and source 0 completes the block.
      EXPECT_EQ(Feed(Datagram(clean, 1)), "taken");
      EXPECT_EQ(Feed(Datagram(clean, 0)), emitted);
    } else {
      EXPECT_EQ(Feed(Datagram(clean, 1)), emitted);
    }
  }
}

TEST(ChannelDecoderDeathTest, NotResubmittingThePacketOfALaterBlockIsFatal) {
  ChannelDecoder decoder(8);
  Bytes block0 = BuildChannelDatagram({1}, {0, 0, 1, 2});
  Bytes block1 = BuildChannelDatagram({1}, {1, 0, 1, 2});
  Bytes block2 = BuildChannelDatagram({1}, {2, 0, 1, 2});
  std::vector<ContentPacket> content_packets;
  int block_id = kNotSet;
  bool has_loss = false;
  ASSERT_TRUE(decoder.ProcessChannelPacket(ViewChannelDatagram(&block0), &content_packets,
                                           &block_id, &has_loss));
  ASSERT_FALSE(decoder.ProcessChannelPacket(ViewChannelDatagram(&block1), &content_packets,
                                            &block_id, &has_loss));
  EXPECT_DEATH((void)decoder.ProcessChannelPacket(ViewChannelDatagram(&block2), &content_packets,
                                                  &block_id, &has_loss),
               "Number of received channel packets cannot be 0 in block 1");
}

TEST(ChannelDecoderDeathTest, MoreSlotsThanABlockCanHaveIsFatal) {
  EXPECT_DEATH(ChannelDecoder decoder(256),
               "Check failed: max_num_channel_packets_ <= ChannelPacket::kMaxNumPacketsInBlock");
}

}  // namespace
}  // namespace cloud::zentrik::media::video
