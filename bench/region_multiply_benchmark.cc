// The region multiply-add destination ^= c * source over GF(2^8): the
// library's dispatched entry point and each kernel of this CPU against
// ISA-L's gf_vect_mad through its dispatcher (ISA-L's own way of being
// called: it picks its best kernel for the CPU once), on a datagram-sized
// region (540 bytes, aligned and 12 bytes past a 64-byte boundary) and a
// large one (64 KiB).
//
// Every benchmark walks the same ring of kPairs source/destination pairs,
// one pair a call, so that no call writes the destination the call before
// it has just written: a kernel whose last stores are still in flight (a
// masked store, for instance) is not made to wait on them by the next call,
// and a kernel that leaves its destination in a state the next call reads
// cheaply gains nothing. The kernels are called directly (BM_Direct); the
// library's per-call selection of a forced kernel (BM_WithSelection, the
// form the differential tests use) is measured as its own row. The memory
// bound (BM_XorBound) is a streaming destination ^= source over the same
// pairs: the same loads and stores as any multiply-add, with no multiply.
#include <immintrin.h>
#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/dot_products_fixture.h"
#include "bench/ratio_summary.h"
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

constexpr uint8_t kCoefficient = 0xA7;
// Pairs of the ring; a power of two.
constexpr int kPairs = 16;

uint8_t* AlignUp(uint8_t* p) { return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64; }

// kPairs sources and kPairs destinations, each starting |offset| bytes past
// a 64-byte boundary (codec slots are 540 bytes apart, so mostly
// misaligned), in two arrays.
class RegionPairs {
 public:
  RegionPairs(int length, int offset)
      : stride_((offset + length + 63) / 64 * 64),
        sources_(static_cast<size_t>(kPairs) * stride_ + 64),
        destinations_(static_cast<size_t>(kPairs) * stride_ + 64),
        source_(AlignUp(sources_.data()) + offset),
        destination_(AlignUp(destinations_.data()) + offset) {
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

// Runs |call|(source, destination) once per iteration over the ring.
template <typename Call>
void RunOverPairs(benchmark::State& state, Call call) {
  const int length = static_cast<int>(state.range(0));
  RegionPairs pairs(length, static_cast<int>(state.range(1)));
  int pair = 0;
  for (auto _ : state) {
    call(pairs.source(pair), pairs.destination(pair), length);
    pair = (pair + 1) & (kPairs - 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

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

// The memory work of a multiply-add alone: destination ^= source, as fast
// as the loads and stores go. Full 64-byte steps, four at a time, from the
// destination's first 64-byte boundary, so that no store splits across two
// cache lines; the unaligned first and last 64 bytes are computed from the
// bytes before any store touched them and stored after the steps (the
// bytes they share with a step get the same value twice). Below 64 bytes,
// one masked step.
__attribute__((target("avx512f,avx512bw,bmi2"))) void XorRegion(const uint8_t* source,
                                                                uint8_t* destination, int length) {
  if (length <= 64) {
    const __mmask64 mask = _bzhi_u64(~0ull, static_cast<unsigned>(length));
    const __m512i s = _mm512_maskz_loadu_epi8(mask, source);
    const __m512i d = _mm512_maskz_loadu_epi8(mask, destination);
    _mm512_mask_storeu_epi8(destination, mask, _mm512_xor_si512(d, s));
    return;
  }
  const int head = static_cast<int>(-reinterpret_cast<uintptr_t>(destination) & 63);
  const __m512i first =
      _mm512_xor_si512(_mm512_loadu_si512(destination), _mm512_loadu_si512(source));
  const __m512i last = _mm512_xor_si512(_mm512_loadu_si512(destination + length - 64),
                                        _mm512_loadu_si512(source + length - 64));
  int k = head;
  for (; k + 256 <= length; k += 256) {
    const __m512i s0 = _mm512_loadu_si512(source + k);
    const __m512i s1 = _mm512_loadu_si512(source + k + 64);
    const __m512i s2 = _mm512_loadu_si512(source + k + 128);
    const __m512i s3 = _mm512_loadu_si512(source + k + 192);
    const __m512i d0 = _mm512_load_si512(destination + k);
    const __m512i d1 = _mm512_load_si512(destination + k + 64);
    const __m512i d2 = _mm512_load_si512(destination + k + 128);
    const __m512i d3 = _mm512_load_si512(destination + k + 192);
    _mm512_store_si512(destination + k, _mm512_xor_si512(d0, s0));
    _mm512_store_si512(destination + k + 64, _mm512_xor_si512(d1, s1));
    _mm512_store_si512(destination + k + 128, _mm512_xor_si512(d2, s2));
    _mm512_store_si512(destination + k + 192, _mm512_xor_si512(d3, s3));
  }
  for (; k + 64 <= length; k += 64) {
    const __m512i d = _mm512_load_si512(destination + k);
    _mm512_store_si512(destination + k, _mm512_xor_si512(d, _mm512_loadu_si512(source + k)));
  }
  if (head != 0) _mm512_storeu_si512(destination, first);
  if (k != length) _mm512_storeu_si512(destination + length - 64, last);
}

// XorRegion against the byte loop, on every length to 300 and offsets
// 0 to 63 (run once, before the benchmarks).
bool XorRegionIsRight() {
  std::vector<uint8_t> source(512), destination(512), expected(512);
  for (int offset = 0; offset < 64; ++offset) {
    for (int length = 1; length <= 300; ++length) {
      for (size_t k = 0; k < source.size(); ++k) {
        source[k] = static_cast<uint8_t>(k * 7 + length);
        destination[k] = expected[k] = static_cast<uint8_t>(k * 13 + offset);
      }
      uint8_t* d = AlignUp(destination.data()) + offset;
      uint8_t* e = expected.data() + (d - destination.data());
      const uint8_t* s = source.data() + (d - destination.data());
      for (int k = 0; k < length; ++k) e[k] ^= s[k];
      XorRegion(s, d, length);
      if (destination != expected) return false;
    }
  }
  return true;
}

void BM_XorBound(benchmark::State& state) {
  if (!GaloisField::IsRegionKernelSupported(RegionKernel::kAvx512Bw)) {
    return state.SkipWithError("no AVX-512 on this CPU");
  }
  static const bool right = XorRegionIsRight();
  if (!right) return state.SkipWithError("XorRegion differs from the byte loop");
  RunOverPairs(state, XorRegion);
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

// The multi-output pass of a recovery, 8 outputs from 75 inputs of 532
// bytes 540 bytes apart (codec slots), on one kernel: for the dispatcher's
// order, beside the region figures.
void BM_DotProducts(benchmark::State& state, RegionKernel kernel) {
  if (!GaloisField::IsRegionKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  RunDotProducts(state, kernel);
}
BENCHMARK_CAPTURE(BM_DotProducts, gfni_avx512, RegionKernel::kGfniAvx512);
BENCHMARK_CAPTURE(BM_DotProducts, gfni_avx2, RegionKernel::kGfniAvx2);
BENCHMARK_CAPTURE(BM_DotProducts, avx512bw, RegionKernel::kAvx512Bw);
BENCHMARK_CAPTURE(BM_DotProducts, avx2, RegionKernel::kAvx2);

// (length, offset from a 64-byte boundary)
void Lengths(benchmark::internal::Benchmark* b) {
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
  std::vector<Ratio> ratios;
  for (const char* shape : {"540/0", "540/12", "65536/0"}) {
    const std::string n(shape);
    const std::string what = " (" + n + ")";
    const std::string isal = "BM_IsalVectMad/" + n;
    ratios.push_back({"ISA-L dispatched / dispatched" + what, isal, "BM_Dispatched/" + n,
                      "throughput vs ISA-L, goal >= 1.1 with GFNI"});
    for (const char* kernel : {"gfni_avx512", "gfni_avx2", "avx512bw", "avx2"}) {
      ratios.push_back({std::string("ISA-L dispatched / ") + kernel + " direct" + what, isal,
                        std::string("BM_Direct/") + kernel + "/" + n,
                        "each kernel, for the dispatcher's order"});
    }
    for (const char* kernel : {"gfni_avx512", "avx512bw"}) {
      ratios.push_back({std::string(kernel) + " with selection / direct" + what,
                        std::string("BM_WithSelection/") + kernel + "/" + n,
                        std::string("BM_Direct/") + kernel + "/" + n,
                        "what choosing the kernel per call adds"});
    }
    ratios.push_back({"dispatched / gfni_avx512 direct" + what, "BM_Dispatched/" + n,
                      "BM_Direct/gfni_avx512/" + n, "the entry point's own cost"});
    ratios.push_back({"ISA-L dispatched / ISA-L avx512 direct" + what, isal,
                      "BM_IsalVectMadDirect/avx512/" + n, "ISA-L's dispatch, comparison"});
    ratios.push_back({"XOR bound / dispatched" + what, "BM_XorBound/" + n, "BM_Dispatched/" + n,
                      "a bound: at most 1"});
    ratios.push_back(
        {"XOR bound / ISA-L dispatched" + what, "BM_XorBound/" + n, isal, "a bound: at most 1"});
    ratios.push_back(
        {"reference / dispatched" + what, "BM_Reference/" + n, "BM_Dispatched/" + n, "speed-up"});
  }
  return cloud::zentrik::bench::RunWithRatios(argc, argv, ratios);
}
