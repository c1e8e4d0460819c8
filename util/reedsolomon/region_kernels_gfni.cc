// GFNI kernels: GF2P8AFFINEQB multiplies every byte of a vector by an 8 x 8
// bit matrix, and multiplying by a constant of any of the fields is such a
// matrix, so one instruction does what the split tables do with two lookups,
// a shift and three logic operations.
//
// The 512-bit forms take regions shorter than a vector and the ends of the
// multi-output passes in masked steps; the 256-bit forms end a region as
// the AVX2 kernel does (one overlapping step computed before the full steps,
// see region_kernels.cc).
#include <array>
#include <cstring>
#include <utility>

#include "util/reedsolomon/region_kernels.h"

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)

#include <immintrin.h>

namespace cloud::zentrik::reedsolomon::internal {
namespace {

#define ZENTRIK_RS_GFNI256 __attribute__((target("gfni,avx2"), always_inline)) inline
#define ZENTRIK_RS_GFNI512 __attribute__((target("gfni,avx512f,avx512bw"), always_inline)) inline

uint64_t LoadMatrix(const uint8_t* matrix) {
  uint64_t bits;
  std::memcpy(&bits, matrix, sizeof(bits));
  return bits;
}

// The first |bytes| (1 .. 64) lanes.
ZENTRIK_RS_GFNI512 __mmask64 FirstLanes(int bytes) {
  return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
}

ZENTRIK_RS_GFNI512 __m512i Product512(__m512i matrix, __m512i s) {
  return _mm512_gf2p8affine_epi64_epi8(s, matrix, 0);
}

// destination ^ M * source for 64 bytes.
ZENTRIK_RS_GFNI512 __m512i Result512(__m512i matrix, const uint8_t* source,
                                     const uint8_t* destination) {
  return _mm512_xor_si512(_mm512_loadu_si512(destination),
                          Product512(matrix, _mm512_loadu_si512(source)));
}

ZENTRIK_RS_GFNI512 void MaskedStep512(__m512i matrix, __mmask64 lanes, const uint8_t* source,
                                      uint8_t* destination) {
  const __m512i s = _mm512_maskz_loadu_epi8(lanes, source);
  const __m512i d = _mm512_maskz_loadu_epi8(lanes, destination);
  _mm512_mask_storeu_epi8(destination, lanes, _mm512_xor_si512(d, Product512(matrix, s)));
}

// kColumns 64-byte columns, the last cut to |last| lanes.
template <int kColumns>
ZENTRIK_RS_GFNI512 void LoadColumns512(const uint8_t* input, __mmask64 last, __m512i* s) {
#pragma GCC unroll 4
  for (int c = 0; c + 1 < kColumns; ++c) s[c] = _mm512_loadu_si512(input + 64 * c);
  s[kColumns - 1] = _mm512_maskz_loadu_epi8(last, input + 64 * (kColumns - 1));
}

// kGroup outputs over kColumns 64-byte columns from byte k; the last column
// is cut to |last| lanes. Inputs go in pairs, so that one three-way XOR adds
// two products to a sum.
template <int kGroup, int kColumns>
ZENTRIK_RS_GFNI512 void DotBody512(const uint64_t* matrices, const uint8_t* const* rows,
                                   const uint8_t* const* inputs, int num_inputs,
                                   uint8_t* const* outputs, int k, __mmask64 last) {
  __m512i sum[kGroup][kColumns];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm512_setzero_si512();
  }
  int i = 0;
  for (; i + 2 <= num_inputs; i += 2) {
    __m512i a[kColumns];
    __m512i b[kColumns];
    LoadColumns512<kColumns>(inputs[i] + k, last, a);
    LoadColumns512<kColumns>(inputs[i + 1] + k, last, b);
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const __m512i ma = _mm512_set1_epi64(static_cast<long long>(matrices[rows[o][i]]));
      const __m512i mb = _mm512_set1_epi64(static_cast<long long>(matrices[rows[o][i + 1]]));
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] =
            _mm512_ternarylogic_epi64(sum[o][c], Product512(ma, a[c]), Product512(mb, b[c]), 0x96);
      }
    }
  }
  if (i < num_inputs) {
    __m512i a[kColumns];
    LoadColumns512<kColumns>(inputs[i] + k, last, a);
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const __m512i ma = _mm512_set1_epi64(static_cast<long long>(matrices[rows[o][i]]));
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm512_xor_si512(sum[o][c], Product512(ma, a[c]));
      }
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

// Outputs per pass and columns per pass: 8 x 3 sums and two inputs' columns
// fit the 32 vector registers, the matrices come from memory as broadcast
// operands; eight outputs measured faster than four and six at K = 75 and
// K = 212 (recover_benchmark).
constexpr int kMaxGroup512 = 8;
constexpr int kMaxColumns512 = 3;

template <int kGroup>
__attribute__((target("gfni,avx512f,avx512bw"))) void DotBlock512(
    const void* tables, const uint8_t* const* coefficient_rows, const uint8_t* const* inputs,
    int num_inputs, uint8_t* const* outputs, int k, int columns, int last_bytes) {
  const uint64_t* matrices = static_cast<const uint64_t*>(tables);
  // Local copies, so that the output stores cannot make the compiler reload
  // the row pointers.
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
  const __mmask64 last = FirstLanes(last_bytes);
  static_assert(kMaxColumns512 == 3, "one case per column count");
  switch (columns) {
    case 1:
      DotBody512<kGroup, 1>(matrices, rows, inputs, num_inputs, group_outputs, k, last);
      break;
    case 2:
      DotBody512<kGroup, 2>(matrices, rows, inputs, num_inputs, group_outputs, k, last);
      break;
    default:
      DotBody512<kGroup, 3>(matrices, rows, inputs, num_inputs, group_outputs, k, last);
      break;
  }
}

// Byte |lane_byte| (0 .. 63) of v, from the register.
ZENTRIK_RS_GFNI512 uint8_t LaneByte(__m512i v, int lane_byte) {
  const __m512i word =
      _mm512_maskz_compress_epi32(static_cast<__mmask16>(1u << (lane_byte >> 2)), v);
  return static_cast<uint8_t>(static_cast<uint32_t>(_mm512_cvtsi512_si32(word)) >>
                              (8 * (lane_byte & 3)));
}

// Every destination over kColumns 64-byte columns from byte k, the last cut
// to |last| lanes: the source columns are loaded once for all of them. When
// byte |read_at| of the destinations lies in these columns, its new value
// goes to read[j], taken from the register rather than loaded back after
// the store.
template <int kColumns>
ZENTRIK_RS_GFNI512 void IntoManyBody512(const uint64_t* matrices, const uint8_t* coefficients,
                                        int count, const uint8_t* source,
                                        uint8_t* const* destinations, int k, __mmask64 last,
                                        int read_at, uint8_t* read) {
  __m512i s[kColumns];
  LoadColumns512<kColumns>(source + k, last, s);
  const int offset = read_at - k;
  const int read_column =
      read != nullptr && offset >= 0 && offset < 64 * kColumns ? offset / 64 : -1;
  const int read_byte = offset & 63;
  // Rows padded to whole vectors (the set-up's) need no masked steps.
  const bool full = last == ~__mmask64{0};
  for (int j = 0; j < count; ++j) {
    uint8_t* destination = destinations[j] + k;
    if (coefficients[j] == 0) {
      if (read_column >= 0) read[j] = destination[offset];
      continue;
    }
    const __m512i m = _mm512_set1_epi64(static_cast<long long>(matrices[coefficients[j]]));
#pragma GCC unroll 4
    for (int c = 0; c + 1 < kColumns; ++c) {
      const __m512i d = _mm512_loadu_si512(destination + 64 * c);
      const __m512i result = _mm512_xor_si512(d, Product512(m, s[c]));
      _mm512_storeu_si512(destination + 64 * c, result);
      if (c == read_column) read[j] = LaneByte(result, read_byte);
    }
    uint8_t* tail = destination + 64 * (kColumns - 1);
    __m512i result;
    if (full) {
      result = _mm512_xor_si512(_mm512_loadu_si512(tail), Product512(m, s[kColumns - 1]));
      _mm512_storeu_si512(tail, result);
    } else {
      result =
          _mm512_xor_si512(_mm512_maskz_loadu_epi8(last, tail), Product512(m, s[kColumns - 1]));
      _mm512_mask_storeu_epi8(tail, last, result);
    }
    if (kColumns - 1 == read_column) read[j] = LaneByte(result, read_byte);
  }
}

// destination ^ M * source for 32 bytes.
ZENTRIK_RS_GFNI256 __m256i Result256(__m256i matrix, const uint8_t* source,
                                     const uint8_t* destination) {
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination));
  return _mm256_xor_si256(d, _mm256_gf2p8affine_epi64_epi8(s, matrix, 0));
}

ZENTRIK_RS_GFNI256 void Store256(uint8_t* destination, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), value);
}

// The same for 16 bytes, in VEX form.
ZENTRIK_RS_GFNI256 __m128i Result128(__m128i matrix, const uint8_t* source,
                                     const uint8_t* destination) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination));
  return _mm_xor_si128(d, _mm_gf2p8affine_epi64_epi8(s, matrix, 0));
}

// Regions shorter than 32 bytes: one or two 16-byte steps, the second
// overlapping the first, or a zero-padded copy below 16.
ZENTRIK_RS_GFNI256 void Short256(__m128i matrix, const uint8_t* source, uint8_t* destination,
                                 int length) {
  if (length < 16) {
    alignas(16) uint8_t s[16] = {};
    alignas(16) uint8_t d[16] = {};
    std::memcpy(s, source, length);
    std::memcpy(d, destination, length);
    _mm_store_si128(reinterpret_cast<__m128i*>(d), Result128(matrix, s, d));
    std::memcpy(destination, d, length);
    return;
  }
  const __m128i head = Result128(matrix, source, destination);
  const __m128i tail = Result128(matrix, source + length - 16, destination + length - 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + length - 16), tail);
}

// kGroup outputs of one 32-byte column at byte k.
template <int kGroup>
ZENTRIK_RS_GFNI256 void DotColumn256(const uint64_t* matrices, const uint8_t* const* rows,
                                     const uint8_t* const* inputs, int num_inputs,
                                     uint8_t* const* outputs, int k) {
  __m256i sum[kGroup];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) sum[o] = _mm256_setzero_si256();
  for (int i = 0; i < num_inputs; ++i) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + k));
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const __m256i m = _mm256_set1_epi64x(static_cast<long long>(matrices[rows[o][i]]));
      sum[o] = _mm256_xor_si256(sum[o], _mm256_gf2p8affine_epi64_epi8(s, m, 0));
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) Store256(outputs[o] + k, sum[o]);
}

constexpr int kMaxGroup256 = 8;

// The last column of a length that is not a multiple of 32 overlaps the one
// before it and writes the same values there again.
template <int kGroup>
__attribute__((target("gfni,avx2"))) void DotBlock256(const void* tables,
                                                      const uint8_t* const* coefficient_rows,
                                                      const uint8_t* const* inputs, int num_inputs,
                                                      uint8_t* const* outputs, int k, int columns,
                                                      int last_bytes) {
  const uint64_t* matrices = static_cast<const uint64_t*>(tables);
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
  for (int c = 0; c + 1 < columns; ++c) {
    DotColumn256<kGroup>(matrices, rows, inputs, num_inputs, group_outputs, k + 32 * c);
  }
  DotColumn256<kGroup>(matrices, rows, inputs, num_inputs, group_outputs,
                       k + 32 * (columns - 1) - (32 - last_bytes));
}

#undef ZENTRIK_RS_GFNI256
#undef ZENTRIK_RS_GFNI512

}  // namespace

__attribute__((target("gfni,avx512f,avx512bw"))) void MultiplyAccumulateGfniAvx512(
    const uint8_t* matrix, const uint8_t* source, uint8_t* destination, int length) {
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(LoadMatrix(matrix)));
  if (length <= 64) {
    MaskedStep512(m, FirstLanes(length), source, destination);
    return;
  }
  // Full steps from the first 64-byte boundary of the destination, so that
  // no store splits across two cache lines; the unaligned first and last 64
  // bytes are computed before them and stored after them (see
  // region_kernels.cc).
  const int head = static_cast<int>(-reinterpret_cast<uintptr_t>(destination) & 63);
  __m512i first = _mm512_setzero_si512();
  if (head != 0) first = Result512(m, source, destination);
  const __m512i last = Result512(m, source + length - 64, destination + length - 64);
  int k = head;
  for (; k + 256 <= length; k += 256) {
    const __m512i r0 = Result512(m, source + k, destination + k);
    const __m512i r1 = Result512(m, source + k + 64, destination + k + 64);
    const __m512i r2 = Result512(m, source + k + 128, destination + k + 128);
    const __m512i r3 = Result512(m, source + k + 192, destination + k + 192);
    _mm512_storeu_si512(destination + k, r0);
    _mm512_storeu_si512(destination + k + 64, r1);
    _mm512_storeu_si512(destination + k + 128, r2);
    _mm512_storeu_si512(destination + k + 192, r3);
  }
  for (; k + 64 <= length; k += 64) {
    _mm512_storeu_si512(destination + k, Result512(m, source + k, destination + k));
  }
  if (head != 0) _mm512_storeu_si512(destination, first);
  if (k != length) _mm512_storeu_si512(destination + length - 64, last);
}

// Blocks of 1 .. kMaxGroup512 outputs.
template <int... kGroups>
constexpr std::array<DotBlock, sizeof...(kGroups)> DotBlocks512(
    std::integer_sequence<int, kGroups...>) {
  return {DotBlock512<kGroups + 1>...};
}

void DotProductsGfniAvx512(const void* matrices, const uint8_t* const* coefficient_rows,
                           int num_outputs, const uint8_t* const* inputs, int num_inputs,
                           uint8_t* const* outputs, int length) {
  static constexpr auto kBlocks = DotBlocks512(std::make_integer_sequence<int, kMaxGroup512>());
  RunDotBlocks(kBlocks.data(), kMaxGroup512, kMaxColumns512, 64, matrices, coefficient_rows,
               num_outputs, inputs, num_inputs, outputs, length);
}

__attribute__((target("gfni,avx512f,avx512bw"))) void IntoManyGfniAvx512(
    const void* tables, const uint8_t* coefficients, int count, const uint8_t* source,
    uint8_t* const* destinations, int length, int read_at, uint8_t* read) {
  const uint64_t* matrices = static_cast<const uint64_t*>(tables);
  constexpr int kColumns = 4;
  for (int k = 0; k < length; k += 64 * kColumns) {
    const int bytes = length - k < 64 * kColumns ? length - k : 64 * kColumns;
    const int columns = (bytes + 63) / 64;
    const __mmask64 last = FirstLanes(bytes - 64 * (columns - 1));
    switch (columns) {
      case 1:
        IntoManyBody512<1>(matrices, coefficients, count, source, destinations, k, last, read_at,
                           read);
        break;
      case 2:
        IntoManyBody512<2>(matrices, coefficients, count, source, destinations, k, last, read_at,
                           read);
        break;
      case 3:
        IntoManyBody512<3>(matrices, coefficients, count, source, destinations, k, last, read_at,
                           read);
        break;
      default:
        IntoManyBody512<4>(matrices, coefficients, count, source, destinations, k, last, read_at,
                           read);
        break;
    }
  }
}

__attribute__((target("gfni,avx2"))) void MultiplyAccumulateGfniAvx2(const uint8_t* matrix,
                                                                     const uint8_t* source,
                                                                     uint8_t* destination,
                                                                     int length) {
  const uint64_t bits = LoadMatrix(matrix);
  if (length < 32) {
    Short256(_mm_set1_epi64x(static_cast<long long>(bits)), source, destination, length);
    return;
  }
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(bits));
  const int tail_offset = length - 32;
  const bool has_tail = length % 32 != 0;
  __m256i tail = _mm256_setzero_si256();
  if (has_tail) tail = Result256(m, source + tail_offset, destination + tail_offset);
  int k = 0;
  for (; k + 128 <= length; k += 128) {
    const __m256i r0 = Result256(m, source + k, destination + k);
    const __m256i r1 = Result256(m, source + k + 32, destination + k + 32);
    const __m256i r2 = Result256(m, source + k + 64, destination + k + 64);
    const __m256i r3 = Result256(m, source + k + 96, destination + k + 96);
    Store256(destination + k, r0);
    Store256(destination + k + 32, r1);
    Store256(destination + k + 64, r2);
    Store256(destination + k + 96, r3);
  }
  for (; k + 32 <= length; k += 32)
    Store256(destination + k, Result256(m, source + k, destination + k));
  if (has_tail) Store256(destination + tail_offset, tail);
}

void DotProductsGfniAvx2(const void* matrices, const uint8_t* const* coefficient_rows,
                         int num_outputs, const uint8_t* const* inputs, int num_inputs,
                         uint8_t* const* outputs, int length) {
  static constexpr DotBlock kBlocks[kMaxGroup256] = {DotBlock256<1>, DotBlock256<2>, DotBlock256<3>,
                                                     DotBlock256<4>, DotBlock256<5>, DotBlock256<6>,
                                                     DotBlock256<7>, DotBlock256<8>};
  // One column a pass: the sums of up to eight outputs, one input column and
  // its matrix fit the sixteen vector registers.
  RunDotBlocks(kBlocks, kMaxGroup256, 1, 32, matrices, coefficient_rows, num_outputs, inputs,
               num_inputs, outputs, length);
}

}  // namespace cloud::zentrik::reedsolomon::internal

#endif  // ZENTRIK_RS_HAVE_X86_KERNELS
