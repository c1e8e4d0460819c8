// The whole receive pipeline in-process, per datagram, beside a baseline of
// one bare AES-GCM open and one copy per datagram measured in the same run.
//
// The reference server's sender seals the sample clip (one block per frame,
// 20% repair packets, the player's 75 packets per block) and its fault
// injector drops 10% of the datagrams at random, from a fixed seed. Every
// benchmark iteration is one pass over the clip; the sender makes each pass
// before it is timed, with block ids continuing from the previous pass, so
// the decoders always see a later block and a new loss pattern.
//
// The pipeline does per datagram what the video player's receive loop does:
// copy it into the receive array (standing in for the socket, which writes
// there), parse it as a ChannelPacket, open it in place, hand it to the
// ChannelDecoder (resubmitting the packet that begins a later block) and count
// its bytes in the StatusReporter; per emitted block it depacketizes the
// frame, asks the ContentDecoder, calls a no-op renderer for a decodable
// frame, takes the status report in place into the player's Signal and
// serializes it into a send array (sealing and sending it belong to the send
// path and are left out).
//
// Baselines, over the same passes:
//  - BM_BaselineOpenAndCopy, the baseline of the goal: each datagram copied
//    into the receive array and its own payload opened there with a bare
//    EVP context whose key is set once (the same bytes the pipeline copies
//    and opens, nothing else);
//  - BM_BaselineOpen532AndCopy532, a comparison: per datagram one 532-byte
//    copy and one bare open of a 532-byte sealed payload, whatever the
//    datagram's size (more than the pipeline opens for a shorter one).
//
// Counters (per_datagram in seconds, SI prefixes: n = ns): per_datagram,
// allocs_per_datagram (every heap allocation inside the timed passes: C++,
// OpenSSL, protobuf; goal 0), allocs_in_first_pass (the untimed pass that
// precedes them), log_lines_per_datagram (lines the pipeline wrote to the
// log), frames_rendered and frames per pass. Before timing, one
// pass is checked against the clip: every rendered frame must be the access
// unit the sender sent under that block id, byte for byte.
//
// With statistics, the pipeline also keeps the video player's statistics as
// the player does (the same recorder, the same calls: per datagram, per
// receive batch of 32 datagrams, per frame) and publishes them at the same
// points; BM_PipelineWithStatsRead1kHz adds a thread that takes a snapshot
// every millisecond while the passes run. Its figure against
// BM_PipelineWithStats is the cost of being read (goal <= 1.02), and
// allocs_per_datagram stays 0 with the reader running.
//
// The pipeline logs (e.g. a block that could not be rebuilt); run with
// 2>/dev/null to keep those lines off the terminal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_gcm_opener.h"
#include "bench/periodic_reader.h"
#include "bench/ratio_summary.h"
#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/video/channel_decoder.h"
#include "media/video/channel_packet.h"
#include "media/video/channel_packet_cryptor.h"
#include "media/video/content_decoder.h"
#include "media/video/depacketizer.h"
#include "media/video/h264_frame.h"
#include "media/video/status_reporter.h"
#include "media/video_player_stats.h"
#include "platform/android_log_observer.h"
#include "proto/control.pb.h"
#include "server/clip.h"
#include "server/sender.h"

namespace cloud::zentrik::media::video {
namespace {

using bench::HeapAllocations;

constexpr char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr double kLossRate = 0.1;
constexpr uint64_t kLossSeed = 1313;
// The player's defaults.
constexpr int kMaxFrameLength = 65536;
constexpr int kMaxNumChannelPackets = 75;
constexpr int kFullPayloadLength = 532;
constexpr int kTrailerLength = ChannelPacket::kTrailerLength;
constexpr int kTagLength = kChannelPacketTagLength;

int64_t g_log_lines = 0;

void CountLogLine(void*, int, const char*, const char*) { ++g_log_lines; }

const server::Clip& SampleClip() {
  static const server::Clip* clip = [] {
    auto* loaded = new server::Clip;
    if (!loaded->Load(ZENTRIK_CLIP_PATH)) std::abort();
    return loaded;
  }();
  return *clip;
}

// The datagrams of one pass over the clip, back to back.
struct Pass {
  std::vector<uint8_t> bytes;
  std::vector<int> offsets;
  std::vector<int> lengths;
  // The first block id of the pass.
  uint32_t first_block_id = 0;
  int num_frames = 0;

  size_t size() const { return lengths.size(); }
  const uint8_t* datagram(size_t i) const { return bytes.data() + offsets[i]; }
};

// Makes consecutive passes with the reference server's sender.
class PassMaker {
 public:
  PassMaker() : sender_(Options()) {
    if (!sender_.Init()) std::abort();
  }

  void Next(Pass* pass) {
    pass->bytes.clear();
    pass->offsets.clear();
    pass->lengths.clear();
    pass->first_block_id = sender_.next_block_id();
    pass->num_frames = 0;
    datagrams_.clear();
    for (const server::AccessUnit& unit : SampleClip().access_units()) {
      if (!sender_.SendFrame(unit, &datagrams_)) std::abort();
      ++pass->num_frames;
    }
    sender_.Flush(&datagrams_);
    for (const std::vector<uint8_t>& datagram : datagrams_) {
      pass->offsets.push_back(static_cast<int>(pass->bytes.size()));
      pass->lengths.push_back(static_cast<int>(datagram.size()));
      pass->bytes.insert(pass->bytes.end(), datagram.begin(), datagram.end());
    }
  }

 private:
  static server::SenderOptions Options() {
    server::SenderOptions options;
    options.encryption = true;
    options.key = kKeyHex;
    options.max_packets_per_block = kMaxNumChannelPackets;
    options.frame_rate = 0;
    options.faults.seed = kLossSeed;
    options.faults.loss_rate = kLossRate;
    return options;
  }

  server::Sender sender_;
  std::vector<std::vector<uint8_t>> datagrams_;
};

// The receive loop's stages with their arrays, allocated up front as the
// player does.
class Pipeline {
 public:
  using Renderer = std::function<void(const uint8_t* data, int length, uint32_t frame_number)>;

  Pipeline()
      : receive_storage_(new uint8_t[ChannelPacket::kMaxLength]()),
        receive_buffer_(receive_storage_.get(), ChannelPacket::kMaxLength),
        send_storage_(new uint8_t[ChannelPacket::kMaxLength]()),
        channel_decoder_(kMaxNumChannelPackets),
        depacketizer_(kMaxFrameLength) {
    if (!cryptor_.Init(kDecryptorMode, HexStringToBytes(kKeyHex))) std::abort();
    content_packets_.reserve(kMaxNumChannelPackets);
    channel_decoder_.set_defer_decoding(false);
  }

  void set_renderer(Renderer renderer) { renderer_ = std::move(renderer); }
  // Keeps statistics in |stats| from now on, as the player does.
  void set_stats(VideoPlayerStatsRecorder* stats) { stats_ = stats; }

  // Not inlined, so that a profiler can be pointed at it
  // (valgrind --tool=callgrind --toggle-collect='*ProcessPass*').
  __attribute__((noinline)) void ProcessPass(const Pass& pass) {
    for (size_t i = 0; i < pass.size(); ++i) ProcessDatagram(pass.datagram(i), pass.lengths[i]);
  }

  int64_t frames_rendered() const { return frames_rendered_; }
  int64_t invalid_packets() const { return invalid_packets_; }

 private:
  // The player takes datagrams kReceiveBatch at a time: it publishes before
  // each receive and reads the clock after it.
  static constexpr int kReceiveBatch = 32;

  void ProcessDatagram(const uint8_t* datagram, int length) {
    if (stats_ != nullptr && batch_left_-- == 0) {
      stats_->Publish(&channel_decoder_.stats());
      stats_->BatchReceived();
      batch_left_ = kReceiveBatch - 1;
    }
    std::memcpy(receive_storage_.get(), datagram, static_cast<size_t>(length));
    if (stats_ != nullptr) stats_->DatagramReceived(length);
    ChannelPacket packet(receive_buffer_, length);
    if (!packet.IsValid()) {
      if (stats_ != nullptr) stats_->DatagramMalformed();
    } else {
      packet = cryptor_.Decrypt(packet, &receive_buffer_);
      if (!packet.IsValid() && stats_ != nullptr) stats_->DatagramFailedDecryption();
    }
    if (!packet.IsValid()) {
      ++invalid_packets_;
      return;
    }
    if (stats_ != nullptr) stats_->ValidPacket(static_cast<uint32_t>(packet.block_id()));
    for (;;) {
      int block_id = 0;
      bool loss = false;
      const bool consumed =
          channel_decoder_.ProcessChannelPacket(packet, &content_packets_, &block_id, &loss);
      if (consumed) status_reporter_.AddBytes(packet.length());
      if (loss) status_reporter_.MarkLoss();
      if (!content_packets_.empty()) {
        HandleFrame(*depacketizer_.Depacketize(content_packets_, static_cast<uint32_t>(block_id)));
      }
      if (consumed) break;
    }
  }

  void HandleFrame(const H264Frame& frame) {
    const FrameInformation* info = nullptr;
    int render_length = 0;
    if (content_decoder_.Process(frame, &info, &render_length)) {
      ++frames_rendered_;
      if (stats_ != nullptr) stats_->FrameRendered(frame.id(), info->key_frame);
      if (renderer_) {
        renderer_(frame.data(), render_length, (info->flags & 1u) != 0 ? 0 : frame.id());
      }
    } else if (stats_ != nullptr) {
      stats_->FrameWithheld(frame.complete());
    }
    status_reporter_.SetFrameIds(content_decoder_.last_decodable_frame_id(),
                                 content_decoder_.last_undecodable_frame_id());
    status_reporter_.TakeReport(status_signal_.mutable_video_status());
    const size_t size = status_signal_.ByteSizeLong();
    if (size > static_cast<size_t>(ChannelPacket::kMaxLength)) std::abort();
    status_signal_.SerializeWithCachedSizesToArray(send_storage_.get());
    benchmark::DoNotOptimize(send_storage_[0]);
    if (stats_ != nullptr) stats_->StatusReportSent();
  }

  std::unique_ptr<uint8_t[]> receive_storage_;
  ByteBuffer receive_buffer_;
  std::unique_ptr<uint8_t[]> send_storage_;
  ChannelPacketCryptor cryptor_;
  ChannelDecoder channel_decoder_;
  Depacketizer depacketizer_;
  ContentDecoder content_decoder_;
  StatusReporter status_reporter_;
  std::vector<ContentPacket> content_packets_;
  proto::Signal status_signal_;
  Renderer renderer_;
  VideoPlayerStatsRecorder* stats_ = nullptr;
  int batch_left_ = 0;
  int64_t frames_rendered_ = 0;
  int64_t invalid_packets_ = 0;
};

Nonce TrailerNonce(const uint8_t* trailer) {
  Nonce nonce = 0;
  for (int i = 0; i < kTrailerLength; ++i) nonce = (nonce << 8) | trailer[i];
  return nonce;
}

// Runs |body| over one new pass per iteration and times only the body.
template <typename Body>
void RunPasses(benchmark::State& state, Body body) {
  PassMaker maker;
  Pass pass;
  int64_t datagrams = 0;
  int64_t allocations = 0;
  int64_t frames = 0;
  double seconds = 0;
  // One untimed pass first: what the stages set up on their first frame
  // (the status signal's report, this thread's log line) is not counted as
  // streaming, but is reported.
  maker.Next(&pass);
  const int64_t warm_up_before = HeapAllocations();
  body(pass);
  state.counters["allocs_in_first_pass"] = static_cast<double>(HeapAllocations() - warm_up_before);
  const int64_t log_lines_before = g_log_lines;
  std::vector<double> per_datagram_of_pass;
  for (auto _ : state) {
    maker.Next(&pass);
    const int64_t allocations_before = HeapAllocations();
    const auto start = std::chrono::steady_clock::now();
    body(pass);
    const auto end = std::chrono::steady_clock::now();
    allocations += HeapAllocations() - allocations_before;
    const double elapsed = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    datagrams += static_cast<int64_t>(pass.size());
    frames += pass.num_frames;
    per_datagram_of_pass.push_back(elapsed / static_cast<double>(pass.size()));
  }
  // The median pass: a pass during which the thread lost its core to
  // another does not move it.
  std::sort(per_datagram_of_pass.begin(), per_datagram_of_pass.end());
  state.counters["per_datagram_median_pass"] =
      per_datagram_of_pass.empty() ? 0 : per_datagram_of_pass[per_datagram_of_pass.size() / 2];
  const double passes = static_cast<double>(state.iterations());
  // Timed seconds only: the CPU time the library would divide by includes
  // making the passes.
  state.counters["per_datagram"] = seconds / static_cast<double>(datagrams);
  state.counters["allocs_per_datagram"] =
      static_cast<double>(allocations) / static_cast<double>(datagrams);
  state.counters["log_lines_per_datagram"] =
      static_cast<double>(g_log_lines - log_lines_before) / static_cast<double>(datagrams);
  state.counters["datagrams_per_pass"] = static_cast<double>(datagrams) / passes;
  state.counters["frames_per_pass"] = static_cast<double>(frames) / passes;
}

// One pass through a fresh pipeline whose renderer compares every frame with
// the access unit sent under that block id. False, with a message, on any
// difference or when nothing is rendered.
bool PipelineRendersTheClip() {
  PassMaker maker;
  Pass pass;
  maker.Next(&pass);
  const auto& units = SampleClip().access_units();
  int64_t mismatches = 0;
  int64_t rendered = 0;
  Pipeline pipeline;
  pipeline.set_renderer([&](const uint8_t* data, int length, uint32_t frame_number) {
    ++rendered;
    const std::vector<uint8_t>& unit = units[frame_number % units.size()].bytes;
    if (static_cast<size_t>(length) != unit.size() ||
        std::memcmp(data, unit.data(), unit.size()) != 0) {
      ++mismatches;
    }
  });
  pipeline.ProcessPass(pass);
  if (mismatches != 0 || rendered == 0 || pipeline.invalid_packets() != 0) {
    std::fprintf(stderr, "pipeline check failed: %lld of %lld frames differ, %lld invalid\n",
                 static_cast<long long>(mismatches), static_cast<long long>(rendered),
                 static_cast<long long>(pipeline.invalid_packets()));
    return false;
  }
  return true;
}

// kKeptAndWoken: a thread wakes at 1 kHz but reads nothing, to tell what the
// operating system's wake-ups cost apart from what reading does.
enum class Stats { kNone, kKept, kKeptAndWoken, kKeptAndRead };

// per_datagram_median_pass of every call of a variant's benchmark, with its
// iteration count: the calls that only estimate how many iterations to run
// have fewer than the repetitions, which all run the same number.
std::map<Stats, std::vector<std::pair<int64_t, double>>> g_median_passes;

// The median over the calls with the most iterations.
double MedianOfRepetitions(const std::vector<std::pair<int64_t, double>>& calls) {
  int64_t most = 0;
  for (const auto& call : calls) most = std::max(most, call.first);
  std::vector<double> values;
  for (const auto& call : calls) {
    if (call.first == most) values.push_back(call.second);
  }
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The variants' median passes against the one that keeps statistics
// unread, the median over their repetitions.
void PrintMedianPassRatios() {
  const double kept = MedianOfRepetitions(g_median_passes[Stats::kKept]);
  if (kept <= 0) return;
  const struct {
    Stats stats;
    const char* label;
  } variants[] = {{Stats::kNone, "without the player's recorder"},
                  {Stats::kKeptAndWoken, "a thread woken at 1 kHz, reading nothing"},
                  {Stats::kKeptAndRead, "statistics read at 1 kHz (goal <= 1.02)"}};
  std::printf("Median pass against statistics kept and not read (%.1f ns per datagram):\n",
              kept * 1e9);
  for (const auto& variant : variants) {
    const double median = MedianOfRepetitions(g_median_passes[variant.stats]);
    if (median > 0) {
      std::printf("  %-58s %10.4f   (%.1f ns)\n", variant.label, median / kept, median * 1e9);
    }
  }
}

// |summarised|: the run's median pass goes into the summary of the variants.
void PipelineBenchmark(benchmark::State& state, Stats stats, bool summarised = true) {
  if (!PipelineRendersTheClip()) return state.SkipWithError("rendered frames differ from the clip");
  Pipeline pipeline;
  VideoPlayerStatsRecorder recorder;
  std::unique_ptr<bench::PeriodicReader> reader;
  if (stats != Stats::kNone) {
    recorder.StartRun(0);
    pipeline.set_stats(&recorder);
  }
  if (stats == Stats::kKeptAndRead) {
    reader = std::make_unique<bench::PeriodicReader>(
        [&recorder] { benchmark::DoNotOptimize(recorder.Snapshot().datagrams_received); });
  } else if (stats == Stats::kKeptAndWoken) {
    reader = std::make_unique<bench::PeriodicReader>([] {});
  }
  int64_t sink = 0;
  pipeline.set_renderer([&sink](const uint8_t* data, int length, uint32_t frame_number) {
    sink += length + frame_number + data[0];
  });
  RunPasses(state, [&](const Pass& pass) { pipeline.ProcessPass(pass); });
  benchmark::DoNotOptimize(sink);
  state.counters["frames_rendered"] = benchmark::Counter(
      static_cast<double>(pipeline.frames_rendered()) / static_cast<double>(state.iterations()));
  if (reader != nullptr) state.counters["stats_reads_per_s"] = reader->reads_per_second();
  if (summarised) {
    g_median_passes[stats].emplace_back(state.iterations(),
                                        state.counters["per_datagram_median_pass"]);
  }
  if (stats != Stats::kNone) recorder.EndRun(0);
  if (stats != Stats::kNone && recorder.Snapshot().frames_rendered != pipeline.frames_rendered()) {
    state.SkipWithError("statistics disagree with the pipeline");
  }
  if (pipeline.invalid_packets() != 0) state.SkipWithError("invalid packets");
}

void BM_Pipeline(benchmark::State& state) { PipelineBenchmark(state, Stats::kNone); }
BENCHMARK(BM_Pipeline)->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_PipelineWithStats(benchmark::State& state) { PipelineBenchmark(state, Stats::kKept); }
BENCHMARK(BM_PipelineWithStats)->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_PipelineWithStatsWoken1kHz(benchmark::State& state) {
  PipelineBenchmark(state, Stats::kKeptAndWoken);
}
BENCHMARK(BM_PipelineWithStatsWoken1kHz)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

void BM_PipelineWithStatsRead1kHz(benchmark::State& state) {
  PipelineBenchmark(state, Stats::kKeptAndRead);
}
BENCHMARK(BM_PipelineWithStatsRead1kHz)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

// The same with the standard error copy of each log line switched off (as
// the soak test does): what the pipeline costs besides writing its lines.
// Not the goal's figure; it shows how much of it the log lines take.
void BM_PipelineWithoutStderrLines(benchmark::State& state) {
  std::streambuf* const saved = std::cerr.rdbuf(nullptr);
  PipelineBenchmark(state, Stats::kNone, false);
  std::cerr.rdbuf(saved);
  std::cerr.clear();
}
BENCHMARK(BM_PipelineWithoutStderrLines)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

void BM_BaselineOpenAndCopy(benchmark::State& state) {
  std::vector<uint8_t> receive(ChannelPacket::kMaxLength);
  bench::BareGcmOpener opener(HexStringToBytes(kKeyHex), kTagLength, kChannelPacketNoncePrefix);
  bool ok = true;
  RunPasses(state, [&](const Pass& pass) {
    for (size_t i = 0; i < pass.size(); ++i) {
      const int length = pass.lengths[i];
      std::memcpy(receive.data(), pass.datagram(i), static_cast<size_t>(length));
      const int sealed_length = length - kTrailerLength;
      ok &= opener.Open(receive.data(), sealed_length - kTagLength,
                        TrailerNonce(receive.data() + sealed_length), receive.data());
    }
    benchmark::DoNotOptimize(receive.data());
  });
  if (!ok) state.SkipWithError("open failed");
}
BENCHMARK(BM_BaselineOpenAndCopy)->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_BaselineOpen532AndCopy532(benchmark::State& state) {
  // One sealed 532-byte payload, opened again and again.
  const std::string key = HexStringToBytes(kKeyHex);
  constexpr Nonce kNonce = 0x010203040506;
  std::vector<uint8_t> sealed(kFullPayloadLength + kTagLength);
  {
    std::vector<uint8_t> plain(kFullPayloadLength, 0x5a);
    AesGcmCryptor sealer;
    int length = 0;
    if (!sealer.Init(key, kTagLength, kChannelPacketNoncePrefix) ||
        !sealer.Seal(plain.data(), kFullPayloadLength, nullptr, 0, kNonce, sealed.data(),
                     &length)) {
      return state.SkipWithError("seal failed");
    }
  }
  std::vector<uint8_t> receive(ChannelPacket::kMaxLength);
  std::vector<uint8_t> plain(kFullPayloadLength);
  bench::BareGcmOpener opener(HexStringToBytes(kKeyHex), kTagLength, kChannelPacketNoncePrefix);
  bool ok = true;
  RunPasses(state, [&](const Pass& pass) {
    for (size_t i = 0; i < pass.size(); ++i) {
      // The pass holds at least 532 bytes after every datagram but the last
      // few; those copy from the start instead.
      const size_t offset = static_cast<size_t>(pass.offsets[i]);
      const uint8_t* source = offset + kFullPayloadLength <= pass.bytes.size()
                                  ? pass.bytes.data() + offset
                                  : pass.bytes.data();
      std::memcpy(receive.data(), source, kFullPayloadLength);
      ok &= opener.Open(sealed.data(), kFullPayloadLength, kNonce, plain.data());
    }
    benchmark::DoNotOptimize(receive.data());
    benchmark::DoNotOptimize(plain.data());
  });
  if (!ok) state.SkipWithError("open failed");
}
BENCHMARK(BM_BaselineOpen532AndCopy532)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cloud::zentrik::media::video

int main(int argc, char** argv) {
  cloud::zentrik::platform::SetAndroidLogObserver(cloud::zentrik::media::video::CountLogLine,
                                                  nullptr);
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"pipeline / copy and bare open of each datagram's payload",
        "BM_Pipeline/repeats:5/manual_time", "BM_BaselineOpenAndCopy/repeats:5/manual_time",
        "goal <= 1.5"},
       {"pipeline / one 532-byte copy and bare open per datagram",
        "BM_Pipeline/repeats:5/manual_time", "BM_BaselineOpen532AndCopy532/repeats:5/manual_time",
        "comparison: more than the pipeline's own opens"},
       {"same, without the stderr copy of log lines",
        "BM_PipelineWithoutStderrLines/repeats:5/manual_time",
        "BM_BaselineOpenAndCopy/repeats:5/manual_time", "for comparison"},
       {"with statistics read at 1 kHz / with statistics, no reader",
        "BM_PipelineWithStatsRead1kHz/repeats:5/manual_time",
        "BM_PipelineWithStats/repeats:5/manual_time", "goal <= 1.02"},
       {"with statistics read at 1 kHz / a thread woken at 1 kHz that reads nothing",
        "BM_PipelineWithStatsRead1kHz/repeats:5/manual_time",
        "BM_PipelineWithStatsWoken1kHz/repeats:5/manual_time", "for comparison"},
       {"with statistics, no reader / without the player's recorder",
        "BM_PipelineWithStats/repeats:5/manual_time", "BM_Pipeline/repeats:5/manual_time",
        "for comparison"}},
      cloud::zentrik::bench::Figure::kCounter,
      [] {
        std::printf("Heap allocations counted over the whole run: %lld\n",
                    static_cast<long long>(cloud::zentrik::bench::HeapAllocations()));
        cloud::zentrik::media::video::PrintMedianPassRatios();
      },
      "per_datagram");
}
