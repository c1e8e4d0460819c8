// The multi-output passes of the two recoveries the benchmarks measure, as
// the codec core holds them: inputs and outputs in one array of 540-byte
// slots (the codec's stride), 532 bytes each, the outputs in the slots of
// the lost symbols among the inputs.
//  - "8 x 75": K = 75, N = 90, 8 sources lost (the player's default block);
//  - "43 x 212": K = 212, N = 255, 43 lost (the largest block decoded).
// Coefficients are random here (recover_benchmark uses a block's own decode
// rows); the work does not depend on them.
#ifndef BENCH_DOT_PRODUCTS_FIXTURE_H_
#define BENCH_DOT_PRODUCTS_FIXTURE_H_

#include <cstdint>
#include <random>
#include <vector>

#include "bench/bare_kernels.h"

namespace cloud::zentrik::bench {

constexpr int kSlotStride = 540;
constexpr int kSymbolBytes = 532;

// |num_lost| of |num_inputs| + |num_lost| slots are outputs, spread evenly.
class SlotProblem {
 public:
  SlotProblem(int num_lost, int num_inputs, const std::vector<std::vector<uint8_t>>& rows = {})
      : slots_(static_cast<size_t>(num_inputs + num_lost) * kSlotStride) {
    std::mt19937 random(75);
    for (uint8_t& byte : slots_) byte = static_cast<uint8_t>(random());
    const int n = num_inputs + num_lost;
    std::vector<bool> lost(n, false);
    for (int j = 0; j < num_lost; ++j) lost[3 + j * (n - 3) / num_lost] = true;
    for (int id = 0; id < n; ++id) {
      uint8_t* slot = slots_.data() + static_cast<size_t>(id) * kSlotStride;
      if (lost[id]) {
        problem_.outputs.push_back(slot);
      } else {
        problem_.inputs.push_back(slot);
      }
    }
    problem_.length = kSymbolBytes;
    problem_.rows = rows;
    if (problem_.rows.empty()) {
      problem_.rows.assign(num_lost, std::vector<uint8_t>(num_inputs));
      for (auto& row : problem_.rows) {
        for (uint8_t& c : row) c = static_cast<uint8_t>(random() | 1);
      }
    }
    for (const auto& row : problem_.rows) row_pointers_.push_back(row.data());
  }

  const DotProblem& problem() const { return problem_; }
  const uint8_t* const* rows() const { return row_pointers_.data(); }

 private:
  std::vector<uint8_t> slots_;
  DotProblem problem_;
  std::vector<const uint8_t*> row_pointers_;
};

}  // namespace cloud::zentrik::bench

#endif  // BENCH_DOT_PRODUCTS_FIXTURE_H_
