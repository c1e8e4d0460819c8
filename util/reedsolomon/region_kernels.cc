#include "util/reedsolomon/region_kernels.h"

#include <cstring>

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
#include <immintrin.h>
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
#include <arm_neon.h>
#endif

namespace cloud::zentrik::reedsolomon::internal {

namespace {

// Loaded at 32 - n (16- or 32-byte vectors), it yields n zero bytes followed
// by ones: the mask that keeps only the bytes of an overlapping last step that
// the full steps have not done yet.
[[maybe_unused]] alignas(64) constexpr uint8_t kTailMask[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

void MultiplyAccumulatePortable(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length) {
  const uint8_t* lo = tables;
  const uint8_t* hi = tables + 16;
  for (int k = 0; k < length; ++k) {
    const uint8_t s = source[k];
    destination[k] ^= lo[s & 15] ^ hi[s >> 4];
  }
}

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)

namespace {

#define ZENTRIK_RS_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define ZENTRIK_RS_AVX2 __attribute__((target("avx2"), always_inline)) inline

ZENTRIK_RS_SSSE3 __m128i Product16(__m128i lo, __m128i hi, __m128i mask, __m128i s) {
  const __m128i l = _mm_and_si128(s, mask);
  const __m128i h = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
  return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

ZENTRIK_RS_SSSE3 void Step16(__m128i lo, __m128i hi, __m128i mask, const uint8_t* source,
                             uint8_t* destination) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                   _mm_xor_si128(d, Product16(lo, hi, mask, s)));
}

// The last 16 bytes of a region of at least 16, of which the first |done|
// are already finished.
ZENTRIK_RS_SSSE3 void MaskedStep16(__m128i lo, __m128i hi, __m128i mask, const uint8_t* source,
                                   uint8_t* destination, int done) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination));
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + 32 - done));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                   _mm_xor_si128(d, _mm_and_si128(keep, Product16(lo, hi, mask, s))));
}

// A region shorter than 16 bytes, through a zero-padded copy.
ZENTRIK_RS_SSSE3 void ShortStep16(__m128i lo, __m128i hi, __m128i mask, const uint8_t* source,
                                  uint8_t* destination, int length) {
  alignas(16) uint8_t s[16] = {};
  alignas(16) uint8_t d[16] = {};
  std::memcpy(s, source, length);
  std::memcpy(d, destination, length);
  Step16(lo, hi, mask, s, d);
  std::memcpy(destination, d, length);
}

ZENTRIK_RS_SSSE3 void Region16(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                               int length) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16));
  const __m128i mask = _mm_set1_epi8(0x0F);
  if (length < 16) {
    ShortStep16(lo, hi, mask, source, destination, length);
    return;
  }
  int k = 0;
  for (; k + 16 <= length; k += 16) Step16(lo, hi, mask, source + k, destination + k);
  if (k < length) {
    MaskedStep16(lo, hi, mask, source + length - 16, destination + length - 16, 16 - (length - k));
  }
}

ZENTRIK_RS_AVX2 __m256i Product32(__m256i lo, __m256i hi, __m256i mask, __m256i s) {
  const __m256i l = _mm256_and_si256(s, mask);
  const __m256i h = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

ZENTRIK_RS_AVX2 void Step32(__m256i lo, __m256i hi, __m256i mask, const uint8_t* source,
                            uint8_t* destination) {
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination),
                      _mm256_xor_si256(d, Product32(lo, hi, mask, s)));
}

// 16-byte steps compiled for AVX2 so that short regions stay in VEX code.
__attribute__((target("avx2"))) void Region16Avx2(const uint8_t* tables, const uint8_t* source,
                                                  uint8_t* destination, int length) {
  Region16(tables, source, destination, length);
}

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
  int k = 0;
  for (; k + 64 <= length; k += 64) {
    Step32(lo, hi, mask, source + k, destination + k);
    Step32(lo, hi, mask, source + k + 32, destination + k + 32);
  }
  if (k + 32 <= length) {
    Step32(lo, hi, mask, source + k, destination + k);
    k += 32;
  }
  if (k < length) {
    // One overlapping step over the last 32 bytes; the products of the bytes
    // already done are masked to zero.
    const int done = 32 - (length - k);
    const uint8_t* s_tail = source + length - 32;
    uint8_t* d_tail = destination + length - 32;
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s_tail));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d_tail));
    const __m256i keep =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + 32 - done));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d_tail),
                        _mm256_xor_si256(d, _mm256_and_si256(keep, Product32(lo, hi, mask, s))));
  }
}

#undef ZENTRIK_RS_SSSE3
#undef ZENTRIK_RS_AVX2

#endif  // ZENTRIK_RS_HAVE_X86_KERNELS

#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)

namespace {

// A 16-entry table lookup of every byte of |index| (all below 16).
inline uint8x16_t Lookup(uint8x16_t table, uint8x16_t index) {
#if defined(__aarch64__)
  return vqtbl1q_u8(table, index);
#else
  uint8x8x2_t halves;
  halves.val[0] = vget_low_u8(table);
  halves.val[1] = vget_high_u8(table);
  return vcombine_u8(vtbl2_u8(halves, vget_low_u8(index)), vtbl2_u8(halves, vget_high_u8(index)));
#endif
}

inline uint8x16_t ProductNeon(uint8x16_t lo, uint8x16_t hi, uint8x16_t s) {
  const uint8x16_t l = vandq_u8(s, vdupq_n_u8(0x0F));
  const uint8x16_t h = vshrq_n_u8(s, 4);
  return veorq_u8(Lookup(lo, l), Lookup(hi, h));
}

inline void StepNeon(uint8x16_t lo, uint8x16_t hi, const uint8_t* source, uint8_t* destination) {
  const uint8x16_t s = vld1q_u8(source);
  const uint8x16_t d = vld1q_u8(destination);
  vst1q_u8(destination, veorq_u8(d, ProductNeon(lo, hi, s)));
}

}  // namespace

void MultiplyAccumulateNeon(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length) {
  const uint8x16_t lo = vld1q_u8(tables);
  const uint8x16_t hi = vld1q_u8(tables + 16);
  if (length < 16) {
    uint8_t s[16] = {};
    uint8_t d[16] = {};
    std::memcpy(s, source, length);
    std::memcpy(d, destination, length);
    StepNeon(lo, hi, s, d);
    std::memcpy(destination, d, length);
    return;
  }
  int k = 0;
  for (; k + 32 <= length; k += 32) {
    StepNeon(lo, hi, source + k, destination + k);
    StepNeon(lo, hi, source + k + 16, destination + k + 16);
  }
  if (k + 16 <= length) {
    StepNeon(lo, hi, source + k, destination + k);
    k += 16;
  }
  if (k < length) {
    const int done = 16 - (length - k);
    const uint8_t* s_tail = source + length - 16;
    uint8_t* d_tail = destination + length - 16;
    const uint8x16_t s = vld1q_u8(s_tail);
    const uint8x16_t d = vld1q_u8(d_tail);
    const uint8x16_t keep = vld1q_u8(kTailMask + 32 - done);
    vst1q_u8(d_tail, veorq_u8(d, vandq_u8(keep, ProductNeon(lo, hi, s))));
  }
}

#endif  // ZENTRIK_RS_HAVE_NEON_KERNEL

}  // namespace cloud::zentrik::reedsolomon::internal
