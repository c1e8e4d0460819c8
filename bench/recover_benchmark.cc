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
// At both shapes the limit is the fastest of the bare dot products of the
// class of CPU the dispatcher serves here (bench/bare_kernels.h): exactly
// the data work of the recovery (r outputs, the lost sources, each the sum
// over the K selected inputs of a coefficient times the input, over 532
// bytes, with the decode rows ISA-L computes, in the codec's slots), with
// every coefficient's tables ready and none of the set-up. Its memory bound
// is the plain XOR of the same inputs into the same outputs. With
// ZENTRIK_REGION_KERNEL the whole program runs another class's kernel (and
// is judged against that class's limit).
//
// Each iteration times only the recovery itself (manual time): refilling
// the codec core for the next iteration is not counted. Recover writes its
// debug line to stderr on every block; the cost of that write depends on
// where stderr goes (a file, a pipe, /dev/null).
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#include "bench/bare_kernels.h"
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

// The block in slots laid out as the codec core's (540 bytes apart, one per
// symbol id): the inputs of the decoder and of the bare designs, the lost
// sources' slots their outputs. Refill puts the block back as a codec core's
// Fill leaves it (present symbols copied in, lost slots zero), untimed
// before every timed iteration, so that every benchmark starts from the
// cache state a recovery meets.
struct DecoderInputs {
  explicit DecoderInputs(const Block& block)
      : block(block),
        slots(static_cast<size_t>(kMaxNumSymbols) * 540),
        inputs(kMaxNumSymbols, nullptr),
        present(kMaxNumSymbols, 0),
        output_pointers(kMaxNumSymbols, nullptr) {
    for (int id = 0; id < kMaxNumSymbols; ++id) {
      uint8_t* slot = slots.data() + static_cast<size_t>(id) * 540;
      output_pointers[id] = slot;
      if (id < block.N && block.present[id]) {
        present[id] = 1;
        inputs[id] = slot;
      }
    }
    Refill();
  }
  void Refill() {
    for (int id = 0; id < block.N; ++id) {
      if (present[id]) {
        std::memcpy(output_pointers[id], block.symbols[id].data(), kSymbolLength);
      } else {
        std::memset(output_pointers[id], 0, kSymbolLength);
      }
    }
  }
  bool Correct() const {
    for (int id : block.lost) {
      if (std::memcmp(output_pointers[id], block.symbols[id].data(), kSymbolLength) != 0) {
        return false;
      }
    }
    return true;
  }
  const Block& block;
  std::vector<uint8_t> slots;
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t> present;
  std::vector<uint8_t*> output_pointers;
};

// The plain decoder set-up: the whole K x K inversion per block.
void BM_DecoderFullInversion(benchmark::State& state, const Block& (*shape)()) {
  const Block& block = shape();
  DecoderInputs data(block);
  for (auto _ : state) {
    data.Refill();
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
  if (!data.Correct()) state.SkipWithError("wrong recovery");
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
    data.Refill();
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
    data.Refill();
    const auto start = Clock::now();
    decoder.DecodeMissing(data.inputs.data(), data.output_pointers.data(), kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (!data.Correct()) state.SkipWithError("wrong recovery");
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

// The recovery's dot product over the block's slots (DecoderInputs): the
// problem every bare design and the bound of this run's class solve, with
// the decode rows ISA-L computes for the block.
struct SlotBlock {
  explicit SlotBlock(const Block& block) : data(block) {
    IsalFullInversion decode(block);
    decode.Compute();
    problem.length = kSymbolLength;
    for (int j = 0; j < block.r(); ++j) {
      problem.rows.emplace_back(decode.rows.begin() + j * block.K,
                                decode.rows.begin() + (j + 1) * block.K);
      problem.outputs.push_back(data.output_pointers[block.lost[j]]);
    }
    for (int c = 0; c < block.K; ++c) problem.inputs.push_back(data.inputs[block.selected[c]]);
  }
  DecoderInputs data;
  DotProblem problem;
};

// Design |index| of the class's bare designs, or its XOR bound (-1).
void BM_BareDot(benchmark::State& state, const Block& (*shape)(), int index) {
  SlotBlock slots(shape());
  const RegionKernel kernel = GaloisField::active_region_kernel();
  std::unique_ptr<BareDot> design = index < 0
                                        ? XorDotBound(kernel, slots.problem)
                                        : std::move(BareDotDesigns(kernel, slots.problem)[index]);
  state.SetLabel(design->name());
  for (auto _ : state) {
    slots.data.Refill();
    const auto start = Clock::now();
    design->Run();
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(start, end));
  }
  if (index >= 0 && !slots.data.Correct()) state.SkipWithError("wrong recovery");
}

#define RECOVER_BENCHMARK(function, shape) \
  BENCHMARK_CAPTURE(function, shape, shape)->UseManualTime()->Unit(benchmark::kMicrosecond)

RECOVER_BENCHMARK(BM_CoreRecover, Small);
RECOVER_BENCHMARK(BM_CoreRecoverWithoutStderrLine, Small);
RECOVER_BENCHMARK(BM_IsalEncodeDataOnly, Small);
RECOVER_BENCHMARK(BM_IsalLostBlockPath, Small);
RECOVER_BENCHMARK(BM_IsalFullInversionPath, Small);
RECOVER_BENCHMARK(BM_DecoderInit, Small);
RECOVER_BENCHMARK(BM_DecoderDecodeMissing, Small);
RECOVER_BENCHMARK(BM_DecoderFullInversion, Small);
RECOVER_BENCHMARK(BM_CoreRecover, Large);
RECOVER_BENCHMARK(BM_IsalEncodeDataOnly, Large);
RECOVER_BENCHMARK(BM_IsalLostBlockPath, Large);
RECOVER_BENCHMARK(BM_DecoderInit, Large);
RECOVER_BENCHMARK(BM_DecoderDecodeMissing, Large);

const char* ShapeName(const Block& (*shape)()) { return shape == Small ? "Small" : "Large"; }

// The bare designs and the bound of the class this run's kernel belongs to,
// registered as BM_BareDot/<shape>/<design>; returns the names of the
// designs, '|'-separated (the limit is the fastest of them).
std::string RegisterBareDesigns(const Block& (*shape)()) {
  const RegionKernel kernel = GaloisField::active_region_kernel();
  const SlotBlock slots(shape());
  const DotProblem& problem = slots.problem;
  const auto designs = BareDotDesigns(kernel, problem);
  std::string names;
  for (size_t d = 0; d < designs.size(); ++d) {
    const std::string name =
        std::string("BM_BareDot/") + ShapeName(shape) + "/" + designs[d]->name();
    benchmark::RegisterBenchmark(name.c_str(), BM_BareDot, shape, static_cast<int>(d))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    if (!names.empty()) names += "|";
    names += name + "/manual_time";
  }
  if (XorDotBound(kernel, problem) != nullptr) {
    benchmark::RegisterBenchmark((std::string("BM_XorDot/") + ShapeName(shape)).c_str(), BM_BareDot,
                                 shape, -1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return names;
}

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  namespace bench = cloud::zentrik::bench;
  if (!bench::StartBenchmarkProgram()) return 2;
  const std::string t = "/manual_time";
  const std::string small = bench::RegisterBareDesigns(bench::Small);
  const std::string large = bench::RegisterBareDesigns(bench::Large);
  return bench::RunWithRatios(
      argc, argv,
      {{"K 75: Recover / best bare dot product of its class", "BM_CoreRecover/Small" + t, small,
        "goal <= 1.25"},
       {"K 212: Recover / best bare dot product of its class", "BM_CoreRecover/Large" + t, large,
        "goal <= 1.25"},
       {"K 75: decoder set-up / rebuild", "BM_DecoderInit/Small" + t,
        "BM_DecoderDecodeMissing/Small" + t, "goal < 0.25"},
       {"K 212: decoder set-up / rebuild", "BM_DecoderInit/Large" + t,
        "BM_DecoderDecodeMissing/Large" + t, "goal < 0.25"},
       {"K 75: rebuild (DecodeMissing) / best bare", "BM_DecoderDecodeMissing/Small" + t, small,
        "breakdown"},
       {"K 212: rebuild (DecodeMissing) / best bare", "BM_DecoderDecodeMissing/Large" + t, large,
        "breakdown"},
       {"K 75: XOR bound / Recover", "BM_XorDot/Small" + t, "BM_CoreRecover/Small" + t,
        "a bound: at most 1"},
       {"K 212: XOR bound / Recover", "BM_XorDot/Large" + t, "BM_CoreRecover/Large" + t,
        "a bound: at most 1"},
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
