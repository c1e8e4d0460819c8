#include "util/reedsolomon/galois_field.h"

#include <cstring>

#include "util/reedsolomon/check.h"
#include "util/reedsolomon/region_kernels.h"

namespace cloud::zentrik::reedsolomon {

const int kPrimitivePolynomials[kMaxFieldBits + 1] = {0,    0,    0x7,  0xB,  0x13,
                                                      0x25, 0x43, 0x83, 0x11D};

const char* RegionKernelName(RegionKernel kernel) {
  switch (kernel) {
    case RegionKernel::kReference:
      return "reference";
    case RegionKernel::kPortable:
      return "portable";
    case RegionKernel::kSsse3:
      return "ssse3";
    case RegionKernel::kAvx2:
      return "avx2";
    case RegionKernel::kNeon:
      return "neon";
  }
  return "unknown";
}

namespace {

RegionKernel DetectRegionKernel() {
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return RegionKernel::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return RegionKernel::kSsse3;
#elif defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
  return RegionKernel::kNeon;
#endif
  return RegionKernel::kPortable;
}

RegionKernel ActiveRegionKernel() {
  static const RegionKernel kernel = DetectRegionKernel();
  return kernel;
}

using KernelFunction = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int);

// Null for the reference, which is a method of the field.
KernelFunction KernelFunctionOf(RegionKernel kernel) {
  switch (kernel) {
    case RegionKernel::kReference:
      return nullptr;
    case RegionKernel::kPortable:
      return internal::MultiplyAccumulatePortable;
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
    case RegionKernel::kSsse3:
      return internal::MultiplyAccumulateSsse3;
    case RegionKernel::kAvx2:
      return internal::MultiplyAccumulateAvx2;
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
    case RegionKernel::kNeon:
      return internal::MultiplyAccumulateNeon;
#endif
    default:
      return nullptr;
  }
}

}  // namespace

// The seven fields, built together on first use and never released.
class GaloisField::Table {
 public:
  Table() {
    for (int bits = kMinFieldBits; bits <= kMaxFieldBits; ++bits) {
      fields_[bits] = new GaloisField(bits);
    }
  }
  const GaloisField& field(int field_bits) const { return *fields_[field_bits]; }

 private:
  const GaloisField* fields_[kMaxFieldBits + 1] = {};
};

const GaloisField& GaloisField::Get(int field_bits) {
  RS_CHECK(field_bits >= kMinFieldBits);
  RS_CHECK(field_bits <= kMaxFieldBits);
  static const Table* const table = new Table();
  return table->field(field_bits);
}

GaloisField::GaloisField(int field_bits)
    : field_bits_(field_bits),
      field_size_(1 << field_bits),
      log_table_(field_size_, 0),
      product_buffer_(4 * field_size_ - 3, 0),
      exp_table_(product_buffer_.data() + 2 * field_size_),
      inverse_table_(field_size_, 0),
      split_tables_(32 * field_size_, 0),
      log_difference_prefix_(field_size_ * (field_size_ + 1), 0),
      region_kernel_(KernelFunctionOf(ActiveRegionKernel())) {
  const int q = field_size_;
  const int polynomial = kPrimitivePolynomials[field_bits];
  uint8_t* exp = product_buffer_.data() + 2 * q;
  log_table_[0] = -q;
  int v = 1;
  for (int i = 0; i <= q - 2; ++i) {
    log_table_[v] = i;
    exp[i] = static_cast<uint8_t>(v);
    v <<= 1;
    if (v & q) v ^= polynomial;
  }
  for (int i = 0; i <= q - 3; ++i) exp[q - 1 + i] = exp[i];
  inverse_table_[0] = 0;
  inverse_table_[1] = 1;
  for (int a = 2; a < q; ++a) inverse_table_[a] = exp[q - 1 - log_table_[a]];

  for (int a = 0; a < q; ++a) {
    int32_t* prefix = log_difference_prefix_.data() + a * (q + 1);
    int32_t sum = 0;
    for (int y = 0; y < q; ++y) {
      prefix[y] = sum;
      if (y != a) sum += log_table_[a ^ y];
    }
    prefix[q] = sum;
  }

  for (int c = 0; c < q; ++c) {
    uint8_t* tables = split_tables_.data() + 32 * c;
    for (int n = 0; n < 16; ++n) {
      if (n < q) tables[n] = Multiply(static_cast<uint8_t>(c), static_cast<uint8_t>(n));
      if ((n << 4) < q) {
        tables[16 + n] = Multiply(static_cast<uint8_t>(c), static_cast<uint8_t>(n << 4));
      }
    }
  }
}

GaloisField::~GaloisField() = default;

uint8_t GaloisField::Inverse(uint8_t a) const {
  RS_CHECK(a != 0);
  return inverse_table_[a];
}

RegionKernel GaloisField::active_region_kernel() { return ActiveRegionKernel(); }

bool GaloisField::IsRegionKernelSupported(RegionKernel kernel) {
  switch (kernel) {
    case RegionKernel::kReference:
    case RegionKernel::kPortable:
      return true;
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
    case RegionKernel::kSsse3: {
      static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
      return supported;
    }
    case RegionKernel::kAvx2: {
      static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
      return supported;
    }
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
    case RegionKernel::kNeon:
      return true;
#endif
    default:
      return false;
  }
}

void GaloisField::MultiplyAccumulateRegionWith(RegionKernel kernel, uint8_t coefficient,
                                               const uint8_t* source, uint8_t* destination,
                                               int length) const {
  RS_CHECK(IsRegionKernelSupported(kernel));
  if (kernel == RegionKernel::kReference) {
    MultiplyAccumulateRegionReference(coefficient, source, destination, length);
    return;
  }
  if (coefficient == 0 || length <= 0) return;
  KernelFunctionOf(kernel)(SplitTables(coefficient), source, destination, length);
}

void GaloisField::DotProductsWith(RegionKernel kernel, const uint8_t* const* coefficient_rows,
                                  int num_outputs, const uint8_t* const* inputs, int num_inputs,
                                  uint8_t* const* outputs, int length) const {
  if (length <= 0 || num_outputs <= 0) return;
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
  if (kernel == RegionKernel::kAvx2 && length >= 32 && num_inputs >= 1 &&
      IsRegionKernelSupported(kernel)) {
    internal::DotProductsAvx2(split_tables_.data(), coefficient_rows, num_outputs, inputs,
                              num_inputs, outputs, length);
    return;
  }
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
  if (kernel == RegionKernel::kNeon && length >= 16 && num_inputs >= 1) {
    internal::DotProductsNeon(split_tables_.data(), coefficient_rows, num_outputs, inputs,
                              num_inputs, outputs, length);
    return;
  }
#endif
  for (int o = 0; o < num_outputs; ++o) {
    std::memset(outputs[o], 0, length);
    for (int i = 0; i < num_inputs; ++i) {
      MultiplyAccumulateRegionWith(kernel, coefficient_rows[o][i], inputs[i], outputs[o], length);
    }
  }
}

void GaloisField::MultiplyAccumulateRegionReference(uint8_t coefficient, const uint8_t* source,
                                                    uint8_t* destination, int length) const {
  if (coefficient == 0 || length <= 0) return;
  int k = 0;
  for (; k < length && (reinterpret_cast<uintptr_t>(destination + k) & 31) != 0; ++k) {
    destination[k] ^= Multiply(coefficient, source[k]);
  }

  // Shift-and-add: the sum collects source * x^bit for every set bit of the
  // coefficient, doubling the source copy one bit position at a time.
  typedef uint8_t Vector __attribute__((vector_size(16)));
  constexpr int kLanes = 4;
  const Vector zero = {};
  const Vector one = zero + 1;
  const Vector low_polynomial = zero + static_cast<uint8_t>(kPrimitivePolynomials[field_bits_]);
  const int highest_bit = 31 - __builtin_clz(coefficient);
  for (; k + 64 <= length; k += 64) {
    Vector s[kLanes];
    Vector sum[kLanes];
    std::memcpy(s, source + k, sizeof(s));
    std::memcpy(sum, destination + k, sizeof(sum));
    if (coefficient & 1) {
      for (int j = 0; j < kLanes; ++j) sum[j] ^= s[j];
    }
    for (int bit = 1; bit <= highest_bit; ++bit) {
      const bool add = (coefficient >> bit) & 1;
      for (int j = 0; j < kLanes; ++j) {
        const Vector carry = zero - ((s[j] >> (field_bits_ - 1)) & one);
        s[j] = (s[j] + s[j]) ^ (carry & low_polynomial);
        if (add) sum[j] ^= s[j];
      }
    }
    std::memcpy(destination + k, sum, sizeof(sum));
  }

  for (; k < length; ++k) destination[k] ^= Multiply(coefficient, source[k]);
}

}  // namespace cloud::zentrik::reedsolomon
