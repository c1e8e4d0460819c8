// Fault soak: the sample clip streamed sealed, in a loop, through the
// reference server's video peer with random loss, loss bursts, duplicates,
// reordering, bit flips, truncation, garbage datagrams and datagrams sealed
// under a wrong key, into one VideoPlayer for about two minutes.
//
// The fault injector is repeatable from its seed, so after the run the test
// rebuilds exactly what went on the wire with a second sender of the same
// options, and the same stream without faults. From those it works out which
// blocks the player could rebuild: a datagram counts when it is byte-equal to
// a datagram of the fault-free stream (bytes that the format ignores aside),
// and a block counts as recoverable when K distinct packets of it arrived
// before any packet of a later block. A frame is then decodable when its
// block is recoverable and it is a key frame or the previous frame was
// decodable (the server's custom data names the previous frame).
//
// Checked: every rendered frame is byte-exact to the access unit sent in its
// block (without the custom data unit); exactly the decodable frames are
// rendered, so frames are withheld only where losses exceeded what the code
// could repair (or where they depend on such a frame); the resident memory
// does not grow after the first pass of the clip; the run ends only when
// stopped.
//
// ZENTRIK_SOAK_SECONDS sets the streaming time (default 120), so that slow
// sanitizer trees can run a shorter soak. Under a sanitizer the memory figures
// are reported but not checked (their allocators hold freed memory back).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/common/clock.h"
#include "media/video_player.h"
#include "platform/android_log_observer.h"
#include "proto/control.pb.h"
#include "server/clip.h"
#include "server/fault_injector.h"
#include "server/sender.h"
#include "server/video_peer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZENTRIK_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZENTRIK_SOAK_SANITIZED 1
#endif
#endif

namespace cloud::zentrik::media {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kKey[] = "8a1e2f0c9b3d4e5f60718293a4b5c6d7";
constexpr double kFrameRate = 60.0;
constexpr int kDefaultSeconds = 120;
// Resident-set noise beyond the harness's own records (allocator pages,
// thread stacks touched deeper).
constexpr int64_t kMemorySlackBytes = 256 << 10;

int SoakSeconds() {
  const char* text = std::getenv("ZENTRIK_SOAK_SECONDS");
  if (text == nullptr) return kDefaultSeconds;
  const int seconds = std::atoi(text);
  return seconds > 0 ? seconds : kDefaultSeconds;
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Datagrams the kernel dropped for the UDP socket connected to 127.0.0.1:
// |remote_port| (the player's), from the drops column of /proc/net/udp; -1
// when there is no such socket. When the kernel dropped datagrams, the wire
// as rebuilt is not what the player received.
int64_t SocketDrops(int remote_port) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // header
  char remote[32];
  std::snprintf(remote, sizeof(remote), "0100007F:%04X", remote_port);
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string f;
    while (fields >> f) field.push_back(f);
    if (field.size() >= 13 && field[2] == remote) return std::stoll(field.back());
  }
  return -1;
}

server::SenderOptions SoakSenderOptions() {
  server::SenderOptions options;
  options.encryption = true;
  options.key = kKey;
  options.redundancy = 0.3;
  options.max_packets_per_block = 75;
  // Every datagram padded with an extension: repair packets are then
  // extended repairs, sealed with their last three bytes as associated data.
  options.pad_length = 540;
  options.num_filler_packets = 1;
  options.frame_rate = kFrameRate;
  server::FaultOptions& faults = options.faults;
  faults.seed = 20261222;
  faults.loss_rate = 0.03;
  faults.burst_enter_rate = 0.005;
  faults.burst_exit_rate = 0.3;
  faults.burst_loss_rate = 1.0;
  faults.duplicate_rate = 0.02;
  faults.reorder_rate = 0.03;
  faults.reorder_window = 3;
  faults.corrupt_rate = 0.02;
  faults.truncate_rate = 0.01;
  faults.garbage_rate = 0.02;
  faults.wrong_key_rate = 0.01;
  return options;
}

// The datagram with the bytes the receiver ignores (the extension's filler)
// zeroed, so that a bit flipped there compares equal to the original.
Bytes Normalized(Bytes datagram) {
  const int t = static_cast<int>(datagram.size());
  if (t < 6 || datagram[t - 1] != 0) return datagram;
  const int e = datagram[t - 3] << 8 | datagram[t - 2];
  if (e < 3 || e > t - 6) return datagram;
  std::fill(datagram.begin() + (t - e), datagram.end() - 3, 0);
  return datagram;
}

struct PacketRef {
  uint32_t block_id;
  int packet_id;
};

// What the player should have made of the stream, worked out from the wire.
struct Expectation {
  std::vector<bool> recoverable;
  std::vector<bool> decodable;
  int64_t datagrams_on_wire = 0;
  int64_t intact_datagrams = 0;
};

Expectation ExpectedFrames(const std::vector<server::AccessUnit>& clip, int frames_sent) {
  Expectation expectation;
  server::SenderOptions faulty_options = SoakSenderOptions();
  server::SenderOptions clean_options = SoakSenderOptions();
  clean_options.faults = server::FaultOptions();
  clean_options.faults.seed = faulty_options.faults.seed;
  server::Sender faulty(faulty_options);
  server::Sender clean(clean_options);
  EXPECT_TRUE(faulty.Init());
  EXPECT_TRUE(clean.Init());

  std::map<Bytes, PacketRef> originals;
  std::vector<int> num_source(frames_sent, 0);
  std::vector<Bytes> wire;
  wire.reserve(static_cast<size_t>(frames_sent) * 16);
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < frames_sent; ++i) {
    const server::AccessUnit& unit = clip[i % clip.size()];
    datagrams.clear();
    EXPECT_TRUE(clean.SendFrame(unit, &datagrams));
    for (const Bytes& d : datagrams) {
      const int t = static_cast<int>(d.size());
      const int e = d[t - 1] == 0 ? (d[t - 3] << 8 | d[t - 2]) : 0;
      const uint8_t* trailer = d.data() + t - e - 6;
      num_source[i] = trailer[4];
      originals.emplace(Normalized(d), PacketRef{static_cast<uint32_t>(i), trailer[3]});
    }
    datagrams.clear();
    EXPECT_TRUE(faulty.SendFrame(unit, &datagrams));
    for (Bytes& d : datagrams) wire.push_back(std::move(d));
  }
  datagrams.clear();
  faulty.Flush(&datagrams);
  for (Bytes& d : datagrams) wire.push_back(std::move(d));
  expectation.datagrams_on_wire = static_cast<int64_t>(wire.size());

  // The channel decoder follows the highest block seen; packets of older
  // blocks are dropped, fillers only counted.
  std::vector<std::set<int>> taken(frames_sent);
  uint32_t current = 0;
  for (const Bytes& d : wire) {
    const auto it = originals.find(Normalized(d));
    if (it == originals.end()) continue;
    ++expectation.intact_datagrams;
    const PacketRef& ref = it->second;
    if (ref.block_id < current) continue;
    current = ref.block_id;
    if (ref.packet_id != 255) taken[ref.block_id].insert(ref.packet_id);
  }
  expectation.recoverable.resize(frames_sent);
  expectation.decodable.resize(frames_sent);
  for (int i = 0; i < frames_sent; ++i) {
    expectation.recoverable[i] = static_cast<int>(taken[i].size()) >= num_source[i];
    const bool key = clip[i % clip.size()].key_frame;
    expectation.decodable[i] =
        expectation.recoverable[i] && (key || (i > 0 && expectation.decodable[i - 1]));
  }
  return expectation;
}

// Counts the library's log lines instead of printing thousands of them;
// fatal lines still reach standard error.
class QuietLog {
 public:
  QuietLog() : saved_(std::cerr.rdbuf(nullptr)) {
    platform::SetAndroidLogObserver(&QuietLog::Observe, this);
  }
  ~QuietLog() {
    platform::SetAndroidLogObserver(nullptr, nullptr);
    std::cerr.rdbuf(saved_);
    std::cerr.clear();
  }
  int64_t lines() const { return lines_.load(); }
  int64_t invalid_packets() const { return invalid_packets_.load(); }

 private:
  static void Observe(void* context, int priority, const char*, const char* text) {
    QuietLog* self = static_cast<QuietLog*>(context);
    self->lines_.fetch_add(1);
    if (std::strstr(text, "Received an invalid channel packet.") != nullptr) {
      self->invalid_packets_.fetch_add(1);
    }
    if (priority >= 7) {
      ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
      (void)ignored;
    }
  }

  std::streambuf* saved_;
  std::atomic<int64_t> lines_{0};
  std::atomic<int64_t> invalid_packets_{0};
};

TEST(VideoPlayerSoakTest, SealedClipUnderNetworkFaults) {
  const int seconds = SoakSeconds();
  server::Clip clip;
  ASSERT_TRUE(clip.Load(ZENTRIK_CLIP_PATH));
  const std::vector<server::AccessUnit>& units = clip.access_units();
  ASSERT_FALSE(units.empty());

  QuietLog log;

  server::VideoPeerOptions peer_options;
  peer_options.sender = SoakSenderOptions();
  peer_options.access_units = units;
  peer_options.loops = 1 << 30;
  server::VideoPeer peer(peer_options);
  ASSERT_TRUE(peer.Start());

  VideoPlayerOptions options;
  options.key = kKey;
  options.port = peer.port();
  options.params.set_encryption_enabled(true);
  // Loss before the first frame is part of the soak, not a reason to stop.
  options.params.set_first_frame_timeout_ms(0);

  // Filled on the player's thread, read after it has ended. Reserved up front
  // so that the recording does not show as growth.
  const size_t max_frames = static_cast<size_t>((seconds + 30) * kFrameRate * 2);
  std::vector<uint32_t> rendered;
  rendered.reserve(max_frames);
  std::atomic<int64_t> mismatches{0};
  std::atomic<int64_t> first_mismatch{-1};
  VideoPlayer player(options);
  player.set_renderer([&](const uint8_t* data, int length, uint32_t frame_number) {
    const Bytes& sent = units[frame_number % units.size()].bytes;
    if (length != static_cast<int>(sent.size()) || std::memcmp(data, sent.data(), length) != 0) {
      if (mismatches.fetch_add(1) == 0) first_mismatch.store(frame_number);
    }
    if (rendered.size() < max_frames) rendered.push_back(frame_number);
  });

  std::atomic<bool> start_returned{false};
  std::thread run([&] {
    player.Start();
    start_returned.store(true);
  });

  // First pass of the clip, then the rest of the time.
  const int64_t start_ms = MonotonicMillis();
  const int64_t end_ms = start_ms + seconds * 1000LL;
  while (peer.frames_sent() < static_cast<int>(units.size()) + 1 && !start_returned.load() &&
         MonotonicMillis() < end_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int64_t memory_before = ResidentBytes();
  while (MonotonicMillis() < end_ms && !start_returned.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int64_t memory_after = ResidentBytes();
  const bool ended_early = start_returned.load();

  // The server stops first, so that everything it sent has been taken when
  // the player stops; then the player must end because it is stopped.
  peer.Stop();
  const int frames_sent = peer.frames_sent();
  const size_t reports_before_stop = peer.statuses().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  player.Stop();
  run.join();
  // The player keeps its socket until it is destroyed.
  const int64_t drops = SocketDrops(peer.port());
  const size_t num_reports = peer.statuses().size();
  const Expectation expected = ExpectedFrames(units, frames_sent);
  int unrecoverable = 0;
  for (int i = 0; i < frames_sent; ++i) {
    unrecoverable += !expected.recoverable[i];
  }
  std::set<uint32_t> rendered_set(rendered.begin(), rendered.end());
  int rendered_not_expected = 0;
  int expected_not_rendered = 0;
  int64_t first_unexpected = -1;
  int64_t first_missing = -1;
  for (int i = 0; i < frames_sent; ++i) {
    const bool was_rendered = rendered_set.count(static_cast<uint32_t>(i)) > 0;
    if (was_rendered && !expected.decodable[i]) {
      if (rendered_not_expected++ == 0) first_unexpected = i;
    }
    if (!was_rendered && expected.decodable[i]) {
      if (expected_not_rendered++ == 0) first_missing = i;
    }
  }
  const server::FaultCounts faults = peer.fault_counts();
  const int withheld = frames_sent - static_cast<int>(rendered_set.size());
  // The harness's own records may grow: the peer keeps every report (its
  // vector may double once more) and the test one id per rendered frame.
  const int64_t harness_bytes =
      static_cast<int64_t>(num_reports * sizeof(proto::VideoStatus) * 2 + rendered.size() * 4);
  std::printf(
      "soak: %d s, %d frames sent (%d passes of %zu), %zu rendered, %d withheld (%d blocks lost "
      "beyond repair, %d frames depending on them); %lld datagrams on the wire, %lld intact; "
      "%lld invalid datagrams logged by the player; %zu status reports; faults: %s; resident "
      "memory %lld bytes after the first pass, %lld at the end (%+lld); datagrams dropped by "
      "the kernel %lld; harness records up to %lld bytes\n",
      seconds, frames_sent, frames_sent / static_cast<int>(units.size()), units.size(),
      rendered.size(), withheld, unrecoverable, withheld - unrecoverable,
      static_cast<long long>(expected.datagrams_on_wire),
      static_cast<long long>(expected.intact_datagrams),
      static_cast<long long>(log.invalid_packets()), reports_before_stop, faults.ToString().c_str(),
      static_cast<long long>(memory_before), static_cast<long long>(memory_after),
      static_cast<long long>(memory_after - memory_before), static_cast<long long>(drops),
      static_cast<long long>(harness_bytes));

  EXPECT_FALSE(ended_early) << "the run ended before it was stopped, error " << player.error();
  EXPECT_EQ(player.error(), kNoError);
  EXPECT_GE(frames_sent, static_cast<int>(units.size()) * 2);
  EXPECT_EQ(mismatches.load(), 0) << "first damaged frame: " << first_mismatch.load();
  EXPECT_EQ(rendered.size(), rendered_set.size()) << "a frame was rendered twice";
  EXPECT_EQ(rendered_not_expected, 0)
      << "first frame rendered that could not be rebuilt: " << first_unexpected;
  EXPECT_GE(drops, 0) << "the player's socket was not found";
  if (drops == 0) {
    EXPECT_EQ(expected_not_rendered, 0) << "first decodable frame withheld: " << first_missing;
  } else {
    std::printf("soak: the kernel dropped datagrams; withheld frames not compared\n");
  }
  // The faults really happened.
  EXPECT_GT(faults.lost_at_random + faults.lost_in_bursts, 0);
  EXPECT_GT(faults.duplicated + faults.reordered + faults.corrupted + faults.garbage, 0);
  EXPECT_GT(unrecoverable, 0) << "no loss beyond repair: the soak did not test withholding";
#ifndef ZENTRIK_SOAK_SANITIZED
  EXPECT_LE(memory_after - memory_before, harness_bytes + kMemorySlackBytes);
#endif
}

}  // namespace
}  // namespace cloud::zentrik::media
