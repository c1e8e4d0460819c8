// The multi-output pass of a recovery as the K = 75 block runs it: 8 outputs
// from 75 inputs of 532 bytes, 540 bytes apart (the codec's slots). Shared by
// the region benchmarks so that their dot-product rows do the same work.
#ifndef BENCH_DOT_PRODUCTS_FIXTURE_H_
#define BENCH_DOT_PRODUCTS_FIXTURE_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::bench {

inline void RunDotProducts(benchmark::State& state, reedsolomon::RegionKernel kernel) {
  constexpr int kInputs = 75;
  constexpr int kOutputs = 8;
  constexpr int kLength = 532;
  constexpr int kStride = 540;
  const reedsolomon::GaloisField& field = reedsolomon::GaloisField::Get(8);
  std::vector<uint8_t> slots((kInputs + kOutputs) * kStride);
  for (size_t k = 0; k < slots.size(); ++k) slots[k] = static_cast<uint8_t>(k * 131 + 7);
  std::vector<std::vector<uint8_t>> coefficients(kOutputs, std::vector<uint8_t>(kInputs));
  std::vector<const uint8_t*> rows;
  for (int o = 0; o < kOutputs; ++o) {
    for (int i = 0; i < kInputs; ++i) coefficients[o][i] = static_cast<uint8_t>(o * 75 + i + 1);
    rows.push_back(coefficients[o].data());
  }
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t*> outputs;
  for (int i = 0; i < kInputs; ++i) inputs.push_back(slots.data() + i * kStride);
  for (int o = 0; o < kOutputs; ++o) outputs.push_back(slots.data() + (kInputs + o) * kStride);
  for (auto _ : state) {
    field.DotProductsWith(kernel, rows.data(), kOutputs, inputs.data(), kInputs, outputs.data(),
                          kLength);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputs * kLength);
}

}  // namespace cloud::zentrik::bench

#endif  // BENCH_DOT_PRODUCTS_FIXTURE_H_
