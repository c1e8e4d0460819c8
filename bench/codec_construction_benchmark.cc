// Constructing the channel codec core, and what it holds on the heap, against
// the external equivalent: ISA-L's Cauchy generator and its multiplication
// tables for every k (gf_gen_cauchy1_matrix and ec_init_tables, n = the
// symbol count, k = 1 .. n - 1), which is what a codec built on ISA-L
// prepares to serve every block size; the goal's baseline computes them into
// one reused buffer, a comparison row keeps them all. The core makes a generator on the
// first recovery of its K, so two rows show what the project pays: the
// construction, and the construction plus a generator for every K (a
// stream that meets every block size). Building every generator by column
// elimination, the slow method, is kept as a comparison.
//
// Heap figures come from glibc's mallinfo2 (bytes in use), read before and
// after the code of interest; allocations on the recovery path are counted
// by allocation_counter.h.
#include <isa-l/erasure_code.h>
#include <malloc.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/ratio_summary.h"
#include "media/video/channel_codec_core.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::bench {
namespace {

using media::video::ChannelCodecCore;
using reedsolomon::GeneratorMethod;
using reedsolomon::ReedSolomonEncoder;

constexpr int kStride = 540;

int64_t HeapBytesInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

void BM_CodecCoreConstruction(benchmark::State& state) {
  const int max_num_symbols = static_cast<int>(state.range(0));
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = HeapBytesInUse();
    ChannelCodecCore core(max_num_symbols, kStride);
    held = HeapBytesInUse() - before;
    benchmark::DoNotOptimize(&core);
  }
  state.counters["heap_bytes"] = static_cast<double>(held);
}

// The generators of every K, made as the core makes them on first use.
void BM_CodecCoreEveryK(benchmark::State& state) {
  const int max_num_symbols = static_cast<int>(state.range(0));
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = HeapBytesInUse();
    ChannelCodecCore core(max_num_symbols, kStride);
    std::vector<std::unique_ptr<ReedSolomonEncoder>> encoders;
    encoders.reserve(max_num_symbols - 1);
    for (int k = 1; k < max_num_symbols; ++k) {
      encoders.push_back(std::make_unique<ReedSolomonEncoder>(k, max_num_symbols, 1, 8));
    }
    held = HeapBytesInUse() - before;
    benchmark::DoNotOptimize(encoders.data());
  }
  state.counters["heap_bytes"] = static_cast<double>(held);
}

void BM_IsalCauchyEveryK(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = HeapBytesInUse();
    std::vector<std::vector<unsigned char>> matrices(n - 1);
    std::vector<std::vector<unsigned char>> tables(n - 1);
    for (int k = 1; k < n; ++k) {
      std::vector<unsigned char>& matrix = matrices[k - 1];
      matrix.resize(static_cast<size_t>(n) * k);
      gf_gen_cauchy1_matrix(matrix.data(), n, k);
      tables[k - 1].resize(static_cast<size_t>(32) * k * (n - k));
      ec_init_tables(k, n - k, matrix.data() + k * k, tables[k - 1].data());
    }
    held = HeapBytesInUse() - before;
    benchmark::DoNotOptimize(tables.data());
  }
  state.counters["heap_bytes"] = static_cast<double>(held);
}

// The same computation into one matrix and one table buffer, reused for
// every k: ISA-L's work without keeping its 97 MB of tables at n = 255. The
// baseline of the goal.
void BM_IsalCauchyEveryKReused(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<unsigned char> matrix(static_cast<size_t>(n) * n);
  std::vector<unsigned char> tables(static_cast<size_t>(32) * n * n);
  for (auto _ : state) {
    for (int k = 1; k < n; ++k) {
      gf_gen_cauchy1_matrix(matrix.data(), n, k);
      ec_init_tables(k, n - k, matrix.data() + k * k, tables.data());
      benchmark::DoNotOptimize(tables.data());
    }
  }
}

// The Cauchy matrices alone, without their tables: the least ISA-L does.
void BM_IsalCauchyMatricesEveryK(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<unsigned char> matrix(static_cast<size_t>(n) * n);
  for (auto _ : state) {
    for (int k = 1; k < n; ++k) {
      gf_gen_cauchy1_matrix(matrix.data(), n, k);
      benchmark::DoNotOptimize(matrix.data());
    }
  }
}

void BM_EliminationEncoders(benchmark::State& state) {
  const int max_num_symbols = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<ReedSolomonEncoder>> encoders;
    for (int k = 1; k < max_num_symbols; ++k) {
      encoders.push_back(std::make_unique<ReedSolomonEncoder>(k, max_num_symbols, 1, 8,
                                                              GeneratorMethod::kElimination));
    }
    benchmark::DoNotOptimize(encoders.data());
  }
}

// Heap allocations of recoveries once their block shapes have been seen:
// blocks of K = 75 (8 lost) and K = 212 (43 lost) in turn, each shape
// recovered once before counting. Also the bytes the core holds after them.
void BM_RecoverAllocations(benchmark::State& state) {
  constexpr int kSymbols = 255;
  constexpr int kContent = 530;
  struct Shape {
    int K, lost;
  };
  const Shape shapes[] = {{75, 8}, {212, 43}};
  std::mt19937 random(3);
  std::vector<uint8_t> content(kContent);
  for (uint8_t& byte : content) byte = static_cast<uint8_t>(random());
  std::vector<uint8_t> repair(kContent + 2);
  for (uint8_t& byte : repair) byte = static_cast<uint8_t>(random());
  const int64_t before = HeapBytesInUse();
  ChannelCodecCore core(kSymbols, kStride);
  auto recover = [&](const Shape& shape) {
    core.Reset();
    for (int id = 0; id < shape.K + shape.lost; ++id) {
      // The lost sources are the first ones; the repairs stand in for them.
      const bool stored = id < shape.lost ? true
                          : id < shape.K  ? core.AddSourceSymbol(id, content.data(), kContent)
                                          : core.AddRepairSymbol(id, repair.data(), kContent + 2);
      if (!stored) std::abort();
    }
    benchmark::DoNotOptimize(core.Recover(shape.K));
  };
  for (const Shape& shape : shapes) recover(shape);
  int64_t allocations = 0;
  int64_t recoveries = 0;
  for (auto _ : state) {
    for (const Shape& shape : shapes) {
      const int64_t start = HeapAllocations();
      recover(shape);
      allocations += HeapAllocations() - start;
      ++recoveries;
    }
  }
  state.counters["allocations_per_recovery"] =
      static_cast<double>(allocations) / static_cast<double>(recoveries);
  state.counters["heap_bytes"] = static_cast<double>(HeapBytesInUse() - before);
}

BENCHMARK(BM_CodecCoreConstruction)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecCoreEveryK)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsalCauchyEveryK)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsalCauchyEveryKReused)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsalCauchyMatricesEveryK)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EliminationEncoders)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"core construction / ISA-L Cauchy for every k, 255 symbols", "BM_CodecCoreConstruction/255",
        "BM_IsalCauchyEveryKReused/255", "goal <= 1"},
       {"core + a generator for every K / ISA-L Cauchy every k, 255", "BM_CodecCoreEveryK/255",
        "BM_IsalCauchyEveryKReused/255", "goal <= 1"},
       {"core construction / ISA-L Cauchy for every k, 75 symbols", "BM_CodecCoreConstruction/75",
        "BM_IsalCauchyEveryKReused/75", "goal <= 1"},
       {"core + a generator for every K / ISA-L Cauchy every k, 75", "BM_CodecCoreEveryK/75",
        "BM_IsalCauchyEveryKReused/75", "goal <= 1"},
       {"core + a generator for every K / ISA-L Cauchy matrices only, 255",
        "BM_CodecCoreEveryK/255", "BM_IsalCauchyMatricesEveryK/255", "comparison"},
       {"core + a generator for every K / ISA-L Cauchy matrices only, 75", "BM_CodecCoreEveryK/75",
        "BM_IsalCauchyMatricesEveryK/75", "comparison"},
       {"core + a generator for every K / ISA-L Cauchy, tables kept, 255", "BM_CodecCoreEveryK/255",
        "BM_IsalCauchyEveryK/255", "comparison"},
       {"core + a generator for every K / elimination encoders, 255", "BM_CodecCoreEveryK/255",
        "BM_EliminationEncoders/255", "comparison"}});
}
