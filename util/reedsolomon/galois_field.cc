#include "util/reedsolomon/galois_field.h"

#include <atomic>
#include <cstring>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "util/reedsolomon/check.h"
#include "util/reedsolomon/region_kernels.h"

namespace cloud::zentrik::reedsolomon {

// Bit k is the coefficient of x^k, so 0x7 at index 2 is x^2 + x + 1. The extern declaration in the
// header gives this const array external linkage.
const int kPrimitivePolynomials[kMaxFieldBits + 1] = {0,    0,    0x7,  0xB,  0x13,
                                                      0x25, 0x43, 0x83, 0x11D};

// The switch has no default label, so a compiler warning can point out an enumerator without a
// name. A value outside the enumeration yields "unknown".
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
    case RegionKernel::kAvx512Bw:
      return "avx512bw";
    case RegionKernel::kGfniAvx2:
      return "gfni-avx2";
    case RegionKernel::kGfniAvx512:
      return "gfni-avx512";
    case RegionKernel::kNeon:
      return "neon";
    case RegionKernel::kSve:
      return "sve";
    case RegionKernel::kSve2:
      return "sve2";
  }
  return "unknown";
}

bool RegionKernelFromName(const char* name, RegionKernel* kernel) {
  for (int k = 0; k <= static_cast<int>(RegionKernel::kSve2); ++k) {
    if (std::strcmp(name, RegionKernelName(static_cast<RegionKernel>(k))) == 0) {
      *kernel = static_cast<RegionKernel>(k);
      return true;
    }
  }
  return false;
}

namespace {

#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
// The bits of getauxval(AT_HWCAP) and (AT_HWCAP2) that announce SVE and
// SVE2, as the kernel defines them.
constexpr unsigned long kHwcapSve = 1ul << 22;
constexpr unsigned long kHwcap2Sve2 = 1ul << 1;
#endif

// Fastest first, as measured where a CPU has several (bench/README.md). A
// CPU with GFNI and AVX-512BW runs kGfniAvx512, so kGfniAvx2 (GFNI without
// AVX-512) and kAvx512Bw (AVX-512 without GFNI) never compete. On arm64 the
// scalable kernels go first at every vector length: at 128 bits they do the
// work of the NEON kernel and end a region with a predicated step instead of
// a second, overlapping one.
constexpr RegionKernel kPreference[] = {
    RegionKernel::kGfniAvx512, RegionKernel::kGfniAvx2, RegionKernel::kAvx512Bw,
    RegionKernel::kAvx2,       RegionKernel::kSsse3,    RegionKernel::kSve2,
    RegionKernel::kSve,        RegionKernel::kNeon,     RegionKernel::kPortable,
};
// Sizes the arrays indexed by kernel and bounds the loops over them, so kSve2 has to stay the last
// enumerator or this must change with it.
constexpr int kNumKernels = static_cast<int>(RegionKernel::kSve2) + 1;

// Kernels that are not compiled in have no case here and reach the default, so they count as
// unsupported and are never looked up for use.
bool CpuHas(RegionKernel kernel) {
  switch (kernel) {
    case RegionKernel::kReference:
    case RegionKernel::kPortable:
      return true;
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
    case RegionKernel::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case RegionKernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case RegionKernel::kAvx512Bw:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case RegionKernel::kGfniAvx2:
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
    case RegionKernel::kGfniAvx512:
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
    case RegionKernel::kNeon:
      return true;
#endif
#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
    case RegionKernel::kSve:
      return (getauxval(AT_HWCAP) & kHwcapSve) != 0;
    case RegionKernel::kSve2:
      return (getauxval(AT_HWCAP) & kHwcapSve) != 0 && (getauxval(AT_HWCAP2) & kHwcap2Sve2) != 0;
#endif
    default:
      return false;
  }
}

// What this CPU supports, read once.
struct Support {
  Support() {
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
    // Fills the data __builtin_cpu_supports reads, which matters if a field is first used from a
    // static constructor that runs before the runtime's own.
    __builtin_cpu_init();
#endif
    for (int k = 0; k < kNumKernels; ++k) supported[k] = CpuHas(static_cast<RegionKernel>(k));
    // The first supported entry wins. The reference is not in the list, so it can be forced but
    // never becomes active, and kPortable at the end guarantees a match.
    for (RegionKernel kernel : kPreference) {
      if (supported[static_cast<int>(kernel)]) {
        active = kernel;
        break;
      }
    }
  }
  bool supported[kNumKernels] = {};
  RegionKernel active = RegionKernel::kPortable;
};

const Support& CpuSupport() {
  static const Support support;
  return support;
}

// The kernel ForceActiveRegionKernel chose (-1: none), and whether the
// fields, which take the active kernel when they are built, exist.
std::atomic<int> g_forced_kernel{-1};
std::atomic<bool> g_fields_built{false};

using KernelFunction = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int);

// A kernel's functions; null ones are done region by region.
struct KernelSet {
  // Null for the reference, which is a method of the field.
  KernelFunction region = nullptr;
  // Takes AffineMatrix tables rather than SplitTables.
  bool affine = false;
  internal::DotProductsKernel dot = nullptr;
  // Shorter regions take the region-by-region path: with 32, a length of 31 does not enter the dot
  // function. At 0 every positive length does.
  int dot_min_length = 0;
  internal::IntoManyKernel into_many = nullptr;
};

KernelSet KernelSetOf(RegionKernel kernel) {
  KernelSet set;
  switch (kernel) {
    case RegionKernel::kReference:
      break;
    case RegionKernel::kPortable:
      set.region = internal::MultiplyAccumulatePortable;
      break;
#if defined(ZENTRIK_RS_HAVE_X86_KERNELS)
    case RegionKernel::kSsse3:
      set.region = internal::MultiplyAccumulateSsse3;
      set.dot = internal::DotProductsSsse3;
      set.dot_min_length = 16;
      set.into_many = internal::IntoManySsse3;
      break;
    case RegionKernel::kAvx2:
      set.region = internal::MultiplyAccumulateAvx2;
      set.dot = internal::DotProductsAvx2;
      set.dot_min_length = 32;
      set.into_many = internal::IntoManyAvx2;
      break;
    case RegionKernel::kAvx512Bw:
      set.region = internal::MultiplyAccumulateAvx512Bw;
      set.dot = internal::DotProductsAvx512Bw;
      break;
    case RegionKernel::kGfniAvx2:
      set.region = internal::MultiplyAccumulateGfniAvx2;
      set.affine = true;
      set.dot = internal::DotProductsGfniAvx2;
      set.dot_min_length = 32;
      break;
    case RegionKernel::kGfniAvx512:
      set.region = internal::MultiplyAccumulateGfniAvx512;
      set.affine = true;
      set.dot = internal::DotProductsGfniAvx512;
      set.into_many = internal::IntoManyGfniAvx512;
      break;
#endif
#if defined(ZENTRIK_RS_HAVE_NEON_KERNEL)
    case RegionKernel::kNeon:
      set.region = internal::MultiplyAccumulateNeon;
      set.dot = internal::DotProductsNeon;
      set.dot_min_length = 16;
      break;
#endif
#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
    case RegionKernel::kSve:
      set.region = internal::MultiplyAccumulateSve;
      set.dot = internal::DotProductsSve;
      break;
    case RegionKernel::kSve2:
      set.region = internal::MultiplyAccumulateSve2;
      set.dot = internal::DotProductsSve2;
      break;
#endif
    default:
      break;
  }
  return set;
}

// Does no range check on the index; callers pass the active kernel or one that
// IsRegionKernelSupported has accepted.
const KernelSet& KernelSetFor(RegionKernel kernel) {
  static const struct Sets {
    Sets() {
      for (int k = 0; k < kNumKernels; ++k) sets[k] = KernelSetOf(static_cast<RegionKernel>(k));
    }
    KernelSet sets[kNumKernels];
  } sets;
  return sets.sets[static_cast<int>(kernel)];
}

}  // namespace

// The seven fields, built together on first use and never released.
class GaloisField::Table {
 public:
  Table() {
    g_fields_built.store(true);
    for (int bits = kMinFieldBits; bits <= kMaxFieldBits; ++bits) {
      fields_[bits] = new GaloisField(bits);
    }
  }
  const GaloisField& field(int field_bits) const { return *fields_[field_bits]; }

 private:
  // Indexed directly by field bits, so entries 0 and 1 stay null; the checks in Get keep callers
  // off them.
  const GaloisField* fields_[kMaxFieldBits + 1] = {};
};

const GaloisField& GaloisField::Get(int field_bits) {
  RS_CHECK(field_bits >= kMinFieldBits);
  RS_CHECK(field_bits <= kMaxFieldBits);
  // Held by a pointer that is never deleted, so references handed out stay valid even while static
  // destructors run at exit.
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
      affine_matrices_(field_size_, 0) {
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
    uint64_t matrix = 0;
    for (int i = 0; i < field_bits; ++i) {
      uint64_t row = 0;
      for (int j = 0; j < field_bits; ++j) {
        row |= static_cast<uint64_t>((Multiply(static_cast<uint8_t>(c), 1 << j) >> i) & 1) << j;
      }
      matrix |= row << (8 * (7 - i));
    }
    affine_matrices_[c] = matrix;
  }

  active_kernel_ = active_region_kernel();
  const KernelSet& active = KernelSetFor(active_kernel_);
  region_kernel_ = active.region;
  region_tables_ = active.affine ? reinterpret_cast<const uint8_t*>(affine_matrices_.data())
                                 : split_tables_.data();
  region_table_stride_ = active.affine ? sizeof(uint64_t) : 32;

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

RegionKernel GaloisField::active_region_kernel() {
  const int forced = g_forced_kernel.load();
  return forced >= 0 ? static_cast<RegionKernel>(forced) : CpuSupport().active;
}

void GaloisField::ForceActiveRegionKernel(RegionKernel kernel) {
  RS_CHECK(!g_fields_built.load());
  RS_CHECK(IsRegionKernelSupported(kernel));
  RS_CHECK(kernel != RegionKernel::kReference);
  g_forced_kernel.store(static_cast<int>(kernel));
}

bool GaloisField::IsRegionKernelSupported(RegionKernel kernel) {
  const int k = static_cast<int>(kernel);
  // The range test comes first, so an arbitrary integer cast to the enumeration gives false
  // instead of an index outside the array.
  return k >= 0 && k < kNumKernels && CpuSupport().supported[k];
}

const void* GaloisField::TablesFor(bool affine) const {
  return affine ? static_cast<const void*>(affine_matrices_.data()) : split_tables_.data();
}

void GaloisField::MultiplyAccumulateRegionWith(RegionKernel kernel, uint8_t coefficient,
                                               const uint8_t* source, uint8_t* destination,
                                               int length) const {
  RS_CHECK(IsRegionKernelSupported(kernel));
  // The reference has no entry in the kernel sets, so it must branch off before set.region is
  // called.
  if (kernel == RegionKernel::kReference) {
    MultiplyAccumulateRegionReference(coefficient, source, destination, length);
    return;
  }
  if (coefficient == 0 || length <= 0) return;
  const KernelSet& set = KernelSetFor(kernel);
  set.region(set.affine ? reinterpret_cast<const uint8_t*>(&affine_matrices_[coefficient])
                        : SplitTables(coefficient),
             source, destination, length);
}

void GaloisField::DotProductsWith(RegionKernel kernel, const uint8_t* const* coefficient_rows,
                                  int num_outputs, const uint8_t* const* inputs, int num_inputs,
                                  uint8_t* const* outputs, int length) const {
  RS_CHECK(IsRegionKernelSupported(kernel));
  if (length <= 0 || num_outputs <= 0) return;
  const KernelSet& set = KernelSetFor(kernel);
  // With no inputs the dot function is skipped and the loop below still zeroes the outputs, as an
  // empty sum requires.
  if (set.dot != nullptr && length >= set.dot_min_length && num_inputs >= 1) {
    set.dot(TablesFor(set.affine), coefficient_rows, num_outputs, inputs, num_inputs, outputs,
            length);
    return;
  }
  for (int o = 0; o < num_outputs; ++o) {
    std::memset(outputs[o], 0, length);
    for (int i = 0; i < num_inputs; ++i) {
      MultiplyAccumulateRegionWith(kernel, coefficient_rows[o][i], inputs[i], outputs[o], length);
    }
  }
}

void GaloisField::MultiplyAccumulateIntoManyWith(RegionKernel kernel, const uint8_t* coefficients,
                                                 int count, const uint8_t* source,
                                                 uint8_t* const* destinations, int length,
                                                 int read_at, uint8_t* read) const {
  RS_CHECK(IsRegionKernelSupported(kernel));
  if (length <= 0 || count <= 0) return;
  if (read != nullptr) {
    RS_CHECK(0 <= read_at);
    RS_CHECK(read_at < length);
  }
  const KernelSet& set = KernelSetFor(kernel);
  if (set.into_many != nullptr) {
    set.into_many(TablesFor(set.affine), coefficients, count, source, destinations, length, read_at,
                  read);
    return;
  }
  for (int j = 0; j < count; ++j) {
    MultiplyAccumulateRegionWith(kernel, coefficients[j], source, destinations[j], length);
    if (read != nullptr) read[j] = destinations[j][read_at];
  }
}

void GaloisField::MultiplyAccumulateRegionReference(uint8_t coefficient, const uint8_t* source,
                                                    uint8_t* destination, int length) const {
  if (coefficient == 0 || length <= 0) return;
  int k = 0;
  // Takes at most 31 single bytes: a destination 5 bytes past a 32-byte boundary needs 27.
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
  // The count of leading zeros is undefined for 0, which the early return excludes. For
  // coefficient 5 this is 31 - 29 = 2, so the source is doubled twice.
  const int highest_bit = 31 - __builtin_clz(coefficient);
  for (; k + 64 <= length; k += 64) {
    Vector s[kLanes];
    Vector sum[kLanes];
    // Whole blocks are copied in before anything is stored, which allows an unaligned source and a
    // source equal to the destination.
    std::memcpy(s, source + k, sizeof(s));
    std::memcpy(sum, destination + k, sizeof(sum));
    if (coefficient & 1) {
      for (int j = 0; j < kLanes; ++j) sum[j] ^= s[j];
    }
    for (int bit = 1; bit <= highest_bit; ++bit) {
      const bool add = (coefficient >> bit) & 1;
      for (int j = 0; j < kLanes; ++j) {
        // The top bit of each element becomes 0 or 0xFF and selects the polynomial. In 8 bits,
        // 0x80 doubles to 0 in its byte and the xor gives 0x1D; in 2 bits, 2 becomes 4 ^ 7 = 3.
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
