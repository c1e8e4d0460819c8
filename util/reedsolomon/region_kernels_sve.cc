// Split-table kernels in scalable vectors: SVE's table lookup takes the 16
// products of a nibble from a 128-bit segment, at any vector length. The
// SVE2 forms add the two lookups and the sum with one three-way XOR.
#include "util/reedsolomon/region_kernels.h"

#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)

#include <arm_sve.h>

namespace cloud::zentrik::reedsolomon::internal {

namespace sve {
#define ZENTRIK_RS_SVE_TARGET __attribute__((target("+sve")))
#define ZENTRIK_RS_SVE_SUM3(a, b, c) sveor_u8_x(svptrue_b8(), a, sveor_u8_x(svptrue_b8(), b, c))
#include "util/reedsolomon/region_kernels_sve.inc"
#undef ZENTRIK_RS_SVE_SUM3
#undef ZENTRIK_RS_SVE_TARGET
}  // namespace sve

namespace sve2 {
#define ZENTRIK_RS_SVE_TARGET __attribute__((target("+sve2")))
#define ZENTRIK_RS_SVE_SUM3(a, b, c) sveor3_u8(a, b, c)
#include "util/reedsolomon/region_kernels_sve.inc"
#undef ZENTRIK_RS_SVE_SUM3
#undef ZENTRIK_RS_SVE_TARGET
}  // namespace sve2

void MultiplyAccumulateSve(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                           int length) {
  sve::Region(tables, source, destination, length);
}

void MultiplyAccumulateSve2(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                            int length) {
  sve2::Region(tables, source, destination, length);
}

void DotProductsSve(const void* split_tables, const uint8_t* const* coefficient_rows,
                    int num_outputs, const uint8_t* const* inputs, int num_inputs,
                    uint8_t* const* outputs, int length) {
  sve::DotProducts(split_tables, coefficient_rows, num_outputs, inputs, num_inputs, outputs,
                   length);
}

void DotProductsSve2(const void* split_tables, const uint8_t* const* coefficient_rows,
                     int num_outputs, const uint8_t* const* inputs, int num_inputs,
                     uint8_t* const* outputs, int length) {
  sve2::DotProducts(split_tables, coefficient_rows, num_outputs, inputs, num_inputs, outputs,
                    length);
}

}  // namespace cloud::zentrik::reedsolomon::internal

#endif  // ZENTRIK_RS_HAVE_SVE_KERNELS
