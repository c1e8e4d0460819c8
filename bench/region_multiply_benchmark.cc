// The region multiply-add destination ^= c * source over GF(2^8): the
// library's dispatched entry point and each kernel of this CPU against
// ISA-L's gf_vect_mad through its dispatcher (ISA-L's own way of being
// called: it picks its best kernel for the CPU once), on a datagram-sized
// region (540 bytes, aligned and 12 bytes past a 64-byte boundary) and a
// large one (64 KiB).
//
// Every benchmark walks the same ring of source/destination pairs, one pair
// a call (region_pairs.h). The kernels are called directly (BM_Direct); the
// library's per-call selection of a forced kernel (BM_WithSelection, the
// form the differential tests use) is measured as its own row. The memory
// bound (BM_XorBound) is the active class's streaming destination ^= source
// over the same pairs: the same loads and stores as any multiply-add, with
// no multiply. Each kernel against its own class's limit is
// region_kernel_benchmark's.
#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bare_kernels.h"
#include "bench/ratio_summary.h"
#include "bench/region_pairs.h"
#include "util/reedsolomon/galois_field.h"
#include "util/reedsolomon/region_kernels.h"

// ISA-L's AVX-512 kernel: exported by the library, not declared in its
// headers; same parameters as gf_vect_mad.
extern "C" void gf_vect_mad_avx512(int len, int vec, int vec_i, unsigned char* gftbls,
                                   unsigned char* src, unsigned char* dest);

namespace cloud::zentrik::bench {
namespace {

using reedsolomon::GaloisField;
using reedsolomon::RegionKernel;
namespace internal = reedsolomon::internal;

// Shared by every single-region multiply-add here, so their times compare like for like. It is
// neither 0 nor 1, so the product is neither all zeros nor a plain copy of the source.
constexpr uint8_t kCoefficient = 0xA7;

// ISA-L's best practice: the dispatched entry point, tables made once.
void BM_IsalVectMad(benchmark::State& state) {
  unsigned char tables[32];
  gf_vect_mul_init(kCoefficient, tables);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    gf_vect_mad(length, 1, 0, tables, source, destination);
  });
}

// For comparison: ISA-L's kernels called directly, past its dispatcher.
void BM_IsalVectMadDirect(benchmark::State& state, RegionKernel needs,
                          void (*kernel)(int, int, int, unsigned char*, unsigned char*,
                                         unsigned char*)) {
  if (!GaloisField::IsRegionKernelSupported(needs)) {
    return state.SkipWithError("the CPU lacks the kernel's instructions");
  }
  unsigned char tables[32];
  gf_vect_mul_init(kCoefficient, tables);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    kernel(length, 1, 0, tables, source, destination);
  });
}

// The memory bound of the active kernel's class (bare_kernels.h):
// destination ^= source in its widest vectors, checked against the byte
// loop before the program times anything.
void BM_XorBound(benchmark::State& state) {
  const RegionKernel kernel = GaloisField::active_region_kernel();
  const BareRegion bound = XorRegionBound(kernel);
  if (bound.function == nullptr) return state.SkipWithError("no bound for this class");
  state.SetLabel(reedsolomon::RegionKernelName(kernel));
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    bound.function(nullptr, source, destination, length);
  });
}

void BM_Dispatched(benchmark::State& state) {
  const GaloisField& field = GaloisField::Get(8);
  state.SetLabel(reedsolomon::RegionKernelName(GaloisField::active_region_kernel()));
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    field.MultiplyAccumulateRegion(kCoefficient, source, destination, length);
  });
}

using RegionFunction = void (*)(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length);

// A kernel called directly with its coefficient's tables (|affine|: the
// GFNI matrix, else the split tables), as the dispatched entry point calls
// the active one.
void BM_Direct(benchmark::State& state, RegionKernel kernel, RegionFunction function, bool affine) {
  if (!GaloisField::IsRegionKernelSupported(kernel)) {
    return state.SkipWithError("kernel not supported on this CPU");
  }
  const GaloisField& field = GaloisField::Get(8);
  const uint64_t matrix = field.AffineMatrix(kCoefficient);
  const uint8_t* tables =
      affine ? reinterpret_cast<const uint8_t*>(&matrix) : field.SplitTables(kCoefficient);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    function(tables, source, destination, length);
  });
}

// The same kernel through MultiplyAccumulateRegionWith, which finds the
// kernel and its tables on every call: the difference to BM_Direct is that
// selection's cost.
void BM_WithSelection(benchmark::State& state, RegionKernel kernel) {
  if (!GaloisField::IsRegionKernelSupported(kernel)) {
    return state.SkipWithError("kernel not supported on this CPU");
  }
  const GaloisField& field = GaloisField::Get(8);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    field.MultiplyAccumulateRegionWith(kernel, kCoefficient, source, destination, length);
  });
}

void BM_Reference(benchmark::State& state) {
  const GaloisField& field = GaloisField::Get(8);
  RunOverPairs(state, [&](uint8_t* source, uint8_t* destination, int length) {
    field.MultiplyAccumulateRegionReference(kCoefficient, source, destination, length);
  });
}

// (length, offset from a 64-byte boundary)
void Lengths(benchmark::internal::Benchmark* b) {
  // The arguments become part of the benchmark's name, as in "BM_Dispatched/540/12". The shapes
  // listed in main must change together with these.
  b->Args({540, 0})->Args({540, 12})->Args({65536, 0});
}

BENCHMARK(BM_IsalVectMad)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_IsalVectMadDirect, avx512, RegionKernel::kAvx512Bw, gf_vect_mad_avx512)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_IsalVectMadDirect, avx2, RegionKernel::kAvx2, gf_vect_mad_avx2)
    ->Apply(Lengths);
BENCHMARK(BM_XorBound)->Apply(Lengths);
BENCHMARK(BM_Dispatched)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Direct, gfni_avx512, RegionKernel::kGfniAvx512,
                  internal::MultiplyAccumulateGfniAvx512, true)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Direct, gfni_avx2, RegionKernel::kGfniAvx2,
                  internal::MultiplyAccumulateGfniAvx2, true)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Direct, avx512bw, RegionKernel::kAvx512Bw,
                  internal::MultiplyAccumulateAvx512Bw, false)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Direct, avx2, RegionKernel::kAvx2, internal::MultiplyAccumulateAvx2, false)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Direct, ssse3, RegionKernel::kSsse3, internal::MultiplyAccumulateSsse3, false)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Direct, portable, RegionKernel::kPortable,
                  internal::MultiplyAccumulatePortable, false)
    ->Apply(Lengths);
BENCHMARK_CAPTURE(BM_WithSelection, gfni_avx512, RegionKernel::kGfniAvx512)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_WithSelection, avx512bw, RegionKernel::kAvx512Bw)->Apply(Lengths);
BENCHMARK(BM_Reference)->Apply(Lengths);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  using cloud::zentrik::bench::Ratio;
  using cloud::zentrik::reedsolomon::GaloisField;
  using cloud::zentrik::reedsolomon::RegionKernel;
  if (!cloud::zentrik::bench::StartBenchmarkProgram()) return 2;
  // The kernels of this CPU only, by the names of their rows.
  const struct {
    RegionKernel kernel;
    const char* row;
  } kernels[] = {{RegionKernel::kGfniAvx512, "gfni_avx512"},
                 {RegionKernel::kGfniAvx2, "gfni_avx2"},
                 {RegionKernel::kAvx512Bw, "avx512bw"},
                 {RegionKernel::kAvx2, "avx2"}};
  const RegionKernel active = GaloisField::active_region_kernel();
  const std::string active_name = cloud::zentrik::reedsolomon::RegionKernelName(active);
  std::vector<Ratio> ratios;
  for (const char* shape : {"540/0", "540/12", "65536/0"}) {
    const std::string n(shape);
    const std::string what = " (" + n + ")";
    const std::string isal = "BM_IsalVectMad/" + n;
    ratios.push_back({"ISA-L dispatched / dispatched" + what, isal, "BM_Dispatched/" + n,
                      "throughput vs ISA-L, goal >= 1.1 with GFNI"});
    for (const auto& kernel : kernels) {
      if (!GaloisField::IsRegionKernelSupported(kernel.kernel)) continue;
      const std::string row = kernel.row;
      ratios.push_back({"ISA-L dispatched / " + row + " direct" + what, isal,
                        "BM_Direct/" + row + "/" + n, "each kernel, for the dispatcher's order"});
      if (kernel.kernel == active) {
        ratios.push_back({"dispatched / " + row + " direct" + what, "BM_Dispatched/" + n,
                          "BM_Direct/" + row + "/" + n, "the entry point's own cost"});
      }
      if (kernel.kernel == RegionKernel::kGfniAvx512 || kernel.kernel == RegionKernel::kAvx512Bw) {
        ratios.push_back({row + " with selection / direct" + what,
                          "BM_WithSelection/" + row + "/" + n, "BM_Direct/" + row + "/" + n,
                          "what choosing the kernel per call adds"});
      }
    }
    if (GaloisField::IsRegionKernelSupported(RegionKernel::kAvx512Bw)) {
      ratios.push_back({"ISA-L dispatched / ISA-L avx512 direct" + what, isal,
                        "BM_IsalVectMadDirect/avx512/" + n, "ISA-L's dispatch, comparison"});
    }
    ratios.push_back({"XOR bound of " + active_name + " / dispatched" + what, "BM_XorBound/" + n,
                      "BM_Dispatched/" + n, "a bound: at most 1"});
    ratios.push_back({"XOR bound of " + active_name + " / ISA-L dispatched" + what,
                      "BM_XorBound/" + n, isal, "a bound: at most 1"});
    ratios.push_back(
        {"reference / dispatched" + what, "BM_Reference/" + n, "BM_Dispatched/" + n, "speed-up"});
  }
  return cloud::zentrik::bench::RunWithRatios(argc, argv, ratios);
}
