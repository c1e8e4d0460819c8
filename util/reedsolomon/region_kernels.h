// Kernels of the region multiply-add and of its multi-output passes, one set
// per instruction set. A kernel is declared only where it can be compiled;
// whether the running CPU has it is for the caller to test.
//
// Split-table kernels take |tables|, the 32 bytes of GaloisField::SplitTables
// of the coefficient, and compute destination[k] ^= lo[s & 15] ^ hi[s >> 4]
// for s = source[k]. Affine kernels take the 8 bytes of its
// GaloisField::AffineMatrix and compute destination[k] ^= M * source[k], M
// acting on the bits of the byte (GFNI). Both forms require length >= 1.
//
// The multi-output passes compute
//   outputs[o][k] = XOR over i of c(o, i) * inputs[i][k]   (DotProducts) and
//   destinations[j][k] ^= coefficients[j] * source[k]      (IntoMany)
// with c(o, i) = coefficient_rows[o][i], looking each coefficient up in the
// field's table of its kind (|split_tables|: 32 bytes a coefficient;
// |matrices|: one 64-bit matrix a coefficient). Outputs must not overlap
// inputs, nor one another.
#ifndef UTIL_REEDSOLOMON_REGION_KERNELS_H_
#define UTIL_REEDSOLOMON_REGION_KERNELS_H_

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define ZENTRIK_RS_HAVE_X86_KERNELS 1
#endif
#if defined(__aarch64__) || defined(__ARM_NEON)
#define ZENTRIK_RS_HAVE_NEON_KERNEL 1
#endif
// The SVE kernels are compiled with a target attribute per function. GCC
// takes <arm_sve.h> that way; clang before 18 only with SVE on for the whole
// file, which would let SVE code into functions every CPU runs.
#if defined(__aarch64__) && \
    (!defined(__clang__) || __clang_major__ >= 18 || defined(__ARM_FEATURE_SVE))
#define ZENTRIK_RS_HAVE_SVE_KERNELS 1
#endif

namespace cloud::zentrik::reedsolomon::internal {

using DotProductsKernel = void (*)(const void* tables, const uint8_t* const* coefficient_rows,
                                   int num_outputs, const uint8_t* const* inputs, int num_inputs,
                                   uint8_t* const* outputs, int length);
// IntoMany kernels also write the new destinations[j][read_at] to read[j]
// when |read| is not null (0 <= read_at < length).
using IntoManyKernel = void (*)(const void* tables, const uint8_t* coefficients, int count,
                                const uint8_t* source, uint8_t* const* destinations, int length,
                                int read_at, uint8_t* read);

void MultiplyAccumulatePortable(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length);

// One pass of a blocked multi-output kernel: the sums of a group of outputs
// over |columns| vector-wide columns starting at byte k, the last column
// holding |last_bytes| bytes (1 .. the vector width).
using DotBlock = void (*)(const void* tables, const uint8_t* const* rows,
                          const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                          int k, int columns, int last_bytes);
// Runs DotProducts through |blocks| (blocks[g - 1] takes g outputs, up to
// |max_group|, and up to |max_columns| columns of |width| bytes): outputs
// in near-equal groups, columns in near-equal passes, each column slice of
// the inputs used by every group before the next slice.
void RunDotBlocks(const DotBlock* blocks, int max_group, int max_columns, int width,
                  const void* tables, const uint8_t* const* coefficient_rows, int num_outputs,
                  const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                  int length);

#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
void MultiplyAccumulateSsse3(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                             int length);
// Requires: length >= 16, num_inputs >= 1.
void DotProductsSsse3(const void* split_tables, const uint8_t* const* coefficient_rows,
                      int num_outputs, const uint8_t* const* inputs, int num_inputs,
                      uint8_t* const* outputs, int length);
void IntoManySsse3(const void* split_tables, const uint8_t* coefficients, int count,
                   const uint8_t* source, uint8_t* const* destinations, int length, int read_at,
                   uint8_t* read);
void MultiplyAccumulateAvx2(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length);
// Requires: length >= 32, num_inputs >= 1.
void DotProductsAvx2(const void* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length);
void IntoManyAvx2(const void* split_tables, const uint8_t* coefficients, int count,
                  const uint8_t* source, uint8_t* const* destinations, int length, int read_at,
                  uint8_t* read);

// AVX-512F and AVX-512BW.
void MultiplyAccumulateAvx512Bw(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                                int length);
// Requires: num_inputs >= 1.
void DotProductsAvx512Bw(const void* split_tables, const uint8_t* const* coefficient_rows,
                         int num_outputs, const uint8_t* const* inputs, int num_inputs,
                         uint8_t* const* outputs, int length);

// GFNI with AVX2.
void MultiplyAccumulateGfniAvx2(const uint8_t* matrix, const uint8_t* source, uint8_t* destination,
                                int length);
// Requires: length >= 32, num_inputs >= 1.
void DotProductsGfniAvx2(const void* matrices, const uint8_t* const* coefficient_rows,
                         int num_outputs, const uint8_t* const* inputs, int num_inputs,
                         uint8_t* const* outputs, int length);

// GFNI with AVX-512F and AVX-512BW.
void MultiplyAccumulateGfniAvx512(const uint8_t* matrix, const uint8_t* source,
                                  uint8_t* destination, int length);
// Requires: num_inputs >= 1.
void DotProductsGfniAvx512(const void* matrices, const uint8_t* const* coefficient_rows,
                           int num_outputs, const uint8_t* const* inputs, int num_inputs,
                           uint8_t* const* outputs, int length);
void IntoManyGfniAvx512(const void* matrices, const uint8_t* coefficients, int count,
                        const uint8_t* source, uint8_t* const* destinations, int length,
                        int read_at, uint8_t* read);
#endif

#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
void MultiplyAccumulateNeon(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length);
// Requires: length >= 16, num_inputs >= 1.
void DotProductsNeon(const void* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length);
#endif

#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
// SVE, at whatever vector length the CPU has; the Sve2 forms also use SVE2.
void MultiplyAccumulateSve(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                           int length);
void MultiplyAccumulateSve2(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length);
// Require: num_inputs >= 1.
void DotProductsSve(const void* split_tables, const uint8_t* const* coefficient_rows,
                    int num_outputs, const uint8_t* const* inputs, int num_inputs,
                    uint8_t* const* outputs, int length);
void DotProductsSve2(const void* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length);
#endif

}  // namespace cloud::zentrik::reedsolomon::internal

#endif  // UTIL_REEDSOLOMON_REGION_KERNELS_H_
