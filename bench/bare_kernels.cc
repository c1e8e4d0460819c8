/*
 * Computes Galois-field dot products and multiply-and-add regions with kernels written for each
 * CPU class, to serve as limits to measure against. CodeOf maps a RegionKernel to its block
 * functions, region functions and XOR bounds, and the public functions wrap these as BareDot
 * objects or hand them out directly. The tables come from one set that FieldTables builds once and
 * keeps. BareDot objects hold a reference to their DotProblem, so the problem must outlive them.
 * CheckBareKernels compares the kernels the CPU can run with results worked out byte by byte.
 */
#include "bench/bare_kernels.h"

#include <array>
#include <cstring>
#include <random>
#include <utility>

#include "util/reedsolomon/region_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
#include <arm_sve.h>
#endif

namespace cloud::zentrik::bench {

using reedsolomon::GaloisField;
using reedsolomon::RegionKernel;
namespace internal = reedsolomon::internal;

namespace {

// Designs whose tables are 32 bytes of split tables, an 8-byte bit matrix,
// or a full 256-byte product row per coefficient.
enum class TableKind { kSplit, kAffine, kProducts };

// Size of one coefficient's table, and so the distance between neighbours in FieldTables: 256
// coefficients take 8192 bytes as split tables, 2048 as matrices and 65536 as product rows.
int TableBytes(TableKind kind) {
  switch (kind) {
    case TableKind::kSplit:
      return 32;
    case TableKind::kAffine:
      return 8;
    case TableKind::kProducts:
      return 256;
  }
  return 0;
}

// The tables of every coefficient of the 8-bit field, of one kind.
const std::vector<uint8_t>& FieldTables(TableKind kind) {
  // All three kinds are built on the first call, and C++ makes that initialization safe between
  // threads. The array is never deleted, so pointers into it, such as BlockDesign's tables_, stay
  // valid until the process ends.
  static const auto* tables = [] {
    auto* all = new std::array<std::vector<uint8_t>, 3>;
    const GaloisField& field = GaloisField::Get(8);
    for (int k = 0; k < 3; ++k) {
      // The loop counter doubles as the enum value, and the return line indexes by it again. A new
      // TableKind therefore needs a larger array and loop bound as well as a branch below.
      const TableKind table_kind = static_cast<TableKind>(k);
      std::vector<uint8_t>& bytes = (*all)[k];
      const int size = TableBytes(table_kind);
      bytes.resize(256 * size);
      for (int c = 0; c < 256; ++c) {
        // The table of coefficient c starts at c * size: for split tables, coefficient 5 starts at
        // byte 160.
        uint8_t* t = bytes.data() + c * size;
        if (table_kind == TableKind::kSplit) {
          std::memcpy(t, field.SplitTables(static_cast<uint8_t>(c)), 32);
        } else if (table_kind == TableKind::kAffine) {
          // Copied in the machine's own byte order, since the affine kernels read it back as a
          // 64-bit integer.
          const uint64_t matrix = field.AffineMatrix(static_cast<uint8_t>(c));
          std::memcpy(t, &matrix, 8);
        } else {
          for (int s = 0; s < 256; ++s) {
            t[s] = field.Multiply(static_cast<uint8_t>(c), static_cast<uint8_t>(s));
          }
        }
      }
    }
    return all;
  }();
  return (*tables)[static_cast<int>(kind)];
}

// The near-equal groups of at most |max_group| outputs that RunDotBlocks
// makes: the first output of each, and r at the end.
std::vector<int> GroupStarts(int num_outputs, int max_group) {
  std::vector<int> starts;
  // Rounds up, then gives each group its share of what is left, also rounded up. For 13 outputs
  // and at most 5 there are 3 groups: 15 / 3 = 5, 9 / 2 = 4 and 4 / 1 = 4, so the starts are 0, 5,
  // 9 and 13. The split has to equal RunDotBlocks's own, or expanded blocks would read another
  // group's tables.
  const int groups = (num_outputs + max_group - 1) / max_group;
  int o = 0;
  for (int g = 0; g < groups; ++g) {
    starts.push_back(o);
    o += (num_outputs - o + groups - g - 1) / (groups - g);
  }
  starts.push_back(num_outputs);
  return starts;
}

// One design run through RunDotBlocks: |blocks| of 1 .. max_group outputs
// over up to max_columns columns of |width| bytes. Indexed designs look the
// tables up by coefficient in the field's tables; expanded ones read them
// from an array laid out ahead, group by group, input by input, the
// group's outputs side by side (the block gets its group's start as its
// first row).
class BlockDesign : public BareDot {
 public:
  // |blocks| is an array of |max_group| functions in which entry g - 1 handles g outputs. The
  // problem is kept by reference and the row pointers of indexed designs point into it, so its
  // rows must not be resized or freed while the design is in use.
  BlockDesign(std::string name, const DotProblem& problem, const internal::DotBlock* blocks,
              int max_group, int max_columns, int width, TableKind kind, bool expanded)
      : BareDot(std::move(name)),
        problem_(problem),
        blocks_(blocks),
        max_group_(max_group),
        max_columns_(max_columns),
        width_(width),
        tables_(FieldTables(kind).data()) {
    const int r = problem.num_outputs();
    const int K = problem.num_inputs();
    const int size = TableBytes(kind);
    // An indexed block gets each output's coefficient row and finds the table itself, so nothing
    // has to be copied.
    if (!expanded) {
      for (const auto& row : problem.rows) rows_.push_back(row.data());
      return;
    }
    expanded_.resize(static_cast<size_t>(r) * K * size);
    rows_.resize(r);
    const std::vector<int> starts = GroupStarts(r, max_group);
    for (size_t g = 0; g + 1 < starts.size(); ++g) {
      const int o = starts[g];
      const int group = starts[g + 1] - o;
      // The groups before this one hold o outputs with K tables each, so its tables start o * K *
      // size bytes in. With o = 5, K = 9 and 32-byte tables that is byte 1440.
      uint8_t* base = expanded_.data() + static_cast<size_t>(o) * K * size;
      // Expanded blocks read rows[0] alone, but every output of the group gets the same base.
      for (int j = 0; j < group; ++j) rows_[o + j] = base;
      for (int i = 0; i < K; ++i) {
        for (int j = 0; j < group; ++j) {
          // Slot i * group + j puts the tables in the order the block's loops use them, so it
          // reads straight through memory. In a group of 4, input 2 and output 3 take slot 11,
          // which is byte 352 for split tables. The blocks compute the same index, so a change
          // here must be made there too.
          std::memcpy(base + (static_cast<size_t>(i) * group + j) * size,
                      tables_ + size * problem.rows[o + j][i], size);
        }
      }
    }
  }

  void Run() override {
    internal::RunDotBlocks(blocks_, max_group_, max_columns_, width_, tables_, rows_.data(),
                           problem_.num_outputs(), problem_.inputs.data(), problem_.num_inputs(),
                           problem_.outputs.data(), problem_.length);
  }

 private:
  const DotProblem& problem_;
  const internal::DotBlock* blocks_;
  const int max_group_;
  const int max_columns_;
  const int width_;
  const uint8_t* tables_;
  std::vector<uint8_t> expanded_;
  std::vector<const uint8_t*> rows_;
};

// A shape of a design: at most max_group outputs and max_columns columns a
// pass, indexed and expanded blocks.
struct Shape {
  int max_group;
  int max_columns;
  const internal::DotBlock* indexed;
  const internal::DotBlock* expanded;
};

void AddShapes(const std::string& prefix, const std::vector<Shape>& shapes, int width,
               TableKind kind, const DotProblem& problem,
               std::vector<std::unique_ptr<BareDot>>* designs) {
  for (const Shape& shape : shapes) {
    const std::string name =
        prefix + " " + std::to_string(shape.max_group) + "x" + std::to_string(shape.max_columns);
    // A null block means that the class has no such variant, and it is left out of the list. The
    // name ends in the shape and the variant, as in "4x2 indexed" or "4x2 laid out".
    if (shape.indexed != nullptr) {
      designs->push_back(std::make_unique<BlockDesign>(name + " indexed", problem, shape.indexed,
                                                       shape.max_group, shape.max_columns, width,
                                                       kind, false));
    }
    if (shape.expanded != nullptr) {
      designs->push_back(std::make_unique<BlockDesign>(name + " laid out", problem, shape.expanded,
                                                       shape.max_group, shape.max_columns, width,
                                                       kind, true));
    }
  }
}

// A bound run as one function over the whole problem.
class FunctionBound : public BareDot {
 public:
  using Function = void (*)(const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                            int num_outputs, int length);
  // The function gets no coefficients: a bound does the loads, XORs and stores of the problem
  // without the multiplications.
  FunctionBound(std::string name, const DotProblem& problem, Function function)
      : BareDot(std::move(name)), problem_(problem), function_(function) {}
  void Run() override {
    function_(problem_.inputs.data(), problem_.num_inputs(), problem_.outputs.data(),
              problem_.num_outputs(), problem_.length);
  }

 private:
  const DotProblem& problem_;
  const Function function_;
};

// ---------------------------------------------------------------------------
// Portable: plain C++, one byte a lookup in full 256-byte product rows.

namespace portable {

// memcpy allows any alignment and breaks no aliasing rule; compilers turn it into a single load.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The product of eight bytes, looked up one by one and packed into a word.
inline uint64_t Products8(const uint8_t* products, uint64_t s) {
  // Byte b is shifted out of |s| and its product shifted back to the same place, so the result is
  // right in either byte order. For b = 2, bits 16 to 23 are looked up and returned to bits 16 to
  // 23.
  uint64_t p = 0;
  for (int b = 0; b < 8; ++b)
    p |= static_cast<uint64_t>(products[(s >> (8 * b)) & 0xFF]) << (8 * b);
  return p;
}

// |tables| is the coefficient's 256-byte product row: eight bytes a step,
// loaded, looked up and stored as words.
void Region(const uint8_t* products, const uint8_t* source, uint8_t* destination, int length) {
  int k = 0;
  // Adds to the destination rather than replacing it. A length of 532 takes 33 steps of 16 bytes,
  // and the last 4 bytes go one at a time.
  for (; k + 16 <= length; k += 16) {
    const uint64_t p0 = Products8(products, Load64(source + k));
    const uint64_t p1 = Products8(products, Load64(source + k + 8));
    Store64(destination + k, Load64(destination + k) ^ p0);
    Store64(destination + k + 8, Load64(destination + k + 8) ^ p1);
  }
  for (; k < length; ++k) destination[k] ^= products[source[k]];
}

// The unnamed first parameter keeps the signature of Region, so both fit the same function
// pointer; no table is read.
void XorRegion(const uint8_t*, const uint8_t* source, uint8_t* destination, int length) {
  int k = 0;
  for (; k + 32 <= length; k += 32) {
    const uint64_t x0 = Load64(destination + k) ^ Load64(source + k);
    const uint64_t x1 = Load64(destination + k + 8) ^ Load64(source + k + 8);
    const uint64_t x2 = Load64(destination + k + 16) ^ Load64(source + k + 16);
    const uint64_t x3 = Load64(destination + k + 24) ^ Load64(source + k + 24);
    Store64(destination + k, x0);
    Store64(destination + k + 8, x1);
    Store64(destination + k + 16, x2);
    Store64(destination + k + 24, x3);
  }
  for (; k < length; ++k) destination[k] ^= source[k];
}

// kGroup outputs over a pass of |columns| words: each input word is loaded
// once for the group and looked up in each output's product row, the sums
// kept in words. With one word a pass the product rows of the group would
// be read again for every word; so a pass covers many words, and its sums
// live in the outputs (in the cache), each input word loaded once for the
// group.
template <int kGroup>
void Block(const void*, const uint8_t* const* rows, const uint8_t* const* inputs, int num_inputs,
           uint8_t* const* outputs, int k, int columns, int last_bytes) {
  // |columns| counts words, and the last one holds |last_bytes| bytes, from 1 to 8. A pass of 532
  // bytes has 67 columns with 4 bytes in the last: 8 * 66 + 4 = 532. That leaves 66 whole words
  // and a tail of 4 bytes.
  const int length = 8 * (columns - 1) + last_bytes;
  const uint8_t* base = rows[0];
  const int words = length / 8;
  // The outputs themselves hold the running sums, so they must start at zero, and no output may
  // overlap an input.
  for (int o = 0; o < kGroup; ++o) std::memset(outputs[o] + k, 0, length);
  for (int i = 0; i < num_inputs; ++i) {
    const uint8_t* input = inputs[i] + k;
    // Each input has kGroup product rows side by side, one per output, as BlockDesign laid them
    // out. For a group of 4, the rows of input 3 start at byte 256 * 12 = 3072.
    const uint8_t* products = base + 256 * (i * kGroup);
    for (int w = 0; w < words; ++w) {
      const uint64_t s = Load64(input + 8 * w);
      for (int o = 0; o < kGroup; ++o) {
        uint8_t* out = outputs[o] + k + 8 * w;
        Store64(out, Load64(out) ^ Products8(products + 256 * o, s));
      }
    }
    // Bytes after the last whole word; none are left when the last column is full.
    for (int b = 8 * words; b < length; ++b) {
      for (int o = 0; o < kGroup; ++o) outputs[o][k + b] ^= products[256 * o + input[b]];
    }
  }
}

template <int... kGroups>
constexpr std::array<internal::DotBlock, sizeof...(kGroups)> Blocks(
    std::integer_sequence<int, kGroups...>) {
  // Entry 0 is the block for one output, entry 1 for two and so on, which is the order BlockDesign
  // relies on.
  return {Block<kGroups + 1>...};
}

// The whole region is one pass (up to 1024 words), so that each product row
// is read for all of it.
constexpr int kMaxColumns = 1024;

template <int kGroup>
const internal::DotBlock* BlockTable() {
  // Static, so that the returned pointer stays valid after the call; each group size has its own
  // array.
  static constexpr auto kBlocks = Blocks(std::make_integer_sequence<int, kGroup>());
  return kBlocks.data();
}

void XorDot(const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs, int num_outputs,
            int length) {
  // Every output receives the same XOR of all inputs. For 532 bytes there are 16 steps of 32, and
  // at k = 512 the remaining 20 bytes go one by one before the loop ends.
  for (int k = 0; k < length; k += 32) {
    const int bytes = length - k < 32 ? length - k : 32;
    if (bytes < 32) {
      for (int b = k; b < length; ++b) {
        uint8_t sum = 0;
        for (int i = 0; i < num_inputs; ++i) sum ^= inputs[i][b];
        for (int o = 0; o < num_outputs; ++o) outputs[o][b] = sum;
      }
      break;
    }
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < num_inputs; ++i) {
      s0 ^= Load64(inputs[i] + k);
      s1 ^= Load64(inputs[i] + k + 8);
      s2 ^= Load64(inputs[i] + k + 16);
      s3 ^= Load64(inputs[i] + k + 24);
    }
    for (int o = 0; o < num_outputs; ++o) {
      Store64(outputs[o] + k, s0);
      Store64(outputs[o] + k + 8, s1);
      Store64(outputs[o] + k + 16, s2);
      Store64(outputs[o] + k + 24, s3);
    }
  }
}

}  // namespace portable

// ---------------------------------------------------------------------------
// x86: SSSE3, AVX2 and AVX-512BW split tables, GFNI bit matrices.

#if defined(__x86_64__) || defined(__i386__)

// Sixteen vector registers on x86-64, eight on i686.
constexpr bool kManyRegisters = sizeof(void*) == 8;

// The 64-byte alignment is needed: pand with a memory operand faults on an address that isn't a
// multiple of 16, and _mm512_load_si512 needs a multiple of 64. The narrower classes use the first
// 16 or 32 bytes.
alignas(64) const uint8_t kLowNibbles[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};

namespace ssse3 {
// bare_split.inc is included once for each vector class, inside that class's namespace and after
// its Ops. These macros give the functions the instruction set to compile for, and are undefined
// afterwards so that the next class can set its own.
#define BARE_TARGET __attribute__((target("ssse3")))
#define BARE_INLINE BARE_TARGET __attribute__((always_inline)) static inline
struct Ops {
  using V = __m128i;
  using T = __m128i;
  static constexpr int kWidth = 16;
  BARE_INLINE V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  BARE_INLINE void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  BARE_INLINE V Zero() { return _mm_setzero_si128(); }
  BARE_INLINE V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  BARE_INLINE T Table(const uint8_t* p) { return Load(p); }
  // The mask is a memory operand, so that it takes no register from the
  // sums.
  BARE_INLINE V LowNibbles(V v) {
    __asm__("pand %1, %0" : "+x"(v) : "m"(*reinterpret_cast<const V*>(kLowNibbles)));
    return v;
  }
  // There is no shift of single bytes, so 64-bit lanes are shifted and bits of the neighbouring
  // byte slide into the upper half of each one. The mask clears them. Byte 0xB7 gives low 0x07 and
  // high 0x0B.
  BARE_INLINE void Split(V s, V* low, V* high) {
    *low = LowNibbles(s);
    *high = LowNibbles(_mm_srli_epi64(s, 4));
  }
  // Mask and SplitWith serve code that can spare a register for the mask; Split does the same job
  // with the mask left in memory.
  BARE_INLINE V Mask() { return _mm_set1_epi8(0x0F); }
  BARE_INLINE void SplitWith(V s, V mask, V* low, V* high) {
    *low = _mm_and_si128(s, mask);
    *high = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
  }
  // Multiplication distributes over XOR, so c * 0xB7 is c * 0x07 ^ c * 0xB0: one lookup in |lo|
  // with index 7 and one in |hi| with index 11. The indexes must be below 16, because the shuffle
  // returns zero for any index with its top bit set.
  BARE_INLINE V Add(V sum, T lo, T hi, V low, V high) {
    return Xor(sum, Xor(_mm_shuffle_epi8(lo, low), _mm_shuffle_epi8(hi, high)));
  }
};
#include "bench/bare_split.inc"
#undef BARE_INLINE
#undef BARE_TARGET
}  // namespace ssse3

namespace avx2 {
#define BARE_TARGET __attribute__((target("avx2")))
#define BARE_INLINE BARE_TARGET __attribute__((always_inline)) static inline
struct Ops {
  using V = __m256i;
  using T = __m256i;
  static constexpr int kWidth = 32;
  BARE_INLINE V Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  BARE_INLINE void Store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  BARE_INLINE V Zero() { return _mm256_setzero_si256(); }
  BARE_INLINE V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  // The 256-bit shuffle looks up within each 128-bit half on its own, so the 16-byte table has to
  // be present in both.
  BARE_INLINE T Table(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  BARE_INLINE V LowNibbles(V v) {
    V r;
    // The three-operand form writes a new register, so |v| is still intact for the shift that
    // yields the high nibbles.
    __asm__("vpand %1, %2, %0" : "=x"(r) : "m"(*reinterpret_cast<const V*>(kLowNibbles)), "x"(v));
    return r;
  }
  BARE_INLINE void Split(V s, V* low, V* high) {
    *low = LowNibbles(s);
    *high = LowNibbles(_mm256_srli_epi64(s, 4));
  }
  BARE_INLINE V Mask() { return _mm256_set1_epi8(0x0F); }
  BARE_INLINE void SplitWith(V s, V mask, V* low, V* high) {
    *low = _mm256_and_si256(s, mask);
    *high = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
  }
  BARE_INLINE V Add(V sum, T lo, T hi, V low, V high) {
    return Xor(sum, Xor(_mm256_shuffle_epi8(lo, low), _mm256_shuffle_epi8(hi, high)));
  }
};
#include "bench/bare_split.inc"
#undef BARE_INLINE
#undef BARE_TARGET
}  // namespace avx2

namespace avx512 {
#define BARE_TARGET __attribute__((target("avx512f,avx512bw")))
#define BARE_INLINE BARE_TARGET __attribute__((always_inline)) static inline
struct Ops {
  using V = __m512i;
  using T = __m512i;
  static constexpr int kWidth = 64;
  BARE_INLINE V Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  BARE_INLINE void Store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  BARE_INLINE V Zero() { return _mm512_setzero_si512(); }
  BARE_INLINE V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  // The zero-masking forms with every lane set are the plain instructions
  // (GCC 12 warns that the plain intrinsics read an uninitialised vector).
  BARE_INLINE T Table(const uint8_t* p) {
    // All sixteen 32-bit lanes are selected. The table ends up in each of the four 128-bit lanes,
    // since the shuffle doesn't look across them.
    return _mm512_maskz_broadcast_i32x4(0xFFFF,
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // An aligned load, which relies on the alignment of kLowNibbles.
  BARE_INLINE V Mask() { return _mm512_load_si512(kLowNibbles); }
  BARE_INLINE void SplitWith(V s, V mask, V* low, V* high) {
    *low = _mm512_and_si512(s, mask);
    *high = _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, s, 4), mask);
  }
  BARE_INLINE void Split(V s, V* low, V* high) { SplitWith(s, Mask(), low, high); }
  // One three-way XOR for the two lookups and the sum.
  BARE_INLINE V Add(V sum, T lo, T hi, V low, V high) {
    // The constant is the truth table of a three-way XOR: bits 1, 2, 4 and 7 are set, the input
    // patterns with an odd number of ones, which makes 0x96.
    return _mm512_ternarylogic_epi64(sum, _mm512_shuffle_epi8(lo, low),
                                     _mm512_shuffle_epi8(hi, high), 0x96);
  }
};
#include "bench/bare_split.inc"
#undef BARE_INLINE
#undef BARE_TARGET
}  // namespace avx512

// GFNI: one GF2P8AFFINEQB a product, the matrix a broadcast operand.
namespace gfni256 {
#define BARE_TARGET __attribute__((target("gfni,avx2")))

template <int kGroup, int kColumns, bool kExpanded>
BARE_TARGET void AffineBlock(const void* tables, const uint8_t* const* rows,
                             const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                             int k, int columns, int last_bytes) {
  // A pass with fewer columns than the block is built for goes to the next narrower instance,
  // until the counts agree. A 3-column block called with 2 columns runs the 2-column code.
  // |columns| must be at least 1.
  if constexpr (kColumns > 1) {
    if (columns < kColumns) {
      AffineBlock<kGroup, kColumns - 1, kExpanded>(tables, rows, inputs, num_inputs, outputs, k,
                                                   columns, last_bytes);
      return;
    }
  }
  const uint64_t* matrices = static_cast<const uint64_t*>(tables);
  // Holds matrices in expanded blocks. In indexed ones rows[0] is a row of coefficients, and this
  // pointer is never read.
  const uint64_t* laid_out = reinterpret_cast<const uint64_t*>(rows[0]);
  const uint8_t* group_rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    group_rows[o] = rows[o];
    group_outputs[o] = outputs[o];
  }
  int offsets[kColumns];
  for (int c = 0; c < kColumns; ++c) offsets[c] = k + 32 * c;
  // Moves the last vector back so that it ends exactly at the end of the pass. With k = 480, two
  // columns and 20 last bytes, the offsets are 480 and 512 - 12 = 500, and 500 + 32 = 532. The
  // overlapped bytes are computed twice with the same result, which is harmless because sums are
  // stored, not added to the output. The region must hold at least 32 bytes, or the offset would
  // fall before its start.
  offsets[kColumns - 1] -= 32 - last_bytes;
  __m256i sum[kGroup][kColumns];
#pragma GCC unroll 16
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm256_setzero_si256();
  }
  for (int i = 0; i < num_inputs; ++i) {
    __m256i s[kColumns];
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) {
      s[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offsets[c]));
    }
#pragma GCC unroll 16
    for (int o = 0; o < kGroup; ++o) {
      // The expanded index is the slot that BlockDesign filled for input i and output o; the
      // indexed form goes through the coefficient.
      const uint64_t bits = kExpanded ? laid_out[i * kGroup + o] : matrices[group_rows[o][i]];
      const __m256i m = _mm256_set1_epi64x(static_cast<long long>(bits));
#pragma GCC unroll 8
      for (int c = 0; c < kColumns; ++c) {
        // Each source byte is multiplied as a vector of 8 bits by the 8 x 8 bit matrix, which
        // gives the field product in one instruction. The last argument is a constant to XOR in,
        // here none.
        sum[o][c] = _mm256_xor_si256(sum[o][c], _mm256_gf2p8affine_epi64_epi8(s[c], m, 0));
      }
    }
  }
#pragma GCC unroll 16
  // Nothing is written until all inputs are summed, so the outputs need no clearing first.
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(group_outputs[o] + offsets[c]), sum[o][c]);
    }
  }
}

template <int kColumns, bool kExpanded, int... kGroups>
constexpr std::array<internal::DotBlock, sizeof...(kGroups)> AffineBlocks(
    std::integer_sequence<int, kGroups...>) {
  return {AffineBlock<kGroups + 1, kColumns, kExpanded>...};
}

template <int kGroup, int kColumns, bool kExpanded>
const internal::DotBlock* AffineBlockTable() {
  static constexpr auto kBlocks =
      AffineBlocks<kColumns, kExpanded>(std::make_integer_sequence<int, kGroup>());
  return kBlocks.data();
}

// Returns the destination XORed with the product but doesn't store it. Region depends on this to
// work out its two ends before the loop changes them.
BARE_TARGET __attribute__((always_inline)) inline __m256i Step(__m256i m, const uint8_t* source,
                                                               const uint8_t* destination) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination)),
                          _mm256_gf2p8affine_epi64_epi8(
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source)), m, 0));
}

// As the split-table Region: aligned full steps between a first and a last
// one computed ahead.
BARE_TARGET __attribute__((always_inline)) inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

BARE_TARGET void Region(const uint8_t* matrix, const uint8_t* source, uint8_t* destination,
                        int length) {
  uint64_t bits;
  std::memcpy(&bits, matrix, 8);
  // Too short for a full vector, so the matrix is applied bit by bit. Bit i of the product is the
  // parity of the source byte ANDed with matrix byte 7 - i. With the matrix 0x0102040810204080,
  // byte 7 is 0x01 and passes bit 0 on, byte 0 is 0x80 and passes bit 7 on: the product equals the
  // source.
  if (length < 32) {
    for (int k = 0; k < length; ++k) {
      uint8_t product = 0;
      for (int i = 0; i < 8; ++i) {
        const uint8_t row = static_cast<uint8_t>(bits >> (8 * (7 - i)));
        product |= static_cast<uint8_t>((__builtin_popcount(row & source[k]) & 1) << i);
      }
      destination[k] ^= product;
    }
    return;
  }
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(bits));
  // Bytes up to the next multiple of 32: an address that ends in 0x05 gives 27, an aligned one
  // gives 0.
  const int head = static_cast<int>(-reinterpret_cast<uintptr_t>(destination) & 31);
  // Both ends must be computed before the loop. They overlap bytes that the loop updates, and
  // reading those afterwards would add the product a second time and cancel it.
  const __m256i first = Step(m, source, destination);
  const __m256i last = Step(m, source + length - 32, destination + length - 32);
  int k = head;
  for (; k + 128 <= length; k += 128) {
    const __m256i r0 = Step(m, source + k, destination + k);
    const __m256i r1 = Step(m, source + k + 32, destination + k + 32);
    const __m256i r2 = Step(m, source + k + 64, destination + k + 64);
    const __m256i r3 = Step(m, source + k + 96, destination + k + 96);
    Store(destination + k, r0);
    Store(destination + k + 32, r1);
    Store(destination + k + 64, r2);
    Store(destination + k + 96, r3);
  }
  for (; k + 32 <= length; k += 32) Store(destination + k, Step(m, source + k, destination + k));
  // For length 100 and head 27 the loop writes bytes 27 to 90. |first| then covers 0 to 31 and
  // |last| covers 68 to 99. Where they overlap the loop they store the same values again. An
  // aligned start or an exact end needs no extra store.
  if (head != 0) Store(destination, first);
  if (k != length) Store(destination + length - 32, last);
}
#undef BARE_TARGET
}  // namespace gfni256

namespace gfni512 {
#define BARE_TARGET __attribute__((target("gfni,avx512f,avx512bw")))

// Inputs in pairs, so that one three-way XOR adds two products to a sum;
// the last column of a pass overlaps the one before where the pass ends
// the region.
template <int kGroup, int kColumns, bool kExpanded>
BARE_TARGET void AffineBlock(const void* tables, const uint8_t* const* rows,
                             const uint8_t* const* inputs, int num_inputs, uint8_t* const* outputs,
                             int k, int columns, int last_bytes) {
  // Same hand-over to a narrower instance as in the 256-bit block.
  if constexpr (kColumns > 1) {
    if (columns < kColumns) {
      AffineBlock<kGroup, kColumns - 1, kExpanded>(tables, rows, inputs, num_inputs, outputs, k,
                                                   columns, last_bytes);
      return;
    }
  }
  const uint64_t* matrices = static_cast<const uint64_t*>(tables);
  const uint64_t* laid_out = reinterpret_cast<const uint64_t*>(rows[0]);
  const uint8_t* group_rows[kGroup];
  uint8_t* group_outputs[kGroup];
  for (int o = 0; o < kGroup; ++o) {
    group_rows[o] = rows[o];
    group_outputs[o] = outputs[o];
  }
  int offsets[kColumns];
  for (int c = 0; c < kColumns; ++c) offsets[c] = k + 64 * c;
  // Here a last column of 20 bytes moves back by 44. The region must hold at least 64 bytes for
  // the offset to stay inside it.
  offsets[kColumns - 1] -= 64 - last_bytes;
  // A lambda is a function of its own, so it carries the target attribute itself to be allowed the
  // 512-bit intrinsics.
  auto matrix = [&](int o, int i) BARE_TARGET {
    const uint64_t bits = kExpanded ? laid_out[i * kGroup + o] : matrices[group_rows[o][i]];
    return _mm512_set1_epi64(static_cast<long long>(bits));
  };
  __m512i sum[kGroup][kColumns];
#pragma GCC unroll 16
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm512_setzero_si512();
  }
  int i = 0;
  // An input count of 75 makes 37 pairs, and the single input left over is added below with a
  // plain XOR.
  for (; i + 2 <= num_inputs; i += 2) {
    __m512i a[kColumns];
    __m512i b[kColumns];
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) {
      a[c] = _mm512_loadu_si512(inputs[i] + offsets[c]);
      b[c] = _mm512_loadu_si512(inputs[i + 1] + offsets[c]);
    }
#pragma GCC unroll 16
    for (int o = 0; o < kGroup; ++o) {
      const __m512i x = matrix(o, i);
      const __m512i y = matrix(o, i + 1);
#pragma GCC unroll 8
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm512_ternarylogic_epi64(sum[o][c], _mm512_gf2p8affine_epi64_epi8(a[c], x, 0),
                                              _mm512_gf2p8affine_epi64_epi8(b[c], y, 0), 0x96);
      }
    }
  }
  if (i < num_inputs) {
    __m512i a[kColumns];
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) a[c] = _mm512_loadu_si512(inputs[i] + offsets[c]);
#pragma GCC unroll 16
    for (int o = 0; o < kGroup; ++o) {
      const __m512i x = matrix(o, i);
#pragma GCC unroll 8
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm512_xor_si512(sum[o][c], _mm512_gf2p8affine_epi64_epi8(a[c], x, 0));
      }
    }
  }
#pragma GCC unroll 16
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c)
      _mm512_storeu_si512(group_outputs[o] + offsets[c], sum[o][c]);
  }
}

template <int kColumns, bool kExpanded, int... kGroups>
constexpr std::array<internal::DotBlock, sizeof...(kGroups)> AffineBlocks(
    std::integer_sequence<int, kGroups...>) {
  return {AffineBlock<kGroups + 1, kColumns, kExpanded>...};
}

template <int kGroup, int kColumns, bool kExpanded>
const internal::DotBlock* AffineBlockTable() {
  static constexpr auto kBlocks =
      AffineBlocks<kColumns, kExpanded>(std::make_integer_sequence<int, kGroup>());
  return kBlocks.data();
}

BARE_TARGET __attribute__((always_inline)) inline __m512i Step(__m512i m, const uint8_t* source,
                                                               const uint8_t* destination) {
  return _mm512_xor_si512(_mm512_loadu_si512(destination),
                          _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(source), m, 0));
}

// Aligned full steps between a first and a last one computed ahead; below
// 64 bytes one masked step.
BARE_TARGET void Region(const uint8_t* matrix, const uint8_t* source, uint8_t* destination,
                        int length) {
  uint64_t bits;
  std::memcpy(&bits, matrix, 8);
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(bits));
  // One bit of the mask per byte: length 20 gives 0xFFFFF. Length 64 is set apart because shifting
  // a 64-bit value by 64 is undefined. Masked-out bytes are neither read nor written, so nothing
  // past the region is touched.
  if (length <= 64) {
    const __mmask64 lanes = length == 64 ? ~__mmask64{0} : (__mmask64{1} << length) - 1;
    const __m512i s = _mm512_maskz_loadu_epi8(lanes, source);
    const __m512i d = _mm512_maskz_loadu_epi8(lanes, destination);
    _mm512_mask_storeu_epi8(destination, lanes,
                            _mm512_xor_si512(d, _mm512_gf2p8affine_epi64_epi8(s, m, 0)));
    return;
  }
  // Same scheme as the 256-bit Region: the two ends are computed before any store. For length 300
  // and head 10, one step of 256 reaches k = 266, no further 64 bytes fit, and |last| covers bytes
  // 236 to 299.
  const int head = static_cast<int>(-reinterpret_cast<uintptr_t>(destination) & 63);
  const __m512i first = Step(m, source, destination);
  const __m512i last = Step(m, source + length - 64, destination + length - 64);
  int k = head;
  for (; k + 256 <= length; k += 256) {
    const __m512i r0 = Step(m, source + k, destination + k);
    const __m512i r1 = Step(m, source + k + 64, destination + k + 64);
    const __m512i r2 = Step(m, source + k + 128, destination + k + 128);
    const __m512i r3 = Step(m, source + k + 192, destination + k + 192);
    _mm512_storeu_si512(destination + k, r0);
    _mm512_storeu_si512(destination + k + 64, r1);
    _mm512_storeu_si512(destination + k + 128, r2);
    _mm512_storeu_si512(destination + k + 192, r3);
  }
  for (; k + 64 <= length; k += 64)
    _mm512_storeu_si512(destination + k, Step(m, source + k, destination + k));
  if (head != 0) _mm512_storeu_si512(destination, first);
  if (k != length) _mm512_storeu_si512(destination + length - 64, last);
}
#undef BARE_TARGET
}  // namespace gfni512

#endif  // x86

// ---------------------------------------------------------------------------
// ARM: NEON split tables (vqtbl1q on arm64, vtbl2 on 32-bit ARM).

#if defined(__aarch64__) || defined(__ARM_NEON)
namespace neon {
#define BARE_TARGET
// NEON needs no target attribute here, so BARE_TARGET is empty, but it is still defined for the
// included code.
#define BARE_INLINE __attribute__((always_inline)) static inline
struct Ops {
  using V = uint8x16_t;
  static constexpr int kWidth = 16;
  BARE_INLINE V Load(const uint8_t* p) { return vld1q_u8(p); }
  BARE_INLINE void Store(uint8_t* p, V v) { vst1q_u8(p, v); }
  BARE_INLINE V Zero() { return vdupq_n_u8(0); }
  BARE_INLINE V Xor(V a, V b) { return veorq_u8(a, b); }
  BARE_INLINE V Mask() { return vdupq_n_u8(0x0F); }
  // NEON can shift each byte on its own, so the high nibble arrives with its upper bits already
  // clear, and the mask is needed for the low one alone.
  BARE_INLINE void SplitWith(V s, V mask, V* low, V* high) {
    *low = vandq_u8(s, mask);
    *high = vshrq_n_u8(s, 4);
  }
  BARE_INLINE void Split(V s, V* low, V* high) { SplitWith(s, Mask(), low, high); }
#if defined(__aarch64__)
  using T = uint8x16_t;
  BARE_INLINE T Table(const uint8_t* p) { return vld1q_u8(p); }
  BARE_INLINE V Add(V sum, T lo, T hi, V low, V high) {
    return veorq_u8(sum, veorq_u8(vqtbl1q_u8(lo, low), vqtbl1q_u8(hi, high)));
  }
#else
  // A 16-byte table in a pair of d registers; each half of a vector is
  // looked up on its own.
  using T = uint8x8x2_t;
  BARE_INLINE T Table(const uint8_t* p) {
    T pair;
    pair.val[0] = vld1_u8(p);
    pair.val[1] = vld1_u8(p + 8);
    return pair;
  }
  BARE_INLINE V Add(V sum, T lo, T hi, V low, V high) {
    // Looks up the lower eight bytes of both nibble vectors, and the next line the upper eight,
    // since vtbl2 yields eight bytes at a time; the halves are joined again for the sum.
    const uint8x8_t l = veor_u8(vtbl2_u8(lo, vget_low_u8(low)), vtbl2_u8(hi, vget_low_u8(high)));
    const uint8x8_t h = veor_u8(vtbl2_u8(lo, vget_high_u8(low)), vtbl2_u8(hi, vget_high_u8(high)));
    return veorq_u8(sum, vcombine_u8(l, h));
  }
#endif
};
#include "bench/bare_split.inc"
#undef BARE_INLINE
#undef BARE_TARGET
}  // namespace neon
#endif

// ---------------------------------------------------------------------------
// SVE and SVE2: split tables in 128-bit segments, at any vector length.

#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
namespace sve {
#define BARE_TARGET __attribute__((target("+sve")))
// The SVE code is included twice and differs in this macro and the target. SVE needs two XOR
// instructions for a sum of three vectors, where SVE2 has one that does it all.
#define BARE_SUM3(a, b, c) sveor_u8_x(svptrue_b8(), a, sveor_u8_x(svptrue_b8(), b, c))
#include "bench/bare_sve.inc"
#undef BARE_SUM3
#undef BARE_TARGET
}  // namespace sve
namespace sve2 {
#define BARE_TARGET __attribute__((target("+sve2")))
#define BARE_SUM3(a, b, c) sveor3_u8(a, b, c)
#include "bench/bare_sve.inc"
#undef BARE_SUM3
#undef BARE_TARGET
}  // namespace sve2
#endif

// A class's designs, its region limit and its bounds.
struct ClassCode {
  // Stays empty for a class without code in this build, which then yields no designs.
  std::vector<Shape> shapes;
  // Bytes per column. Zero means that the vector length is known only at run time, and WidthOf
  // fills it in.
  int width = 0;
  TableKind kind = TableKind::kSplit;
  std::vector<BareRegion> regions;
  BareRegion xor_region;
  // Null when the class has no such bound; XorDotBound passes that on as a null pointer.
  FunctionBound::Function xor_dot = nullptr;
  // The class's vectors are checked at run time: a CPU that lacks them never
  // runs these.
  RegionKernel needs = RegionKernel::kPortable;
};

// Describes a class without running its vector code, so it may be called for a class the CPU
// lacks. The callers that hand out functions check Runs first.
ClassCode CodeOf(RegionKernel kernel) {
  ClassCode code;
  code.needs = kernel;
  switch (kernel) {
    case RegionKernel::kPortable:
      code.width = 8;
      code.kind = TableKind::kProducts;
      // The portable block ignores its table argument and reads laid-out rows only, so there is no
      // indexed variant.
      code.shapes = {{4, portable::kMaxColumns, nullptr, portable::BlockTable<4>()},
                     {8, portable::kMaxColumns, nullptr, portable::BlockTable<8>()}};
      code.regions = {{portable::Region, false, "words"}};
      code.xor_region = {portable::XorRegion, false};
      code.xor_dot = portable::XorDot;
      break;
#if defined(__x86_64__) || defined(__i386__)
// Takes the shape's numbers once and uses them for both variants, so the limits in Shape can't
// differ from the template arguments of the blocks.
#define BARE_SPLIT_SHAPE(ns, g, c) \
  { g, c, ns::SplitBlockTable<g, c, false>(), ns::SplitBlockTable<g, c, true>() }
#define BARE_AFFINE_SHAPE(ns, g, c) \
  { g, c, ns::AffineBlockTable<g, c, false>(), ns::AffineBlockTable<g, c, true>() }
    case RegionKernel::kSsse3:
      code.width = 16;
      // The sums of a pass stay in registers: a 4x2 block holds 8 of them and still needs room for
      // inputs and tables. With eight registers in all, the 32-bit build gets much smaller shapes.
      if (kManyRegisters) {
        code.shapes = {BARE_SPLIT_SHAPE(ssse3, 4, 2), BARE_SPLIT_SHAPE(ssse3, 5, 2),
                       BARE_SPLIT_SHAPE(ssse3, 8, 1)};
      } else {
        code.shapes = {BARE_SPLIT_SHAPE(ssse3, 2, 1), BARE_SPLIT_SHAPE(ssse3, 1, 2)};
      }
      code.regions = {{ssse3::Region, false, "aligned"},
                      {ssse3::RegionUnaligned, false, "unaligned"}};
      code.xor_region = {ssse3::XorRegion, false};
      code.xor_dot = ssse3::XorDot;
      break;
    case RegionKernel::kAvx2:
      code.width = 32;
      if (kManyRegisters) {
        code.shapes = {BARE_SPLIT_SHAPE(avx2, 4, 2), BARE_SPLIT_SHAPE(avx2, 5, 2),
                       BARE_SPLIT_SHAPE(avx2, 8, 1), BARE_SPLIT_SHAPE(avx2, 10, 1)};
      } else {
        code.shapes = {BARE_SPLIT_SHAPE(avx2, 2, 1), BARE_SPLIT_SHAPE(avx2, 1, 2)};
      }
      code.regions = {{avx2::Region, false, "aligned"},
                      {avx2::RegionUnaligned, false, "unaligned"}};
      code.xor_region = {avx2::XorRegion, false};
      code.xor_dot = avx2::XorDot;
      break;
    case RegionKernel::kAvx512Bw:
      code.width = 64;
      if (kManyRegisters) {
        code.shapes = {BARE_SPLIT_SHAPE(avx512, 6, 2), BARE_SPLIT_SHAPE(avx512, 8, 2),
                       BARE_SPLIT_SHAPE(avx512, 6, 3), BARE_SPLIT_SHAPE(avx512, 10, 2)};
      } else {
        code.shapes = {BARE_SPLIT_SHAPE(avx512, 2, 1), BARE_SPLIT_SHAPE(avx512, 1, 2)};
      }
      code.regions = {{avx512::Region, false, "aligned"},
                      {avx512::RegionUnaligned, false, "unaligned"}};
      code.xor_region = {avx512::XorRegion, false};
      code.xor_dot = avx512::XorDot;
      break;
    case RegionKernel::kGfniAvx2:
      code.width = 32;
      code.kind = TableKind::kAffine;
      if (kManyRegisters) {
        code.shapes = {BARE_AFFINE_SHAPE(gfni256, 4, 3), BARE_AFFINE_SHAPE(gfni256, 6, 2),
                       BARE_AFFINE_SHAPE(gfni256, 8, 1)};
      } else {
        code.shapes = {BARE_AFFINE_SHAPE(gfni256, 3, 1), BARE_AFFINE_SHAPE(gfni256, 2, 2)};
      }
      // The second value is true where the region function takes an 8-byte bit matrix, as in the
      // two GFNI classes, and false elsewhere.
      code.regions = {{gfni256::Region, true, "aligned"}};
      // A plain XOR has no use for the affine instruction, so the bounds are those of the
      // split-table class with the same vector width.
      code.xor_region = {avx2::XorRegion, false};
      code.xor_dot = avx2::XorDot;
      break;
    case RegionKernel::kGfniAvx512:
      code.width = 64;
      code.kind = TableKind::kAffine;
      if (kManyRegisters) {
        code.shapes = {BARE_AFFINE_SHAPE(gfni512, 8, 3), BARE_AFFINE_SHAPE(gfni512, 6, 3),
                       BARE_AFFINE_SHAPE(gfni512, 8, 2), BARE_AFFINE_SHAPE(gfni512, 4, 4)};
      } else {
        code.shapes = {BARE_AFFINE_SHAPE(gfni512, 2, 2)};
      }
      code.regions = {{gfni512::Region, true, "aligned"}};
      code.xor_region = {avx512::XorRegion, false};
      code.xor_dot = avx512::XorDot;
      break;
#undef BARE_SPLIT_SHAPE
#undef BARE_AFFINE_SHAPE
#endif
#if defined(__aarch64__) || defined(__ARM_NEON)
#define BARE_SPLIT_SHAPE(ns, g, c) \
  { g, c, ns::SplitBlockTable<g, c, false>(), ns::SplitBlockTable<g, c, true>() }
    case RegionKernel::kNeon:
      code.width = 16;
#if defined(__aarch64__)
      code.shapes = {BARE_SPLIT_SHAPE(neon, 8, 2), BARE_SPLIT_SHAPE(neon, 6, 3),
                     BARE_SPLIT_SHAPE(neon, 4, 4), BARE_SPLIT_SHAPE(neon, 12, 1)};
#else
      code.shapes = {BARE_SPLIT_SHAPE(neon, 4, 2), BARE_SPLIT_SHAPE(neon, 8, 1)};
#endif
      code.regions = {{neon::Region, false, "aligned"},
                      {neon::RegionUnaligned, false, "unaligned"}};
      code.xor_region = {neon::XorRegion, false};
      code.xor_dot = neon::XorDot;
      break;
#undef BARE_SPLIT_SHAPE
#endif
#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
    case RegionKernel::kSve:
    case RegionKernel::kSve2:
      code.width = 0;  // svcntb(), read when the design runs
      if (kernel == RegionKernel::kSve) {
        // The SVE classes have indexed blocks only, hence the null in the last place.
        code.shapes = {{8, 2, sve::BlockTable<8, 2>(), nullptr},
                       {4, 2, sve::BlockTable<4, 2>(), nullptr},
                       {8, 1, sve::BlockTable<8, 1>(), nullptr}};
        code.regions = {{sve::Region, false, "predicated"}};
        code.xor_region = {sve::XorRegion, false};
        code.xor_dot = sve::XorDot;
      } else {
        code.shapes = {{8, 2, sve2::BlockTable<8, 2>(), nullptr},
                       {4, 2, sve2::BlockTable<4, 2>(), nullptr},
                       {8, 1, sve2::BlockTable<8, 1>(), nullptr}};
        code.regions = {{sve2::Region, false, "predicated"}};
        code.xor_region = {sve2::XorRegion, false};
        code.xor_dot = sve2::XorDot;
      }
      break;
#endif
    // Reached by kReference and by classes of another processor family, whose cases are not
    // compiled in. The result then has no shapes, regions or bounds.
    default:
      break;
  }
  return code;
}

#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
// Has its own target attribute because the rest of this code is compiled without SVE. The
// instruction exists on SVE processors alone, so it may be executed only after Runs has accepted
// the class.
__attribute__((target("+sve"))) int SveWidth() { return static_cast<int>(svcntb()); }
#endif

int WidthOf(const ClassCode& code) {
#if defined(ZENTRIK_RS_HAVE_SVE_KERNELS)
  if (code.width == 0) return SveWidth();
#endif
  return code.width;
}

// The reference kernel has no bare counterpart. For the others the running CPU decides, since code
// can be compiled in for instructions the machine doesn't have.
bool Runs(RegionKernel kernel) {
  return kernel != RegionKernel::kReference && GaloisField::IsRegionKernelSupported(kernel);
}

}  // namespace

std::vector<std::unique_ptr<BareDot>> BareDotDesigns(RegionKernel kernel,
                                                     const DotProblem& problem) {
  std::vector<std::unique_ptr<BareDot>> designs;
  // An empty list, not an error, tells the caller that the class can't run here. The designs
  // returned otherwise keep a reference to |problem|.
  if (!Runs(kernel)) return designs;
  const ClassCode code = CodeOf(kernel);
  AddShapes(reedsolomon::RegionKernelName(kernel), code.shapes, WidthOf(code), code.kind, problem,
            &designs);
  return designs;
}

std::unique_ptr<BareDot> XorDotBound(RegionKernel kernel, const DotProblem& problem) {
  if (!Runs(kernel)) return nullptr;
  const ClassCode code = CodeOf(kernel);
  if (code.xor_dot == nullptr) return nullptr;
  return std::make_unique<FunctionBound>(
      std::string(reedsolomon::RegionKernelName(kernel)) + " XOR bound", problem, code.xor_dot);
}

std::vector<BareRegion> BareRegionLimits(RegionKernel kernel) {
  return Runs(kernel) ? CodeOf(kernel).regions : std::vector<BareRegion>{};
}

BareRegion XorRegionBound(RegionKernel kernel) {
  // For a class that can't run the result is a default BareRegion, so test its function for null
  // before calling, as CheckBareKernels does.
  return Runs(kernel) ? CodeOf(kernel).xor_region : BareRegion{};
}

// Needs no CPU check, because it returns table data and runs no vector code. The format follows
// the class: 256 bytes for the portable one, 8 for GFNI and 32 for the rest. The pointer stays
// valid until the process ends.
const uint8_t* BareRegionTables(RegionKernel kernel, uint8_t coefficient) {
  const ClassCode code = CodeOf(kernel);
  const TableKind kind = code.kind;
  return FieldTables(kind).data() + TableBytes(kind) * coefficient;
}

namespace {

constexpr RegionKernel kClasses[] = {
    RegionKernel::kPortable, RegionKernel::kSsse3,    RegionKernel::kAvx2,
    RegionKernel::kAvx512Bw, RegionKernel::kGfniAvx2, RegionKernel::kGfniAvx512,
    RegionKernel::kNeon,     RegionKernel::kSve,      RegionKernel::kSve2,
};

// A problem of |num_outputs| x |num_inputs| over |length| bytes, in regions
// with a guard byte pattern around each, at odd offsets.
struct CheckedProblem {
  // Each region sits 32 to 38 bytes into a buffer of length + 64, which leaves at least 26 guard
  // bytes behind it. The problem's pointers lead into |storage|, so a copy of this struct would
  // still point at the buffers of the original.
  CheckedProblem(int num_outputs, int num_inputs, int length, std::mt19937* random)
      : storage(num_inputs + num_outputs, std::vector<uint8_t>(length + 64, 0xEE)) {
    problem.length = length;
    problem.rows.assign(num_outputs, std::vector<uint8_t>(num_inputs));
    for (auto& row : problem.rows) {
      for (uint8_t& c : row) c = static_cast<uint8_t>((*random)());
    }
    for (int i = 0; i < num_inputs + num_outputs; ++i) {
      uint8_t* region = storage[i].data() + 32 + i % 7;
      if (i < num_inputs) {
        for (int k = 0; k < length; ++k) region[k] = static_cast<uint8_t>((*random)());
        problem.inputs.push_back(region);
      } else {
        problem.outputs.push_back(region);
      }
    }
  }
  // The outputs' storage as it must be after a dot product (or, for a
  // bound, after the XOR of the inputs).
  std::vector<std::vector<uint8_t>> Expected(bool bound) const {
    const GaloisField& field = GaloisField::Get(8);
    std::vector<std::vector<uint8_t>> expected;
    const int K = problem.num_inputs();
    for (int o = 0; o < problem.num_outputs(); ++o) {
      // Copies the whole buffer, guards included, and replaces the region. The guards are taken as
      // they stand at the time of the call, so the expected products are worked out before any
      // design runs.
      std::vector<uint8_t> bytes = storage[K + o];
      uint8_t* region = bytes.data() + 32 + (K + o) % 7;
      for (int k = 0; k < problem.length; ++k) {
        uint8_t sum = 0;
        for (int i = 0; i < K; ++i) {
          // Goes through field.Multiply one byte at a time, so it shares no vector code with the
          // kernels under test.
          sum ^= bound ? problem.inputs[i][k]
                       : field.Multiply(problem.rows[o][i], problem.inputs[i][k]);
        }
        region[k] = sum;
      }
      expected.push_back(std::move(bytes));
    }
    return expected;
  }
  bool Holds(const std::vector<std::vector<uint8_t>>& expected) const {
    const int K = problem.num_inputs();
    for (int o = 0; o < problem.num_outputs(); ++o) {
      // Compares whole buffers, so a changed guard byte counts as a mismatch just like a wrong
      // sum.
      if (storage[K + o] != expected[o]) return false;
    }
    return true;
  }
  std::vector<std::vector<uint8_t>> storage;
  DotProblem problem;
};

bool RegionIsRight(const BareRegion& region, RegionKernel kernel, bool bound) {
  const GaloisField& field = GaloisField::Get(8);
  // A fixed seed makes each failure repeatable.
  std::mt19937 random(3);
  std::vector<uint8_t> source(400), destination(400), expected(400);
  // Covers lengths below, at and above every step size used here. Offsets stay below 64, so the
  // furthest region ends at 63 + 300 = 363 and at least 37 bytes of the 400 lie behind it to
  // reveal a write past the end.
  for (int length = 1; length <= 300; ++length) {
    const int source_offset = static_cast<int>(random() % 64);
    const int destination_offset = static_cast<int>(random() % 64);
    const uint8_t coefficient = static_cast<uint8_t>(random());
    for (size_t k = 0; k < source.size(); ++k) {
      source[k] = static_cast<uint8_t>(random());
      destination[k] = expected[k] = static_cast<uint8_t>(random());
    }
    for (int k = 0; k < length; ++k) {
      const uint8_t s = source[source_offset + k];
      // Region functions add to the destination, so the expected bytes start from its random
      // content and are XORed, not assigned.
      expected[destination_offset + k] ^= bound ? s : field.Multiply(coefficient, s);
    }
    region.function(BareRegionTables(kernel, coefficient), source.data() + source_offset,
                    destination.data() + destination_offset, length);
    if (destination != expected) return false;
  }
  return true;
}

}  // namespace

// Returns the number of checks made, not of failures. One line is appended to |failures| for each
// mismatch and earlier entries are kept, so the caller should pass an empty vector or compare
// sizes.
int CheckBareKernels(std::vector<std::string>* failures) {
  int checked = 0;
  std::mt19937 random(11);
  struct ShapeOfProblem {
    int num_outputs, num_inputs, length;
  };
  // The lengths end unevenly on purpose: 532 leaves 20 bytes after the last full 64, 197 leaves 5
  // and 129 leaves 1, while 64 fills one widest vector exactly. Output counts such as 13 and 43
  // force groups of unequal size. No length is below 64, which the 512-bit affine blocks need.
  const ShapeOfProblem problems[] = {{8, 75, 532}, {43, 21, 532}, {3, 5, 300},
                                     {13, 9, 197}, {1, 1, 64},    {7, 2, 129}};
  for (RegionKernel kernel : kClasses) {
    if (!Runs(kernel)) continue;
    const std::string name = reedsolomon::RegionKernelName(kernel);
    for (const BareRegion& region : BareRegionLimits(kernel)) {
      ++checked;
      if (!RegionIsRight(region, kernel, false)) {
        failures->push_back(name + " bare region " + region.name);
      }
    }
    const BareRegion bound = XorRegionBound(kernel);
    if (bound.function != nullptr) {
      ++checked;
      if (!RegionIsRight(bound, kernel, true)) failures->push_back(name + " region XOR bound");
    }
    for (const ShapeOfProblem& shape : problems) {
      CheckedProblem test(shape.num_outputs, shape.num_inputs, shape.length, &random);
      // Computed once for all designs. The outputs needn't be reset in between, because a dot
      // product replaces them instead of adding to them.
      const auto products = test.Expected(false);
      for (const auto& design : BareDotDesigns(kernel, test.problem)) {
        design->Run();
        ++checked;
        if (!test.Holds(products)) {
          failures->push_back(design->name() + " on " + std::to_string(shape.num_outputs) + " x " +
                              std::to_string(shape.num_inputs) + " x " +
                              std::to_string(shape.length));
        }
      }
      // Runs on the same problem after the designs, and is compared with the plain XOR of the
      // inputs, not with the products.
      const std::unique_ptr<BareDot> bound = XorDotBound(kernel, test.problem);
      if (bound != nullptr) {
        bound->Run();
        ++checked;
        if (!test.Holds(test.Expected(true))) failures->push_back(bound->name());
      }
    }
  }
  return checked;
}

}  // namespace cloud::zentrik::bench
