// Arithmetic in the finite fields GF(2^m), m = kMinFieldBits .. kMaxFieldBits.
//
// An element is an m-bit value in one byte: the polynomial over GF(2) whose
// coefficient of x^k is bit k. Addition is exclusive or; multiplication is
// modulo the field's primitive polynomial, with the element 2 (x) as the
// generator of the log and exp tables.
//
// The fields are built once, on the first Get, under a thread-safe one-time
// initialisation, and are then read-only and shared by every thread for the
// life of the process. Arguments outside the contracts below are fatal
// checks; elements passed in must lie below field_size().
#ifndef UTIL_REEDSOLOMON_GALOIS_FIELD_H_
#define UTIL_REEDSOLOMON_GALOIS_FIELD_H_

#include <cstdint>
#include <vector>

namespace cloud::zentrik::reedsolomon {

constexpr int kMinFieldBits = 2;
constexpr int kMaxFieldBits = 8;

// Indexed by field bits (with the x^m term); 0 for sizes without a field.
extern const int kPrimitivePolynomials[kMaxFieldBits + 1];

// The implementations of the region multiply-add. All give the byte-wise
// result; MultiplyAccumulateRegion uses the fastest one the CPU supports.
enum class RegionKernel {
  // Shift-and-add over 64-byte blocks of 128-bit vectors, with a byte-wise
  // head that aligns the destination to 32 bytes and a byte-wise tail.
  kReference,
  // Split tables (products of the low and of the high nibble), byte by byte.
  kPortable,
  // Split tables in 128-, 256- and 512-bit shuffles.
  kSsse3,
  kAvx2,
  kAvx512Bw,
  // One affine transformation per byte (GFNI's multiply by a constant bit
  // matrix), in 256-bit VEX and in 512-bit AVX-512 form.
  kGfniAvx2,
  kGfniAvx512,
  // Split tables in 128-bit and in scalable vector lookups; the second
  // scalable form merges its three-way sums (SVE2).
  kNeon,
  kSve,
  kSve2,
};

const char* RegionKernelName(RegionKernel kernel);
// The kernel named |name| (as RegionKernelName gives it); false for no such
// kernel.
bool RegionKernelFromName(const char* name, RegionKernel* kernel);

class GaloisField {
 public:
  // The shared field of |field_bits| bits.
  // Requires: kMinFieldBits <= field_bits <= kMaxFieldBits.
  static const GaloisField& Get(int field_bits);

  GaloisField(const GaloisField&) = delete;
  GaloisField& operator=(const GaloisField&) = delete;
  virtual ~GaloisField();

  int field_bits() const { return field_bits_; }
  int field_size() const { return field_size_; }

  // One table lookup, no branch: the log of 0 is -field_size(), which lands
  // in the zero bytes below the exp table.
  uint8_t Multiply(uint8_t a, uint8_t b) const { return exp_table_[log_table_[a] + log_table_[b]]; }

  // Requires: a != 0.
  uint8_t Inverse(uint8_t a) const;

  // The discrete log of a (0 .. field_size() - 2; -field_size() for 0) and
  // the power of the generator for 0 <= i <= 2 * field_size() - 4, with 0
  // for -2 * field_size() <= i < 0: Exp(Log(a) + Log(b)) is a * b.
  int Log(uint8_t a) const { return log_table_[a]; }
  uint8_t Exp(int i) const { return exp_table_[i]; }

  // The sum of Log(a ^ y) over 0 <= y < n, y != a (0 <= n <= field_size()):
  // prefix sums that let a generator add up the logs of the differences
  // between a point and a range of points in constant time.
  int LogDifferenceSum(uint8_t a, int n) const {
    return log_difference_prefix_[a * (field_size_ + 1) + n];
  }

  // destination[k] ^= coefficient * source[k] for k below length. A
  // coefficient of 0 or a length <= 0 changes nothing. The regions may be
  // the same but must not overlap otherwise.
  void MultiplyAccumulateRegion(uint8_t coefficient, const uint8_t* source, uint8_t* destination,
                                int length) const {
    if (coefficient == 0 || length <= 0) return;
    region_kernel_(region_tables_ + region_table_stride_ * coefficient, source, destination,
                   length);
  }

  // The same with a chosen implementation, for differential tests and
  // benchmarks. Requires: IsRegionKernelSupported(kernel).
  void MultiplyAccumulateRegionWith(RegionKernel kernel, uint8_t coefficient, const uint8_t* source,
                                    uint8_t* destination, int length) const;
  void MultiplyAccumulateRegionReference(uint8_t coefficient, const uint8_t* source,
                                         uint8_t* destination, int length) const;

  // outputs[o][k] = XOR over i below num_inputs of
  // coefficient_rows[o][i] * inputs[i][k], for o below num_outputs and k
  // below length: the same bytes as zeroing each output and adding every
  // input with MultiplyAccumulateRegion, but with each input read once per
  // group of outputs. Outputs must not overlap inputs.
  void DotProducts(const uint8_t* const* coefficient_rows, int num_outputs,
                   const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                   int length) const {
    DotProductsWith(active_kernel_, coefficient_rows, num_outputs, inputs, num_inputs, outputs,
                    length);
  }
  // The same on a chosen kernel; kernels without a dot-product form add
  // region by region. Requires: IsRegionKernelSupported(kernel).
  void DotProductsWith(RegionKernel kernel, const uint8_t* const* coefficient_rows, int num_outputs,
                       const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                       int length) const;

  // destinations[j][k] ^= coefficients[j] * source[k] for j below count and
  // k below length: MultiplyAccumulateRegion into several regions, with the
  // source read once per block of them. The destinations must not overlap
  // the source nor one another.
  // With |read| not null, also sets read[j] to the new destinations[j][read_at]
  // (0 <= read_at < length), which a fast kernel takes from its registers
  // instead of loading it back just after storing it.
  void MultiplyAccumulateIntoMany(const uint8_t* coefficients, int count, const uint8_t* source,
                                  uint8_t* const* destinations, int length, int read_at = 0,
                                  uint8_t* read = nullptr) const {
    MultiplyAccumulateIntoManyWith(active_kernel_, coefficients, count, source, destinations,
                                   length, read_at, read);
  }
  // The same on a chosen kernel; kernels without a form of their own add
  // region by region. Requires: IsRegionKernelSupported(kernel).
  void MultiplyAccumulateIntoManyWith(RegionKernel kernel, const uint8_t* coefficients, int count,
                                      const uint8_t* source, uint8_t* const* destinations,
                                      int length, int read_at = 0, uint8_t* read = nullptr) const;

  // The kernel MultiplyAccumulateRegion, DotProducts and
  // MultiplyAccumulateIntoMany run on this CPU: the fastest one it supports,
  // unless ForceActiveRegionKernel chose another.
  static RegionKernel active_region_kernel();
  static bool IsRegionKernelSupported(RegionKernel kernel);
  // Makes |kernel| the active kernel of every field in place of the fastest,
  // for tests and benchmarks that run the whole erasure code on one class of
  // CPU. Requires: no field built yet (before the first Get),
  // IsRegionKernelSupported(kernel), kernel != RegionKernel::kReference.
  static void ForceActiveRegionKernel(RegionKernel kernel);

  // 32 bytes: coefficient * n for the nibble n = 0 .. 15, then
  // coefficient * (n << 4). Entries for values outside the field are 0.
  const uint8_t* SplitTables(uint8_t coefficient) const {
    return split_tables_.data() + 32 * coefficient;
  }

  // Multiplying by |coefficient| as a matrix over the bits of an element,
  // laid out for GF2P8AFFINEQB: byte 7 - i is row i, whose bit j is bit i of
  // coefficient * 2^j. Columns of bits outside the field are 0.
  uint64_t AffineMatrix(uint8_t coefficient) const { return affine_matrices_[coefficient]; }

 private:
  class Table;
  using Kernel = void (*)(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                          int length);

  explicit GaloisField(int field_bits);
  // The tables of every coefficient that a kernel of the kind takes.
  const void* TablesFor(bool affine) const;

  const int field_bits_;
  const int field_size_;
  std::vector<int32_t> log_table_;
  // 4q - 3 bytes, zero except for the exp table from byte 2q on.
  std::vector<uint8_t> product_buffer_;
  const uint8_t* exp_table_;
  std::vector<uint8_t> inverse_table_;
  std::vector<uint8_t> split_tables_;
  std::vector<int32_t> log_difference_prefix_;
  std::vector<uint64_t> affine_matrices_;
  // The active kernel, its region function, and its table of coefficient 0
  // with the distance from one coefficient's table to the next.
  RegionKernel active_kernel_;
  Kernel region_kernel_;
  const uint8_t* region_tables_;
  int region_table_stride_;
};

}  // namespace cloud::zentrik::reedsolomon

#endif  // UTIL_REEDSOLOMON_GALOIS_FIELD_H_
