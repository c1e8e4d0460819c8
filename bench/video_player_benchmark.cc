// The video player's receive rate over loopback, beside a bare receive loop
// measured in the same run, and the time from a frame's last datagram to its
// renderer call.
//
// The reference server's sender pre-builds every datagram of the sample clip
// (one block per frame, 20% repair packets, the clip repeated kClipLoops
// times with growing block ids). The baseline receiver does only what the
// player does to get a datagram: a non-blocking receive while datagrams are
// queued, a poll only when none is. Two ways of feeding them:
//
//  - Streaming: a server socket sends as fast as the receiver takes the
//    datagrams, never more than kWindow beyond the last frame the receiver
//    finished, so the receive queue never overflows. On loopback the sender
//    does most of the kernel's work and bounds both receivers; the figure
//    shows that the player keeps up with the fastest sender without loss.
//  - Draining: the receiver is held (the player inside its renderer) while
//    the server queues the next chunk of frames, then released; only the
//    time spent draining counts. This is the receiver's own capacity. Its
//    baseline receives in batches as the player does and sends the one
//    report per frame the player must send; for the sealed player it also
//    opens every datagram with a bare AES-GCM open and seals every report
//    with a bare seal. The plain receive loops
//    (with and without the reports) are comparison rows.
//
// Each player figure is also measured with a thread that takes a snapshot of
// the player's statistics every millisecond (an app's statistics overlay at
// 1 kHz): the ratio of the two is what being read costs the receive path
// (goal <= 1.02). Draining also counts the heap allocations of the timed
// chunks, readers running, per datagram (goal 0).
//
// The program prints the ratios to the baselines at the end, from the median
// rate of each benchmark's repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_gcm_opener.h"
#include "bench/periodic_reader.h"
#include "bench/ratio_summary.h"
#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/signal_cryptor.h"
#include "media/common/socket_util.h"
#include "media/common/udp_socket.h"
#include "media/video/channel_packet.h"
#include "media/video/channel_packet_cryptor.h"
#include "media/video_player.h"
#include "server/bound_udp_socket.h"
#include "server/clip.h"
#include "server/sender.h"

namespace cloud::zentrik::media {
namespace {

using server::BoundUdpSocket;

constexpr char kKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr int kClipLoops = 5;
// Datagrams allowed beyond the last finished frame: the largest frame of the
// clip must fit, and the whole window must fit the default receive buffer.
constexpr size_t kWindow = 100;
// A receiver that makes no progress for this long has lost a datagram.
constexpr int64_t kStallMs = 2000;
// About the size of a status report of this stream, clear and sealed (the
// signal envelope adds a 16-byte tag, the 4-byte prefix and the 8-byte
// nonce).
constexpr int kClearReportLength = 24;
constexpr int kSealedReportLength = kClearReportLength + 28;

struct PrebuiltStream {
  std::vector<std::vector<uint8_t>> datagrams;
  // frame_end[i]: index one past the last datagram of frame i.
  std::vector<size_t> frame_end;
  int num_frames() const { return static_cast<int>(frame_end.size()); }
};

const PrebuiltStream& Stream(bool encryption) {
  static std::map<bool, PrebuiltStream> streams;
  PrebuiltStream& stream = streams[encryption];
  if (!stream.datagrams.empty()) return stream;
  server::Clip clip;
  if (!clip.Load(ZENTRIK_CLIP_PATH)) std::abort();
  server::SenderOptions options;
  options.encryption = encryption;
  options.key = kKey;
  options.frame_rate = 0;
  server::Sender sender(options);
  if (!sender.Init()) std::abort();
  for (int loop = 0; loop < kClipLoops; ++loop) {
    for (const server::AccessUnit& unit : clip.access_units()) {
      if (!sender.SendFrame(unit, &stream.datagrams)) std::abort();
      stream.frame_end.push_back(stream.datagrams.size());
    }
  }
  return stream;
}

// The server end: learns the receiver's address from its first datagram,
// then sends the pre-built stream.
class StreamServer {
 public:
  StreamServer() {
    if (!socket_.Bind("127.0.0.1", 0)) std::abort();
  }
  int port() const { return socket_.port(); }

  bool AwaitClient() {
    uint8_t buffer[2048];
    return socket_.Receive(buffer, sizeof(buffer), 5000, &client_) >= 0;
  }

  // Sends every datagram, never more than kWindow beyond the end of the
  // last frame the receiver finished. False when the receiver stalled.
  bool SendWithinWindow(const PrebuiltStream& stream, const std::atomic<int>& finished_frames) {
    size_t next = 0;
    int64_t progress_ms = MonotonicMillis();
    int last_finished = -1;
    while (next < stream.datagrams.size()) {
      const int finished = finished_frames.load(std::memory_order_acquire);
      if (finished != last_finished) {
        last_finished = finished;
        progress_ms = MonotonicMillis();
      }
      const size_t allowed = (finished > 0 ? stream.frame_end[finished - 1] : 0) + kWindow;
      if (next >= allowed) {
        if (MonotonicMillis() - progress_ms > kStallMs) return false;
        std::this_thread::yield();
        continue;
      }
      Send(stream.datagrams[next++]);
    }
    return true;
  }

  // Sends one frame; returns the time taken right before its last datagram.
  int64_t SendFrame(const PrebuiltStream& stream, int frame) {
    const size_t begin = frame == 0 ? 0 : stream.frame_end[frame - 1];
    const size_t end = stream.frame_end[frame];
    for (size_t i = begin; i + 1 < end; ++i) Send(stream.datagrams[i]);
    const int64_t last_sent_us = MonotonicMicros();
    Send(stream.datagrams[end - 1]);
    return last_sent_us;
  }

  void SendRange(const PrebuiltStream& stream, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) Send(stream.datagrams[i]);
  }

  // Drops whatever the receiver sent (registrations, status reports).
  void Drain() {
    uint8_t buffer[2048];
    while (socket_.Receive(buffer, sizeof(buffer), 0, nullptr) >= 0) {
    }
  }

 private:
  void Send(const std::vector<uint8_t>& datagram) {
    socket_.SendTo(datagram.data(), static_cast<int>(datagram.size()), client_);
  }

  BoundUdpSocket socket_;
  sockaddr_in client_{};
};

bool AwaitCount(const std::atomic<int>& count, int target, int64_t timeout_ms) {
  const int64_t deadline = MonotonicMillis() + timeout_ms;
  while (count.load(std::memory_order_acquire) < target) {
    if (MonotonicMillis() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

VideoPlayerOptions PlayerOptions(int port, bool encryption) {
  VideoPlayerOptions options;
  options.port = port;
  options.key = kKey;
  options.params.set_encryption_enabled(encryption);
  options.params.set_frame_timeout_ms(-1);
  options.params.set_first_frame_timeout_ms(0);
  // Only reached when the queue is empty; short so that Stop is quick.
  options.params.set_receive_timeout_ms(5);
  return options;
}

// A reader of |player|'s statistics at 1 kHz when |read| is set.
std::unique_ptr<bench::PeriodicReader> MaybeReader(bool read, const VideoPlayer& player) {
  if (!read) return nullptr;
  return std::make_unique<bench::PeriodicReader>(
      [&player] { benchmark::DoNotOptimize(player.stats().datagrams_received); });
}

// " read at 1 kHz" for the rates of runs with a reader.
std::string ReadSuffix(bool read) { return read ? ", read at 1 kHz" : ""; }

// Datagrams per second of each benchmark, for the ratios printed at the end.
// Every run's (one per repetition); the ratios use the median.
std::map<std::string, std::vector<double>> g_rates;

double MedianRate(const std::string& key) {
  const auto found = g_rates.find(key);
  if (found == g_rates.end() || found->second.empty()) return 0;
  std::vector<double> rates = found->second;
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

void ReportRate(benchmark::State& state, const std::string& key, int64_t datagrams,
                double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(datagrams) / seconds : 0;
  state.counters["datagrams_per_s"] = rate;
  g_rates[key].push_back(rate);
}

// Chunks of whole frames of at most kChunk datagrams (a larger frame is a
// chunk of its own); chunk_end_frame[c] is one past the last frame of chunk c.
constexpr size_t kChunk = 64;

std::vector<int> ChunkEnds(const PrebuiltStream& stream) {
  std::vector<int> ends;
  size_t chunk_begin = 0;
  for (int frame = 0; frame < stream.num_frames(); ++frame) {
    const bool last = frame + 1 == stream.num_frames();
    if (last || stream.frame_end[frame + 1] - chunk_begin > kChunk) {
      ends.push_back(frame + 1);
      chunk_begin = stream.frame_end[frame];
    }
  }
  return ends;
}

// Hand-over between the server thread and a receiver that is held between
// chunks. The receiver calls Drained(c) after the last frame of chunk c and
// is held until chunk c + 1 is queued; the time between its release and the
// next Drained call is its busy time.
class ChunkGate {
 public:
  void Drained(int chunk) {
    const int64_t now = MonotonicMicros();
    if (released_at_us_ >= 0) busy_us_ += now - released_at_us_;
    drained_.store(chunk, std::memory_order_release);
    while (queued_.load(std::memory_order_acquire) <= chunk && !abandon_.load()) {
      std::this_thread::yield();
    }
    released_at_us_ = MonotonicMicros();
  }
  // Server side: waits until chunk - 1 is drained (false after kStallMs).
  bool AwaitDrained(int chunk) {
    const int64_t deadline = MonotonicMillis() + kStallMs;
    while (drained_.load(std::memory_order_acquire) < chunk - 1) {
      if (MonotonicMillis() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void Queued(int chunk) { queued_.store(chunk, std::memory_order_release); }
  void Abandon() { abandon_.store(true); }
  bool abandoned() const { return abandon_.load(); }
  // Read after the receiver has finished.
  int64_t busy_us() const { return busy_us_; }

 private:
  std::atomic<int> drained_{-1};
  std::atomic<int> queued_{-1};
  std::atomic<bool> abandon_{false};
  // Receiver thread only.
  int64_t released_at_us_ = -1;
  int64_t busy_us_ = 0;
};

// Queues chunk after chunk, each once the receiver drained the one before.
// Returns the number of datagrams of the timed chunks (all but the first),
// or -1 when the receiver stalled.
int64_t FeedChunks(StreamServer* server, const PrebuiltStream& stream,
                   const std::vector<int>& chunk_ends, ChunkGate* gate) {
  int64_t timed = 0;
  for (size_t c = 0; c < chunk_ends.size(); ++c) {
    if (!gate->AwaitDrained(static_cast<int>(c))) return -1;
    const int first_frame = c == 0 ? 0 : chunk_ends[c - 1];
    const size_t begin = first_frame == 0 ? 0 : stream.frame_end[first_frame - 1];
    const size_t end = stream.frame_end[chunk_ends[c] - 1];
    server->SendRange(stream, begin, end);
    if (c > 0) timed += static_cast<int64_t>(end - begin);
    gate->Queued(static_cast<int>(c));
  }
  return gate->AwaitDrained(static_cast<int>(chunk_ends.size())) ? timed : -1;
}

// The baseline: a connected library socket receiving into one array.
void BM_BareLoopStreaming(benchmark::State& state) {
  const PrebuiltStream& stream = Stream(false);
  StreamServer server;
  UdpSocket socket;
  if (!socket.Connect("127.0.0.1", server.port())) std::abort();
  const uint8_t hello = 1;
  if (socket.Send(&hello, 1) != 1 || !server.AwaitClient()) std::abort();
  uint8_t storage[video::ChannelPacket::kMaxLength];
  ByteBuffer buffer(storage, sizeof(storage));

  int64_t datagrams = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> finished{0};
    std::atomic<bool> abandon{false};
    std::thread receiver([&] {
      size_t received = 0;
      int frame = 0;
      while (frame < stream.num_frames() && !abandon.load()) {
        buffer.set_position(0);
        int n = socket.Receive(&buffer, 0);
        if (n == kSocketApiOnTimeout) n = socket.Receive(&buffer, 5);
        if (n < 0) continue;
        ++received;
        while (frame < stream.num_frames() && received >= stream.frame_end[frame]) ++frame;
        finished.store(frame, std::memory_order_release);
      }
    });
    const int64_t start_us = MonotonicMicros();
    const bool sent = server.SendWithinWindow(stream, finished);
    const bool done = sent && AwaitCount(finished, stream.num_frames(), kStallMs);
    const int64_t end_us = MonotonicMicros();
    abandon.store(true);
    receiver.join();
    if (!done) {
      state.SkipWithError("datagrams lost");
      break;
    }
    state.SetIterationTime(static_cast<double>(end_us - start_us) / 1e6);
    seconds += static_cast<double>(end_us - start_us) / 1e6;
    datagrams += static_cast<int64_t>(stream.datagrams.size());
  }
  ReportRate(state, "bare loop, streaming", datagrams, seconds);
}
BENCHMARK(BM_BareLoopStreaming)->UseManualTime()->Unit(benchmark::kMillisecond);

// The player: open (when sealed), decode, assemble, decide, render and report
// every frame of the stream.
void PlayerStreaming(benchmark::State& state, bool read) {
  const bool encryption = state.range(0) != 0;
  const PrebuiltStream& stream = Stream(encryption);
  StreamServer server;
  VideoPlayer player(PlayerOptions(server.port(), encryption));
  const std::unique_ptr<bench::PeriodicReader> reader = MaybeReader(read, player);
  std::atomic<int> rendered{0};
  player.set_renderer([&](const uint8_t* data, int length, uint32_t) {
    benchmark::DoNotOptimize(data[length - 1]);
    rendered.fetch_add(1, std::memory_order_release);
  });

  int64_t datagrams = 0;
  double seconds = 0;
  for (auto _ : state) {
    rendered.store(0);
    std::thread run([&] { player.Start(); });
    if (!server.AwaitClient()) std::abort();
    const int64_t start_us = MonotonicMicros();
    const bool sent = server.SendWithinWindow(stream, rendered);
    const bool done = sent && AwaitCount(rendered, stream.num_frames(), kStallMs);
    const int64_t end_us = MonotonicMicros();
    player.Stop();
    run.join();
    server.Drain();
    if (!done || player.error() != kNoError) {
      state.SkipWithError("frames lost or run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(end_us - start_us) / 1e6);
    seconds += static_cast<double>(end_us - start_us) / 1e6;
    datagrams += static_cast<int64_t>(stream.datagrams.size());
  }
  ReportRate(
      state,
      (encryption ? "player sealed, streaming" : "player clear, streaming") + ReadSuffix(read),
      datagrams, seconds);
}

void BM_PlayerStreaming(benchmark::State& state) { PlayerStreaming(state, false); }
void BM_PlayerStreamingRead1kHz(benchmark::State& state) { PlayerStreaming(state, true); }
BENCHMARK(BM_PlayerStreaming)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerStreamingRead1kHz)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A draining baseline on a connected library socket: |take| receives what
// is queued into |socket| (one call of its own way, returning the number of
// datagrams taken, 0 for none) and the harness counts them, sends one
// datagram of |report_length| bytes after the last datagram of every frame
// when |report_length| > 0, as the player must, and holds the loop after
// each chunk. With |sealer| every report is first sealed as the sealed
// player must seal its own: kClearReportLength bytes with a 16-byte tag
// under a fresh nonce, behind the envelope's 12 bytes of prefix and nonce.
template <class Take>
void DrainingBaseline(benchmark::State& state, const PrebuiltStream& stream, const std::string& key,
                      int report_length, Take take, bench::BareGcmOpener* sealer = nullptr) {
  const std::vector<int> chunk_ends = ChunkEnds(stream);
  StreamServer server;
  UdpSocket socket;
  if (!socket.Connect("127.0.0.1", server.port())) std::abort();
  const uint8_t hello = 1;
  if (socket.Send(&hello, 1) != 1 || !server.AwaitClient()) std::abort();
  uint8_t report[64] = {};
  const uint8_t plain_report[kClearReportLength] = {};
  uint64_t report_nonce = 1;

  int64_t datagrams = 0;
  double seconds = 0;
  for (auto _ : state) {
    ChunkGate gate;
    bool taken_right = true;
    std::thread receiver([&] {
      size_t received = 0;
      int frame = 0;
      for (size_t c = 0; c < chunk_ends.size(); ++c) {
        const size_t chunk_end = stream.frame_end[chunk_ends[c] - 1];
        while (received < chunk_end && !gate.abandoned()) {
          const int n = take(&socket, &taken_right);
          for (int i = 0; i < n; ++i) {
            ++received;
            if (received == stream.frame_end[frame]) {
              // The player ends its run when a report cannot be sent; on
              // loopback that never happens, so the baseline need not cope.
              if (sealer != nullptr &&
                  !sealer->Seal(plain_report, kClearReportLength, report_nonce++, report + 12)) {
                std::abort();
              }
              if (report_length > 0 && socket.Send(report, report_length) != report_length) {
                std::abort();
              }
              ++frame;
            }
          }
        }
        gate.Drained(static_cast<int>(c));
      }
    });
    const int64_t timed = FeedChunks(&server, stream, chunk_ends, &gate);
    gate.Abandon();
    receiver.join();
    server.Drain();
    if (timed < 0 || !taken_right) {
      state.SkipWithError(taken_right ? "datagrams lost" : "a datagram did not open");
      break;
    }
    state.SetIterationTime(static_cast<double>(gate.busy_us()) / 1e6);
    seconds += static_cast<double>(gate.busy_us()) / 1e6;
    datagrams += timed;
  }
  ReportRate(state, key, datagrams, seconds);
}

// For comparison: a plain receive loop into one array, a non-blocking
// receive while datagrams are queued and a poll only when none is. With
// |reports| it also sends one datagram of a clear status report's size per
// frame: on loopback that send carries the server's receive work too.
void BareLoopDraining(benchmark::State& state, bool reports) {
  uint8_t storage[video::ChannelPacket::kMaxLength];
  ByteBuffer buffer(storage, sizeof(storage));
  DrainingBaseline(state, Stream(false),
                   reports ? "bare loop with reports, draining" : "bare loop, draining",
                   reports ? kClearReportLength : 0, [&](UdpSocket* socket, bool*) {
                     buffer.set_position(0);
                     int n = socket->Receive(&buffer, 0);
                     if (n == kSocketApiOnTimeout) n = socket->Receive(&buffer, 5);
                     return n < 0 ? 0 : 1;
                   });
}

void BM_BareLoopDraining(benchmark::State& state) { BareLoopDraining(state, false); }
void BM_BareLoopWithReportsDraining(benchmark::State& state) { BareLoopDraining(state, true); }
BENCHMARK(BM_BareLoopDraining)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoopWithReportsDraining)->UseManualTime()->Unit(benchmark::kMillisecond);

// The six trailer bytes as one big-endian number: the datagram's nonce.
Nonce TrailerNonce(const uint8_t* trailer) {
  Nonce nonce = 0;
  for (int i = 0; i < video::ChannelPacket::kTrailerLength; ++i) nonce = nonce << 8 | trailer[i];
  return nonce;
}

// Draining, the baseline of the goals: what the player cannot avoid doing
// with the datagrams besides decoding them. It takes them as the player does
// (up to kReceiveBatch at a time with one recvmmsg, each into its own
// 540-byte array, without waiting while any are queued and with the player's
// 5 ms wait when none is) and sends one report of the player's size after
// the last datagram of every frame. With |opens| the stream is sealed: every
// datagram is opened in place with a bare AES-GCM open of the linked crypto
// library (the key set once), and every report is sealed with a bare seal
// before it is sent, as the player must.
void BatchedDraining(benchmark::State& state, bool opens) {
  constexpr int kReceiveBatch = 32;
  std::vector<uint8_t> storage(kReceiveBatch * video::ChannelPacket::kMaxLength);
  std::vector<ByteBuffer> buffers;
  for (int i = 0; i < kReceiveBatch; ++i) {
    buffers.emplace_back(storage.data() + i * video::ChannelPacket::kMaxLength,
                         video::ChannelPacket::kMaxLength);
  }
  ByteBuffer* pointers[kReceiveBatch];
  for (int i = 0; i < kReceiveBatch; ++i) pointers[i] = &buffers[i];
  int lengths[kReceiveBatch];
  bench::BareGcmOpener opener(HexStringToBytes(kKey), video::kChannelPacketTagLength,
                              video::kChannelPacketNoncePrefix);
  // The player's signals: nonce prefix 2, the signal envelope's tag.
  bench::BareGcmOpener sealer(HexStringToBytes(kKey), kSignalTagLength, 2);
  DrainingBaseline(
      state, Stream(opens),
      opens ? "batched loop with reports, opens and seals, draining"
            : "batched loop with reports, draining",
      opens ? kSealedReportLength : kClearReportLength,
      [&](UdpSocket* socket, bool* opened) {
        for (ByteBuffer& buffer : buffers) buffer.set_position(0);
        int n = socket->ReceiveMany(pointers, kReceiveBatch, 0, lengths);
        if (n == kSocketApiOnTimeout) n = socket->ReceiveMany(pointers, kReceiveBatch, 5, lengths);
        for (int i = 0; opens && i < n; ++i) {
          uint8_t* datagram = buffers[i].data();
          const int sealed_length = lengths[i] - video::ChannelPacket::kTrailerLength;
          *opened &= opener.Open(datagram, sealed_length - video::kChannelPacketTagLength,
                                 TrailerNonce(datagram + sealed_length), datagram);
        }
        return n < 0 ? 0 : n;
      },
      opens ? &sealer : nullptr);
}

void BM_BatchedLoopDraining(benchmark::State& state) { BatchedDraining(state, false); }
void BM_BatchedLoopWithOpensDraining(benchmark::State& state) { BatchedDraining(state, true); }
BENCHMARK(BM_BatchedLoopDraining)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchedLoopWithOpensDraining)->UseManualTime()->Unit(benchmark::kMillisecond);

// Draining, the player: held inside its renderer after the last frame of
// each chunk.
void PlayerDraining(benchmark::State& state, bool read) {
  const bool encryption = state.range(0) != 0;
  const PrebuiltStream& stream = Stream(encryption);
  const std::vector<int> chunk_ends = ChunkEnds(stream);
  StreamServer server;
  VideoPlayer player(PlayerOptions(server.port(), encryption));
  const std::unique_ptr<bench::PeriodicReader> reader = MaybeReader(read, player);

  int64_t datagrams = 0;
  double seconds = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    ChunkGate gate;
    int rendered = 0;
    size_t chunk = 0;
    // From the end of the untimed first chunk to the end of the last.
    int64_t allocations_after_first_chunk = 0;
    player.set_renderer([&](const uint8_t*, int, uint32_t) {
      ++rendered;
      if (chunk < chunk_ends.size() && rendered == chunk_ends[chunk]) {
        if (chunk == 0) allocations_after_first_chunk = bench::HeapAllocations();
        gate.Drained(static_cast<int>(chunk++));
      }
    });
    std::thread run([&] { player.Start(); });
    if (!server.AwaitClient()) std::abort();
    const int64_t timed = FeedChunks(&server, stream, chunk_ends, &gate);
    allocations += bench::HeapAllocations() - allocations_after_first_chunk;
    gate.Abandon();
    player.Stop();
    run.join();
    server.Drain();
    if (timed < 0 || player.error() != kNoError) {
      state.SkipWithError("frames lost or run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(gate.busy_us()) / 1e6);
    seconds += static_cast<double>(gate.busy_us()) / 1e6;
    datagrams += timed;
  }
  ReportRate(state,
             (encryption ? "player sealed, draining" : "player clear, draining") + ReadSuffix(read),
             datagrams, seconds);
  state.counters["allocs_per_datagram"] =
      datagrams > 0 ? static_cast<double>(allocations) / static_cast<double>(datagrams) : 0;
  if (reader != nullptr) state.counters["stats_reads"] = static_cast<double>(reader->reads());
}

void BM_PlayerDraining(benchmark::State& state) { PlayerDraining(state, false); }
void BM_PlayerDrainingRead1kHz(benchmark::State& state) { PlayerDraining(state, true); }
BENCHMARK(BM_PlayerDraining)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerDrainingRead1kHz)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One frame at a time: from right before its last datagram is sent to the
// start of the renderer call, in microseconds.
void BM_FrameLatency(benchmark::State& state) {
  const bool encryption = state.range(0) != 0;
  const PrebuiltStream& stream = Stream(encryption);
  StreamServer server;
  VideoPlayer player(PlayerOptions(server.port(), encryption));
  std::atomic<int> rendered{0};
  std::vector<int64_t> rendered_at_us(stream.num_frames());
  player.set_renderer([&](const uint8_t*, int, uint32_t) {
    const int64_t now_us = MonotonicMicros();
    rendered_at_us[rendered.load(std::memory_order_relaxed)] = now_us;
    rendered.fetch_add(1, std::memory_order_release);
  });

  std::vector<int64_t> latencies_us;
  for (auto _ : state) {
    rendered.store(0);
    std::thread run([&] { player.Start(); });
    if (!server.AwaitClient()) std::abort();
    const int64_t start_us = MonotonicMicros();
    bool done = true;
    for (int frame = 0; frame < stream.num_frames() && done; ++frame) {
      const int64_t sent_us = server.SendFrame(stream, frame);
      done = AwaitCount(rendered, frame + 1, kStallMs);
      if (done) latencies_us.push_back(rendered_at_us[frame] - sent_us);
    }
    const int64_t end_us = MonotonicMicros();
    player.Stop();
    run.join();
    server.Drain();
    if (!done || player.error() != kNoError) {
      state.SkipWithError("frames lost or run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(end_us - start_us) / 1e6);
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = static_cast<double>(latencies_us[latencies_us.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(latencies_us[latencies_us.size() * 99 / 100]);
  state.counters["frames"] = static_cast<double>(latencies_us.size());
}
BENCHMARK(BM_FrameLatency)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace cloud::zentrik::media

int main(int argc, char** argv) {
  if (!cloud::zentrik::bench::StartBenchmarkProgram()) return 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using cloud::zentrik::media::MedianRate;
  const auto& rates = cloud::zentrik::media::g_rates;
  const struct {
    const char* player;
    const char* baseline;
    const char* judged;
  } ratios[] = {
      {"player clear, draining", "batched loop with reports, draining", "goal >= 0.9"},
      {"player sealed, draining", "batched loop with reports, opens and seals, draining",
       "goal >= 0.9"},
      {"player clear, streaming", "bare loop, streaming", "goal >= 0.9 (sender-bound)"},
      {"player sealed, streaming", "bare loop, streaming", "goal >= 0.9 (sender-bound)"},
      {"player clear, draining", "bare loop, draining", "comparison only"},
      {"player sealed, draining", "bare loop, draining", "comparison only"},
      {"player clear, draining", "bare loop with reports, draining", "comparison only"},
      {"player sealed, draining", "bare loop with reports, draining", "comparison only"},
      {"batched loop with reports, draining", "bare loop with reports, draining",
       "comparison only"},
  };
  std::printf("\nRates (median of the repetitions):\n");
  for (const auto& ratio : ratios) {
    const double baseline = MedianRate(ratio.baseline);
    if (rates.count(ratio.player) == 0 || baseline <= 0) continue;
    std::printf("%s: %.0f datagrams/s = %.3f x the %s (%.0f datagrams/s); %s\n", ratio.player,
                MedianRate(ratio.player), MedianRate(ratio.player) / baseline, ratio.baseline,
                baseline, ratio.judged);
  }
  // The same as ratios of rates (higher is better), in the form every
  // program ends with; being read: the rate without a reader over the rate
  // with one (goal <= 1.02).
  std::printf("\nRatios measured in this run:\n");
  for (const auto& ratio : ratios) {
    const double baseline = MedianRate(ratio.baseline);
    if (rates.count(ratio.player) == 0 || baseline <= 0) continue;
    cloud::zentrik::bench::RatioReporter::PrintRatioLine(
        std::string(ratio.player) + " / " + ratio.baseline, MedianRate(ratio.player) / baseline,
        ratio.judged);
  }
  for (const char* mode : {"streaming", "draining"}) {
    for (const char* player : {"player clear, ", "player sealed, "}) {
      const std::string name = player + std::string(mode);
      const std::string read = name + ", read at 1 kHz";
      if (rates.count(name) != 0 && rates.count(read) != 0 && MedianRate(read) > 0) {
        cloud::zentrik::bench::RatioReporter::PrintRatioLine(
            name + ": without / with statistics read at 1 kHz", MedianRate(name) / MedianRate(read),
            "goal <= 1.02");
      }
    }
  }
  std::fflush(stdout);
  return 0;
}
