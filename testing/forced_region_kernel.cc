// Linked into the erasure-coding tests: with ZENTRIK_REGION_KERNEL naming a
// region kernel (portable, ssse3, avx2, avx512bw, gfni-avx2, gfni-avx512,
// neon, sve, sve2), every field takes that kernel in place of the fastest one
// the CPU has, so that one CPU tests the whole code on each class of CPU the
// dispatcher serves below its own. Every test is skipped, with a line naming
// the kernel, when the CPU lacks it.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::testing {
namespace {

class ForcedRegionKernel : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("ZENTRIK_REGION_KERNEL");
    if (name == nullptr) return;
    reedsolomon::RegionKernel kernel;
    ASSERT_TRUE(reedsolomon::RegionKernelFromName(name, &kernel)) << "no region kernel " << name;
    ASSERT_NE(kernel, reedsolomon::RegionKernel::kReference) << "the reference is never dispatched";
    if (!reedsolomon::GaloisField::IsRegionKernelSupported(kernel)) {
      GTEST_SKIP() << "region kernel " << name << " not supported on this CPU";
    }
    reedsolomon::GaloisField::ForceActiveRegionKernel(kernel);
    std::printf("Every field runs the %s kernel (ZENTRIK_REGION_KERNEL).\n", name);
  }
};

const ::testing::Environment* const kForced =
    ::testing::AddGlobalTestEnvironment(new ForcedRegionKernel);

}  // namespace
}  // namespace cloud::zentrik::testing
