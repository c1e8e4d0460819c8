// Every region kernel this CPU has, each against the limit and the bound of
// its own class of CPU (bench/bare_kernels.h) and against the portable
// kernel (the one the dispatcher falls back to), in the same run:
//
//  - the region multiply-add on a datagram-sized region (540 bytes, aligned
//    and 12 bytes past a 64-byte boundary) and a large one (64 KiB), the
//    library's kernel called as the dispatched entry point calls it (its
//    function with its coefficient's tables), beside the class's bare
//    region multiply-add and its XOR bound;
//  - the multi-output pass of a recovery (DotProducts) on the two blocks of
//    recover_benchmark ("8 x 75": 8 outputs from 75 inputs; "43 x 212"), in
//    the codec's slots, beside the fastest of the class's bare designs and
//    its XOR bound.
//
// Before anything is timed every bare design and bound of the classes this
// CPU runs is checked against the byte-wise definition; a wrong one ends
// the program with status 1. The program uses the library and its own
// intrinsics only, so it builds for every architecture, cross trees
// included; under an emulator only its checks and its ratios mean anything.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bare_kernels.h"
#include "bench/dot_products_fixture.h"
#include "bench/ratio_summary.h"
#include "bench/region_pairs.h"
#include "util/reedsolomon/galois_field.h"
#include "util/reedsolomon/region_kernels.h"

namespace cloud::zentrik::bench {
namespace {

using reedsolomon::GaloisField;
using reedsolomon::RegionKernel;
namespace internal = reedsolomon::internal;

constexpr uint8_t kCoefficient = 0xA7;

constexpr RegionKernel kKernels[] = {
    RegionKernel::kGfniAvx512, RegionKernel::kGfniAvx2, RegionKernel::kAvx512Bw,
    RegionKernel::kAvx2,       RegionKernel::kSsse3,    RegionKernel::kSve2,
    RegionKernel::kSve,        RegionKernel::kNeon,     RegionKernel::kPortable,
};

const char* const kShapes[] = {"540/0", "540/12", "65536/0"};

void Lengths(benchmark::internal::Benchmark* b) {
  b->ArgPair(540, 0)->ArgPair(540, 12)->ArgPair(65536, 0);
}

// The library's region function of |kernel| and whether it takes the bit
// matrix (else the split tables): what MultiplyAccumulateRegion calls.
BareRegion LibraryRegion(RegionKernel kernel) {
  switch (kernel) {
    case RegionKernel::kPortable:
      return {internal::MultiplyAccumulatePortable, false};
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
    case RegionKernel::kSsse3:
      return {internal::MultiplyAccumulateSsse3, false};
    case RegionKernel::kAvx2:
      return {internal::MultiplyAccumulateAvx2, false};
    case RegionKernel::kAvx512Bw:
      return {internal::MultiplyAccumulateAvx512Bw, false};
    case RegionKernel::kGfniAvx2:
      return {internal::MultiplyAccumulateGfniAvx2, true};
    case RegionKernel::kGfniAvx512:
      return {internal::MultiplyAccumulateGfniAvx512, true};
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
    case RegionKernel::kNeon:
      return {internal::MultiplyAccumulateNeon, false};
#endif
#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
    case RegionKernel::kSve:
      return {internal::MultiplyAccumulateSve, false};
    case RegionKernel::kSve2:
      return {internal::MultiplyAccumulateSve2, false};
#endif
    default:
      return {};
  }
}

void BM_Dispatched(benchmark::State& state) {
  const GaloisField& field = GaloisField::Get(8);
  state.SetLabel(reedsolomon::RegionKernelName(GaloisField::active_region_kernel()));
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    field.MultiplyAccumulateRegion(kCoefficient, source, destination, length);
  });
}

// The library's kernel called with its coefficient's tables.
void BM_Region(benchmark::State& state, RegionKernel kernel) {
  const GaloisField& field = GaloisField::Get(8);
  const BareRegion region = LibraryRegion(kernel);
  const uint64_t matrix = field.AffineMatrix(kCoefficient);
  const uint8_t* tables =
      region.affine ? reinterpret_cast<const uint8_t*>(&matrix) : field.SplitTables(kCoefficient);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    region.function(tables, source, destination, length);
  });
}

void BM_Reference(benchmark::State& state) {
  const GaloisField& field = GaloisField::Get(8);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    field.MultiplyAccumulateRegionReference(kCoefficient, source, destination, length);
  });
}

// A bare region function of the class (the limit or the bound).
void BM_BareRegionFunction(benchmark::State& state, RegionKernel kernel, BareRegion region) {
  const uint8_t* tables = BareRegionTables(kernel, kCoefficient);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    region.function(tables, source, destination, length);
  });
}

struct Block {
  const char* name;
  int num_lost;
  int num_inputs;
};
constexpr Block kBlocks[] = {{"8x75", 8, 75}, {"43x212", 43, 212}};

const SlotProblem& ProblemOf(const Block& block) {
  static const SlotProblem* small = new SlotProblem(8, 75);
  static const SlotProblem* large = new SlotProblem(43, 212);
  return block.num_inputs == 75 ? *small : *large;
}

void SetBytes(benchmark::State& state, const DotProblem& problem) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * problem.num_inputs() *
                          problem.length);
}

void BM_DotProducts(benchmark::State& state, RegionKernel kernel, Block block) {
  const GaloisField& field = GaloisField::Get(8);
  const SlotProblem& slots = ProblemOf(block);
  const DotProblem& problem = slots.problem();
  for (auto _ : state) {
    field.DotProductsWith(kernel, slots.rows(), problem.num_outputs(), problem.inputs.data(),
                          problem.num_inputs(), problem.outputs.data(), problem.length);
    benchmark::ClobberMemory();
  }
  SetBytes(state, problem);
}

// Design |index| of the class's bare designs, or its bound (index -1).
void BM_BareDot(benchmark::State& state, RegionKernel kernel, int index, Block block) {
  const DotProblem& problem = ProblemOf(block).problem();
  std::unique_ptr<BareDot> design;
  if (index < 0) {
    design = XorDotBound(kernel, problem);
  } else {
    design = std::move(BareDotDesigns(kernel, problem)[index]);
  }
  for (auto _ : state) {
    design->Run();
    benchmark::ClobberMemory();
  }
  SetBytes(state, problem);
}

std::string Name(RegionKernel kernel) { return reedsolomon::RegionKernelName(kernel); }

// The names of the class's bare designs on |block|, '|'-separated: the
// fastest of them is the limit.
std::string DesignNames(RegionKernel kernel, const Block& block) {
  std::string names;
  const DotProblem& problem = ProblemOf(block).problem();
  for (const auto& design : BareDotDesigns(kernel, problem)) {
    if (!names.empty()) names += "|";
    names += "BM_BareDot/" + design->name() + "/" + block.name;
  }
  return names;
}

bool Runs(RegionKernel kernel) { return GaloisField::IsRegionKernelSupported(kernel); }

// Only the kernels this CPU has are registered, so that every row runs.
void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("BM_Dispatched", BM_Dispatched)->Apply(Lengths);
  benchmark::RegisterBenchmark("BM_Region/reference", BM_Reference)->Apply(Lengths);
  for (RegionKernel kernel : kKernels) {
    if (!Runs(kernel)) continue;
    const std::string name = Name(kernel);
    benchmark::RegisterBenchmark(("BM_Region/" + name).c_str(), BM_Region, kernel)->Apply(Lengths);
    for (const BareRegion& limit : BareRegionLimits(kernel)) {
      benchmark::RegisterBenchmark(("BM_BareRegion/" + name + "/" + limit.name).c_str(),
                                   BM_BareRegionFunction, kernel, limit)
          ->Apply(Lengths);
    }
    const BareRegion bound = XorRegionBound(kernel);
    if (bound.function != nullptr) {
      benchmark::RegisterBenchmark(("BM_XorRegion/" + name).c_str(), BM_BareRegionFunction, kernel,
                                   bound)
          ->Apply(Lengths);
    }
    for (const Block& block : kBlocks) {
      benchmark::RegisterBenchmark(("BM_DotProducts/" + name + "/" + block.name).c_str(),
                                   BM_DotProducts, kernel, block);
      const auto designs = BareDotDesigns(kernel, ProblemOf(block).problem());
      for (size_t d = 0; d < designs.size(); ++d) {
        benchmark::RegisterBenchmark(
            ("BM_BareDot/" + designs[d]->name() + "/" + block.name).c_str(), BM_BareDot, kernel,
            static_cast<int>(d), block);
      }
      if (XorDotBound(kernel, ProblemOf(block).problem()) != nullptr) {
        benchmark::RegisterBenchmark(("BM_XorDot/" + name + "/" + block.name).c_str(), BM_BareDot,
                                     kernel, -1, block);
      }
    }
  }
}

std::vector<Ratio> Ratios() {
  std::vector<Ratio> ratios;
  const std::string active = Name(GaloisField::active_region_kernel());
  for (const char* shape : kShapes) {
    ratios.push_back(
        {"dispatched (" + active + ") / " + active + " called directly (" + shape + ")",
         std::string("BM_Dispatched/") + shape, "BM_Region/" + active + "/" + shape,
         "the entry point's own cost"});
  }
  for (RegionKernel kernel : kKernels) {
    if (!Runs(kernel)) continue;
    const std::string name = Name(kernel);
    for (const char* shape : kShapes) {
      const std::string region = "BM_Region/" + name + "/" + shape;
      std::string limits;
      for (const BareRegion& limit : BareRegionLimits(kernel)) {
        if (!limits.empty()) limits += "|";
        limits += "BM_BareRegion/" + name + "/" + limit.name + "/" + shape;
      }
      ratios.push_back({name + ": region / bare region (" + shape + ")", region, limits,
                        "against the class's limit"});
      ratios.push_back({name + ": XOR bound / region (" + shape + ")",
                        "BM_XorRegion/" + name + "/" + shape, region, "a bound: at most 1"});
    }
    for (const Block& block : kBlocks) {
      const std::string dot = "BM_DotProducts/" + name + "/" + block.name;
      const std::string what = std::string(" (") + block.name + ")";
      ratios.push_back({name + ": DotProducts / best bare dot product" + what, dot,
                        DesignNames(kernel, block), "against the class's limit"});
      ratios.push_back({name + ": XOR bound / DotProducts" + what,
                        "BM_XorDot/" + name + "/" + block.name, dot, "a bound: at most 1"});
    }
    if (kernel == RegionKernel::kPortable) continue;
    for (const char* shape : kShapes) {
      ratios.push_back({"portable time / " + name + " time (length/offset " + shape + ")",
                        std::string("BM_Region/portable/") + shape,
                        "BM_Region/" + name + "/" + shape, "speed-up over the portable kernel"});
    }
    ratios.push_back({"portable time / " + name + " time (8 x 75 dot products)",
                      "BM_DotProducts/portable/8x75", "BM_DotProducts/" + name + "/8x75",
                      "speed-up over the portable kernel"});
  }
  for (const char* shape : kShapes) {
    ratios.push_back({std::string("portable time / reference time (length/offset ") + shape + ")",
                      std::string("BM_Region/portable/") + shape,
                      std::string("BM_Region/reference/") + shape,
                      "below 1: the portable kernel is faster"});
  }
  return ratios;
}

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  namespace bench = cloud::zentrik::bench;
  if (!bench::StartBenchmarkProgram()) return 2;
  std::vector<std::string> failures;
  const int checked = bench::CheckBareKernels(&failures);
  for (const std::string& failure : failures) std::printf("WRONG: %s\n", failure.c_str());
  std::printf("Bare designs and bounds checked against the byte-wise result: %d, %zu wrong\n",
              checked, failures.size());
  if (!failures.empty()) return 1;
  bench::RegisterBenchmarks();
  return bench::RunWithRatios(argc, argv, bench::Ratios());
}
