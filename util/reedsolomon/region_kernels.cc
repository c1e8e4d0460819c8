#include "util/reedsolomon/region_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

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

// Multiplication distributes over XOR, so coefficient * s is coefficient * (s & 15) ^ coefficient
// * (s & 0xF0). The first 16 table bytes hold the products of the low nibble, the next 16 those of
// the high one: s = 0xA7 takes lo[7] ^ hi[10]. A length of 0 changes nothing.
void MultiplyAccumulatePortable(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length) {
  const uint8_t* lo = tables;
  const uint8_t* hi = tables + 16;
  // The full row has 256 entries, more than twice the bytes of a region on this path, so filling
  // it would not pay off.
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
    // The index h * 16 + l is the source byte itself: products[0xA7] is hi[10] ^ lo[7].
    for (int l = 0; l < 16; ++l) products[h * 16 + l] = hi[h] ^ lo[l];
  }
  for (int k = 0; k < length; ++k) destination[k] ^= products[source[k]];
}

// Splits the length into columns of width bytes, the columns into passes of at most max_columns
// and the outputs into groups of at most max_group. Every group finishes a pass before the next
// pass starts, so one stretch of the inputs serves all outputs before the work moves on. blocks[n
// - 1] must handle exactly n outputs. With a length or an output count of 0 no block is called.
void RunDotBlocks(const DotBlock* blocks, int max_group, int max_columns, int width,
                  const void* tables, const uint8_t* const* coefficient_rows, int num_outputs,
                  const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                  int length) {
  const int columns = (length + width - 1) / width;
  const int passes = (columns + max_columns - 1) / max_columns;
  const int groups = (num_outputs + max_group - 1) / max_group;
  int column = 0;
  for (int pass = 0; pass < passes; ++pass) {
    // Spreads the remaining columns over the remaining passes, rounded up, so that passes differ
    // by at most one column. 1000 bytes in 64-byte columns are 16 columns; with max_columns 6 they
    // run as 6, 5 and 5, not as 6, 6 and 4.
    const int pass_columns = (columns - column + passes - pass - 1) / (passes - pass);
    const int end = std::min(length, (column + pass_columns) * width);
    // The bytes in the last column of the pass, from 1 to width. In the example above the third
    // pass starts at column 11 and ends at byte 1000, so its last column holds 1000 - 15 * 64 = 40
    // bytes; the earlier passes get 64.
    const int last_bytes = end - (column + pass_columns - 1) * width;
    int o = 0;
    for (int g = 0; g < groups; ++g) {
      // The same even split for the outputs: 9 outputs with max_group 8 run as 5 and 4 rather than
      // 8 and 1.
      const int group = (num_outputs - o + groups - g - 1) / (groups - g);
      // Coefficient rows and outputs advance together by o, while the input list stays whole and
      // the byte offset tells the block where to start in every region.
      blocks[group - 1](tables, coefficient_rows + o, inputs, num_inputs, outputs + o,
                        column * width, pass_columns, last_bytes);
      o += group;
    }
    column += pass_columns;
  }
}

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)

namespace {

// A function forced inline needs a caller whose target includes its own. The SSSE3 steps can
// therefore be inlined into AVX2 functions, but not the other way round.
#define ZENTRIK_RS_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define ZENTRIK_RS_AVX2 __attribute__((target("avx2"), always_inline)) inline

// destination ^ coefficient * source for 16 bytes.
ZENTRIK_RS_SSSE3 __m128i Result16(__m128i lo, __m128i hi, __m128i mask, const uint8_t* source,
                                  const uint8_t* destination) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination));
  // The byte shuffle yields 0 for an index with its top bit set, so the high nibble has to be
  // cleared before the lookup.
  const __m128i l = _mm_and_si128(s, mask);
  // There is no shift of single bytes, so bits of the neighboring byte move in and the mask drops
  // them: 0x357A >> 4 is 0x0357, whose low byte 0x57 becomes 7.
  const __m128i h = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
  return _mm_xor_si128(d, _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h)));
}

// Stores unaligned, since a region and its tail step may start at any address.
ZENTRIK_RS_SSSE3 void Store16(uint8_t* destination, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), value);
}

ZENTRIK_RS_SSSE3 void Region16(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                               int length) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16));
  const __m128i mask = _mm_set1_epi8(0x0F);
  if (length < 16) {
    if (length < 8) {
      for (int k = 0; k < length; ++k) {
        const uint8_t s = source[k];
        destination[k] ^= tables[s & 15] ^ tables[16 + (s >> 4)];
      }
      return;
    }
    // The first and the last 8 bytes in the two halves of one vector, both
    // computed before either is stored.
    const int last = length - 8;
    const __m128i s =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + last)));
    const __m128i d =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(destination)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(destination + last)));
    const __m128i l = _mm_and_si128(s, mask);
    const __m128i h = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
    const __m128i r =
        _mm_xor_si128(d, _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), r);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + last), _mm_unpackhi_epi64(r, r));
    return;
  }
  const int tail_offset = length - 16;
  const bool has_tail = length % 16 != 0;
  __m128i tail = _mm_setzero_si128();
  if (has_tail) tail = Result16(lo, hi, mask, source + tail_offset, destination + tail_offset);
  int k = 0;
  for (; k + 64 <= length; k += 64) {
    const __m128i r0 = Result16(lo, hi, mask, source + k, destination + k);
    const __m128i r1 = Result16(lo, hi, mask, source + k + 16, destination + k + 16);
    const __m128i r2 = Result16(lo, hi, mask, source + k + 32, destination + k + 32);
    const __m128i r3 = Result16(lo, hi, mask, source + k + 48, destination + k + 48);
    Store16(destination + k, r0);
    Store16(destination + k + 16, r1);
    Store16(destination + k + 32, r2);
    Store16(destination + k + 48, r3);
  }
  for (; k + 16 <= length; k += 16) {
    Store16(destination + k, Result16(lo, hi, mask, source + k, destination + k));
  }
  if (has_tail) Store16(destination + tail_offset, tail);
}

// destination ^ coefficient * source for 32 bytes.
ZENTRIK_RS_AVX2 __m256i Result32(__m256i lo, __m256i hi, __m256i mask, const uint8_t* source,
                                 const uint8_t* destination) {
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination));
  const __m256i l = _mm256_and_si256(s, mask);
  const __m256i h = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
  // This shuffle looks up within each 128-bit half on its own, so lo and hi must carry the same
  // 16-byte table in both halves.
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

// The dot-product pass in 16-byte columns (the AVX2 form is DotBodyAvx2):
// kGroup outputs over kColumns columns at |offsets|, each input column split
// once for the group, each pair of tables loaded once for the columns.
template <int kGroup, int kColumns>
ZENTRIK_RS_SSSE3 void DotBodySsse3(const uint8_t* split_tables, const uint8_t* const* rows,
                                   const uint8_t* const* inputs, int num_inputs,
                                   uint8_t* const* outputs, const int* offsets) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  __m128i sum[kGroup][kColumns];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm_setzero_si128();
  }
  for (int i = 0; i < num_inputs; ++i) {
    __m128i low[kColumns];
    __m128i high[kColumns];
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offsets[c]));
      low[c] = _mm_and_si128(s, mask);
      high[c] = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
    }
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const uint8_t* tables = split_tables + 32 * size_t{rows[o][i]};
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16));
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm_xor_si128(
            sum[o][c], _mm_xor_si128(_mm_shuffle_epi8(lo, low[c]), _mm_shuffle_epi8(hi, high[c])));
      }
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) Store16(outputs[o] + offsets[c], sum[o][c]);
  }
}

#if defined(__x86_64__)
// 4 x 2 sums, two input columns' nibbles, a pair of tables and the mask take
// the sixteen vector registers.
constexpr int kMaxGroupSsse3 = 4;
constexpr int kMaxColumnsSsse3 = 2;
#else
// i686 has eight vector registers.
constexpr int kMaxGroupSsse3 = 2;
constexpr int kMaxColumnsSsse3 = 1;
#endif

// As DotBlockAvx2: the last column of a pass ends at the pass's end.
template <int kGroup>
__attribute__((target("ssse3"))) void DotBlockSsse3(const void* tables,
                                                    const uint8_t* const* coefficient_rows,
                                                    const uint8_t* const* inputs, int num_inputs,
                                                    uint8_t* const* outputs, int k, int columns,
                                                    int last_bytes) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
#if defined(__x86_64__)
  const int offsets[2] = {columns == 1 ? k - (16 - last_bytes) : k, k + 16 - (16 - last_bytes)};
  if (columns == 1) {
    DotBodySsse3<kGroup, 1>(split_tables, rows, inputs, num_inputs, group_outputs, offsets);
  } else {
    DotBodySsse3<kGroup, 2>(split_tables, rows, inputs, num_inputs, group_outputs, offsets);
  }
#else
  (void)columns;
  const int offsets[1] = {k - (16 - last_bytes)};
  DotBodySsse3<kGroup, 1>(split_tables, rows, inputs, num_inputs, group_outputs, offsets);
#endif
}

// Every destination over kColumns 16-byte columns from byte k, as
// IntoManyBodyAvx2: the source columns split once for all of them, the
// byte at |read_at| taken from the register.
template <int kColumns>
ZENTRIK_RS_SSSE3 void IntoManyBodySsse3(const uint8_t* split_tables, const uint8_t* coefficients,
                                        int count, const uint8_t* source,
                                        uint8_t* const* destinations, int k, int read_at,
                                        uint8_t* read) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  __m128i low[kColumns];
  __m128i high[kColumns];
#pragma GCC unroll 4
  for (int c = 0; c < kColumns; ++c) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k + 16 * c));
    low[c] = _mm_and_si128(s, mask);
    high[c] = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
  }
  const int offset = read_at - k;
  const int read_column =
      read != nullptr && offset >= 0 && offset < 16 * kColumns ? offset / 16 : -1;
  const __m128i read_lane = _mm_set1_epi8(static_cast<char>(offset & 15));
  for (int j = 0; j < count; ++j) {
    uint8_t* destination = destinations[j] + k;
    if (coefficients[j] == 0) {
      if (read_column >= 0) read[j] = destination[offset];
      continue;
    }
    const uint8_t* tables = split_tables + 32 * size_t{coefficients[j]};
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16));
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      uint8_t* d = destination + 16 * c;
      const __m128i result =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)),
                        _mm_xor_si128(_mm_shuffle_epi8(lo, low[c]), _mm_shuffle_epi8(hi, high[c])));
      Store16(d, result);
      if (c == read_column) {
        read[j] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(result, read_lane)));
      }
    }
  }
}

template <int... kGroups>
constexpr std::array<DotBlock, sizeof...(kGroups)> DotBlocksSsse3(
    std::integer_sequence<int, kGroups...>) {
  return {DotBlockSsse3<kGroups + 1>...};
}

// The low and the high nibble of every byte of 32 bytes.
struct Nibbles32 {
  __m256i low;
  __m256i high;
};

ZENTRIK_RS_AVX2 Nibbles32 Split32(__m256i s) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  return {_mm256_and_si256(s, mask), _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)};
}

// sum ^ lo[low] ^ hi[high].
ZENTRIK_RS_AVX2 __m256i AddProduct32(__m256i sum, __m256i lo, __m256i hi, Nibbles32 n) {
  return _mm256_xor_si256(
      sum, _mm256_xor_si256(_mm256_shuffle_epi8(lo, n.low), _mm256_shuffle_epi8(hi, n.high)));
}

ZENTRIK_RS_AVX2 __m256i BroadcastTable(const uint8_t* table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

// kGroup outputs over kColumns 32-byte columns at |offsets|: every input
// column is loaded and split into nibbles once for the group, each pair of
// tables once for the columns, and the sums stay in registers.
template <int kGroup, int kColumns>
ZENTRIK_RS_AVX2 void DotBodyAvx2(const uint8_t* split_tables, const uint8_t* const* rows,
                                 const uint8_t* const* inputs, int num_inputs,
                                 uint8_t* const* outputs, const int* offsets) {
  __m256i sum[kGroup][kColumns];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm256_setzero_si256();
  }
  for (int i = 0; i < num_inputs; ++i) {
    Nibbles32 n[kColumns];
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      n[c] = Split32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offsets[c])));
    }
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const uint8_t* tables = split_tables + 32 * size_t{rows[o][i]};
      const __m256i lo = BroadcastTable(tables);
      const __m256i hi = BroadcastTable(tables + 16);
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) sum[o][c] = AddProduct32(sum[o][c], lo, hi, n[c]);
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) Store32(outputs[o] + offsets[c], sum[o][c]);
  }
}

// Outputs and columns per pass: 5 x 2 sums, the nibbles of two input columns
// and a pair of tables take the sixteen vector registers (GCC keeps two sums
// in memory operands); this measured fastest of the shapes up to 10 x 1 and
// 3 x 3 (bench/README.md).
constexpr int kMaxGroupAvx2 = 5;
constexpr int kMaxColumnsAvx2 = 2;

// The last column of a pass ends at the pass's end: where that is not a
// whole column past the one before, the two overlap and the overlap is
// written twice with the same values.
template <int kGroup>
__attribute__((target("avx2"))) void DotBlockAvx2(const void* tables,
                                                  const uint8_t* const* coefficient_rows,
                                                  const uint8_t* const* inputs, int num_inputs,
                                                  uint8_t* const* outputs, int k, int columns,
                                                  int last_bytes) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
  // Local copies, so that the output stores cannot make the compiler reload
  // the row pointers.
  const uint8_t* rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    rows[o] = coefficient_rows[o];
    group_outputs[o] = outputs[o];
  }
  static_assert(kMaxColumnsAvx2 == 2, "one case per column count");
  const int offsets[kMaxColumnsAvx2] = {columns == 1 ? k - (32 - last_bytes) : k,
                                        k + 32 - (32 - last_bytes)};
  if (columns == 1) {
    DotBodyAvx2<kGroup, 1>(split_tables, rows, inputs, num_inputs, group_outputs, offsets);
  } else {
    DotBodyAvx2<kGroup, 2>(split_tables, rows, inputs, num_inputs, group_outputs, offsets);
  }
}

// Byte |lane_byte| (0 .. 31) of v, from the register.
ZENTRIK_RS_AVX2 uint8_t LaneByte32(__m256i v, int lane_byte) {
  const __m256i word = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(lane_byte >> 2));
  return static_cast<uint8_t>(static_cast<uint32_t>(_mm256_cvtsi256_si32(word)) >>
                              (8 * (lane_byte & 3)));
}

// Every destination over kColumns 32-byte columns from byte k: the source
// columns are loaded and split once for all of them. When byte |read_at| of
// the destinations lies in these columns, its new value goes to read[j],
// taken from the register.
template <int kColumns>
ZENTRIK_RS_AVX2 void IntoManyBodyAvx2(const uint8_t* split_tables, const uint8_t* coefficients,
                                      int count, const uint8_t* source,
                                      uint8_t* const* destinations, int k, int read_at,
                                      uint8_t* read) {
  Nibbles32 n[kColumns];
#pragma GCC unroll 4
  for (int c = 0; c < kColumns; ++c) {
    n[c] = Split32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + k + 32 * c)));
  }
  const int offset = read_at - k;
  const int read_column =
      read != nullptr && offset >= 0 && offset < 32 * kColumns ? offset / 32 : -1;
  const int read_byte = offset & 31;
  for (int j = 0; j < count; ++j) {
    uint8_t* destination = destinations[j] + k;
    if (coefficients[j] == 0) {
      if (read_column >= 0) read[j] = destination[offset];
      continue;
    }
    const uint8_t* tables = split_tables + 32 * coefficients[j];
    const __m256i lo = BroadcastTable(tables);
    const __m256i hi = BroadcastTable(tables + 16);
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      uint8_t* d = destination + 32 * c;
      const __m256i result =
          AddProduct32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)), lo, hi, n[c]);
      Store32(d, result);
      if (c == read_column) read[j] = LaneByte32(result, read_byte);
    }
  }
}

#undef ZENTRIK_RS_SSSE3
#undef ZENTRIK_RS_AVX2

}  // namespace

// The target attribute compiles this one function for SSSE3 whatever the build flags are, and lets
// Region16 be inlined into it.
__attribute__((target("ssse3"))) void MultiplyAccumulateSsse3(const uint8_t* tables,
                                                              const uint8_t* source,
                                                              uint8_t* destination, int length) {
  Region16(tables, source, destination, length);
}

__attribute__((target("avx2"))) void MultiplyAccumulateAvx2(const uint8_t* tables,
                                                            const uint8_t* source,
                                                            uint8_t* destination, int length) {
  // Less than one 32-byte vector goes to the 16-byte steps, which also handle regions below 16
  // bytes.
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
  // Computed before the loop changes the destination, for the same reason as in Region16.
  if (has_tail) tail = Result32(lo, hi, mask, source + tail_offset, destination + tail_offset);
  int k = 0;
  for (; k + 128 <= length; k += 128) {
    // All four results are ready before the first store, so each step reads old bytes even when
    // source and destination are one region.
    const __m256i r0 = Result32(lo, hi, mask, source + k, destination + k);
    const __m256i r1 = Result32(lo, hi, mask, source + k + 32, destination + k + 32);
    const __m256i r2 = Result32(lo, hi, mask, source + k + 64, destination + k + 64);
    const __m256i r3 = Result32(lo, hi, mask, source + k + 96, destination + k + 96);
    Store32(destination + k, r0);
    Store32(destination + k + 32, r1);
    Store32(destination + k + 64, r2);
    Store32(destination + k + 96, r3);
  }
  // Fewer than 128 bytes are left, so one step of 64, one of 32 and the tail finish the region.
  // For 250 bytes the loop ends at 128, these steps at 192 and 224, and the tail covers 218 to
  // 249. The last step need not advance k, as the tail has its own offset.
  if (k + 64 <= length) {
    Store32(destination + k, Result32(lo, hi, mask, source + k, destination + k));
    Store32(destination + k + 32, Result32(lo, hi, mask, source + k + 32, destination + k + 32));
    k += 64;
  }
  if (k + 32 <= length)
    Store32(destination + k, Result32(lo, hi, mask, source + k, destination + k));
  if (has_tail) Store32(destination + tail_offset, tail);
}

void DotProductsSsse3(const void* split_tables, const uint8_t* const* coefficient_rows,
                      int num_outputs, const uint8_t* const* inputs, int num_inputs,
                      uint8_t* const* outputs, int length) {
  static constexpr auto kBlocks = DotBlocksSsse3(std::make_integer_sequence<int, kMaxGroupSsse3>());
  RunDotBlocks(kBlocks.data(), kMaxGroupSsse3, kMaxColumnsSsse3, 16, split_tables, coefficient_rows,
               num_outputs, inputs, num_inputs, outputs, length);
}

// Four columns a step on x86-64 (the nibbles of 64 source bytes, a pair of
// tables, the mask and a destination column take 12 registers), two on
// i686; a length that is not a multiple of 16 ends with a region
// multiply-add per destination.
__attribute__((target("ssse3"))) void IntoManySsse3(const void* tables, const uint8_t* coefficients,
                                                    int count, const uint8_t* source,
                                                    uint8_t* const* destinations, int length,
                                                    int read_at, uint8_t* read) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
#if defined(__x86_64__)
  constexpr int kColumns = 4;
#else
  constexpr int kColumns = 2;
#endif
  const int vectors = length / 16;
  int k = 0;
  for (; k + 16 * kColumns <= 16 * vectors; k += 16 * kColumns) {
    IntoManyBodySsse3<kColumns>(split_tables, coefficients, count, source, destinations, k, read_at,
                                read);
  }
  for (; k < 16 * vectors; k += 16) {
    IntoManyBodySsse3<1>(split_tables, coefficients, count, source, destinations, k, read_at, read);
  }
  if (k == length) return;
  for (int j = 0; j < count; ++j) {
    if (coefficients[j] != 0) {
      Region16(split_tables + 32 * size_t{coefficients[j]}, source + k, destinations[j] + k,
               length - k);
    }
    if (read != nullptr && read_at >= k) read[j] = destinations[j][read_at];
  }
}

void DotProductsAvx2(const void* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length) {
  static constexpr DotBlock kBlocks[kMaxGroupAvx2] = {
      DotBlockAvx2<1>, DotBlockAvx2<2>, DotBlockAvx2<3>, DotBlockAvx2<4>, DotBlockAvx2<5>};
  RunDotBlocks(kBlocks, kMaxGroupAvx2, kMaxColumnsAvx2, 32, split_tables, coefficient_rows,
               num_outputs, inputs, num_inputs, outputs, length);
}

// Four columns a step: the nibbles of 128 source bytes, a pair of tables and
// the destination column take 12 of the sixteen registers. A length that is
// not a multiple of 32 ends with a region multiply-add per destination.
__attribute__((target("avx2"))) void IntoManyAvx2(const void* tables, const uint8_t* coefficients,
                                                  int count, const uint8_t* source,
                                                  uint8_t* const* destinations, int length,
                                                  int read_at, uint8_t* read) {
  const uint8_t* split_tables = static_cast<const uint8_t*>(tables);
  constexpr int kColumns = 4;
  const int vectors = length / 32;
  int k = 0;
  for (; k + 32 * kColumns <= 32 * vectors; k += 32 * kColumns) {
    IntoManyBodyAvx2<kColumns>(split_tables, coefficients, count, source, destinations, k, read_at,
                               read);
  }
  switch (vectors - k / 32) {
    case 1:
      IntoManyBodyAvx2<1>(split_tables, coefficients, count, source, destinations, k, read_at,
                          read);
      break;
    case 2:
      IntoManyBodyAvx2<2>(split_tables, coefficients, count, source, destinations, k, read_at,
                          read);
      break;
    case 3:
      IntoManyBodyAvx2<3>(split_tables, coefficients, count, source, destinations, k, read_at,
                          read);
      break;
    default:
      break;
  }
  k = 32 * vectors;
  if (k == length) return;
  for (int j = 0; j < count; ++j) {
    if (coefficients[j] != 0) {
      MultiplyAccumulateAvx2(split_tables + 32 * coefficients[j], source + k, destinations[j] + k,
                             length - k);
    }
    if (read != nullptr && read_at >= k) read[j] = destinations[j][read_at];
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

// Works like DotGroupAvx2 with 16-byte columns, including the local pointer copies that output
// stores cannot alias.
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
  // A length of 20 runs a column at 0 and one at 4, which writes bytes 4 to 15 twice with equal
  // values. A nonzero length must be at least 16.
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
  // 17 outputs run as groups of 8, 8 and 1, each with its own pass over all inputs.
  for (int o = 0; o < num_outputs; o += kMaxGroup) {
    const int group = num_outputs - o < kMaxGroup ? num_outputs - o : kMaxGroup;
    kGroups[group](split_tables, coefficient_rows + o, inputs, num_inputs, outputs + o, length);
  }
}

#endif  // ZENTRIK_RS_HAVE_NEON_KERNEL

}  // namespace cloud::zentrik::reedsolomon::internal
