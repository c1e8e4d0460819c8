// Rebuilding the lost source symbols of one block (532-byte symbols, the
// video path's codec core with 255 slots), ChannelCodecCore::Recover end to
// end (decoder set-up included), in two shapes:
//
//  - K = 75, N = 90, 8 sources lost, against ISA-L through its dispatched
//    entry points: ec_encode_data alone with its tables ready, and ISA-L's
//    whole path with only the lost r x r block inverted (gf_invert_matrix of
//    that block, the decode rows A^-1 [B | I] with ec_init_tables and
//    ec_encode_data, ec_init_tables of the decode rows, ec_encode_data). The
//    usual ISA-L path that inverts the whole K x K matrix is a comparison
//    row.
//  - K = 212, N = 255, 43 sources lost.
//
// At both shapes the limit is a bare dot product of the best design written
// here (where the CPU has GFNI and AVX-512): exactly the data work of the
// recovery, several outputs and several 64-byte columns a pass, inputs in
// pairs with one three-way XOR, every coefficient's bit matrix ready, in
// several shapes, the fastest of which is the goal's baseline. An AVX2
// split-table design of the same kind bounds the AVX2 kernel.
//
// Each iteration times only the recovery itself (manual time): refilling
// the codec core for the next iteration is not counted. Recover writes its
// debug line to stderr on every block; the cost of that write depends on
// where stderr goes (a file, a pipe, /dev/null).
#include <immintrin.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#include "bench/ratio_summary.h"
#include "media/video/channel_codec_core.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::bench {
namespace {

using media::ByteBuffer;
using media::video::ChannelCodecCore;
using reedsolomon::GaloisField;
using reedsolomon::ReedSolomonDecoder;
using reedsolomon::ReedSolomonEncoder;
using reedsolomon::RegionKernel;

constexpr int kMaxNumSymbols = 255;  // the video path's codec core
constexpr int kSymbolLength = 532;
constexpr int kContentLength = kSymbolLength - 2;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// One block as the sender makes it, with |num_lost| source symbols lost,
// spread evenly over the block.
struct Block {
  Block(int K, int N, int num_lost)
      : K(K),
        N(N),
        encoder(K, kMaxNumSymbols, 1, 8),
        symbols(N, std::vector<uint8_t>(kSymbolLength)) {
    std::mt19937 random(9);
    for (int i = 0; i < K; ++i) {
      symbols[i][0] = kContentLength >> 8;
      symbols[i][1] = kContentLength & 0xFF;
      for (int k = 2; k < kSymbolLength; ++k) symbols[i][k] = static_cast<uint8_t>(random());
    }
    for (int r = K; r < N; ++r) {
      std::fill(symbols[r].begin(), symbols[r].end(), 0);
      for (int i = 0; i < K; ++i) {
        encoder.field().MultiplyAccumulateRegion(
            encoder.generator().element(r, i), symbols[i].data(), symbols[r].data(), kSymbolLength);
      }
    }
    for (int j = 0; j < num_lost; ++j) lost.push_back(3 + j * (K - 3) / num_lost);
    for (int id = 0; id < N; ++id) {
      present.push_back(std::find(lost.begin(), lost.end(), id) == lost.end());
    }
    // The K inputs a decoder selects: present sources, then repairs in order
    // for the lost ids in order.
    int next_repair = K;
    for (int c = 0; c < K; ++c) selected.push_back(present[c] ? c : next_repair++);
  }
  bool IsLost(int id) const { return !present[id]; }
  int r() const { return static_cast<int>(lost.size()); }

  const int K;
  const int N;
  ReedSolomonEncoder encoder;
  std::vector<std::vector<uint8_t>> symbols;
  std::vector<int> lost;
  std::vector<uint8_t> present;
  std::vector<int> selected;
};

const Block& Small() {
  static const Block* block = new Block(75, 90, 8);
  return *block;
}

const Block& Large() {
  static const Block* block = new Block(212, 255, 43);
  return *block;
}

void Fill(const Block& block, ChannelCodecCore* core) {
  core->Reset();
  for (int id = 0; id < block.N; ++id) {
    if (block.IsLost(id)) continue;
    const bool stored =
        id < block.K ? core->AddSourceSymbol(id, block.symbols[id].data() + 2, kContentLength)
                     : core->AddRepairSymbol(id, block.symbols[id].data(), kSymbolLength);
    if (!stored) std::abort();
  }
}

bool CoreHoldsTheBlock(const Block& block, ChannelCodecCore* core) {
  for (int i = 0; i < block.K; ++i) {
    ByteBuffer buffer;
    int length = 0;
    if (!core->GetSourceSymbol(i, &buffer, &length) || length != kContentLength ||
        std::memcmp(buffer.data(), block.symbols[i].data() + 2, kContentLength) != 0) {
      return false;
    }
  }
  return true;
}

void BM_CoreRecover(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  ChannelCodecCore core(kMaxNumSymbols, 540);
  state.SetLabel(reedsolomon::RegionKernelName(GaloisField::active_region_kernel()));
  bool recovered = true;
  for (auto _ : state) {
    Fill(block, &core);
    const auto start = Clock::now();
    recovered = core.Recover(block.K) && recovered;
    const auto end = Clock::now();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!recovered || !CoreHoldsTheBlock(block, &core)) state.SkipWithError("wrong recovery");
}

// The same with the standard error copy of Recover's debug line switched
// off, as the soak test does: what that line costs. Not a goal's figure.
void BM_CoreRecoverWithoutStderrLine(benchmark::State& state, const Block& (*shape)()) {
  std::streambuf* const saved = std::cerr.rdbuf(nullptr);
  BM_CoreRecover(state, shape);
  std::cerr.rdbuf(saved);
  std::cerr.clear();
}

// The decoder's inputs and outputs as the codec core holds them.
struct DecoderInputs {
  explicit DecoderInputs(const Block& block)
      : inputs(kMaxNumSymbols, nullptr),
        present(kMaxNumSymbols, 0),
        outputs(kMaxNumSymbols, std::vector<uint8_t>(kSymbolLength)) {
    for (int id = 0; id < block.N; ++id) {
      present[id] = block.present[id];
      if (present[id]) inputs[id] = block.symbols[id].data();
    }
    for (auto& output : outputs) output_pointers.push_back(output.data());
  }
  bool Correct(const Block& block) const {
    for (int id : block.lost) {
      if (outputs[id] != block.symbols[id]) return false;
    }
    return true;
  }
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t> present;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<uint8_t*> output_pointers;
};

// The plain decoder set-up: the whole K x K inversion per block.
void BM_DecoderFullInversion(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  DecoderInputs data(block);
  for (auto _ : state) {
    const auto start = Clock::now();
    ReedSolomonDecoder decoder;
    decoder.InitByFullInversion(block.encoder, data.present.data());
    for (int id : block.lost) {
      decoder.Decode(data.inputs.data(), data.output_pointers[id], id, kSymbolLength);
    }
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!data.Correct(block)) state.SkipWithError("wrong recovery");
}

// The two halves of Recover's decoder work, for the breakdown: the set-up
// for the lost symbols over the ids the block used, and rebuilding all of
// them.
void BM_DecoderInit(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  DecoderInputs data(block);
  ReedSolomonDecoder decoder;
  decoder.Reserve(kMaxNumSymbols - 1, kMaxNumSymbols, 8);
  for (auto _ : state) {
    const auto start = Clock::now();
    decoder.Init(block.encoder, data.present.data(), block.N);
    const auto end = Clock::now();
    state.SetIterationTime(Seconds(start, end));
  }
}

void BM_DecoderDecodeMissing(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  DecoderInputs data(block);
  ReedSolomonDecoder decoder;
  decoder.Init(block.encoder, data.present.data(), block.N);
  for (auto _ : state) {
    const auto start = Clock::now();
    decoder.DecodeMissing(data.inputs.data(), data.output_pointers.data(), kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!data.Correct(block)) state.SkipWithError("wrong recovery");
}

// The buffers of an ISA-L decode: the K selected inputs, the r outputs.
struct IsalBuffers {
  explicit IsalBuffers(const Block& block)
      : outputs(block.r(), std::vector<uint8_t>(kSymbolLength)) {
    for (int c = 0; c < block.K; ++c) {
      inputs.push_back(const_cast<uint8_t*>(block.symbols[block.selected[c]].data()));
    }
    for (auto& output : outputs) output_pointers.push_back(output.data());
  }
  bool Correct(const Block& block) const {
    for (int j = 0; j < block.r(); ++j) {
      if (outputs[j] != block.symbols[block.lost[j]]) return false;
    }
    return true;
  }
  std::vector<unsigned char*> inputs;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<unsigned char*> output_pointers;
};

// ISA-L's decode rows for the lost symbols, from the inverse of the whole
// K x K matrix of the selected generator rows (ISA-L's usual path). The
// arrays are allocated once; Compute is the timed work.
struct IsalFullInversion {
  explicit IsalFullInversion(const Block& block)
      : block(block),
        matrix(block.K * block.K),
        inverse(block.K * block.K),
        rows(block.r() * block.K),
        tables(32 * block.K * block.r()) {}
  void Compute() {
    const int K = block.K;
    for (int c = 0; c < K; ++c) {
      std::memcpy(&matrix[c * K], block.encoder.generator().row(block.selected[c]), K);
    }
    if (gf_invert_matrix(matrix.data(), inverse.data(), K) != 0) std::abort();
    for (int j = 0; j < block.r(); ++j) {
      std::memcpy(&rows[j * K], &inverse[block.lost[j] * K], K);
    }
    ec_init_tables(K, block.r(), rows.data(), tables.data());
  }
  const Block& block;
  std::vector<unsigned char> matrix, inverse, rows, tables;
};

// The same decode rows with only the lost r x r block inverted: the r
// repair rows R = [A | B] (A in the lost columns) give the lost sources as
// A^-1 y + A^-1 B x_S, so the rows are A^-1 R with A^-1 itself in the lost
// columns. A^-1 R is an ec_encode_data of the r repair rows (K bytes each).
struct IsalLostBlock {
  explicit IsalLostBlock(const Block& block)
      : block(block),
        lost_block(block.r() * block.r()),
        inverse(block.r() * block.r()),
        inverse_tables(32 * block.r() * block.r()),
        rows(block.r() * block.K),
        tables(32 * block.K * block.r()),
        repair_rows(block.r()),
        decode_rows(block.r()) {}
  void Compute() {
    const int K = block.K;
    const int r = block.r();
    for (int k = 0; k < r; ++k) {
      const uint8_t* repair = block.encoder.generator().row(block.selected[block.lost[k]]);
      repair_rows[k] = const_cast<unsigned char*>(repair);
      decode_rows[k] = &rows[k * K];
      for (int l = 0; l < r; ++l) lost_block[k * r + l] = repair[block.lost[l]];
    }
    if (gf_invert_matrix(lost_block.data(), inverse.data(), r) != 0) std::abort();
    ec_init_tables(r, r, inverse.data(), inverse_tables.data());
    ec_encode_data(K, r, r, inverse_tables.data(), repair_rows.data(), decode_rows.data());
    for (int l = 0; l < r; ++l) {
      for (int k = 0; k < r; ++k) rows[l * K + block.lost[k]] = inverse[l * r + k];
    }
    ec_init_tables(K, r, rows.data(), tables.data());
  }
  const Block& block;
  std::vector<unsigned char> lost_block, inverse, inverse_tables, rows, tables;
  std::vector<unsigned char*> repair_rows, decode_rows;
};

void BM_IsalEncodeDataOnly(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  IsalFullInversion decode(block);
  decode.Compute();
  IsalBuffers buffers(block);
  for (auto _ : state) {
    const auto start = Clock::now();
    ec_encode_data(kSymbolLength, block.K, block.r(), decode.tables.data(), buffers.inputs.data(),
                   buffers.output_pointers.data());
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

template <class Decode>
void BM_IsalPath(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  IsalBuffers buffers(block);
  Decode decode(block);
  for (auto _ : state) {
    const auto start = Clock::now();
    decode.Compute();
    ec_encode_data(kSymbolLength, block.K, block.r(), decode.tables.data(), buffers.inputs.data(),
                   buffers.output_pointers.data());
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

void BM_IsalLostBlockPath(benchmark::State& state, const Block& (*shape)()) {
  BM_IsalPath<IsalLostBlock>(state, shape);
}
void BM_IsalFullInversionPath(benchmark::State& state, const Block& (*shape)()) {
  BM_IsalPath<IsalFullInversion>(state, shape);
}

// The matrices of a bare dot product, expanded ahead of time in the order
// its passes read them: output group by output group, input by input, the
// outputs of the group side by side. Groups are near-equal, as the library
// makes them.
std::vector<uint64_t> GroupedMatrices(const GaloisField& field, const std::vector<uint8_t>& rows,
                                      int num_outputs, int num_inputs, int max_group,
                                      bool near_equal_groups) {
  std::vector<uint64_t> matrices(num_outputs * num_inputs);
  const int groups = (num_outputs + max_group - 1) / max_group;
  int o = 0;
  // Without near-equal groups: whole groups of max_group, then single
  // outputs.
  for (int g = 0; o < num_outputs; ++g) {
    const int group = near_equal_groups ? (num_outputs - o + groups - g - 1) / (groups - g)
                      : o + max_group <= num_outputs ? max_group
                                                     : 1;
    for (int i = 0; i < num_inputs; ++i) {
      for (int j = 0; j < group; ++j) {
        matrices[o * num_inputs + i * group + j] =
            field.AffineMatrix(rows[(o + j) * num_inputs + i]);
      }
    }
    o += group;
  }
  return matrices;
}

// The former limit: one 64-byte column a pass, eight outputs, one XOR a
// product. Kept as a comparison row.
template <int kGroup>
__attribute__((target("gfni,avx512f,avx512bw"))) void OneColumnGfniGroup(
    const uint64_t* matrices, unsigned char* const* inputs, int num_inputs,
    unsigned char* const* outputs, int length) {
  for (int k = 0; k < length; k += 64) {
    const __mmask64 lanes = length - k >= 64 ? ~__mmask64{0} : (__mmask64{1} << (length - k)) - 1;
    __m512i sum[kGroup];
#pragma GCC unroll 16
    for (int g = 0; g < kGroup; ++g) sum[g] = _mm512_setzero_si512();
    for (int i = 0; i < num_inputs; ++i) {
      const __m512i s = _mm512_maskz_loadu_epi8(lanes, inputs[i] + k);
      const uint64_t* m = matrices + i * kGroup;
#pragma GCC unroll 16
      for (int g = 0; g < kGroup; ++g) {
        const __m512i matrix = _mm512_set1_epi64(static_cast<long long>(m[g]));
        sum[g] = _mm512_xor_si512(sum[g], _mm512_gf2p8affine_epi64_epi8(s, matrix, 0));
      }
    }
#pragma GCC unroll 16
    for (int g = 0; g < kGroup; ++g) _mm512_mask_storeu_epi8(outputs[g] + k, lanes, sum[g]);
  }
}

void OneColumnGfniDotProducts(const uint64_t* matrices, int num_outputs,
                              unsigned char* const* inputs, int num_inputs,
                              unsigned char* const* outputs, int length) {
  constexpr int kGroup = 8;
  int o = 0;
  for (; o + kGroup <= num_outputs; o += kGroup) {
    OneColumnGfniGroup<kGroup>(matrices + o * num_inputs, inputs, num_inputs, outputs + o, length);
  }
  for (; o < num_outputs; ++o) {
    OneColumnGfniGroup<1>(matrices + o * num_inputs, inputs, num_inputs, outputs + o, length);
  }
}

template <int kColumns>
__attribute__((target("gfni,avx512f,avx512bw"), always_inline)) inline void LoadBareColumns(
    const uint8_t* input, __mmask64 last, __m512i* s) {
#pragma GCC unroll 4
  for (int c = 0; c + 1 < kColumns; ++c) s[c] = _mm512_loadu_si512(input + 64 * c);
  s[kColumns - 1] = _mm512_maskz_loadu_epi8(last, input + 64 * (kColumns - 1));
}

// The best bare design known here, the limit for Recover: kGroup outputs
// over kColumns 64-byte columns a pass (the sums stay in registers), the
// inputs taken in pairs so that one three-way XOR adds two products, every
// matrix a broadcast operand of its GF2P8AFFINEQB straight from the
// expanded array. Only the last column of a pass is masked.
template <int kGroup, int kColumns>
__attribute__((target("gfni,avx512f,avx512bw"), always_inline)) inline void BestGfniPass(
    const uint64_t* matrices, unsigned char* const* inputs, int num_inputs,
    unsigned char* const* outputs, int k, __mmask64 last) {
  __m512i sum[kGroup][kColumns];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm512_setzero_si512();
  }
  int i = 0;
  for (; i + 2 <= num_inputs; i += 2) {
    __m512i a[kColumns];
    __m512i b[kColumns];
    LoadBareColumns<kColumns>(inputs[i] + k, last, a);
    LoadBareColumns<kColumns>(inputs[i + 1] + k, last, b);
    const uint64_t* ma = matrices + i * kGroup;
    const uint64_t* mb = ma + kGroup;
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const __m512i x = _mm512_set1_epi64(static_cast<long long>(ma[o]));
      const __m512i y = _mm512_set1_epi64(static_cast<long long>(mb[o]));
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm512_ternarylogic_epi64(sum[o][c], _mm512_gf2p8affine_epi64_epi8(a[c], x, 0),
                                              _mm512_gf2p8affine_epi64_epi8(b[c], y, 0), 0x96);
      }
    }
  }
  if (i < num_inputs) {
    __m512i a[kColumns];
    LoadBareColumns<kColumns>(inputs[i] + k, last, a);
    const uint64_t* ma = matrices + i * kGroup;
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const __m512i x = _mm512_set1_epi64(static_cast<long long>(ma[o]));
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm512_xor_si512(sum[o][c], _mm512_gf2p8affine_epi64_epi8(a[c], x, 0));
      }
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c + 1 < kColumns; ++c) _mm512_storeu_si512(outputs[o] + k + 64 * c, sum[o][c]);
    _mm512_mask_storeu_epi8(outputs[o] + k + 64 * (kColumns - 1), last, sum[o][kColumns - 1]);
  }
}

template <int kGroup, int kColumns>
__attribute__((target("gfni,avx512f,avx512bw"))) void BestGfniGroup(
    const uint64_t* matrices, unsigned char* const* inputs, int num_inputs,
    unsigned char* const* outputs, int k, int columns, __mmask64 last) {
  if constexpr (kColumns > 1) {
    if (columns < kColumns) {
      BestGfniGroup<kGroup, kColumns - 1>(matrices, inputs, num_inputs, outputs, k, columns, last);
      return;
    }
  }
  BestGfniPass<kGroup, kColumns>(matrices, inputs, num_inputs, outputs, k, last);
}

// Any group size up to eight.
template <int kColumns>
void BestGfniGroupOf(int group, const uint64_t* matrices, unsigned char* const* inputs,
                     int num_inputs, unsigned char* const* outputs, int k, int columns,
                     __mmask64 last) {
  using Group = void (*)(const uint64_t*, unsigned char* const*, int, unsigned char* const*, int,
                         int, __mmask64);
  static constexpr Group kGroups[8] = {BestGfniGroup<1, kColumns>, BestGfniGroup<2, kColumns>,
                                       BestGfniGroup<3, kColumns>, BestGfniGroup<4, kColumns>,
                                       BestGfniGroup<5, kColumns>, BestGfniGroup<6, kColumns>,
                                       BestGfniGroup<7, kColumns>, BestGfniGroup<8, kColumns>};
  kGroups[group - 1](matrices, inputs, num_inputs, outputs, k, columns, last);
}

// Column slices in near-equal passes, each used by every output group
// before the next; output groups near-equal (sizes kGroup and kGroup - 1).
template <int kGroup, int kColumns>
void BestGfniDotProducts(const uint64_t* matrices, int num_outputs, unsigned char* const* inputs,
                         int num_inputs, unsigned char* const* outputs, int length) {
  const int columns = (length + 63) / 64;
  const int passes = (columns + kColumns - 1) / kColumns;
  const int groups = (num_outputs + kGroup - 1) / kGroup;
  int column = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const int pass_columns = (columns - column + passes - pass - 1) / (passes - pass);
    const int end = std::min(length, (column + pass_columns) * 64);
    const int last_bytes = end - (column + pass_columns - 1) * 64;
    const __mmask64 last = last_bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << last_bytes) - 1;
    int o = 0;
    for (int g = 0; g < groups; ++g) {
      const int group = (num_outputs - o + groups - g - 1) / (groups - g);
      const uint64_t* m = matrices + o * num_inputs;
      BestGfniGroupOf<kColumns>(group, m, inputs, num_inputs, outputs + o, column * 64,
                                pass_columns, last);
      o += group;
    }
    column += pass_columns;
  }
}

using BareKernel = void (*)(const uint64_t* matrices, int num_outputs, unsigned char* const* inputs,
                            int num_inputs, unsigned char* const* outputs, int length);

// A bare dot product of exactly Recover's work (r outputs, K inputs, 532
// bytes, the decode rows ISA-L computes), with every coefficient's matrix
// ready before the clock starts.
void BM_BareGfni(benchmark::State& state, const Block& (*shape)(), BareKernel kernel, int max_group,
                 bool near_equal_groups = true) {
  if (!GaloisField::IsRegionKernelSupported(RegionKernel::kGfniAvx512)) {
    state.SkipWithError("no GFNI with AVX-512 on this CPU");
    return;
  }
  const Block& block = shape();
  IsalFullInversion decode(block);
  decode.Compute();
  IsalBuffers buffers(block);
  const std::vector<uint64_t> matrices = GroupedMatrices(
      block.encoder.field(), decode.rows, block.r(), block.K, max_group, near_equal_groups);
  for (auto _ : state) {
    const auto start = Clock::now();
    kernel(matrices.data(), block.r(), buffers.inputs.data(), block.K,
           buffers.output_pointers.data(), kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

void BM_OneColumnGfniDotProduct(benchmark::State& state, const Block& (*shape)()) {
  BM_BareGfni(state, shape, OneColumnGfniDotProducts, 8, /*near_equal_groups=*/false);
}

// Shapes of the best design: outputs x columns a pass.
#define BARE_GFNI(g, c)                                                         \
  void BM_BareGfni##g##x##c(benchmark::State& state, const Block& (*shape)()) { \
    BM_BareGfni(state, shape, BestGfniDotProducts<g, c>, g);                    \
  }
BARE_GFNI(4, 3)
BARE_GFNI(6, 3)
BARE_GFNI(8, 2)
BARE_GFNI(4, 4)
BARE_GFNI(5, 4)
BARE_GFNI(8, 3)
BARE_GFNI(3, 6)
#undef BARE_GFNI

// The limit on CPUs without GFNI and AVX-512 (AVX2 with split tables):
// kGroup outputs over kColumns 32-byte columns a pass, the sums in
// registers; each input column is split into its nibbles once per pass and
// looked up in every output's two 16-entry tables (expanded ahead of time,
// each duplicated to 32 bytes). The last column of a length that is not a
// multiple of 32 overlaps the one before it and writes the same bytes.
template <int kGroup, int kColumns>
__attribute__((target("avx2"))) void BareAvx2Pass(const uint8_t* tables,
                                                  unsigned char* const* inputs, int num_inputs,
                                                  unsigned char* const* outputs,
                                                  const int* offsets) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  __m256i sum[kGroup][kColumns];
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) sum[o][c] = _mm256_setzero_si256();
  }
  for (int i = 0; i < num_inputs; ++i) {
    __m256i lo[kColumns];
    __m256i hi[kColumns];
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offsets[c]));
      lo[c] = _mm256_and_si256(v, mask);
      hi[c] = _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
    }
    const uint8_t* t = tables + static_cast<size_t>(i) * kGroup * 64;
#pragma GCC unroll 8
    for (int o = 0; o < kGroup; ++o) {
      const __m256i tl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 64 * o));
      const __m256i th = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 64 * o + 32));
#pragma GCC unroll 4
      for (int c = 0; c < kColumns; ++c) {
        sum[o][c] = _mm256_xor_si256(sum[o][c], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo[c]),
                                                                 _mm256_shuffle_epi8(th, hi[c])));
      }
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < kGroup; ++o) {
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[o] + offsets[c]), sum[o][c]);
    }
  }
}

// Requires: length >= 32 * kColumns.
template <int kGroup, int kColumns>
void BareAvx2DotProducts(const uint8_t* tables, int num_outputs, unsigned char* const* inputs,
                         int num_inputs, unsigned char* const* outputs, int length) {
  const int columns = (length + 31) / 32;
  for (int o = 0; o + kGroup <= num_outputs; o += kGroup) {
    const uint8_t* group_tables = tables + static_cast<size_t>(o) * num_inputs * 64;
    for (int column = 0; column < columns; column += kColumns) {
      int offsets[kColumns];
      for (int c = 0; c < kColumns; ++c) {
        offsets[c] = std::min(32 * (column + c), length - 32);
      }
      BareAvx2Pass<kGroup, kColumns>(group_tables, inputs, num_inputs, outputs + o, offsets);
    }
  }
}

// The tables of every (output, input), group by group as the passes read
// them; the outputs beyond the last whole group are dropped, so the shapes
// use groups that divide r.
std::vector<uint8_t> GroupedSplitTables(const GaloisField& field, const std::vector<uint8_t>& rows,
                                        int num_outputs, int num_inputs, int group) {
  std::vector<uint8_t> tables(static_cast<size_t>(num_outputs) * num_inputs * 64);
  for (int o = 0; o + group <= num_outputs; o += group) {
    for (int i = 0; i < num_inputs; ++i) {
      for (int j = 0; j < group; ++j) {
        const uint8_t* split = field.SplitTables(rows[(o + j) * num_inputs + i]);
        uint8_t* t = &tables[(static_cast<size_t>(o) * num_inputs + i * group + j) * 64];
        std::memcpy(t, split, 16);
        std::memcpy(t + 16, split, 16);
        std::memcpy(t + 32, split + 16, 16);
        std::memcpy(t + 48, split + 16, 16);
      }
    }
  }
  return tables;
}

template <int kGroup, int kColumns>
void BM_BareAvx2(benchmark::State& state, const Block& (*shape)()) {
  if (!GaloisField::IsRegionKernelSupported(RegionKernel::kAvx2)) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  const Block& block = shape();
  if (block.r() % kGroup != 0) {
    state.SkipWithError("the group must divide the lost count");
    return;
  }
  IsalFullInversion decode(block);
  decode.Compute();
  IsalBuffers buffers(block);
  const std::vector<uint8_t> tables =
      GroupedSplitTables(block.encoder.field(), decode.rows, block.r(), block.K, kGroup);
  for (auto _ : state) {
    const auto start = Clock::now();
    BareAvx2DotProducts<kGroup, kColumns>(tables.data(), block.r(), buffers.inputs.data(), block.K,
                                          buffers.output_pointers.data(), kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

// Measured at K = 75, whose 8 lost symbols make whole groups of 4 and 8.
void BM_BareAvx2_4x2(benchmark::State& state, const Block& (*shape)()) {
  BM_BareAvx2<4, 2>(state, shape);
}
void BM_BareAvx2_8x1(benchmark::State& state, const Block& (*shape)()) {
  BM_BareAvx2<8, 1>(state, shape);
}

// Recover's rebuild on a chosen kernel: the decoder rows set up once, then
// DotProductsWith that kernel, to set beside the bare design of its kind.
void BM_DecodeMissingOnKernel(benchmark::State& state, const Block& (*shape)(),
                              RegionKernel kernel) {
  if (!GaloisField::IsRegionKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const Block& block = shape();
  DecoderInputs data(block);
  ReedSolomonDecoder decoder;
  decoder.Init(block.encoder, data.present.data(), block.N);
  std::vector<const uint8_t*> rows;
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t*> outputs;
  for (int id : block.lost) {
    rows.push_back(nullptr);
    outputs.push_back(data.output_pointers[id]);
  }
  std::vector<std::vector<uint8_t>> coefficients(block.r(), std::vector<uint8_t>(block.K));
  for (int l = 0; l < block.r(); ++l) {
    for (int c = 0; c < block.K; ++c) {
      coefficients[l][c] = decoder.DecodingCoefficient(block.lost[l], c);
    }
    rows[l] = coefficients[l].data();
  }
  for (int c = 0; c < block.K; ++c) inputs.push_back(data.inputs[decoder.map(c)]);
  const GaloisField& field = block.encoder.field();
  for (auto _ : state) {
    const auto start = Clock::now();
    field.DotProductsWith(kernel, rows.data(), block.r(), inputs.data(), block.K, outputs.data(),
                          kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!data.Correct(block)) state.SkipWithError("wrong recovery");
}

void BM_DecodeMissingAvx2(benchmark::State& state, const Block& (*shape)()) {
  BM_DecodeMissingOnKernel(state, shape, RegionKernel::kAvx2);
}

#define RECOVER_BENCHMARK(function, shape) \
  BENCHMARK_CAPTURE(function, shape, shape)->UseManualTime()->Unit(benchmark::kMicrosecond)

RECOVER_BENCHMARK(BM_CoreRecover, Small);
RECOVER_BENCHMARK(BM_CoreRecoverWithoutStderrLine, Small);
RECOVER_BENCHMARK(BM_IsalEncodeDataOnly, Small);
RECOVER_BENCHMARK(BM_IsalLostBlockPath, Small);
RECOVER_BENCHMARK(BM_IsalFullInversionPath, Small);
RECOVER_BENCHMARK(BM_OneColumnGfniDotProduct, Small);
#define BARE_VARIANTS(shape)                \
  RECOVER_BENCHMARK(BM_BareGfni4x3, shape); \
  RECOVER_BENCHMARK(BM_BareGfni6x3, shape); \
  RECOVER_BENCHMARK(BM_BareGfni8x2, shape); \
  RECOVER_BENCHMARK(BM_BareGfni4x4, shape); \
  RECOVER_BENCHMARK(BM_BareGfni5x4, shape); \
  RECOVER_BENCHMARK(BM_BareGfni8x3, shape); \
  RECOVER_BENCHMARK(BM_BareGfni3x6, shape)
BARE_VARIANTS(Small);
RECOVER_BENCHMARK(BM_BareAvx2_4x2, Small);
RECOVER_BENCHMARK(BM_BareAvx2_8x1, Small);
RECOVER_BENCHMARK(BM_DecodeMissingAvx2, Small);
RECOVER_BENCHMARK(BM_DecoderInit, Small);
RECOVER_BENCHMARK(BM_DecoderDecodeMissing, Small);
RECOVER_BENCHMARK(BM_DecoderFullInversion, Small);
RECOVER_BENCHMARK(BM_CoreRecover, Large);
RECOVER_BENCHMARK(BM_OneColumnGfniDotProduct, Large);
BARE_VARIANTS(Large);
RECOVER_BENCHMARK(BM_DecodeMissingAvx2, Large);
RECOVER_BENCHMARK(BM_IsalEncodeDataOnly, Large);
RECOVER_BENCHMARK(BM_IsalLostBlockPath, Large);
RECOVER_BENCHMARK(BM_DecoderInit, Large);
RECOVER_BENCHMARK(BM_DecoderDecodeMissing, Large);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  const std::string t = "/manual_time";
  // The limit: the fastest shape of the bare design on both blocks here.
  const std::string limit = "BM_BareGfni8x3";
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"K 75: Recover / best bare GFNI dot product (8 x 3)", "BM_CoreRecover/Small" + t,
        limit + "/Small" + t, "goal <= 1.25"},
       {"K 212: Recover / best bare GFNI dot product (8 x 3)", "BM_CoreRecover/Large" + t,
        limit + "/Large" + t, "goal <= 1.25"},
       {"K 75: decoder set-up / bare", "BM_DecoderInit/Small" + t, limit + "/Small" + t,
        "breakdown"},
       {"K 75: DecodeMissing / bare", "BM_DecoderDecodeMissing/Small" + t, limit + "/Small" + t,
        "breakdown"},
       {"K 212: decoder set-up / bare", "BM_DecoderInit/Large" + t, limit + "/Large" + t,
        "breakdown"},
       {"K 212: DecodeMissing / bare", "BM_DecoderDecodeMissing/Large" + t, limit + "/Large" + t,
        "breakdown"},
       {"K 75: former one-column limit / bare", "BM_OneColumnGfniDotProduct/Small" + t,
        limit + "/Small" + t, "comparison"},
       {"K 212: former one-column limit / bare", "BM_OneColumnGfniDotProduct/Large" + t,
        limit + "/Large" + t, "comparison"},
       {"K 75: DotProducts on the AVX2 kernel / bare AVX2 8 x 1", "BM_DecodeMissingAvx2/Small" + t,
        "BM_BareAvx2_8x1/Small" + t, "kernel without GFNI against its limit"},
       {"K 75: Recover / ISA-L ec_encode_data alone", "BM_CoreRecover/Small" + t,
        "BM_IsalEncodeDataOnly/Small" + t, "goal <= 1.0"},
       {"K 75: ISA-L path, r x r inversion / Recover", "BM_IsalLostBlockPath/Small" + t,
        "BM_CoreRecover/Small" + t, "goal >= 1.5"},
       {"K 75: ISA-L path, K x K inversion / Recover", "BM_IsalFullInversionPath/Small" + t,
        "BM_CoreRecover/Small" + t, "comparison only"},
       {"K 75: Recover without its stderr line / Recover",
        "BM_CoreRecoverWithoutStderrLine/Small" + t, "BM_CoreRecover/Small" + t,
        "what the line costs"},
       {"K 75: full K x K inversion decoder / Recover", "BM_DecoderFullInversion/Small" + t,
        "BM_CoreRecover/Small" + t, "speed-up over the plain set-up"},
       {"K 212: Recover / ISA-L ec_encode_data alone", "BM_CoreRecover/Large" + t,
        "BM_IsalEncodeDataOnly/Large" + t, "information"},
       {"K 212: ISA-L path, r x r inversion / Recover", "BM_IsalLostBlockPath/Large" + t,
        "BM_CoreRecover/Large" + t, "information"}});
}
