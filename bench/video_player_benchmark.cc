// The video player's sustained receive rate over loopback, beside a bare
// receive loop measured in the same run, and the time from a frame's last
// datagram to its renderer call.
//
// The reference server's sender pre-builds every datagram of the sample clip
// (one block per frame, 20% repair packets, the clip repeated kClipLoops
// times with growing block ids); a server socket then sends them as fast as
// the receiver takes them, never more than kWindow datagrams beyond the last
// frame the receiver finished, so that the receive queue never overflows and
// nothing is lost. The baseline receiver does only what the player does to
// get a datagram: a non-blocking receive while datagrams are queued, a poll
// only when none is.
//
// On loopback the sending side does most of the kernel's work, so the wall
// clock rate is bounded by the sender for both receivers; it shows that the
// player keeps up with the fastest sender without loss. What the receiver
// itself costs is its thread's CPU time per datagram, measured the same way
// for both. The program prints both ratios at the end.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/socket_util.h"
#include "media/common/udp_socket.h"
#include "media/video/channel_packet.h"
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

// CPU time consumed so far by |thread|, in nanoseconds.
int64_t ThreadCpuNanos(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) std::abort();
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Figures {
  double datagrams_per_s = 0;
  double cpu_ns_per_datagram = 0;
};
// Per benchmark, for the ratios printed at the end.
std::map<std::string, Figures> g_figures;

void Report(benchmark::State& state, const std::string& key, int64_t datagrams, double seconds,
            int64_t cpu_ns) {
  Figures figures;
  if (datagrams > 0 && seconds > 0) {
    figures.datagrams_per_s = static_cast<double>(datagrams) / seconds;
    figures.cpu_ns_per_datagram = static_cast<double>(cpu_ns) / static_cast<double>(datagrams);
  }
  state.counters["datagrams_per_s"] = figures.datagrams_per_s;
  state.counters["receiver_cpu_ns_per_datagram"] = figures.cpu_ns_per_datagram;
  g_figures[key] = figures;
}

// The baseline: a connected library socket receiving into one array.
void BM_BareReceiveLoop(benchmark::State& state) {
  const PrebuiltStream& stream = Stream(false);
  StreamServer server;
  UdpSocket socket;
  if (!socket.Connect("127.0.0.1", server.port())) std::abort();
  const uint8_t hello = 1;
  socket.Send(&hello, 1);
  if (!server.AwaitClient()) std::abort();
  uint8_t storage[video::ChannelPacket::kMaxLength];
  ByteBuffer buffer(storage, sizeof(storage));

  int64_t datagrams = 0;
  double seconds = 0;
  int64_t cpu_ns = 0;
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
    const int64_t start_cpu_ns = ThreadCpuNanos(receiver);
    const bool sent = server.SendWithinWindow(stream, finished);
    const bool done = sent && AwaitCount(finished, stream.num_frames(), kStallMs);
    const int64_t end_us = MonotonicMicros();
    cpu_ns += ThreadCpuNanos(receiver) - start_cpu_ns;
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
  Report(state, "bare receive loop", datagrams, seconds, cpu_ns);
}
BENCHMARK(BM_BareReceiveLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// The player: open (when sealed), decode, assemble, decide, render and report
// every frame of the stream.
void BM_VideoPlayer(benchmark::State& state) {
  const bool encryption = state.range(0) != 0;
  const PrebuiltStream& stream = Stream(encryption);
  StreamServer server;
  VideoPlayer player(PlayerOptions(server.port(), encryption));
  std::atomic<int> rendered{0};
  player.set_renderer([&](const uint8_t* data, int length, uint32_t) {
    benchmark::DoNotOptimize(data[length - 1]);
    rendered.fetch_add(1, std::memory_order_release);
  });

  int64_t datagrams = 0;
  double seconds = 0;
  int64_t cpu_ns = 0;
  for (auto _ : state) {
    rendered.store(0);
    std::thread run([&] { player.Start(); });
    if (!server.AwaitClient()) std::abort();
    const int64_t start_us = MonotonicMicros();
    const int64_t start_cpu_ns = ThreadCpuNanos(run);
    const bool sent = server.SendWithinWindow(stream, rendered);
    const bool done = sent && AwaitCount(rendered, stream.num_frames(), kStallMs);
    const int64_t end_us = MonotonicMicros();
    cpu_ns += ThreadCpuNanos(run) - start_cpu_ns;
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
  Report(state, encryption ? "player, sealed" : "player, clear", datagrams, seconds, cpu_ns);
}
BENCHMARK(BM_VideoPlayer)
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& figures = cloud::zentrik::media::g_figures;
  const auto& bare = figures["bare receive loop"];
  for (const char* name : {"player, clear", "player, sealed"}) {
    if (bare.datagrams_per_s > 0 && figures.count(name) != 0) {
      const auto& player = figures[name];
      std::printf(
          "%s: %.0f datagrams/s = %.3f x the bare receive loop (%.0f datagrams/s); receive "
          "thread %.0f ns CPU per datagram = %.2f x the bare loop (%.0f ns)\n",
          name, player.datagrams_per_s, player.datagrams_per_s / bare.datagrams_per_s,
          bare.datagrams_per_s, player.cpu_ns_per_datagram,
          player.cpu_ns_per_datagram / bare.cpu_ns_per_datagram, bare.cpu_ns_per_datagram);
    }
  }
  return 0;
}
