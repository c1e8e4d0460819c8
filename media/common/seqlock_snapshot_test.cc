#include "media/common/seqlock_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace cloud::zentrik::media {
namespace {

// Wide enough that a copy takes many stores: a torn read would mix words of
// two publications.
struct Record {
  uint64_t words[64];
};

Record Filled(uint64_t value) {
  Record record;
  for (uint64_t& word : record.words) word = value;
  return record;
}

TEST(SeqlockSnapshotTest, StartsValueInitialisedAndReadsBackWhatWasPublished) {
  SeqlockSnapshot<Record> snapshot;
  EXPECT_EQ(snapshot.Read().words[63], 0u);
  snapshot.Publish(Filled(7));
  EXPECT_EQ(snapshot.Read().words[0], 7u);
  EXPECT_EQ(snapshot.Read().words[63], 7u);
}

// One publisher, several readers: every read is one whole publication, and
// a reader never sees an older one after a newer.
TEST(SeqlockSnapshotTest, ReadersNeverSeeATornOrOlderValue) {
  constexpr uint64_t kPublications = 200000;
  SeqlockSnapshot<Record> snapshot;
  std::atomic<bool> done{false};
  std::atomic<int64_t> torn{0};
  std::atomic<int64_t> backwards{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const Record record = snapshot.Read();
        for (uint64_t word : record.words) {
          if (word != record.words[0]) {
            torn.fetch_add(1);
            break;
          }
        }
        if (record.words[0] < last) backwards.fetch_add(1);
        last = record.words[0];
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (uint64_t i = 1; i <= kPublications; ++i) snapshot.Publish(Filled(i));
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(snapshot.Read().words[10], kPublications);
}

}  // namespace
}  // namespace cloud::zentrik::media
