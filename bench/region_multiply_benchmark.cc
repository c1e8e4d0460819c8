// The region multiply-add destination ^= c * source over GF(2^8): the
// dispatched kernel and each kernel of this CPU against ISA-L's gf_vect_mad
// through its dispatcher (the baseline: ISA-L picks its best kernel for the
// CPU) and the shift-and-add reference, on a datagram-sized region (540
// bytes) and a large one (64 KiB). ISA-L's AVX2 kernel called directly is a
// comparison row; a plain XOR of the two regions shows the memory bound.
#include <immintrin.h>
#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_summary.h"
#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::bench {
namespace {

using reedsolomon::GaloisField;
using reedsolomon::RegionKernel;

// Shared by every single-region multiply-add here, so their times compare like for like. It is
// neither 0 nor 1, so the product is neither all zeros nor a plain copy of the source.
constexpr uint8_t kCoefficient = 0xA7;

// Both regions start |offset| bytes past a 64-byte boundary, for every
// benchmark alike (codec slots are 540 bytes apart, so mostly misaligned).
struct Regions {
  // The 128 spare bytes hold the alignment skip (at most 63) plus the offset. With offset 12 at
  // most 75 of them are used, so the region cannot run past its storage as long as the offset
  // stays at or below 65.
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
  // Rounds up to the next 64-byte boundary. An address 48 past one moves on by 16; for an aligned
  // address 64 - 0 is 64, and the outer % 64 turns that into 0 instead of skipping a whole line.
  static uint8_t* Align(uint8_t* p) { return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64; }
  // The storage must stay declared before the pointers: members are initialized in declaration
  // order, and the pointers are computed from the vectors' data. A copied Regions would still
  // point into the storage of the one it was copied from.
  std::vector<uint8_t> storage_source;
  std::vector<uint8_t> storage_destination;
  uint8_t* source;
  uint8_t* destination;
};

void Finish(benchmark::State& state, int length) {
  // One region's length is counted per iteration, although the kernel reads two regions and writes
  // one. The product needs 64 bits: 32768 iterations of 65536 bytes already reach 2^31.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_IsalVectMad(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  Regions regions(length, static_cast<int>(state.range(1)));
  unsigned char tables[32];
  // The tables for the coefficient are built once, outside the loop, so only the multiply-add
  // itself is timed.
  gf_vect_mul_init(kCoefficient, tables);
  for (auto _ : state) {
    // One source (1) whose tables sit at index 0. The destination is never refilled: each
    // iteration adds onto the last result, and since the addition is XOR, every second one
    // restores the starting bytes.
    gf_vect_mad(length, 1, 0, tables, regions.source, regions.destination);
    benchmark::ClobberMemory();
  }
  Finish(state, length);
}

// For comparison: ISA-L's AVX2 kernel, whatever the CPU has beyond it.
void BM_IsalVectMadAvx2(benchmark::State& state) {
  // The direct call below bypasses ISA-L's dispatcher, so without this check a CPU lacking AVX2
  // would hit an illegal instruction. A run skipped here has no iterations, so RatioReporter
  // stores no figure and its ratios print as "not measured".
  if (!GaloisField::IsRegionKernelSupported(RegionKernel::kAvx2)) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  const int length = static_cast<int>(state.range(0));
  Regions regions(length, static_cast<int>(state.range(1)));
  unsigned char tables[32];
  gf_vect_mul_init(kCoefficient, tables);
  for (auto _ : state) {
    gf_vect_mad_avx2(length, 1, 0, tables, regions.source, regions.destination);
    benchmark::ClobberMemory();
  }
  Finish(state, length);
}

// The memory work of the operation alone on a 64 KiB region (in L2, not in
// L1), destination ^= source with 512-bit loads and stores: no multiply-add
// kernel can be faster than this.
__attribute__((target("avx512f"))) void XorRegion(const uint8_t* source, uint8_t* destination,
                                                  int length) {
  // Whole 64-byte blocks first, then single bytes: 65536 bytes are exactly 1024 blocks with no
  // tail, while 540 would leave 28 bytes to the second loop. The unaligned loads and stores accept
  // any offset.
  int k = 0;
  for (; k + 64 <= length; k += 64) {
    const __m512i s = _mm512_loadu_si512(source + k);
    const __m512i d = _mm512_loadu_si512(destination + k);
    _mm512_storeu_si512(destination + k, _mm512_xor_si512(d, s));
  }
  for (; k < length; ++k) destination[k] ^= source[k];
}

void BM_XorOnly(benchmark::State& state) {
  if (!GaloisField::IsRegionKernelSupported(RegionKernel::kAvx512Bw)) {
    state.SkipWithError("no AVX-512 on this CPU");
    return;
  }
  const int length = static_cast<int>(state.range(0));
  Regions regions(length, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    XorRegion(regions.source, regions.destination, length);
    benchmark::ClobberMemory();
  }
  Finish(state, length);
}

void BM_Dispatched(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const GaloisField& field = GaloisField::Get(8);
  Regions regions(length, static_cast<int>(state.range(1)));
  // Puts the chosen kernel's name beside the figure, since the dispatcher's choice depends on the
  // CPU.
  state.SetLabel(reedsolomon::RegionKernelName(GaloisField::active_region_kernel()));
  for (auto _ : state) {
    field.MultiplyAccumulateRegion(kCoefficient, regions.source, regions.destination, length);
    benchmark::ClobberMemory();
  }
  Finish(state, length);
}

void BM_Kernel(benchmark::State& state, RegionKernel kernel) {
  if (!GaloisField::IsRegionKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const int length = static_cast<int>(state.range(0));
  const GaloisField& field = GaloisField::Get(8);
  Regions regions(length, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    field.MultiplyAccumulateRegionWith(kernel, kCoefficient, regions.source, regions.destination,
                                       length);
    benchmark::ClobberMemory();
  }
  Finish(state, length);
}

// The multi-output pass of a recovery, 8 outputs from 75 inputs of 532
// bytes 540 bytes apart (codec slots), on one kernel: for the dispatcher's
// order, beside the region figures.
void BM_DotProducts(benchmark::State& state, RegionKernel kernel) {
  if (!GaloisField::IsRegionKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  constexpr int kInputs = 75;
  constexpr int kOutputs = 8;
  constexpr int kLength = 532;
  constexpr int kStride = 540;
  const GaloisField& field = GaloisField::Get(8);
  std::vector<uint8_t> slots((kInputs + kOutputs) * kStride);
  for (size_t k = 0; k < slots.size(); ++k) slots[k] = static_cast<uint8_t>(k * 131 + 7);
  std::vector<std::vector<uint8_t>> coefficients(kOutputs, std::vector<uint8_t>(kInputs));
  std::vector<const uint8_t*> rows;
  for (int o = 0; o < kOutputs; ++o) {
    // The values run from 1 to 600 and wrap at 256, so the rows differ and two coefficients are
    // zero: output 3, input 30 (225 + 30 + 1 = 256) and output 6, input 61 (512).
    for (int i = 0; i < kInputs; ++i) coefficients[o][i] = static_cast<uint8_t>(o * 75 + i + 1);
    rows.push_back(coefficients[o].data());
  }
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t*> outputs;
  // Inputs take the first 75 slots and outputs the 8 after them, from byte 40500, so they never
  // overlap. Each slot starts 28 bytes further past a 64-byte boundary than the one before (540 =
  // 8 * 64 + 28), which mixes alignments. The pointers hold only while slots is not resized.
  for (int i = 0; i < kInputs; ++i) inputs.push_back(slots.data() + i * kStride);
  for (int o = 0; o < kOutputs; ++o) outputs.push_back(slots.data() + (kInputs + o) * kStride);
  for (auto _ : state) {
    field.DotProductsWith(kernel, rows.data(), kOutputs, inputs.data(), kInputs, outputs.data(),
                          kLength);
    benchmark::ClobberMemory();
  }
  // Input bytes are counted once, 75 * 532 = 39900 per iteration, not once per output. The rate
  // therefore does not compare directly with BM_Kernel's, where each counted byte is multiplied
  // once.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kInputs * kLength);
}
BENCHMARK_CAPTURE(BM_DotProducts, gfni_avx512, RegionKernel::kGfniAvx512);
BENCHMARK_CAPTURE(BM_DotProducts, gfni_avx2, RegionKernel::kGfniAvx2);
BENCHMARK_CAPTURE(BM_DotProducts, avx512bw, RegionKernel::kAvx512Bw);
BENCHMARK_CAPTURE(BM_DotProducts, avx2, RegionKernel::kAvx2);

// (length, offset from a 64-byte boundary)
void Lengths(benchmark::internal::Benchmark* b) {
  // The arguments become part of the benchmark's name, as in "BM_Dispatched/540/12". The shapes
  // listed in main must change together with these.
  b->Args({540, 0})->Args({540, 12})->Args({65536, 0});
}

BENCHMARK(BM_IsalVectMad)->Apply(Lengths);
BENCHMARK(BM_IsalVectMadAvx2)->Apply(Lengths);
BENCHMARK(BM_XorOnly)->Args({65536, 0});
BENCHMARK(BM_Dispatched)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, gfni_avx512, RegionKernel::kGfniAvx512)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, gfni_avx2, RegionKernel::kGfniAvx2)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, avx512bw, RegionKernel::kAvx512Bw)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, avx2, RegionKernel::kAvx2)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, ssse3, RegionKernel::kSsse3)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, portable, RegionKernel::kPortable)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_Kernel, reference, RegionKernel::kReference)->Apply(Lengths);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  using cloud::zentrik::bench::Ratio;
  std::vector<Ratio> ratios;
  // Ratios find their figures by exact benchmark name, so a misspelt or unregistered shape is
  // reported as "not measured" rather than failing. These benchmarks do not use manual time, so
  // their names carry no "/manual_time" suffix.
  for (const char* shape : {"540/0", "540/12", "65536/0"}) {
    const std::string n(shape);
    const std::string what = " (length/offset " + n + ")";
    // Both sides process the same number of bytes, so the inverse time ratio is the throughput
    // ratio: 30 ns against 20 ns gives 1.5, the dispatched kernel being half as fast again.
    ratios.push_back({"ISA-L gf_vect_mad time / dispatched time" + what, "BM_IsalVectMad/" + n,
                      "BM_Dispatched/" + n, "throughput vs ISA-L, goal >= 1.1 with GFNI"});
    for (const char* kernel : {"gfni_avx512", "gfni_avx2", "avx512bw", "avx2"}) {
      ratios.push_back({std::string("ISA-L gf_vect_mad time / ") + kernel + " time" + what,
                        "BM_IsalVectMad/" + n, std::string("BM_Kernel/") + kernel + "/" + n,
                        "each kernel, for the dispatcher's order"});
    }
    ratios.push_back({"ISA-L AVX2 kernel time / dispatched time" + what, "BM_IsalVectMadAvx2/" + n,
                      "BM_Dispatched/" + n, "comparison only"});
    ratios.push_back({"ISA-L AVX2 kernel time / avx2 time" + what, "BM_IsalVectMadAvx2/" + n,
                      "BM_Kernel/avx2/" + n, "comparison only"});
    // BM_XorOnly is registered for this shape alone.
    if (n == "65536/0") {
      // Here the bound is the numerator, so 0.8 means the kernel reaches 80% of the plain XOR's
      // speed.
      ratios.push_back({"XOR alone time / dispatched time" + what, "BM_XorOnly/" + n,
                        "BM_Dispatched/" + n, "the memory bound, at most 1"});
      ratios.push_back({"XOR alone time / ISA-L gf_vect_mad time" + what, "BM_XorOnly/" + n,
                        "BM_IsalVectMad/" + n, "the memory bound, at most 1"});
    }
    ratios.push_back({"reference time / dispatched time" + what, "BM_Kernel/reference/" + n,
                      "BM_Dispatched/" + n, "speed-up"});
  }
  return cloud::zentrik::bench::RunWithRatios(argc, argv, ratios);
}
