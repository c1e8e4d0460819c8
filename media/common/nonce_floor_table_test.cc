/*
 * Exercises the table through local instances, so no test sees entries left by another. Keys come
 * from a small generator of repeated bytes and pass through the real fingerprint function. The
 * tests cover the per-key maximum, replacement once the table is full, and how fingerprints
 * differ.
 */
#include "media/common/nonce_floor_table.h"

#include <gtest/gtest.h>

#include <string>

namespace cloud::zentrik::media {
namespace {

NonceFloorTable::Fingerprint KeyNumber(int i) {
  return NonceFloorTable::FingerprintOf(std::string(16, static_cast<char>(i)));
}

TEST(NonceFloorTableTest, KeepsTheHighestNoncePerKey) {
  NonceFloorTable table;
  Nonce highest = 0;
  EXPECT_FALSE(table.Highest(KeyNumber(1), &highest));
  table.Record(KeyNumber(1), 500);
  // Arrives after 500 and must not lower it.
  table.Record(KeyNumber(1), 200);
  table.Record(KeyNumber(2), 7);
  ASSERT_TRUE(table.Highest(KeyNumber(1), &highest));
  EXPECT_EQ(highest, 500u);
  ASSERT_TRUE(table.Highest(KeyNumber(2), &highest));
  EXPECT_EQ(highest, 7u);
  table.Record(KeyNumber(2), 8);
  ASSERT_TRUE(table.Highest(KeyNumber(2), &highest));
  EXPECT_EQ(highest, 8u);
}

// A key beyond the capacity takes the place of the one least recently
// looked at or recorded.
TEST(NonceFloorTableTest, ForgetsTheLeastRecentlyUsedKeyWhenFull) {
  NonceFloorTable table;
  for (int i = 0; i < NonceFloorTable::kCapacity; ++i) table.Record(KeyNumber(i), 100 + i);
  Nonce highest = 0;
  // The eight records took stamps 1 to 8; this lookup moves key 0 from 1 to 9, leaving key 1
  // lowest with 2.
  ASSERT_TRUE(table.Highest(KeyNumber(0), &highest));  // key 1 is now the oldest
  table.Record(KeyNumber(99), 1);
  // A failed lookup stores nothing, so key 1 does not push out another key here.
  EXPECT_FALSE(table.Highest(KeyNumber(1), &highest));
  for (int i : {0, 2, NonceFloorTable::kCapacity - 1, 99}) {
    EXPECT_TRUE(table.Highest(KeyNumber(i), &highest)) << i;
  }
  ASSERT_TRUE(table.Highest(KeyNumber(0), &highest));
  EXPECT_EQ(highest, 100u);
}

TEST(NonceFloorTableTest, FingerprintsTellKeysApart) {
  const std::string key16(16, 'k');
  // Same byte as key16, so only the length tells them apart.
  const std::string key32(32, 'k');
  EXPECT_EQ(NonceFloorTable::FingerprintOf(key16), NonceFloorTable::FingerprintOf(key16));
  EXPECT_NE(NonceFloorTable::FingerprintOf(key16), NonceFloorTable::FingerprintOf(key32));
  EXPECT_NE(NonceFloorTable::FingerprintOf(key16),
            NonceFloorTable::FingerprintOf(std::string(15, 'k') + "j"));
}

}  // namespace
}  // namespace cloud::zentrik::media
