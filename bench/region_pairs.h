// A ring of source/destination region pairs for region benchmarks: every
// call takes the next pair, so that no call writes the destination the call
// before it has just written. A kernel whose last stores are still in
// flight (a masked store, for instance) is then not made to wait on them by
// the next call, and a kernel that leaves its destination in a state the
// next call reads cheaply gains nothing.
#ifndef BENCH_REGION_PAIRS_H_
#define BENCH_REGION_PAIRS_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace cloud::zentrik::bench {

// Pairs of the ring; a power of two.
constexpr int kRegionPairs = 16;

inline uint8_t* AlignUp64(uint8_t* p) {
  return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
}

// kRegionPairs sources and destinations, each starting |offset| bytes past a
// 64-byte boundary (codec slots are 540 bytes apart, so mostly misaligned),
// in two arrays.
class RegionPairs {
 public:
  RegionPairs(int length, int offset)
      : stride_((offset + length + 63) / 64 * 64),
        sources_(static_cast<size_t>(kRegionPairs) * stride_ + 64),
        destinations_(static_cast<size_t>(kRegionPairs) * stride_ + 64),
        source_(AlignUp64(sources_.data()) + offset),
        destination_(AlignUp64(destinations_.data()) + offset) {
    for (size_t k = 0; k < sources_.size(); ++k) {
      sources_[k] = static_cast<uint8_t>(k * 131 + 7);
      destinations_[k] = static_cast<uint8_t>(k * 29 + 3);
    }
  }
  uint8_t* source(int pair) { return source_ + static_cast<size_t>(pair) * stride_; }
  uint8_t* destination(int pair) { return destination_ + static_cast<size_t>(pair) * stride_; }

 private:
  const int stride_;
  std::vector<uint8_t> sources_;
  std::vector<uint8_t> destinations_;
  uint8_t* const source_;
  uint8_t* const destination_;
};

// Runs |call|(source, destination, length) once per iteration over the ring;
// the benchmark's arguments are (length, offset).
template <typename Call>
void RunOverPairs(benchmark::State& state, Call call) {
  const int length = static_cast<int>(state.range(0));
  RegionPairs pairs(length, static_cast<int>(state.range(1)));
  int pair = 0;
  for (auto _ : state) {
    call(pairs.source(pair), pairs.destination(pair), length);
    pair = (pair + 1) & (kRegionPairs - 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

}  // namespace cloud::zentrik::bench

#endif  // BENCH_REGION_PAIRS_H_
