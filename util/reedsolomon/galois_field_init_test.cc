// The first use of the field table from many threads at once. A program of
// its own, so that no earlier test has built the table already.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::reedsolomon {
namespace {

TEST(GaloisFieldInitTest, FirstUseFromManyThreadsBuildsOneTable) {
  constexpr int kThreads = 16;
  std::vector<const GaloisField*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = &GaloisField::Get(kMinFieldBits + t % 7); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const int bits = kMinFieldBits + t % 7;
    EXPECT_EQ(seen[t], &GaloisField::Get(bits)) << t;
    EXPECT_EQ(seen[t]->field_bits(), bits);
  }
  const GaloisField& field = GaloisField::Get(8);
  EXPECT_EQ(field.Multiply(2, 0x80), 0x1D);
  for (int a = 1; a < 256; ++a) EXPECT_EQ(field.Multiply(a, field.Inverse(a)), 1) << a;
}

}  // namespace
}  // namespace cloud::zentrik::reedsolomon
