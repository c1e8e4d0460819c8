// Rebuilding 8 lost 532-byte source symbols of a K = 75, N = 90 block:
// ChannelCodecCore::Recover against ISA-L's ec_encode_data alone (decode
// tables ready) and against ISA-L's usual whole path (gather the surviving
// generator rows, gf_invert_matrix, pick the lost rows, ec_init_tables,
// ec_encode_data), plus the decoder with the full K x K inversion.
// Each iteration times only the recovery itself (manual time): refilling
// the codec core for the next iteration is not counted.
// Recover writes its debug line to stderr on every block; the cost of that
// write depends on where stderr goes (a file, a pipe, /dev/null).
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench/ratio_summary.h"
#include "media/video/channel_codec_core.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::bench {
namespace {

using media::ByteBuffer;
using media::video::ChannelCodecCore;
using reedsolomon::ReedSolomonDecoder;
using reedsolomon::ReedSolomonEncoder;

constexpr int kK = 75;
constexpr int kN = 90;
constexpr int kMaxNumSymbols = 255;  // the video path's codec core
constexpr int kSymbolLength = 532;
constexpr int kContentLength = kSymbolLength - 2;
const std::vector<int> kLost = {3, 11, 20, 33, 41, 52, 60, 71};

using Clock = std::chrono::steady_clock;

// One block as the sender makes it.
struct Block {
  Block() : encoder(kK, kMaxNumSymbols, 1, 8), symbols(kN, std::vector<uint8_t>(kSymbolLength)) {
    std::mt19937 random(9);
    for (int i = 0; i < kK; ++i) {
      symbols[i][0] = kContentLength >> 8;
      symbols[i][1] = kContentLength & 0xFF;
      for (int k = 2; k < kSymbolLength; ++k) symbols[i][k] = static_cast<uint8_t>(random());
    }
    for (int r = kK; r < kN; ++r) {
      std::fill(symbols[r].begin(), symbols[r].end(), 0);
      for (int i = 0; i < kK; ++i) {
        encoder.field().MultiplyAccumulateRegion(
            encoder.generator().element(r, i), symbols[i].data(), symbols[r].data(), kSymbolLength);
      }
    }
    for (int id = 0; id < kN; ++id) {
      present.push_back(std::find(kLost.begin(), kLost.end(), id) == kLost.end());
    }
    // The K inputs a decoder selects: present sources, then repairs in order
    // for the lost ids in order.
    int next_repair = kK;
    for (int c = 0; c < kK; ++c) selected.push_back(present[c] ? c : next_repair++);
  }
  bool IsLost(int id) const { return !present[id]; }

  ReedSolomonEncoder encoder;
  std::vector<std::vector<uint8_t>> symbols;
  std::vector<uint8_t> present;
  std::vector<int> selected;
};

const Block& TheBlock() {
  static const Block* block = new Block();
  return *block;
}

void Fill(const Block& block, ChannelCodecCore* core) {
  core->Reset();
  for (int id = 0; id < kN; ++id) {
    if (block.IsLost(id)) continue;
    const bool stored =
        id < kK ? core->AddSourceSymbol(id, block.symbols[id].data() + 2, kContentLength)
                : core->AddRepairSymbol(id, block.symbols[id].data(), kSymbolLength);
    if (!stored) std::abort();
  }
}

bool CoreHoldsTheBlock(const Block& block, ChannelCodecCore* core) {
  for (int i = 0; i < kK; ++i) {
    ByteBuffer buffer;
    int length = 0;
    if (!core->GetSourceSymbol(i, &buffer, &length) || length != kContentLength ||
        std::memcmp(buffer.data(), block.symbols[i].data() + 2, kContentLength) != 0) {
      return false;
    }
  }
  return true;
}

void BM_CoreRecover(benchmark::State& state) {
  const Block& block = TheBlock();
  ChannelCodecCore core(kMaxNumSymbols, 540);
  bool recovered = true;
  for (auto _ : state) {
    Fill(block, &core);
    const auto start = Clock::now();
    recovered = core.Recover(kK) && recovered;
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (!recovered || !CoreHoldsTheBlock(block, &core)) state.SkipWithError("wrong recovery");
}

// The plain decoder set-up: the whole K x K inversion per block.
void BM_DecoderFullInversion(benchmark::State& state) {
  const Block& block = TheBlock();
  std::vector<const uint8_t*> inputs(kMaxNumSymbols, nullptr);
  std::vector<uint8_t> present(kMaxNumSymbols, 0);
  for (int id = 0; id < kN; ++id) {
    present[id] = block.present[id];
    if (present[id]) inputs[id] = block.symbols[id].data();
  }
  std::vector<std::vector<uint8_t>> outputs(kLost.size(), std::vector<uint8_t>(kSymbolLength));
  for (auto _ : state) {
    const auto start = Clock::now();
    ReedSolomonDecoder decoder;
    decoder.InitByFullInversion(block.encoder, present.data());
    for (size_t j = 0; j < kLost.size(); ++j) {
      decoder.Decode(inputs.data(), outputs[j].data(), kLost[j], kSymbolLength);
    }
    const auto end = Clock::now();
    benchmark::DoNotOptimize(outputs.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  for (size_t j = 0; j < kLost.size(); ++j) {
    if (outputs[j] != block.symbols[kLost[j]]) state.SkipWithError("wrong recovery");
  }
}

// The two halves of Recover's decoder work, for the breakdown: the set-up
// for the lost symbols, and rebuilding all of them.
struct DecoderInputs {
  explicit DecoderInputs(const Block& block)
      : inputs(kMaxNumSymbols, nullptr),
        present(kMaxNumSymbols, 0),
        outputs(kMaxNumSymbols, std::vector<uint8_t>(kSymbolLength)) {
    for (int id = 0; id < kN; ++id) {
      present[id] = block.present[id];
      if (present[id]) inputs[id] = block.symbols[id].data();
    }
    for (auto& output : outputs) output_pointers.push_back(output.data());
  }
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t> present;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<uint8_t*> output_pointers;
};

void BM_DecoderInit(benchmark::State& state) {
  const Block& block = TheBlock();
  DecoderInputs data(block);
  ReedSolomonDecoder decoder;
  for (auto _ : state) {
    const auto start = Clock::now();
    decoder.Init(block.encoder, data.present.data());
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_DecoderDecodeMissing(benchmark::State& state) {
  const Block& block = TheBlock();
  DecoderInputs data(block);
  ReedSolomonDecoder decoder;
  decoder.Init(block.encoder, data.present.data());
  for (auto _ : state) {
    const auto start = Clock::now();
    decoder.DecodeMissing(data.inputs.data(), data.output_pointers.data(), kSymbolLength);
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  for (int id : kLost) {
    if (data.outputs[id] != block.symbols[id]) state.SkipWithError("wrong recovery");
  }
}

// ISA-L's decode matrix rows for the lost symbols, from the inverse of the
// surviving generator rows.
struct IsalDecode {
  explicit IsalDecode(const Block& block)
      : matrix(kK * kK), inverse(kK * kK), rows(kLost.size() * kK), tables(32 * kK * kLost.size()) {
    for (int c = 0; c < kK; ++c) {
      std::memcpy(&matrix[c * kK], block.encoder.generator().row(block.selected[c]), kK);
    }
    if (gf_invert_matrix(matrix.data(), inverse.data(), kK) != 0) std::abort();
    for (size_t j = 0; j < kLost.size(); ++j) {
      std::memcpy(&rows[j * kK], &inverse[kLost[j] * kK], kK);
    }
    ec_init_tables(kK, static_cast<int>(kLost.size()), rows.data(), tables.data());
  }
  std::vector<unsigned char> matrix, inverse, rows, tables;
};

struct IsalBuffers {
  explicit IsalBuffers(const Block& block)
      : outputs(kLost.size(), std::vector<uint8_t>(kSymbolLength)) {
    for (int c = 0; c < kK; ++c) {
      inputs.push_back(const_cast<uint8_t*>(block.symbols[block.selected[c]].data()));
    }
    for (auto& output : outputs) output_pointers.push_back(output.data());
  }
  bool Correct(const Block& block) const {
    for (size_t j = 0; j < kLost.size(); ++j) {
      if (outputs[j] != block.symbols[kLost[j]]) return false;
    }
    return true;
  }
  std::vector<unsigned char*> inputs;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<unsigned char*> output_pointers;
};

void BM_IsalEncodeDataOnly(benchmark::State& state) {
  const Block& block = TheBlock();
  IsalDecode decode(block);
  IsalBuffers buffers(block);
  for (auto _ : state) {
    const auto start = Clock::now();
    ec_encode_data(kSymbolLength, kK, static_cast<int>(kLost.size()), decode.tables.data(),
                   buffers.inputs.data(), buffers.output_pointers.data());
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

void BM_IsalWholePath(benchmark::State& state) {
  const Block& block = TheBlock();
  IsalBuffers buffers(block);
  for (auto _ : state) {
    const auto start = Clock::now();
    IsalDecode decode(block);
    ec_encode_data(kSymbolLength, kK, static_cast<int>(kLost.size()), decode.tables.data(),
                   buffers.inputs.data(), buffers.output_pointers.data());
    const auto end = Clock::now();
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (!buffers.Correct(block)) state.SkipWithError("wrong recovery");
}

BENCHMARK(BM_CoreRecover)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsalEncodeDataOnly)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsalWholePath)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderInit)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderDecodeMissing)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderFullInversion)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"Recover / ISA-L ec_encode_data alone", "BM_CoreRecover/manual_time",
        "BM_IsalEncodeDataOnly/manual_time", "goal <= 2"},
       {"ISA-L whole path / Recover", "BM_IsalWholePath/manual_time", "BM_CoreRecover/manual_time",
        "goal >= 50"},
       {"decoder set-up / ISA-L ec_encode_data alone", "BM_DecoderInit/manual_time",
        "BM_IsalEncodeDataOnly/manual_time", "breakdown"},
       {"DecodeMissing / ISA-L ec_encode_data alone", "BM_DecoderDecodeMissing/manual_time",
        "BM_IsalEncodeDataOnly/manual_time", "breakdown"},
       {"full K x K inversion decoder / Recover", "BM_DecoderFullInversion/manual_time",
        "BM_CoreRecover/manual_time", "speed-up over the plain set-up"}});
}
