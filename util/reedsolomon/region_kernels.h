// Split-table kernels of the region multiply-add, one per instruction set.
// Each computes destination[k] ^= lo[s & 15] ^ hi[s >> 4] for s = source[k],
// k below length (length >= 1), where lo and hi are the two 16-byte halves of
// |tables| (GaloisField::SplitTables). A kernel is declared only where it can
// be compiled; whether the running CPU has it is for the caller to test.
#ifndef UTIL_REEDSOLOMON_REGION_KERNELS_H_
#define UTIL_REEDSOLOMON_REGION_KERNELS_H_

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define ZENTRIK_RS_HAVE_X86_KERNELS 1
#endif
#if defined(__aarch64__) || defined(__ARM_NEON)
#define ZENTRIK_RS_HAVE_NEON_KERNEL 1
#endif

namespace cloud::zentrik::reedsolomon::internal {

void MultiplyAccumulatePortable(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length);
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
void MultiplyAccumulateSsse3(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                             int length);
void MultiplyAccumulateAvx2(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length);
// outputs[o][k] = XOR over i of coefficient_rows[o][i] * inputs[i][k] for
// o below num_outputs, k below length, where split_tables holds the 32-byte
// split tables of every coefficient (GaloisField::SplitTables(0)).
// Requires: length >= 32, num_inputs >= 1, outputs not overlapping inputs.
void DotProductsAvx2(const uint8_t* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length);
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
void MultiplyAccumulateNeon(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length);
// As DotProductsAvx2. Requires: length >= 16, num_inputs >= 1.
void DotProductsNeon(const uint8_t* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length);
#endif

}  // namespace cloud::zentrik::reedsolomon::internal

#endif  // UTIL_REEDSOLOMON_REGION_KERNELS_H_
