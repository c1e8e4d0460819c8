#include "util/reedsolomon/galois_field.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace cloud::zentrik::reedsolomon {
namespace {

// Carry-less multiplication reduced by the primitive polynomial: an
// arithmetic independent of the log and exp tables.
int SlowMultiply(int a, int b, int field_bits) {
  int product = 0;
  for (int bit = 0; bit < field_bits; ++bit) {
    if ((b >> bit) & 1) product ^= a << bit;
  }
  for (int bit = 2 * field_bits - 2; bit >= field_bits; --bit) {
    if ((product >> bit) & 1) product ^= kPrimitivePolynomials[field_bits] << (bit - field_bits);
  }
  return product;
}

std::vector<RegionKernel> SupportedKernels() {
  std::vector<RegionKernel> kernels;
  for (RegionKernel kernel : {RegionKernel::kReference, RegionKernel::kPortable,
                              RegionKernel::kSsse3, RegionKernel::kAvx2, RegionKernel::kNeon}) {
    if (GaloisField::IsRegionKernelSupported(kernel)) kernels.push_back(kernel);
  }
  return kernels;
}

TEST(GaloisFieldTest, MultiplyAgreesWithPolynomialArithmeticInEveryField) {
  for (int bits = kMinFieldBits; bits <= kMaxFieldBits; ++bits) {
    SCOPED_TRACE(bits);
    const GaloisField& field = GaloisField::Get(bits);
    EXPECT_EQ(field.field_bits(), bits);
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
  EXPECT_EQ(field8.Multiply(0, 0), 0);
  const GaloisField& field2 = GaloisField::Get(2);
  EXPECT_EQ(field2.Exp(0), 1);
  EXPECT_EQ(field2.Exp(1), 2);
  EXPECT_EQ(field2.Exp(2), 3);
  EXPECT_EQ(field2.Inverse(2), 3);
  EXPECT_EQ(field2.Log(0), -4);
  EXPECT_EQ(&GaloisField::Get(8), &field8);
}

TEST(GaloisFieldDeathTest, FieldSizeOutsideTwoToEightAndInverseOfZeroAreFatal) {
  EXPECT_DEATH(GaloisField::Get(1),
               "native : galois_field\\.cc:[0-9]+ Check failed: field_bits >= kMinFieldBits \n");
  EXPECT_DEATH(GaloisField::Get(9),
               "native : galois_field\\.cc:[0-9]+ Check failed: field_bits <= kMaxFieldBits \n");
  EXPECT_DEATH(GaloisField::Get(8).Inverse(0),
               "native : galois_field\\.cc:[0-9]+ Check failed: a != 0 \n");
}

// Every kernel against the byte-wise definition: random coefficients,
// lengths and alignments of both regions, guard bytes around the destination
// so that a tail step writing too far shows.
TEST(GaloisFieldTest, EveryRegionKernelGivesTheBytewiseResult) {
  std::mt19937 random(1234);
  const std::vector<int> fixed_lengths = {0,  1,  2,  15,  16,  17,  31,  32,  33,   63,
                                          64, 65, 95, 127, 128, 200, 532, 540, 4103, 65536};
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (int bits : {8, 4, 2, 7}) {
      SCOPED_TRACE(bits);
      const GaloisField& field = GaloisField::Get(bits);
      for (int round = 0; round < 300; ++round) {
        const int length = round < static_cast<int>(fixed_lengths.size())
                               ? fixed_lengths[round]
                               : static_cast<int>(random() % 700);
        const int source_offset = random() % 64;
        const int destination_offset = random() % 64;
        const int coefficient = round % 3 == 0 ? round / 3 % 3 : random() % field.field_size();
        std::vector<uint8_t> source(length + 64 + 32);
        std::vector<uint8_t> destination(length + 64 + 32);
        for (uint8_t& byte : source) byte = random() % field.field_size();
        for (uint8_t& byte : destination) byte = random() % field.field_size();
        std::vector<uint8_t> expected = destination;
        for (int k = 0; k < length; ++k) {
          expected[destination_offset + k] ^=
              SlowMultiply(coefficient, source[source_offset + k], bits);
        }
        field.MultiplyAccumulateRegionWith(kernel, coefficient, source.data() + source_offset,
                                           destination.data() + destination_offset, length);
        ASSERT_EQ(destination, expected)
            << "length " << length << " coefficient " << coefficient << " offsets " << source_offset
            << "/" << destination_offset;
      }
    }
  }
}

// Several outputs at once: each must equal the byte-wise sum of its
// coefficients times the inputs, on every kernel, without writing outside.
TEST(GaloisFieldTest, DotProductsGiveTheBytewiseSums) {
  std::mt19937 random(99);
  const GaloisField& field = GaloisField::Get(8);
  const std::vector<int> fixed_lengths = {0, 1, 31, 32, 33, 63, 64, 65, 100, 532, 540};
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (int round = 0; round < 60; ++round) {
      const int length = round < static_cast<int>(fixed_lengths.size())
                             ? fixed_lengths[round]
                             : static_cast<int>(random() % 600);
      const int num_outputs = 1 + random() % 9;
      const int num_inputs = 1 + random() % 80;
      SCOPED_TRACE(::testing::Message() << "length " << length << " outputs " << num_outputs
                                        << " inputs " << num_inputs);
      std::vector<std::vector<uint8_t>> inputs(num_inputs, std::vector<uint8_t>(length + 1));
      for (auto& input : inputs) {
        for (uint8_t& byte : input) byte = random();
      }
      std::vector<std::vector<uint8_t>> coefficients(num_outputs, std::vector<uint8_t>(num_inputs));
      for (auto& row : coefficients) {
        for (uint8_t& c : row) c = round % 4 == 0 ? random() % 2 : random();
      }
      std::vector<std::vector<uint8_t>> outputs(num_outputs,
                                                std::vector<uint8_t>(length + 8, 0xEE));
      std::vector<std::vector<uint8_t>> expected = outputs;
      std::vector<const uint8_t*> input_pointers, coefficient_rows;
      std::vector<uint8_t*> output_pointers;
      for (auto& input : inputs) input_pointers.push_back(input.data() + 1);
      for (int o = 0; o < num_outputs; ++o) {
        coefficient_rows.push_back(coefficients[o].data());
        output_pointers.push_back(outputs[o].data() + 4);
        for (int k = 0; k < length; ++k) {
          int sum = 0;
          for (int i = 0; i < num_inputs; ++i) {
            sum ^= SlowMultiply(coefficients[o][i], inputs[i][1 + k], 8);
          }
          expected[o][4 + k] = sum;
        }
      }
      field.DotProductsWith(kernel, coefficient_rows.data(), num_outputs, input_pointers.data(),
                            num_inputs, output_pointers.data(), length);
      ASSERT_EQ(outputs, expected);
    }
  }
}

TEST(GaloisFieldTest, RegionKernelsWorkInPlace) {
  const GaloisField& field = GaloisField::Get(8);
  for (RegionKernel kernel : SupportedKernels()) {
    SCOPED_TRACE(RegionKernelName(kernel));
    for (int length : {5, 16, 29, 64, 540}) {
      std::vector<uint8_t> region(length);
      for (int k = 0; k < length; ++k) region[k] = static_cast<uint8_t>(k * 37 + 11);
      std::vector<uint8_t> expected = region;
      for (uint8_t& byte : expected) byte ^= field.Multiply(0x53, byte);
      field.MultiplyAccumulateRegionWith(kernel, 0x53, region.data(), region.data(), length);
      EXPECT_EQ(region, expected) << length;
    }
  }
}

TEST(GaloisFieldTest, DispatchedRegionUsesTheBestSupportedKernel) {
  const RegionKernel active = GaloisField::active_region_kernel();
  EXPECT_TRUE(GaloisField::IsRegionKernelSupported(active));
#if defined(__x86_64__)
  if (GaloisField::IsRegionKernelSupported(RegionKernel::kAvx2)) {
    EXPECT_EQ(active, RegionKernel::kAvx2);
  }
#elif defined(__aarch64__)
  EXPECT_EQ(active, RegionKernel::kNeon);
#endif
  const GaloisField& field = GaloisField::Get(8);
  std::vector<uint8_t> source(540);
  std::vector<uint8_t> fast(540, 0x5A);
  for (int k = 0; k < 540; ++k) source[k] = static_cast<uint8_t>(k * 7);
  std::vector<uint8_t> reference = fast;
  field.MultiplyAccumulateRegion(0xC3, source.data(), fast.data(), 540);
  field.MultiplyAccumulateRegionReference(0xC3, source.data(), reference.data(), 540);
  EXPECT_EQ(fast, reference);
}

}  // namespace
}  // namespace cloud::zentrik::reedsolomon
