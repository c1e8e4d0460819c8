// ProcessChannelPacket over a pre-built stream of datagrams (K = 64, N = 80,
// 532-byte source payloads, random loss), beside the baseline of one memcpy
// of each received payload into a 540-byte slot, measured in the same run.
//
// Counters, in seconds (printed with SI prefixes: n = ns, u = us):
// per_packet (per datagram handed in, resubmissions not counted twice) and
// per_block (per block emitted with all K contents, received or rebuilt).
// The memcpy baseline reports the same two counters over the same
// datagrams, so the ratio of the two runs is the decoder's overhead; the
// program prints it per packet at the end.
#include <benchmark/benchmark.h>

#include "bench/ratio_summary.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/video/channel_decoder.h"
#include "media/video/channel_packet.h"
#include "util/reedsolomon/galois_field.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::media::video {
namespace {

constexpr int kNumSourcePackets = 64;
constexpr int kNumPackets = 80;
constexpr int kContentLength = 532;
constexpr int kSymbolLength = kContentLength + 2;
constexpr int kNumBlocks = 64;

// The received datagrams of kNumBlocks blocks, in order, with the lost ones
// left out. Block numbers are rewritten for every pass so that the decoder
// always sees a later block.
class Stream {
 public:
  explicit Stream(int loss_percent) {
    const reedsolomon::ReedSolomonEncoder encoder(kNumSourcePackets, kNumPackets, 1, 8);
    const reedsolomon::GaloisField& field = reedsolomon::GaloisField::Get(8);
    std::mt19937 random(532);
    std::vector<std::vector<uint8_t>> symbols(kNumSourcePackets,
                                              std::vector<uint8_t>(kSymbolLength));
    for (int block = 0; block < kNumBlocks; ++block) {
      for (auto& symbol : symbols) {
        symbol[0] = kContentLength >> 8;
        symbol[1] = kContentLength & 0xFF;
        for (int j = 2; j < kSymbolLength; ++j) symbol[j] = static_cast<uint8_t>(random());
      }
      for (int id = 0; id < kNumPackets; ++id) {
        if (static_cast<int>(random() % 100) < loss_percent) continue;
        std::vector<uint8_t> datagram;
        if (id < kNumSourcePackets) {
          datagram.assign(symbols[id].begin() + 2, symbols[id].end());
        } else {
          datagram.assign(kSymbolLength, 0);
          for (int i = 0; i < kNumSourcePackets; ++i) {
            field.MultiplyAccumulateRegion(encoder.generator().element(id, i), symbols[i].data(),
                                           datagram.data(), kSymbolLength);
          }
        }
        const uint8_t trailer[] = {0,          0, 0, static_cast<uint8_t>(id), kNumSourcePackets,
                                   kNumPackets};
        datagram.insert(datagram.end(), trailer, trailer + sizeof(trailer));
        datagrams_.push_back(std::move(datagram));
        block_of_.push_back(block);
      }
    }
    for (auto& datagram : datagrams_) {
      const int length = static_cast<int>(datagram.size());
      packets_.emplace_back(ByteBuffer(datagram.data(), length), length);
    }
  }

  // Numbers the blocks of pass |pass| after those of the previous passes.
  void Renumber(int pass) {
    for (size_t i = 0; i < datagrams_.size(); ++i) {
      const uint32_t block = static_cast<uint32_t>(pass * kNumBlocks + block_of_[i] + 1);
      uint8_t* trailer = datagrams_[i].data() + datagrams_[i].size() - 6;
      trailer[0] = static_cast<uint8_t>(block >> 16);
      trailer[1] = static_cast<uint8_t>(block >> 8);
      trailer[2] = static_cast<uint8_t>(block);
    }
  }

  const std::vector<ChannelPacket>& packets() const { return packets_; }

 private:
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<int> block_of_;
  std::vector<ChannelPacket> packets_;
};

void SetCounters(benchmark::State& state, int64_t packets, int64_t blocks) {
  state.counters["per_packet"] = benchmark::Counter(
      static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProcessChannelPacket(benchmark::State& state) {
  Stream stream(static_cast<int>(state.range(0)));
  ChannelDecoder decoder(ChannelPacket::kMaxNumPacketsInBlock);
  std::vector<ContentPacket> content_packets;
  content_packets.reserve(kNumSourcePackets);
  int block_id = 0;
  bool has_loss = false;
  int64_t packets = 0;
  int64_t recovered_blocks = 0;
  int64_t incomplete_blocks = 0;
  int pass = 0;
  auto count_block = [&]() {
    if (content_packets.empty()) return;
    bool complete = content_packets.size() == kNumSourcePackets;
    for (const ContentPacket& entry : content_packets) complete = complete && entry.IsValid();
    ++(complete ? recovered_blocks : incomplete_blocks);
  };
  for (auto _ : state) {
    state.PauseTiming();
    stream.Renumber(pass++);
    state.ResumeTiming();
    for (const ChannelPacket& packet : stream.packets()) {
      if (!decoder.ProcessChannelPacket(packet, &content_packets, &block_id, &has_loss)) {
        count_block();
        benchmark::DoNotOptimize(
            decoder.ProcessChannelPacket(packet, &content_packets, &block_id, &has_loss));
      }
      count_block();
      benchmark::DoNotOptimize(content_packets.data());
    }
    packets += static_cast<int64_t>(stream.packets().size());
  }
  SetCounters(state, packets, recovered_blocks);
  state.counters["incomplete_blocks"] = static_cast<double>(incomplete_blocks);
}
BENCHMARK(BM_ProcessChannelPacket)->ArgName("loss_percent")->Arg(10)->Arg(0);

// The floor: one copy of each received payload into its slot, nothing else.
void BM_MemcpyPayloadBaseline(benchmark::State& state) {
  Stream stream(static_cast<int>(state.range(0)));
  std::vector<uint8_t> slots(static_cast<size_t>(ChannelPacket::kMaxNumPacketsInBlock) *
                             ChannelPacket::kMaxLength);
  int64_t packets = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    for (const ChannelPacket& packet : stream.packets()) {
      std::memcpy(slots.data() + packet.packet_id() * ChannelPacket::kMaxLength, packet.payload(),
                  static_cast<size_t>(packet.payload_length()));
    }
    benchmark::ClobberMemory();
    packets += static_cast<int64_t>(stream.packets().size());
    blocks += kNumBlocks;
  }
  SetCounters(state, packets, blocks);
}
BENCHMARK(BM_MemcpyPayloadBaseline)->ArgName("loss_percent")->Arg(10)->Arg(0);

}  // namespace
}  // namespace cloud::zentrik::media::video

int main(int argc, char** argv) {
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"ProcessChannelPacket / one payload copy, 0 % loss",
        "BM_ProcessChannelPacket/loss_percent:0", "BM_MemcpyPayloadBaseline/loss_percent:0",
        "per packet"},
       {"ProcessChannelPacket / one payload copy, 10 % loss",
        "BM_ProcessChannelPacket/loss_percent:10", "BM_MemcpyPayloadBaseline/loss_percent:10",
        "per packet"}},
      cloud::zentrik::bench::Figure::kCounter, {}, "per_packet");
}
