// Every region kernel this CPU has against the portable kernel (the one the
// dispatcher falls back to) in the same run: the region multiply-add on a
// datagram-sized region (540 bytes, aligned and 12 bytes past a 64-byte
// boundary) and a large one (64 KiB), and the multi-output pass of a
// recovery. It uses the library alone (no intrinsics, no other library), so
// it builds for every architecture, cross trees included; under an emulator
// only its ratios mean anything.
#include <cstdint>
#include <string>
#include <vector>

#include "bench/dot_products_fixture.h"
#include "bench/ratio_summary.h"
#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::bench {
namespace {

using reedsolomon::GaloisField;
using reedsolomon::RegionKernel;

constexpr uint8_t kCoefficient = 0xA7;

constexpr RegionKernel kKernels[] = {
    RegionKernel::kGfniAvx512, RegionKernel::kGfniAvx2, RegionKernel::kAvx512Bw,
    RegionKernel::kAvx2,       RegionKernel::kSsse3,    RegionKernel::kSve2,
    RegionKernel::kSve,        RegionKernel::kNeon,     RegionKernel::kPortable,
    RegionKernel::kReference,
};

// Both regions start |offset| bytes past a 64-byte boundary.
struct Regions {
  Regions(int length, int offset)
      : storage_source(length + 128),
        storage_destination(length + 128),
        source(Align(storage_source.data()) + offset),
        destination(Align(storage_destination.data()) + offset) {
    for (int k = 0; k < length; ++k) {
      source[k] = static_cast<uint8_t>(k * 131 + 7);
      destination[k] = static_cast<uint8_t>(k * 29 + 3);
    }
  }
  static uint8_t* Align(uint8_t* p) { return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64; }
  std::vector<uint8_t> storage_source;
  std::vector<uint8_t> storage_destination;
  uint8_t* source;
  uint8_t* destination;
};

void BM_Region(benchmark::State& state, RegionKernel kernel) {
  const int length = static_cast<int>(state.range(0));
  const GaloisField& field = GaloisField::Get(8);
  Regions regions(length, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    field.MultiplyAccumulateRegionWith(kernel, kCoefficient, regions.source, regions.destination,
                                       length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_Dispatched(benchmark::State& state) {
  state.SetLabel(reedsolomon::RegionKernelName(GaloisField::active_region_kernel()));
  BM_Region(state, GaloisField::active_region_kernel());
}

void BM_DotProducts(benchmark::State& state, RegionKernel kernel) { RunDotProducts(state, kernel); }

const char* const kShapes[] = {"540/0", "540/12", "65536/0"};

// Only the kernels this CPU has are registered, so that every row runs.
void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("BM_Dispatched", BM_Dispatched)
      ->ArgPair(540, 0)
      ->ArgPair(540, 12)
      ->ArgPair(65536, 0);
  for (RegionKernel kernel : kKernels) {
    if (!GaloisField::IsRegionKernelSupported(kernel)) continue;
    const std::string name = reedsolomon::RegionKernelName(kernel);
    benchmark::RegisterBenchmark(("BM_Region/" + name).c_str(), BM_Region, kernel)
        ->ArgPair(540, 0)
        ->ArgPair(540, 12)
        ->ArgPair(65536, 0);
    if (kernel != RegionKernel::kReference) {
      benchmark::RegisterBenchmark(("BM_DotProducts/" + name).c_str(), BM_DotProducts, kernel);
    }
  }
}

std::vector<Ratio> Ratios() {
  std::vector<Ratio> ratios;
  for (RegionKernel kernel : kKernels) {
    if (kernel == RegionKernel::kPortable || !GaloisField::IsRegionKernelSupported(kernel)) {
      continue;
    }
    const std::string name = reedsolomon::RegionKernelName(kernel);
    const char* goal = kernel == RegionKernel::kReference ? "below 1: the portable kernel is faster"
                                                          : "speed-up over the portable kernel";
    for (const char* shape : kShapes) {
      ratios.push_back({"portable time / " + name + " time (length/offset " + shape + ")",
                        std::string("BM_Region/portable/") + shape,
                        "BM_Region/" + name + "/" + shape, goal});
    }
    if (kernel != RegionKernel::kReference) {
      ratios.push_back({"portable time / " + name + " time (8 x 75 dot products)",
                        "BM_DotProducts/portable", "BM_DotProducts/" + name, goal});
    }
  }
  return ratios;
}

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  cloud::zentrik::bench::RegisterBenchmarks();
  return cloud::zentrik::bench::RunWithRatios(argc, argv, cloud::zentrik::bench::Ratios());
}
