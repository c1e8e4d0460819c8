#include "util/reedsolomon/galois_field.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace cloud::zentrik::reedsolomon {
namespace {

// Carry-less multiplication reduced by the primitive polynomial: an
// arithmetic independent of the log and exp tables.
int SlowMultiply(int a, int b, int field_bits) {
  // Without reduction the product has degree at most 2m - 2, which is bit 14 for 8-bit elements
  // and fits an int easily.
  int product = 0;
  for (int bit = 0; bit < field_bits; ++bit) {
    if ((b >> bit) & 1) product ^= a << bit;
  }
  // Goes from the top down because clearing one bit can set others that still need reducing: 0x11D
  // shifted to clear bit 14 also flips bits 10, 9 and 8. For 2 * 0x80, the product 0x100 becomes
  // 0x100 ^ 0x11D = 0x1D.
  for (int bit = 2 * field_bits - 2; bit >= field_bits; --bit) {
    if ((product >> bit) & 1) product ^= kPrimitivePolynomials[field_bits] << (bit - field_bits);
  }
  return product;
}

// Kept by hand: an enumerator missing here is left out of the kernel tests without any failure to
// show it.
constexpr RegionKernel kAllKernels[] = {
    RegionKernel::kReference,  RegionKernel::kPortable, RegionKernel::kSsse3,
    RegionKernel::kAvx2,       RegionKernel::kAvx512Bw, RegionKernel::kGfniAvx2,
    RegionKernel::kGfniAvx512, RegionKernel::kNeon,     RegionKernel::kSve,
    RegionKernel::kSve2,
};

// Kernels the CPU lacks are left out silently, so a passing run covers only the kernels of the
// machine it ran on.
std::vector<RegionKernel> SupportedKernels() {
  std::vector<RegionKernel> kernels;
  for (RegionKernel kernel : kAllKernels) {
    if (GaloisField::IsRegionKernelSupported(kernel)) kernels.push_back(kernel);
  }
  return kernels;
}

// Every product of the field, from SlowMultiply.
class Products {
 public:
  // Rows are 256 entries apart whatever the field size, so the lookup needs no field parameter;
  // entries outside the field stay 0.
  explicit Products(int field_bits) : table_(256 * 256, 0) {
    const int q = 1 << field_bits;
    for (int a = 0; a < q; ++a) {
      for (int b = 0; b < q; ++b) table_[a * 256 + b] = SlowMultiply(a, b, field_bits);
    }
  }
  uint8_t operator()(int a, int b) const { return table_[a * 256 + b]; }

 private:
  std::vector<uint8_t> table_;
};

std::vector<uint8_t> RandomBytes(int length, int field_size, std::mt19937* random) {
  std::vector<uint8_t> bytes(length);
  // The remainder keeps each byte below the field size, as the kernels require of their inputs.
  for (uint8_t& byte : bytes) byte = (*random)() % field_size;
  return bytes;
}

TEST(GaloisFieldTest, MultiplyAgreesWithPolynomialArithmeticInEveryField) {
  for (int bits = kMinFieldBits; bits <= kMaxFieldBits; ++bits) {
    SCOPED_TRACE(bits);
    const GaloisField& field = GaloisField::Get(bits);
    EXPECT_EQ(field.field_bits(), bits);
    // Has to stop the test on a mismatch, since the loops below index the field's tables up to
    // field_size().
    ASSERT_EQ(field.field_size(), 1 << bits);
    for (int a = 0; a < field.field_size(); ++a) {
      for (int b = 0; b < field.field_size(); ++b) {
        ASSERT_EQ(field.Multiply(a, b), SlowMultiply(a, b, bits)) << a << " * " << b;
      }
      if (a != 0) {
        ASSERT_EQ(field.Multiply(a, field.Inverse(a)), 1) << a;
      }
    }
  }
}

TEST(GaloisFieldTest, KnownProductsAndPowers) {
  const GaloisField& field8 = GaloisField::Get(8);
  EXPECT_EQ(field8.Multiply(2, 0x80), 0x1D);
  // Both logs are -256, so this reads index -512, the lowest byte in front of the exp table.
  EXPECT_EQ(field8.Multiply(0, 0), 0);
  const GaloisField& field2 = GaloisField::Get(2);
  EXPECT_EQ(field2.Exp(0), 1);
  EXPECT_EQ(field2.Exp(1), 2);
  // In this field 2 * 2 = 4, reduced to 4 ^ 7 = 3. Likewise 2 * 3 = 6 reduces to 1, which makes 3
  // the inverse of 2.
  EXPECT_EQ(field2.Exp(2), 3);
  EXPECT_EQ(field2.Inverse(2), 3);
  EXPECT_EQ(field2.Log(0), -4);
  EXPECT_EQ(&GaloisField::Get(8), &field8);
}

TEST(GaloisFieldDeathTest, FieldSizeOutsideTwoToEightAndInverseOfZeroAreFatal) {
  // The statement runs in a child process, so its abort does not end the test. The pattern leaves
  // the line number open, and the space before the newline is the one RS_CHECK adds after the
  // condition.
  EXPECT_DEATH(GaloisField::Get(1),
               "native : galois_field\\.cc:[0-9]+ Check failed: field_bits >= kMinFieldBits \n");
  EXPECT_DEATH(GaloisField::Get(9),
               "native : galois_field\\.cc:[0-9]+ Check failed: field_bits <= kMaxFieldBits \n");
  EXPECT_DEATH(GaloisField::Get(8).Inverse(0),
               "native : galois_field\\.cc:[0-9]+ Check failed: a != 0 \n");
}

// A kernel this CPU cannot run is never entered: each way of forcing one is
// a fatal check.
TEST(GaloisFieldDeathTest, ForcingAKernelTheCpuLacksIsFatal) {
  // The reference is supported everywhere, so it can stand for "none found" without being mistaken
  // for a missing kernel.
  RegionKernel missing = RegionKernel::kReference;
  for (RegionKernel kernel : kAllKernels) {
    if (!GaloisField::IsRegionKernelSupported(kernel)) missing = kernel;
  }
  ASSERT_NE(missing, RegionKernel::kReference) << "this CPU runs every kernel";
  const GaloisField& field = GaloisField::Get(8);
  uint8_t source[64] = {1};
  uint8_t destination[64] = {};
  // The arguments form a valid one-by-one shape, so the kernel check is the contract that can fail
  // in the three calls.
  const uint8_t* inputs[] = {source};
  uint8_t* outputs[] = {destination};
  const uint8_t coefficients[] = {3};
  const uint8_t* rows[] = {coefficients};
  const char* kMessage = "Check failed: IsRegionKernelSupported\\(kernel\\)";
  EXPECT_DEATH(field.MultiplyAccumulateRegionWith(missing, 3, source, destination, 64), kMessage);
  EXPECT_DEATH(field.DotProductsWith(missing, rows, 1, inputs, 1, outputs, 64), kMessage);
  EXPECT_DEATH(field.MultiplyAccumulateIntoManyWith(missing, coefficients, 1, source, outputs, 64),
               kMessage);
}

// The fields take the active kernel when they are built: choosing another
// one later is fatal.
TEST(GaloisFieldDeathTest, ForcingAKernelAfterTheFieldsExistIsFatal) {
  GaloisField::Get(8);
  EXPECT_DEATH(GaloisField::ForceActiveRegionKernel(RegionKernel::kPortable),
               "Check failed: !g_fields_built.load\\(\\)");
}

// Every kernel against the byte-wise definition, for every coefficient of
// the field: every length up to 200 (all tail sizes of every vector width,
// SVE's up to 512 bits) and longer ones around the steps of the unrolled
// loops, with random offsets of both regions and guard bytes around the
// destination, so that a step writing too far shows.
TEST(GaloisFieldTest, EveryRegionKernelGivesTheBytewiseResult) {
  struct Case {
    int field_bits;
    int max_dense_length;
    std::vector<int> long_lengths;
  };
  // The 8-bit field gets 201 dense and 10 long lengths for each of 256 coefficients, or 54016
  // comparisons per kernel. The smaller fields get 72 lengths each, which keeps the run short.
  const std::vector<Case> cases = {
      {8, 200, {255, 256, 257, 319, 320, 511, 532, 540, 1037, 4103}},
      {7, 70, {300}},
      {4, 70, {300}},
      {2, 70, {300}},
  };
  // The standard fixes the sequence of mt19937 for a seed, and plain remainders are used instead
  // of library distributions, so a failure repeats on the same CPU.
  std::mt19937 random(1234);
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (const Case& test : cases) {
      SCOPED_TRACE(test.field_bits);
      const GaloisField& field = GaloisField::Get(test.field_bits);
      const Products multiply(test.field_bits);
      std::vector<int> lengths;
      for (int length = 0; length <= test.max_dense_length; ++length) lengths.push_back(length);
      lengths.insert(lengths.end(), test.long_lengths.begin(), test.long_lengths.end());
      for (int coefficient = 0; coefficient < field.field_size(); ++coefficient) {
        for (int length : lengths) {
          const int source_offset = random() % 64;
          const int destination_offset = random() % 64;
          // Offsets reach 63, so 64 spare bytes keep the source region inside its buffer. The
          // destination has 32 more, which leaves at least 33 bytes behind the region to reveal an
          // overrun.
          const std::vector<uint8_t> source = RandomBytes(length + 64, field.field_size(), &random);
          std::vector<uint8_t> destination =
              RandomBytes(length + 64 + 32, field.field_size(), &random);
          std::vector<uint8_t> expected = destination;
          for (int k = 0; k < length; ++k) {
            expected[destination_offset + k] ^= multiply(coefficient, source[source_offset + k]);
          }
          field.MultiplyAccumulateRegionWith(kernel, coefficient, source.data() + source_offset,
                                             destination.data() + destination_offset, length);
          // Compares the whole buffer, so bytes before and after the region must be unchanged too.
          ASSERT_EQ(destination, expected)
              << "length " << length << " coefficient " << coefficient << " offsets "
              << source_offset << "/" << destination_offset;
        }
      }
    }
  }
}

// A region longer than the caches, for a few coefficients.
TEST(GaloisFieldTest, EveryRegionKernelGivesTheBytewiseResultOnALargeRegion) {
  constexpr int kLength = 65536 + 7;
  const GaloisField& field = GaloisField::Get(8);
  const Products multiply(8);
  std::mt19937 random(77);
  // The region starts at offset 3 and ends exactly at the end of the buffer, so a memory checker
  // can catch a kernel that reads past the source.
  const std::vector<uint8_t> source = RandomBytes(kLength + 3, 256, &random);
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    // 1 is the identity, 2 a single doubling, 0x8E the inverse of 2 (2 * 0x8E = 0x11C, reduced to
    // 1), and 0xFF has each bit set.
    for (int coefficient : {1, 2, 0x8E, 0xFF}) {
      std::vector<uint8_t> destination = RandomBytes(kLength + 16, 256, &random);
      std::vector<uint8_t> expected = destination;
      for (int k = 0; k < kLength; ++k) expected[5 + k] ^= multiply(coefficient, source[3 + k]);
      field.MultiplyAccumulateRegionWith(kernel, coefficient, source.data() + 3,
                                         destination.data() + 5, kLength);
      ASSERT_EQ(destination, expected) << "coefficient " << coefficient;
    }
  }
}

// The regions of a multi-output pass: each with a guard byte pattern
// around it, at its own offset.
struct Regions {
  // All inner vectors exist before the loop takes pointers into them, so the pointers stay valid.
  // They refer to this object's storage, and a copy would still point at the original.
  Regions(int count, int length, int guard, std::mt19937* random)
      : storage(count, std::vector<uint8_t>(length + 2 * guard, 0xEE)) {
    for (auto& region : storage) {
      // Bytes take the full range 0 to 255, so these regions suit only the 8-bit field.
      for (int k = 0; k < length; ++k) region[guard + k] = (*random)();
      pointers.push_back(region.data() + guard);
    }
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t*> pointers;
};

// Several outputs at once: each must equal the byte-wise sum of its
// coefficients times the inputs, on every kernel, without writing outside.
// Every length up to 200 with small shapes covers each split into passes,
// column counts and tails; random shapes up to the largest block the video
// path decodes (K = 212 with 43 lost) cover the groups of outputs and the
// pairs of inputs.
TEST(GaloisFieldTest, DotProductsGiveTheBytewiseSums) {
  std::mt19937 random(99);
  const GaloisField& field = GaloisField::Get(8);
  const Products multiply(8);
  struct Shape {
    int length, num_outputs, num_inputs;
  };
  std::vector<Shape> shapes;
  for (int length = 0; length <= 200; ++length) {
    // The elements of a braced list are evaluated from left to right, so the two random draws come
    // in a fixed order.
    shapes.push_back(
        {length, 1 + static_cast<int>(random() % 9), 1 + static_cast<int>(random() % 7)});
  }
  for (int round = 0; round < 30; ++round) {
    shapes.push_back({static_cast<int>(random() % 1100), 1 + static_cast<int>(random() % 45),
                      1 + static_cast<int>(random() % 60)});
  }
  shapes.push_back({532, 43, 212});
  // No inputs at all: the outputs must become zero, not keep their old contents.
  shapes.push_back({532, 8, 0});
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << "length " << shape.length << " outputs "
                                        << shape.num_outputs << " inputs " << shape.num_inputs);
      Regions inputs(shape.num_inputs, shape.length, 1, &random);
      std::vector<std::vector<uint8_t>> coefficients(shape.num_outputs,
                                                     std::vector<uint8_t>(shape.num_inputs));
      // About one shape in four uses only the coefficients 0 and 1, where products are either zero
      // or the input itself.
      const bool binary = random() % 4 == 0;
      for (auto& row : coefficients) {
        for (uint8_t& c : row) c = binary ? random() % 2 : random();
      }
      Regions outputs(shape.num_outputs, shape.length, 4, &random);
      // Copied before the call to carry the guard bytes over. The outputs begin with random
      // contents, so a kernel that adds to them instead of overwriting gives a mismatch.
      std::vector<std::vector<uint8_t>> expected = outputs.storage;
      std::vector<const uint8_t*> input_pointers(inputs.pointers.begin(), inputs.pointers.end());
      std::vector<const uint8_t*> coefficient_rows;
      for (int o = 0; o < shape.num_outputs; ++o) {
        coefficient_rows.push_back(coefficients[o].data());
        for (int k = 0; k < shape.length; ++k) {
          uint8_t sum = 0;
          for (int i = 0; i < shape.num_inputs; ++i) {
            sum ^= multiply(coefficients[o][i], input_pointers[i][k]);
          }
          // The 4 skips the guard given to the outputs above and must match it.
          expected[o][4 + k] = sum;
        }
      }
      field.DotProductsWith(kernel, coefficient_rows.data(), shape.num_outputs,
                            input_pointers.data(), shape.num_inputs, outputs.pointers.data(),
                            shape.length);
      ASSERT_EQ(outputs.storage, expected);
    }
  }
}

// One source into several destinations, zero coefficients among them; the
// new byte at a chosen position of every destination is also handed back
// (from the registers of a fast kernel), whichever column it falls in.
TEST(GaloisFieldTest, MultiplyAccumulateIntoManyAddsToEveryDestination) {
  std::mt19937 random(5);
  const GaloisField& field = GaloisField::Get(8);
  const Products multiply(8);
  std::vector<int> lengths;
  for (int length = 0; length <= 300; ++length) lengths.push_back(length);
  lengths.push_back(1000);
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (int length : lengths) {
      const int count = random() % 10;
      SCOPED_TRACE(::testing::Message() << "length " << length << " count " << count);
      const std::vector<uint8_t> source = RandomBytes(length + 1, 256, &random);
      std::vector<uint8_t> coefficients(count);
      for (uint8_t& c : coefficients) c = random() % 3 == 0 ? 0 : random();
      Regions destinations(count, length, 4, &random);
      std::vector<std::vector<uint8_t>> expected = destinations.storage;
      for (int j = 0; j < count; ++j) {
        for (int k = 0; k < length; ++k)
          expected[j][4 + k] ^= multiply(coefficients[j], source[1 + k]);
      }
      const int read_at = length > 0 ? static_cast<int>(random() % length) : 0;
      std::vector<uint8_t> read(count, 0xA5);
      field.MultiplyAccumulateIntoManyWith(kernel, coefficients.data(), count, source.data() + 1,
                                           destinations.pointers.data(), length, read_at,
                                           length > 0 ? read.data() : nullptr);
      ASSERT_EQ(destinations.storage, expected);
      for (int j = 0; j < count && length > 0; ++j) {
        ASSERT_EQ(read[j], expected[j][4 + read_at]) << "destination " << j << " at " << read_at;
      }
    }
  }
}

// Source and destination are the same region, which the contract allows. A kernel that ends with a
// step overlapping the previous one must not read source bytes it has already changed; 29 bytes,
// one 16-byte vector and 13 more, would show it.
TEST(GaloisFieldTest, RegionKernelsWorkInPlace) {
  const GaloisField& field = GaloisField::Get(8);
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (int length : {5, 16, 29, 64, 540}) {
      std::vector<uint8_t> region(length);
      for (int k = 0; k < length; ++k) region[k] = static_cast<uint8_t>(k * 37 + 11);
      std::vector<uint8_t> expected = region;
      // The expected bytes are finished before the call because the kernel overwrites its own
      // source.
      for (uint8_t& byte : expected) byte ^= field.Multiply(0x53, byte);
      field.MultiplyAccumulateRegionWith(kernel, 0x53, region.data(), region.data(), length);
      EXPECT_EQ(region, expected) << length;
    }
  }
}

// The dispatcher takes the fastest kernel the CPU has, or the one a run
// forced (ZENTRIK_REGION_KERNEL, testing/forced_region_kernel.cc). A run
// under an emulated CPU names the kernel it must find in
// ZENTRIK_EXPECTED_REGION_KERNEL.
TEST(GaloisFieldTest, DispatchedRegionUsesTheBestSupportedKernel) {
  const RegionKernel active = GaloisField::active_region_kernel();
  EXPECT_TRUE(GaloisField::IsRegionKernelSupported(active));
  if (const char* expected = std::getenv("ZENTRIK_EXPECTED_REGION_KERNEL")) {
    EXPECT_STREQ(RegionKernelName(active), expected);
  }
  [[maybe_unused]] auto supported = [](RegionKernel kernel) {
    return GaloisField::IsRegionKernelSupported(kernel);
  };
  if (const char* forced = std::getenv("ZENTRIK_REGION_KERNEL")) {
    EXPECT_STREQ(RegionKernelName(active), forced);
  } else {
#if defined(__x86_64__) || defined(__i386__)
    if (supported(RegionKernel::kGfniAvx512)) {
      EXPECT_EQ(active, RegionKernel::kGfniAvx512);
    } else if (supported(RegionKernel::kAvx2)) {
      EXPECT_NE(active, RegionKernel::kSsse3);
      EXPECT_NE(active, RegionKernel::kPortable);
    } else if (supported(RegionKernel::kSsse3)) {
      EXPECT_EQ(active, RegionKernel::kSsse3);
    } else {
      EXPECT_EQ(active, RegionKernel::kPortable);
    }
#elif defined(__aarch64__)
    if (supported(RegionKernel::kSve2)) {
      EXPECT_EQ(active, RegionKernel::kSve2);
    } else if (supported(RegionKernel::kSve)) {
      EXPECT_EQ(active, RegionKernel::kSve);
    } else {
      EXPECT_EQ(active, RegionKernel::kNeon);
    }
#elif defined(__ARM_NEON)
    // A 32-bit ARM build for NEON (armeabi-v7a) runs only where NEON is.
    EXPECT_TRUE(supported(RegionKernel::kNeon));
    EXPECT_EQ(active, RegionKernel::kNeon);
#else
    EXPECT_FALSE(supported(RegionKernel::kNeon));
    EXPECT_EQ(active, RegionKernel::kPortable);
#endif
  }
  const GaloisField& field = GaloisField::Get(8);
  std::vector<uint8_t> source(540);
  std::vector<uint8_t> fast(540, 0x5A);
  for (int k = 0; k < 540; ++k) source[k] = static_cast<uint8_t>(k * 7);
  std::vector<uint8_t> reference = fast;
  field.MultiplyAccumulateRegion(0xC3, source.data(), fast.data(), 540);
  field.MultiplyAccumulateRegionReference(0xC3, source.data(), reference.data(), 540);
  EXPECT_EQ(fast, reference);
}

// GF2P8AFFINEQB's matrix of a coefficient, applied bit by bit as the
// instruction does, multiplies by it.
TEST(GaloisFieldTest, AffineMatrixMultipliesByItsCoefficient) {
  for (int bits : {8, 5, 2}) {
    SCOPED_TRACE(bits);
    const GaloisField& field = GaloisField::Get(bits);
    for (int c = 0; c < field.field_size(); ++c) {
      const uint64_t matrix = field.AffineMatrix(c);
      for (int x = 0; x < field.field_size(); ++x) {
        int product = 0;
        // Visits all eight rows even in the smaller fields, so a stray bit in a row outside the
        // field would show up in the product.
        for (int i = 0; i < 8; ++i) {
          const uint8_t row = static_cast<uint8_t>(matrix >> (8 * (7 - i)));
          // The parity of row & x is the sum over GF(2) for one result bit. In the 2-bit field
          // with c = 2 and x = 3, row 0 is 2 and gives parity 1, row 1 is 3 and gives 0, so the
          // product is 1.
          product |= (__builtin_popcount(row & x) & 1) << i;
        }
        ASSERT_EQ(product, SlowMultiply(c, x, bits)) << c << " * " << x;
      }
    }
  }
}

}  // namespace
}  // namespace cloud::zentrik::reedsolomon
