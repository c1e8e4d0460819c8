#include "util/reedsolomon/region_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
#include <immintrin.h>
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
#include <arm_neon.h>
#endif

// Every vector kernel ends a region whose length is not a multiple of the
// vector width with one overlapping step over its last full vector width.
// That step is computed from the untouched regions before the full steps run
// and stored after them, so the overlap is written twice with the same
// values (also when source and destination are the same region) and no load
// has to wait for an overlapping store. Regions shorter than one vector go
// through a zero-padded copy.

namespace cloud::zentrik::reedsolomon::internal {

void MultiplyAccumulatePortable(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length) {
  const uint8_t* lo = tables;
  const uint8_t* hi = tables + 16;
  if (length < 128) {
    for (int k = 0; k < length; ++k) {
      const uint8_t s = source[k];
      destination[k] ^= lo[s & 15] ^ hi[s >> 4];
    }
    return;
  }
  // Longer regions pay once for the full product row (16 rows of 16 XORs)
  // and then need one lookup per byte.
  uint8_t products[256];
  for (int h = 0; h < 16; ++h) {
    for (int l = 0; l < 16; ++l) products[h * 16 + l] = hi[h] ^ lo[l];
  }
  for (int k = 0; k < length; ++k) destination[k] ^= products[source[k]];
}

void RunDotBlocks(const DotBlock* blocks, int max_group, int max_columns, int width,
                  const void* tables, const uint8_t* const* coefficient_rows, int num_outputs,
                  const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                  int length) {
  const int columns = (length + width - 1) / width;
  const int passes = (columns + max_columns - 1) / max_columns;
  const int groups = (num_outputs + max_group - 1) / max_group;
  int column = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const int pass_columns = (columns - column + passes - pass - 1) / (passes - pass);
    const int end = std::min(length, (column + pass_columns) * width);
    const int last_bytes = end - (column + pass_columns - 1) * width;
    int o = 0;
    for (int g = 0; g < groups; ++g) {
      const int group = (num_outputs - o + groups - g - 1) / (groups - g);
      blocks[group - 1](tables, coefficient_rows + o, inputs, num_inputs, outputs + o,
                        column * width, pass_columns, last_bytes);
      o += group;
    }
    column += pass_columns;
  }
}

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)

namespace {

#define ZENTRIK_RS_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define ZENTRIK_RS_AVX2 __attribute__((target("avx2"), always_inline)) inline

// destination ^ coefficient * source for 16 bytes.
ZENTRIK_RS_SSSE3 __m128i Result16(__m128i lo, __m128i hi, __m128i mask, const uint8_t* source,
                                  const uint8_t* destination) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination));
  const __m128i l = _mm_and_si128(s, mask);
  const __m128i h = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
  return _mm_xor_si128(d, _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h)));
}

ZENTRIK_RS_SSSE3 void Store16(uint8_t* destination, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), value);
}

ZENTRIK_RS_SSSE3 void Region16(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                               int length) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16));
  const __m128i mask = _mm_set1_epi8(0x0F);
  if (length < 16) {
    alignas(16) uint8_t s[16] = {};
    alignas(16) uint8_t d[16] = {};
    std::memcpy(s, source, length);
    std::memcpy(d, destination, length);
    Store16(d, Result16(lo, hi, mask, s, d));
    std::memcpy(destination, d, length);
    return;
  }
  const int tail_offset = length - 16;
  const bool has_tail = length % 16 != 0;
  __m128i tail = _mm_setzero_si128();
  if (has_tail) tail = Result16(lo, hi, mask, source + tail_offset, destination + tail_offset);
  int k = 0;
  for (; k + 32 <= length; k += 32) {
    Store16(destination + k, Result16(lo, hi, mask, source + k, destination + k));
    Store16(destination + k + 16, Result16(lo, hi, mask, source + k + 16, destination + k + 16));
  }
  if (k + 16 <= length)
    Store16(destination + k, Result16(lo, hi, mask, source + k, destination + k));
  if (has_tail) Store16(destination + tail_offset, tail);
}

// destination ^ coefficient * source for 32 bytes.
ZENTRIK_RS_AVX2 __m256i Result32(__m256i lo, __m256i hi, __m256i mask, const uint8_t* source,
                                 const uint8_t* destination) {
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination));
  const __m256i l = _mm256_and_si256(s, mask);
  const __m256i h = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
  return _mm256_xor_si256(d,
                          _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h)));
}

ZENTRIK_RS_AVX2 void Store32(uint8_t* destination, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), value);
}

// The 16-byte steps compiled for AVX2, so that short regions stay in VEX code.
__attribute__((target("avx2"))) void Region16Avx2(const uint8_t* tables, const uint8_t* source,
                                                  uint8_t* destination, int length) {
  Region16(tables, source, destination, length);
}

// Up to eight outputs of one 32-byte column: every input is loaded and
// split into nibbles once, and the sums stay in registers.
template <int kGroup>
ZENTRIK_RS_AVX2 void DotChunkAvx2(const uint8_t* split_tables, const uint8_t* const* rows,
                                  const uint8_t* const* inputs, int num_inputs,
                                  uint8_t* const* outputs, int k) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  __m256i sum[kGroup];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) sum[o] = _mm256_setzero_si256();
  for (int i = 0; i < num_inputs; ++i) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + k));
    const __m256i l = _mm256_and_si256(s, mask);
    const __m256i h = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const uint8_t* tables = split_tables + 32 * rows[o][i];
      const __m256i lo =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables)));
      const __m256i hi = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16)));
      sum[o] = _mm256_xor_si256(
          sum[o], _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h)));
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) Store32(outputs[o] + k, sum[o]);
}

// The last column of a length that is not a multiple of 32 overlaps the one
// before it and writes the same values there again.
template <int kGroup>
__attribute__((target("avx2"))) void DotGroupAvx2(const uint8_t* split_tables,
                                                  const uint8_t* const* coefficient_rows,
                                                  const uint8_t* const* inputs, int num_inputs,
                                                  uint8_t* const* outputs, int length) {
  // Local copies, so that the output stores cannot make the compiler reload
  // the row pointers.
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
  int k = 0;
  for (; k + 32 <= length; k += 32) {
    DotChunkAvx2<kGroup>(split_tables, rows, inputs, num_inputs, group_outputs, k);
  }
  if (k < length) {
    DotChunkAvx2<kGroup>(split_tables, rows, inputs, num_inputs, group_outputs, length - 32);
  }
}

#undef ZENTRIK_RS_SSSE3
#undef ZENTRIK_RS_AVX2

}  // namespace

__attribute__((target("ssse3"))) void MultiplyAccumulateSsse3(const uint8_t* tables,
                                                              const uint8_t* source,
                                                              uint8_t* destination, int length) {
  Region16(tables, source, destination, length);
}

__attribute__((target("avx2"))) void MultiplyAccumulateAvx2(const uint8_t* tables,
                                                            const uint8_t* source,
                                                            uint8_t* destination, int length) {
  if (length < 32) {
    Region16Avx2(tables, source, destination, length);
    return;
  }
  const __m256i lo =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables)));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const int tail_offset = length - 32;
  const bool has_tail = length % 32 != 0;
  __m256i tail = _mm256_setzero_si256();
  if (has_tail) tail = Result32(lo, hi, mask, source + tail_offset, destination + tail_offset);
  int k = 0;
  for (; k + 128 <= length; k += 128) {
    const __m256i r0 = Result32(lo, hi, mask, source + k, destination + k);
    const __m256i r1 = Result32(lo, hi, mask, source + k + 32, destination + k + 32);
    const __m256i r2 = Result32(lo, hi, mask, source + k + 64, destination + k + 64);
    const __m256i r3 = Result32(lo, hi, mask, source + k + 96, destination + k + 96);
    Store32(destination + k, r0);
    Store32(destination + k + 32, r1);
    Store32(destination + k + 64, r2);
    Store32(destination + k + 96, r3);
  }
  if (k + 64 <= length) {
    Store32(destination + k, Result32(lo, hi, mask, source + k, destination + k));
    Store32(destination + k + 32, Result32(lo, hi, mask, source + k + 32, destination + k + 32));
    k += 64;
  }
  if (k + 32 <= length)
    Store32(destination + k, Result32(lo, hi, mask, source + k, destination + k));
  if (has_tail) Store32(destination + tail_offset, tail);
}

__attribute__((target("avx2"))) void DotProductsAvx2(const void* tables,
                                                     const uint8_t* const* coefficient_rows,
                                                     int num_outputs, const uint8_t* const* inputs,
                                                     int num_inputs, uint8_t* const* outputs,
                                                     int length) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
  // Eight sums, the nibbles of one input and its two tables fit the sixteen
  // vector registers.
  using Group = void (*)(const uint8_t*, const uint8_t* const*, const uint8_t* const*, int,
                         uint8_t* const*, int);
  static constexpr Group kGroups[] = {nullptr,         DotGroupAvx2<1>, DotGroupAvx2<2>,
                                      DotGroupAvx2<3>, DotGroupAvx2<4>, DotGroupAvx2<5>,
                                      DotGroupAvx2<6>, DotGroupAvx2<7>, DotGroupAvx2<8>};
  constexpr int kMaxGroup = 8;
  for (int o = 0; o < num_outputs; o += kMaxGroup) {
    const int group = num_outputs - o < kMaxGroup ? num_outputs - o : kMaxGroup;
    kGroups[group](split_tables, coefficient_rows + o, inputs, num_inputs, outputs + o, length);
  }
}

#endif  // ZENTRIK_RS_HAVE_X86_KERNELS

#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)

namespace {

#if defined(__aarch64__)
// A coefficient's table of products of one nibble, looked up 16 bytes at a
// time (vqtbl1q).
using NibbleTable = uint8x16_t;

inline NibbleTable LoadNibbleTable(const uint8_t* table) { return vld1q_u8(table); }

// coefficient * s for 16 bytes.
inline uint8x16_t Product(NibbleTable lo, NibbleTable hi, uint8x16_t s) {
  return veorq_u8(vqtbl1q_u8(lo, vandq_u8(s, vdupq_n_u8(0x0F))), vqtbl1q_u8(hi, vshrq_n_u8(s, 4)));
}
#else
// 32-bit ARM has no 16-byte table lookup: vtbl2 looks 8 indices up in a
// 16-byte table held in a pair of d registers, so each half of a vector is
// looked up on its own. The tables are loaded straight into such pairs (a
// pair taken apart from a q register costs GCC copies at every use), and the
// two halves are added before they are joined.
using NibbleTable = uint8x8x2_t;

inline NibbleTable LoadNibbleTable(const uint8_t* table) {
  NibbleTable pair;
  pair.val[0] = vld1_u8(table);
  pair.val[1] = vld1_u8(table + 8);
  return pair;
}

inline uint8x16_t Product(NibbleTable lo, NibbleTable hi, uint8x16_t s) {
  const uint8x16_t l = vandq_u8(s, vdupq_n_u8(0x0F));
  const uint8x16_t h = vshrq_n_u8(s, 4);
  return vcombine_u8(veor_u8(vtbl2_u8(lo, vget_low_u8(l)), vtbl2_u8(hi, vget_low_u8(h))),
                     veor_u8(vtbl2_u8(lo, vget_high_u8(l)), vtbl2_u8(hi, vget_high_u8(h))));
}
#endif

// destination ^ coefficient * source for 16 bytes.
inline uint8x16_t ResultNeon(NibbleTable lo, NibbleTable hi, const uint8_t* source,
                             const uint8_t* destination) {
  return veorq_u8(vld1q_u8(destination), Product(lo, hi, vld1q_u8(source)));
}

// Up to eight outputs of one 16-byte column; see DotChunkAvx2.
template <int kGroup>
inline void DotChunkNeon(const uint8_t* split_tables, const uint8_t* const* rows,
                         const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                         int k) {
  uint8x16_t sum[kGroup];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) sum[o] = vdupq_n_u8(0);
  for (int i = 0; i < num_inputs; ++i) {
    const uint8x16_t s = vld1q_u8(inputs[i] + k);
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const uint8_t* tables = split_tables + 32 * rows[o][i];
      sum[o] = veorq_u8(sum[o], Product(LoadNibbleTable(tables), LoadNibbleTable(tables + 16), s));
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) vst1q_u8(outputs[o] + k, sum[o]);
}

template <int kGroup>
void DotGroupNeon(const uint8_t* split_tables, const uint8_t* const* coefficient_rows,
                  const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                  int length) {
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
  int k = 0;
  for (; k + 16 <= length; k += 16) {
    DotChunkNeon<kGroup>(split_tables, rows, inputs, num_inputs, group_outputs, k);
  }
  if (k < length) {
    DotChunkNeon<kGroup>(split_tables, rows, inputs, num_inputs, group_outputs, length - 16);
  }
}

}  // namespace

void MultiplyAccumulateNeon(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length) {
  const NibbleTable lo = LoadNibbleTable(tables);
  const NibbleTable hi = LoadNibbleTable(tables + 16);
  if (length < 16) {
    uint8_t s[16] = {};
    uint8_t d[16] = {};
    std::memcpy(s, source, length);
    std::memcpy(d, destination, length);
    vst1q_u8(d, ResultNeon(lo, hi, s, d));
    std::memcpy(destination, d, length);
    return;
  }
  const int tail_offset = length - 16;
  const bool has_tail = length % 16 != 0;
  uint8x16_t tail = vdupq_n_u8(0);
  if (has_tail) tail = ResultNeon(lo, hi, source + tail_offset, destination + tail_offset);
  int k = 0;
  for (; k + 32 <= length; k += 32) {
    vst1q_u8(destination + k, ResultNeon(lo, hi, source + k, destination + k));
    vst1q_u8(destination + k + 16, ResultNeon(lo, hi, source + k + 16, destination + k + 16));
  }
  if (k + 16 <= length) vst1q_u8(destination + k, ResultNeon(lo, hi, source + k, destination + k));
  if (has_tail) vst1q_u8(destination + tail_offset, tail);
}

void DotProductsNeon(const void* tables, const uint8_t* const* coefficient_rows, int num_outputs,
                     const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                     int length) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
  using Group = void (*)(const uint8_t*, const uint8_t* const*, const uint8_t* const*, int,
                         uint8_t* const*, int);
  static constexpr Group kGroups[] = {nullptr,         DotGroupNeon<1>, DotGroupNeon<2>,
                                      DotGroupNeon<3>, DotGroupNeon<4>, DotGroupNeon<5>,
                                      DotGroupNeon<6>, DotGroupNeon<7>, DotGroupNeon<8>};
  constexpr int kMaxGroup = 8;
  for (int o = 0; o < num_outputs; o += kMaxGroup) {
    const int group = num_outputs - o < kMaxGroup ? num_outputs - o : kMaxGroup;
    kGroups[group](split_tables, coefficient_rows + o, inputs, num_inputs, outputs + o, length);
  }
}

#endif  // ZENTRIK_RS_HAVE_NEON_KERNEL

}  // namespace cloud::zentrik::reedsolomon::internal
