// Split-table kernels in 512-bit vectors, for CPUs with AVX-512BW but
// without GFNI: the same two 16-entry lookups as the AVX2 kernel, on four
// copies of the tables, with one three-way XOR for the sum of the two
// lookups and the destination, and masked steps where a vector would reach
// past a short region or a pass.
#include "util/reedsolomon/region_kernels.h"

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)

#include <immintrin.h>

namespace cloud::zentrik::reedsolomon::internal {
namespace {

#define ZENTRIK_RS_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

ZENTRIK_RS_AVX512 __mmask64 FirstLanes(int bytes) {
  return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
}

// The zero-masking forms with every lane set are the plain instructions;
// GCC 12 warns that the plain intrinsics read an uninitialised vector.
ZENTRIK_RS_AVX512 __m512i Broadcast16(const uint8_t* table) {
  return _mm512_maskz_broadcast_i32x4(0xFFFF,
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

// The low and the high nibble of every byte.
struct Nibbles {
  __m512i low;
  __m512i high;
};

ZENTRIK_RS_AVX512 Nibbles Split(__m512i s) {
  const __m512i mask = _mm512_set1_epi8(0x0F);
  return {_mm512_and_si512(s, mask), _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, s, 4), mask)};
}

// sum ^ lo[low] ^ hi[high].
ZENTRIK_RS_AVX512 __m512i AddProduct(__m512i sum, __m512i lo, __m512i hi, Nibbles n) {
  return _mm512_ternarylogic_epi64(sum, _mm512_shuffle_epi8(lo, n.low),
                                   _mm512_shuffle_epi8(hi, n.high), 0x96);
}

// destination ^ coefficient * source for 64 bytes.
ZENTRIK_RS_AVX512 __m512i Result(__m512i lo, __m512i hi, const uint8_t* source,
                                 const uint8_t* destination) {
  return AddProduct(_mm512_loadu_si512(destination), lo, hi, Split(_mm512_loadu_si512(source)));
}

// kGroup outputs over kColumns 64-byte columns from byte k; the last column
// is cut to |last| lanes.
template <int kGroup, int kColumns>
ZENTRIK_RS_AVX512 void DotBody(const uint8_t* split_tables, const uint8_t* const* rows,
                               const uint8_t* const* inputs, int num_inputs,
                               uint8_t* const* outputs, int k, __mmask64 last) {
  __m512i sum[kGroup][kColumns];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm512_setzero_si512();
  }
  for (int i = 0; i < num_inputs; ++i) {
    const uint8_t* input = inputs[i] + k;
    Nibbles n[kColumns];
#pragma GCC unroll 4
    for (int c = 0; c + 1 < kColumns; ++c) n[c] = Split(_mm512_loadu_si512(input + 64 * c));
    n[kColumns - 1] = Split(_mm512_maskz_loadu_epi8(last, input + 64 * (kColumns - 1)));
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const uint8_t* tables = split_tables + 32 * rows[o][i];
      const __m512i lo = Broadcast16(tables);
      const __m512i hi = Broadcast16(tables + 16);
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) sum[o][c] = AddProduct(sum[o][c], lo, hi, n[c]);
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
    uint8_t* output = outputs[o] + k;
#pragma GCC unroll 4
    for (int c = 0; c + 1 < kColumns; ++c) _mm512_storeu_si512(output + 64 * c, sum[o][c]);
    _mm512_mask_storeu_epi8(output + 64 * (kColumns - 1), last, sum[o][kColumns - 1]);
  }
}

// kGroup * kColumns sums, the nibbles of one input's columns and one pair
// of tables fit the 32 vector registers.
constexpr int kMaxGroup = 6;
constexpr int kMaxColumns = 2;

template <int kGroup>
__attribute__((target("avx512f,avx512bw"))) void SplitDotBlock(
    const void* tables, const uint8_t* const* coefficient_rows, const uint8_t* const* inputs,
    int num_inputs, uint8_t* const* outputs, int k, int columns, int last_bytes) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
  const __mmask64 last = FirstLanes(last_bytes);
  static_assert(kMaxColumns == 2, "one case per column count");
  if (columns == 1) {
    DotBody<kGroup, 1>(split_tables, rows, inputs, num_inputs, group_outputs, k, last);
  } else {
    DotBody<kGroup, 2>(split_tables, rows, inputs, num_inputs, group_outputs, k, last);
  }
}

#undef ZENTRIK_RS_AVX512

}  // namespace

__attribute__((target("avx512f,avx512bw"))) void MultiplyAccumulateAvx512Bw(const uint8_t* tables,
                                                                            const uint8_t* source,
                                                                            uint8_t* destination,
                                                                            int length) {
  const __m512i lo = Broadcast16(tables);
  const __m512i hi = Broadcast16(tables + 16);
  if (length <= 64) {
    const __mmask64 lanes = FirstLanes(length);
    const __m512i s = _mm512_maskz_loadu_epi8(lanes, source);
    const __m512i d = _mm512_maskz_loadu_epi8(lanes, destination);
    _mm512_mask_storeu_epi8(destination, lanes, AddProduct(d, lo, hi, Split(s)));
    return;
  }
  // Aligned full steps between an unaligned first and last step, as in the
  // GFNI kernel (region_kernels_gfni.cc).
  const int head = static_cast<int>(-reinterpret_cast<uintptr_t>(destination) & 63);
  __m512i first = _mm512_setzero_si512();
  if (head != 0) first = Result(lo, hi, source, destination);
  const __m512i last = Result(lo, hi, source + length - 64, destination + length - 64);
  int k = head;
  for (; k + 256 <= length; k += 256) {
    const __m512i r0 = Result(lo, hi, source + k, destination + k);
    const __m512i r1 = Result(lo, hi, source + k + 64, destination + k + 64);
    const __m512i r2 = Result(lo, hi, source + k + 128, destination + k + 128);
    const __m512i r3 = Result(lo, hi, source + k + 192, destination + k + 192);
    _mm512_storeu_si512(destination + k, r0);
    _mm512_storeu_si512(destination + k + 64, r1);
    _mm512_storeu_si512(destination + k + 128, r2);
    _mm512_storeu_si512(destination + k + 192, r3);
  }
  for (; k + 64 <= length; k += 64) {
    _mm512_storeu_si512(destination + k, Result(lo, hi, source + k, destination + k));
  }
  if (head != 0) _mm512_storeu_si512(destination, first);
  if (k != length) _mm512_storeu_si512(destination + length - 64, last);
}

void DotProductsAvx512Bw(const void* split_tables, const uint8_t* const* coefficient_rows,
                         int num_outputs, const uint8_t* const* inputs, int num_inputs,
                         uint8_t* const* outputs, int length) {
  static constexpr DotBlock kBlocks[kMaxGroup] = {SplitDotBlock<1>, SplitDotBlock<2>,
                                                  SplitDotBlock<3>, SplitDotBlock<4>,
                                                  SplitDotBlock<5>, SplitDotBlock<6>};
  RunDotBlocks(kBlocks, kMaxGroup, kMaxColumns, 64, split_tables, coefficient_rows, num_outputs,
               inputs, num_inputs, outputs, length);
}

}  // namespace cloud::zentrik::reedsolomon::internal

#endif  // ZENTRIK_RS_HAVE_X86_KERNELS
