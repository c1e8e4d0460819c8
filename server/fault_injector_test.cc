/*
 * Checks the fault injector by sending numbered datagrams through it and reading the numbers back.
 * Tagged writes the number into the bytes, RunInjector feeds a run and flushes it, and Arrivals
 * turns the output into a list of indices to compare. Tests that need to see single steps call
 * Process themselves. Seeds are fixed, so the statistical checks give the same result on each run,
 * but a change to how the injector draws its numbers can move them.
 */
#include "server/fault_injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace cloud::zentrik::server {
namespace {

using Datagrams = std::vector<std::vector<uint8_t>>;

constexpr int kTagLength = 4;

// Datagram |index|: its index in four bytes, then filler up to 32 bytes.
std::vector<uint8_t> Tagged(int index) {
  std::vector<uint8_t> bytes(32, 0xA5);
  // Low byte first: index 300 becomes 0x2C, 0x01, 0, 0.
  for (int i = 0; i < kTagLength; ++i) bytes[i] = static_cast<uint8_t>(index >> (8 * i));
  return bytes;
}

// Needs the first four bytes present and intact, so it does not suit truncated, corrupted or
// garbage datagrams.
int TagOf(const std::vector<uint8_t>& bytes) {
  int index = 0;
  for (int i = 0; i < kTagLength; ++i) index |= bytes[i] << (8 * i);
  return index;
}

Datagrams RunInjector(const FaultOptions& options, int count, FaultCounts* counts = nullptr) {
  FaultInjector injector(options);
  Datagrams output;
  for (int i = 0; i < count; ++i) injector.Process(Tagged(i), &output);
  // Without the flush, datagrams still held at the end would look lost.
  injector.Flush(&output);
  if (counts != nullptr) *counts = injector.counts();
  return output;
}

// Indices of the datagrams that arrived (at least once), in arrival order.
std::vector<int> Arrivals(const Datagrams& datagrams) {
  std::vector<int> indices;
  for (const auto& datagram : datagrams) indices.push_back(TagOf(datagram));
  return indices;
}

TEST(FaultInjectorTest, NoFaultsPassesEverythingInOrder) {
  FaultCounts counts;
  const Datagrams output = RunInjector(FaultOptions(), 100, &counts);
  ASSERT_EQ(output.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(output[i], Tagged(i));
  EXPECT_EQ(counts.datagrams, 100);
  EXPECT_FALSE(FaultOptions().enabled());
}

// Switches on every kind of fault. The burst exit and loss rates and the reorder window keep their
// defaults.
FaultOptions AllFaults(uint64_t seed) {
  FaultOptions options;
  options.seed = seed;
  options.loss_rate = 0.05;
  options.burst_enter_rate = 0.02;
  options.drop_indices = {3, 4};
  options.duplicate_rate = 0.05;
  options.reorder_rate = 0.05;
  options.corrupt_rate = 0.05;
  options.truncate_rate = 0.05;
  options.garbage_rate = 0.05;
  options.wrong_key_rate = 0.05;
  options.oversize_rate = 0.05;
  return options;
}

TEST(FaultInjectorTest, SameSeedRepeatsTheRunExactly) {
  // The comparison covers contents, lengths and order of the whole output.
  const Datagrams first = RunInjector(AllFaults(7), 2000);
  EXPECT_EQ(RunInjector(AllFaults(7), 2000), first);
  EXPECT_NE(RunInjector(AllFaults(8), 2000), first);

  // The wrong-key choice does not show in the output, because the sealing is left to the caller,
  // so two injectors are compared step by step.
  FaultInjector a(AllFaults(7));
  FaultInjector b(AllFaults(7));
  Datagrams sink;
  for (int i = 0; i < 500; ++i) {
    // Asked before Process, while the counter still names datagram i.
    EXPECT_EQ(a.UsesWrongKey(), b.UsesWrongKey());
    EXPECT_EQ(a.UsesWrongKey(), a.UsesWrongKey());
    a.Process(Tagged(i), &sink);
    b.Process(Tagged(i), &sink);
  }
}

TEST(FaultInjectorTest, OneFaultDoesNotMoveAnotherFaultsPattern) {
  FaultOptions loss_only;
  loss_only.seed = 11;
  loss_only.loss_rate = 0.2;
  FaultOptions with_duplicates = loss_only;
  with_duplicates.duplicate_rate = 0.3;
  with_duplicates.garbage_rate = 0.3;

  // Despite its name this holds the indices that arrived when loss was the only fault.
  std::vector<int> lost_alone = Arrivals(RunInjector(loss_only, 1000));
  std::vector<int> with_others;
  for (const auto& datagram : RunInjector(with_duplicates, 1000)) {
    // Leaves out garbage by its length and last byte. A random datagram passes with a chance of 1
    // in 540 * 256 = 138240.
    if (datagram.size() == 32 && datagram[31] == 0xA5) with_others.push_back(TagOf(datagram));
  }
  // std::unique removes neighbouring repeats, which is enough here: with no reordering and the
  // garbage gone, a duplicate sits next to its original.
  with_others.erase(std::unique(with_others.begin(), with_others.end()), with_others.end());
  EXPECT_EQ(with_others, lost_alone);
}

TEST(FaultInjectorTest, DropsChosenIndices) {
  FaultOptions options;
  options.drop_indices = {0, 5, 99};
  FaultCounts counts;
  const std::vector<int> arrived = Arrivals(RunInjector(options, 100, &counts));
  EXPECT_EQ(arrived.size(), 97u);
  for (int dropped : {0, 5, 99}) {
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), dropped), 0) << dropped;
  }
  EXPECT_EQ(counts.dropped_by_index, 3);
}

TEST(FaultInjectorTest, RandomLossMatchesItsRate) {
  FaultOptions options;
  options.seed = 3;
  options.loss_rate = 0.1;
  FaultCounts counts;
  const size_t arrived = RunInjector(options, 20000, &counts).size();
  // Loss is the only fault, so each datagram either arrives or is counted as lost.
  EXPECT_EQ(arrived + counts.lost_at_random, 20000u);
  // The standard deviation is sqrt(0.1 * 0.9 / 20000), about 0.002, so the margin is more than
  // four of them.
  EXPECT_NEAR(counts.lost_at_random / 20000.0, 0.1, 0.01);
}

TEST(FaultInjectorTest, BurstLossComesInRuns) {
  FaultOptions options;
  options.seed = 5;
  options.burst_enter_rate = 0.01;
  options.burst_exit_rate = 0.25;  // mean burst of 4 datagrams
  FaultCounts counts;
  const std::vector<int> arrived = Arrivals(RunInjector(options, 50000, &counts));
  std::vector<bool> lost(50000, true);
  for (int index : arrived) lost[index] = false;
  int bursts = 0;
  // Counts a burst at its first lost index. Losing 5, 6, 7 and 20 gives two bursts and a mean
  // length of 2.
  for (int i = 0; i < 50000; ++i) bursts += lost[i] && (i == 0 || !lost[i - 1]);
  // Guards the division below and makes sure that there are enough bursts for a mean; about 480
  // are expected.
  ASSERT_GT(bursts, 50);
  const double mean_burst = static_cast<double>(counts.lost_in_bursts) / bursts;
  // The loss rate in the bad state defaults to 1.0 and the datagram that leaves it is delivered,
  // so one run of losses is one stay in the bad state, lasting 1 / 0.25 = 4 datagrams on average.
  EXPECT_NEAR(mean_burst, 4.0, 0.6);
  // Stationary share of the bad state: 0.01 / (0.01 + 0.25).
  EXPECT_NEAR(counts.lost_in_bursts / 50000.0, 0.0385, 0.01);
}

TEST(FaultInjectorTest, DuplicatesFollowTheirOriginal) {
  FaultOptions options;
  // A rate of 1.0 hits each time, because the draws stay below 1.
  options.duplicate_rate = 1.0;
  const std::vector<int> arrived = Arrivals(RunInjector(options, 10));
  EXPECT_EQ(arrived,
            std::vector<int>({0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}));
}

TEST(FaultInjectorTest, ReorderingStaysWithinTheWindowAndLosesNothing) {
  FaultOptions options;
  options.seed = 9;
  options.reorder_rate = 0.3;
  options.reorder_window = 4;
  FaultCounts counts;
  const std::vector<int> arrived = Arrivals(RunInjector(options, 1000, &counts));
  ASSERT_EQ(arrived.size(), 1000u);
  std::vector<int> sorted = arrived;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, the arrivals must be exactly 0 to 999: nothing missing and nothing doubled.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
  // About 300 of the 1000 are expected to be held.
  EXPECT_GT(counts.reordered, 200);
  int out_of_order = 0;
  for (int position = 0; position < 1000; ++position) {
    // A held datagram is overtaken by at most 4 later ones.
    EXPECT_LE(position - arrived[position], 4) << "datagram " << arrived[position];
    if (position > 0 && arrived[position] < arrived[position - 1]) ++out_of_order;
  }
  EXPECT_GT(out_of_order, 100);
}

TEST(FaultInjectorTest, EveryDatagramHeldIsReleasedByLaterTraffic) {
  FaultOptions options;
  options.reorder_rate = 1.0;
  // A window of 1 leaves 1 as the only possible delay.
  options.reorder_window = 1;
  FaultInjector injector(options);
  Datagrams output;
  injector.Process(Tagged(0), &output);
  EXPECT_TRUE(output.empty());
  // Releases datagram 0 but is held itself, which shows that a datagram does not count as
  // overtaking itself.
  injector.Process(Tagged(1), &output);
  EXPECT_EQ(Arrivals(output), std::vector<int>({0}));
  injector.Flush(&output);
  EXPECT_EQ(Arrivals(output), std::vector<int>({0, 1}));
}

TEST(FaultInjectorTest, CorruptionFlipsExactlyOneBitAndTruncationShortens) {
  FaultOptions corrupt;
  corrupt.corrupt_rate = 1.0;
  FaultOptions truncate;
  truncate.truncate_rate = 1.0;
  FaultInjector corrupter(corrupt);
  FaultInjector truncater(truncate);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> original = Tagged(i);
    Datagrams corrupted;
    corrupter.Process(original, &corrupted);
    ASSERT_EQ(corrupted.size(), 1u);
    ASSERT_EQ(corrupted[0].size(), original.size());
    int flipped_bits = 0;
    for (size_t b = 0; b < original.size(); ++b) {
      // XOR leaves a one wherever the two bytes differ, and the popcount adds those up.
      flipped_bits += __builtin_popcount(original[b] ^ corrupted[0][b]);
    }
    EXPECT_EQ(flipped_bits, 1);

    Datagrams truncated;
    truncater.Process(original, &truncated);
    ASSERT_EQ(truncated.size(), 1u);
    EXPECT_LT(truncated[0].size(), original.size());
    // What is left must be an unchanged beginning of the original.
    EXPECT_TRUE(std::equal(truncated[0].begin(), truncated[0].end(), original.begin()));
  }
  EXPECT_EQ(corrupter.counts().corrupted, 200);
  EXPECT_EQ(truncater.counts().truncated, 200);
}

TEST(FaultInjectorTest, OversizingKeepsTheDatagramAndAppendsPastTheLargestChannelPacket) {
  FaultOptions options;
  options.seed = 4;
  options.oversize_rate = 0.5;
  FaultCounts counts;
  const Datagrams output = RunInjector(options, 400, &counts);
  ASSERT_EQ(output.size(), 400u);
  int oversized = 0;
  std::map<size_t, int> lengths;
  // Lengthening neither drops nor moves a datagram, so output[i] belongs to datagram i.
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> original = Tagged(i);
    ASSERT_TRUE(std::equal(original.begin(), original.end(), output[i].begin()));
    if (output[i].size() == original.size()) continue;
    ++oversized;
    ++lengths[output[i].size()];
    EXPECT_GE(output[i].size(), 541u);
    EXPECT_LE(output[i].size(), static_cast<size_t>(FaultInjector::kMaxOversizedLength));
  }
  EXPECT_EQ(counts.oversized, oversized);
  // 400 draws at 0.5 have mean 200 and standard deviation 10, so the margin is four deviations.
  EXPECT_NEAR(oversized, 200, 40);
  // About 200 lengths drawn from 932 possible values should rarely coincide; a fixed or narrow
  // length would fail here.
  EXPECT_GT(lengths.size(), 100u);
}

TEST(FaultInjectorTest, GarbageFollowsTheDatagramWithinDatagramSize) {
  FaultOptions options;
  options.garbage_rate = 1.0;
  options.loss_rate = 1.0;  // garbage is independent of the real datagram's fate
  FaultCounts counts;
  const Datagrams output = RunInjector(options, 300, &counts);
  // All the real datagrams are lost, so these 300 are garbage alone, one for each call.
  ASSERT_EQ(output.size(), 300u);
  std::map<size_t, int> lengths;
  for (const auto& datagram : output) {
    ASSERT_GE(datagram.size(), 1u);
    ASSERT_LE(datagram.size(), static_cast<size_t>(FaultInjector::kMaxGarbageLength));
    ++lengths[datagram.size()];
  }
  // 300 draws over 540 lengths give about 230 different ones on average.
  EXPECT_GT(lengths.size(), 200u);  // lengths spread over the range
  EXPECT_EQ(counts.garbage, 300);
}

TEST(FaultInjectorTest, ValidateNamesTheBadSetting) {
  struct Case {
    FaultOptions options;
    std::string reason;
  };
  // Each case starts from valid defaults and breaks one setting, so just one reason can apply.
  std::vector<Case> cases(4);
  cases[0].options.loss_rate = 1.5;
  cases[0].reason = "The loss rate must lie between 0 and 1.";
  cases[1].options.wrong_key_rate = -0.1;
  cases[1].reason = "The wrong key rate must lie between 0 and 1.";
  // The window is checked only while the reorder rate is above 0, so this case needs both
  // settings.
  cases[2].options.reorder_rate = 0.1;
  cases[2].options.reorder_window = 0;
  cases[2].reason = "The reorder window must be at least 1.";
  cases[3].options.drop_indices = {-1};
  cases[3].reason = "Datagram indices to drop must not be negative.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(c.options.Validate(), c.reason);
  }
  EXPECT_EQ(AllFaults(1).Validate(), "");
}

}  // namespace
}  // namespace cloud::zentrik::server
