#include "media/common/replay_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cloud::zentrik::media {
namespace {

constexpr Nonce kMax = std::numeric_limits<Nonce>::max();
// A clock-based first nonce: some millisecond in the upper half.
constexpr Nonce kStart = Nonce{0x1234ABCD} << 32;

// One step of a scenario: a nonce handed to Accept and what must happen.
struct Step {
  Nonce nonce;
  bool accepted;
  bool newest;
};

TEST(ReplayWindowTest, RefusesRepeatsAndNoncesOlderThanTheWindow) {
  constexpr Nonce kBehind = ReplayWindow::kSize - 1;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } scenarios[] = {
      {"in order, then each again",
       {{kStart, true, true},
        {kStart + 1, true, true},
        {kStart + 2, true, true},
        {kStart, false, false},
        {kStart + 2, false, false}}},
      {"out of order within the window: each once, none newest",
       {{kStart + 10, true, true},
        {kStart + 3, true, false},
        {kStart + 10 - kBehind, true, false},
        {kStart + 3, false, false},
        {kStart + 11, true, true}}},
      {"just older than the window",
       {{kStart + 100, true, true},
        {kStart + 100 - kBehind, true, false},
        {kStart + 100 - kBehind - 1, false, false}}},
      {"a jump of the window's size or more forgets what lay below",
       {{kStart, true, true},
        {kStart + ReplayWindow::kSize, true, true},
        {kStart + 1, true, false},
        {kStart, false, false},
        {kStart + 5 * ReplayWindow::kSize, true, true},
        {kStart + ReplayWindow::kSize, false, false}}},
      {"a later encryptor of the same sender (a restart) starts above",
       {{kStart + 7, true, true},
        {kStart + (Nonce{1} << 32), true, true},
        {kStart + 8, false, false}}},
      {"the ends of the range",
       {{0, true, true}, {0, false, false}, {kMax, true, true}, {kMax, false, false}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ReplayWindow window;
    EXPECT_FALSE(window.any());
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const Nonce highest_before = window.highest();
      EXPECT_EQ(window.IsFresh(step.nonce), step.accepted);
      bool newest = !step.newest;
      EXPECT_EQ(window.Accept(step.nonce, &newest), step.accepted);
      EXPECT_EQ(newest, step.newest);
      if (!step.accepted) {
        EXPECT_EQ(window.highest(), highest_before);
      }
      EXPECT_TRUE(window.any());
    }
  }
}

// What a receiver does at the start of a handshake: everything up to what
// it has seen is closed, even nonces of the window it never got.
TEST(ReplayWindowTest, RefuseUpToClosesEverythingUpToTheNonce) {
  ReplayWindow window;
  ASSERT_TRUE(window.Accept(kStart + 5));
  ASSERT_TRUE(window.Accept(kStart + 2));
  window.RefuseUpTo(kStart + 5);
  for (Nonce nonce : {kStart + 3, kStart + 4, kStart + 5, kStart}) {
    EXPECT_FALSE(window.IsFresh(nonce)) << nonce - kStart;
  }
  EXPECT_TRUE(window.Accept(kStart + 6));
  EXPECT_EQ(window.highest(), kStart + 6);

  // Closing below the highest keeps the highest; on an empty window it
  // closes from the given nonce down.
  window.RefuseUpTo(kStart);
  EXPECT_EQ(window.highest(), kStart + 6);
  EXPECT_TRUE(window.Accept(kStart + 7));
  ReplayWindow fresh;
  fresh.RefuseUpTo(kStart);
  EXPECT_TRUE(fresh.any());
  EXPECT_FALSE(fresh.IsFresh(kStart));
  EXPECT_FALSE(fresh.IsFresh(0));
  bool newest = false;
  EXPECT_TRUE(fresh.Accept(kStart + 1, &newest));
  EXPECT_TRUE(newest);
}

}  // namespace
}  // namespace cloud::zentrik::media
