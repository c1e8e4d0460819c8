/*
 * Drives the pacer with made-up times, so nothing sleeps and results are exact. Each send asks for
 * the earliest time and then spends it, since only spending moves the schedule.
 */
#include "media/common/registration_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace cloud::zentrik::media {
namespace {

constexpr int64_t kPeriodUs = RegistrationPacer::kPeriodMs * 1000;

// Spends at the earliest allowed time from |now_us| on, |count| times;
// returns the time of the last one.
int64_t SpendAtEarliest(RegistrationPacer* pacer, int64_t now_us, int count) {
  int64_t at = now_us;
  for (int i = 0; i < count; ++i) {
    // Each result feeds the next query, so time never runs backwards.
    at = pacer->EarliestMicros(at);
    pacer->Spend(at);
  }
  return at;
}

TEST(RegistrationPacerTest, ABurstAtOnceThenOnePerPeriod) {
  RegistrationPacer pacer;
  const int64_t start = 5000000;
  for (int i = 0; i < RegistrationPacer::kBurst; ++i) {
    EXPECT_EQ(pacer.EarliestMicros(start), start) << i;
    pacer.Spend(start);
  }
  for (int i = 1; i <= 5; ++i) {
    const int64_t at = pacer.EarliestMicros(start);
    // Eight spends put the schedule at start + 80000; less seven periods of 10000, the next send
    // is due at start + 10000.
    EXPECT_EQ(at, start + i * kPeriodUs) << i;
    pacer.Spend(at);
  }
}

TEST(RegistrationPacerTest, TheAllowanceGrowsBackWhileQuietButNoFurtherThanTheBurst) {
  struct Case {
    const char* name;
    int64_t quiet_us;
    int at_once;
  } cases[] = {{"one period", kPeriodUs, 1},
               {"three and a half periods", 3 * kPeriodUs + kPeriodUs / 2, 3},
               {"an hour", int64_t{3600} * 1000000, RegistrationPacer::kBurst}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationPacer pacer;
    const int64_t start = 1000000;
    // Uses up the burst and three paced sends, leaving the schedule eight periods past last. After
    // 35000 quiet microseconds three sends fit, as the fourth is due at last + 40000.
    const int64_t last = SpendAtEarliest(&pacer, start, RegistrationPacer::kBurst + 3);
    const int64_t later = last + c.quiet_us;
    int at_once = 0;
    while (pacer.EarliestMicros(later) == later) {
      pacer.Spend(later);
      ++at_once;
      // Ends the loop if the pacer never holds back.
      ASSERT_LE(at_once, RegistrationPacer::kBurst);
    }
    EXPECT_EQ(at_once, c.at_once);
  }
}

}  // namespace
}  // namespace cloud::zentrik::media
