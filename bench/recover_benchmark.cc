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
//  - K = 212, N = 255, 43 sources lost, against a bare GFNI dot product of
//    the same shape (where the CPU has GFNI and AVX-512): the data work
//    alone, with every coefficient's bit matrix ready.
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

// A bare GFNI dot product: every output is the sum over the K inputs of
// one GF2P8AFFINEQB by that input's coefficient matrix, kBareGroup outputs
// at a time over one 64-byte column (the last one masked), the matrices of
// each group of outputs stored in the order the loop reads them. Eight
// outputs a group measured fastest of 4, 8, 12 and 16 for both shapes.
constexpr int kBareGroup = 8;

template <int kGroup>
__attribute__((target("gfni,avx512f,avx512bw"))) void BareGfniGroup(const uint64_t* matrices,
                                                                    unsigned char* const* inputs,
                                                                    int num_inputs,
                                                                    unsigned char* const* outputs,
                                                                    int length) {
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

template <int kGroup>
void BareGfniDotProducts(const uint64_t* matrices, int num_outputs, unsigned char* const* inputs,
                         int num_inputs, unsigned char* const* outputs, int length) {
  int o = 0;
  for (; o + kGroup <= num_outputs; o += kGroup) {
    BareGfniGroup<kGroup>(matrices + o * num_inputs, inputs, num_inputs, outputs + o, length);
  }
  for (; o < num_outputs; ++o) {
    BareGfniGroup<1>(matrices + o * num_inputs, inputs, num_inputs, outputs + o, length);
  }
}

template <int kGroup>
void BM_BareGfniDotProduct(benchmark::State& state, const Block& (*shape)()) {
  if (!GaloisField::IsRegionKernelSupported(RegionKernel::kGfniAvx512)) {
    state.SkipWithError("no GFNI with AVX-512 on this CPU");
    return;
  }
  const Block& block = shape();
  const GaloisField& field = block.encoder.field();
  IsalFullInversion decode(block);
  decode.Compute();
  IsalBuffers buffers(block);
  const int K = block.K;
  const int r = block.r();
  // Group by group, input by input, output by output.
  std::vector<uint64_t> matrices(r * K);
  for (int o = 0; o < r;) {
    const int group = o + kGroup <= r ? kGroup : 1;
    for (int i = 0; i < K; ++i) {
      for (int g = 0; g < group; ++g) {
        matrices[o * K + i * group + g] = field.AffineMatrix(decode.rows[(o + g) * K + i]);
      }
    }
    o += group;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    BareGfniDotProducts<kGroup>(matrices.data(), r, buffers.inputs.data(), K,
                                buffers.output_pointers.data(), kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

void BM_BareGfniDotProduct(benchmark::State& state, const Block& (*shape)()) {
  BM_BareGfniDotProduct<kBareGroup>(state, shape);
}

#define RECOVER_BENCHMARK(function, shape) \
  BENCHMARK_CAPTURE(function, shape, shape)->UseManualTime()->Unit(benchmark::kMicrosecond)

RECOVER_BENCHMARK(BM_CoreRecover, Small);
RECOVER_BENCHMARK(BM_CoreRecoverWithoutStderrLine, Small);
RECOVER_BENCHMARK(BM_IsalEncodeDataOnly, Small);
RECOVER_BENCHMARK(BM_IsalLostBlockPath, Small);
RECOVER_BENCHMARK(BM_IsalFullInversionPath, Small);
RECOVER_BENCHMARK(BM_BareGfniDotProduct, Small);
RECOVER_BENCHMARK(BM_DecoderInit, Small);
RECOVER_BENCHMARK(BM_DecoderDecodeMissing, Small);
RECOVER_BENCHMARK(BM_DecoderFullInversion, Small);
RECOVER_BENCHMARK(BM_CoreRecover, Large);
RECOVER_BENCHMARK(BM_BareGfniDotProduct, Large);
RECOVER_BENCHMARK(BM_IsalEncodeDataOnly, Large);
RECOVER_BENCHMARK(BM_IsalLostBlockPath, Large);
RECOVER_BENCHMARK(BM_DecoderInit, Large);
RECOVER_BENCHMARK(BM_DecoderDecodeMissing, Large);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  const std::string t = "/manual_time";
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"K 75: Recover / ISA-L ec_encode_data alone", "BM_CoreRecover/Small" + t,
        "BM_IsalEncodeDataOnly/Small" + t, "goal <= 1.0"},
       {"K 75: ISA-L path, r x r inversion / Recover", "BM_IsalLostBlockPath/Small" + t,
        "BM_CoreRecover/Small" + t, "goal >= 1.5"},
       {"K 75: ISA-L path, K x K inversion / Recover", "BM_IsalFullInversionPath/Small" + t,
        "BM_CoreRecover/Small" + t, "comparison only"},
       {"K 75: Recover / bare GFNI dot product", "BM_CoreRecover/Small" + t,
        "BM_BareGfniDotProduct/Small" + t, "information"},
       {"K 75: Recover without its stderr line / ISA-L ec_encode_data alone",
        "BM_CoreRecoverWithoutStderrLine/Small" + t, "BM_IsalEncodeDataOnly/Small" + t,
        "breakdown"},
       {"K 75: decoder set-up / ISA-L ec_encode_data alone", "BM_DecoderInit/Small" + t,
        "BM_IsalEncodeDataOnly/Small" + t, "breakdown"},
       {"K 75: DecodeMissing / ISA-L ec_encode_data alone", "BM_DecoderDecodeMissing/Small" + t,
        "BM_IsalEncodeDataOnly/Small" + t, "breakdown"},
       {"K 75: full K x K inversion decoder / Recover", "BM_DecoderFullInversion/Small" + t,
        "BM_CoreRecover/Small" + t, "speed-up over the plain set-up"},
       {"K 212: Recover / bare GFNI dot product", "BM_CoreRecover/Large" + t,
        "BM_BareGfniDotProduct/Large" + t, "goal <= 1.2"},
       {"K 212: decoder set-up / bare GFNI dot product", "BM_DecoderInit/Large" + t,
        "BM_BareGfniDotProduct/Large" + t, "breakdown"},
       {"K 212: DecodeMissing / bare GFNI dot product", "BM_DecoderDecodeMissing/Large" + t,
        "BM_BareGfniDotProduct/Large" + t, "breakdown"},
       {"K 212: Recover / ISA-L ec_encode_data alone", "BM_CoreRecover/Large" + t,
        "BM_IsalEncodeDataOnly/Large" + t, "information"},
       {"K 212: ISA-L path, r x r inversion / Recover", "BM_IsalLostBlockPath/Large" + t,
        "BM_CoreRecover/Large" + t, "information"}});
}
