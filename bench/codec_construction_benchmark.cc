// Constructing the channel codec core (one encoder per K below the symbol
// count, generators by the closed Lagrange form) against building the same
// encoders by column elimination, for the video path's 255 symbols and for 75.
#include <memory>
#include <vector>

#include "bench/ratio_summary.h"
#include "media/video/channel_codec_core.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::bench {
namespace {

using media::video::ChannelCodecCore;
using reedsolomon::GeneratorMethod;
using reedsolomon::ReedSolomonEncoder;

void BM_CodecCoreConstruction(benchmark::State& state) {
  const int max_num_symbols = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ChannelCodecCore core(max_num_symbols, 540);
    benchmark::DoNotOptimize(&core);
  }
}

void BM_EliminationEncoders(benchmark::State& state) {
  const int max_num_symbols = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<ReedSolomonEncoder>> encoders;
    for (int k = 1; k < max_num_symbols; ++k) {
      encoders.push_back(std::make_unique<ReedSolomonEncoder>(k, max_num_symbols, 1, 8,
                                                              GeneratorMethod::kElimination));
    }
    benchmark::DoNotOptimize(encoders.data());
  }
}

BENCHMARK(BM_CodecCoreConstruction)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EliminationEncoders)->Arg(255)->Arg(75)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cloud::zentrik::bench

int main(int argc, char** argv) {
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"codec core construction / elimination encoders, 255 symbols",
        "BM_CodecCoreConstruction/255", "BM_EliminationEncoders/255", "goal <= 0.02"},
       {"codec core construction / elimination encoders, 75 symbols", "BM_CodecCoreConstruction/75",
        "BM_EliminationEncoders/75", "goal <= 0.02"}});
}
