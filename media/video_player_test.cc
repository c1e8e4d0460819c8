#include "media/video_player.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/logging.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"
#include "proto/video.pb.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/loopback_peer.h"

// Allocation counting for the player's own thread: the loop must not
// allocate per datagram.
namespace {
thread_local bool g_count_allocations = false;
std::atomic<int64_t> g_allocations{0};
// The largest single allocation of the threads that set the flag.
thread_local bool g_track_largest_allocation = false;
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
  if (g_count_allocations) g_allocations.fetch_add(1);
  if (g_track_largest_allocation) {
    std::size_t largest = g_largest_allocation.load();
    while (size > largest && !g_largest_allocation.compare_exchange_weak(largest, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace cloud::zentrik::media {
namespace {

using testing::ScopedLogCapture;
using Bytes = std::vector<uint8_t>;

constexpr int kMaxPayload = 534;
constexpr char kKey128[] = "000102030405060708090a0b0c0d0e0f";

// The server side of a test: the shared loopback peer (an ephemeral
// loopback port answering whoever sent to it last), seen as byte vectors and
// clear signals.
class FakeServer {
 public:
  int port() const { return peer_.port(); }
  // The client's port as the last datagram showed it.
  int sender_port() const { return peer_.sender_port(); }

  // The next datagram within |timeout_ms|; false when none came.
  bool Receive(int timeout_ms, Bytes* datagram) {
    std::string bytes;
    if (!peer_.Receive(timeout_ms, &bytes)) return false;
    datagram->assign(bytes.begin(), bytes.end());
    return true;
  }

  // The next clear signal within |timeout_ms|.
  bool ReceiveSignal(int timeout_ms, proto::Signal* signal) {
    Bytes datagram;
    if (!Receive(timeout_ms, &datagram)) return false;
    return signal->ParseFromArray(datagram.data(), static_cast<int>(datagram.size()));
  }

  // The next status report within |timeout_ms|, skipping registrations that
  // were still queued.
  bool ReceiveStatus(int timeout_ms, proto::VideoStatus* status) {
    proto::Signal signal;
    while (ReceiveSignal(timeout_ms, &signal)) {
      if (signal.payload_case() == proto::Signal::kRegister) continue;
      EXPECT_EQ(signal.payload_case(), proto::Signal::kVideoStatus);
      *status = signal.video_status();
      return true;
    }
    return false;
  }

  // Waits for the first registration, so that the client's address is known.
  void AwaitRegister() {
    proto::Signal signal;
    ASSERT_TRUE(ReceiveSignal(2000, &signal));
    ASSERT_EQ(signal.payload_case(), proto::Signal::kRegister);
  }

  // Waits for the first datagram (a sealed registration, say), so that the
  // client's address is known.
  void AwaitDatagram() {
    Bytes datagram;
    ASSERT_TRUE(Receive(2000, &datagram));
  }

  void Send(const Bytes& datagram) {
    ASSERT_TRUE(peer_.Reply(std::string(datagram.begin(), datagram.end())));
  }
  void SendAll(const std::vector<Bytes>& datagrams) {
    for (const Bytes& datagram : datagrams) Send(datagram);
  }

  void Close() { peer_.Close(); }

 private:
  testing::LoopbackPeer peer_;
};

// An access unit: a slice NAL unit (IDR for a key frame) of |length| bytes in
// all, and optionally a custom data unit behind it.
Bytes MakeFrame(bool key_frame, int length, uint8_t fill) {
  Bytes frame = {0, 0, 0, 1, static_cast<uint8_t>(key_frame ? 0x65 : 0x41)};
  frame.resize(length, fill);
  return frame;
}

Bytes WithCustomData(Bytes frame, const proto::VideoCustomData& custom_data) {
  const std::string message = custom_data.SerializeAsString();
  frame.insert(frame.end(), {0, 0, 1, 0x7E});
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

void AppendTrailer(uint32_t block_id, int packet_id, int k, int n, Bytes* datagram) {
  datagram->insert(datagram->end(),
                   {static_cast<uint8_t>(block_id >> 16), static_cast<uint8_t>(block_id >> 8),
                    static_cast<uint8_t>(block_id), static_cast<uint8_t>(packet_id),
                    static_cast<uint8_t>(k), static_cast<uint8_t>(n)});
}

// The source packets of one block carrying |frame|; |num_packets| (N) may
// exceed their count to announce packets that are never sent.
std::vector<Bytes> SourcePackets(uint32_t block_id, const Bytes& frame, int num_packets = 0,
                                 int max_payload = kMaxPayload) {
  const int k = static_cast<int>((frame.size() + max_payload - 1) / max_payload);
  const int n = num_packets > 0 ? num_packets : k;
  std::vector<Bytes> datagrams;
  for (int i = 0; i < k; ++i) {
    const size_t begin = static_cast<size_t>(i) * max_payload;
    const size_t end = std::min(frame.size(), begin + max_payload);
    Bytes datagram(frame.begin() + begin, frame.begin() + end);
    AppendTrailer(block_id, i, k, n, &datagram);
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

size_t TotalLength(const std::vector<Bytes>& datagrams) {
  size_t total = 0;
  for (const Bytes& datagram : datagrams) total += datagram.size();
  return total;
}

// Stream parameters with short, test-friendly time-outs.
VideoPlayerOptions TestOptions(int port) {
  VideoPlayerOptions options;
  options.port = port;
  options.key = kKey128;
  options.params.set_register_receive_timeout_ms(5);
  options.params.set_receive_timeout_ms(20);
  options.params.set_frame_timeout_ms(-1);
  options.params.set_first_frame_timeout_ms(0);
  return options;
}

struct RenderedFrame {
  Bytes bytes;
  uint32_t frame_number;
};

// A run expected to end by itself (a failure, a time-out): one that does not
// fails the test rather than hanging it.
void RunToItsEnd(VideoPlayer* player) {
  testing::BoundedThread run([player] { player->Start(); });
  run.Join("a run that should end by itself");
}

// A player whose Start() runs on its own thread, with the frames it renders
// recorded. The destructor stops and joins it.
class PlayerRun {
 public:
  // |on_frame| runs on the player's thread before a frame is recorded.
  explicit PlayerRun(VideoPlayer* player, std::function<void(uint32_t)> on_frame = nullptr,
                     std::function<bool()> stop_requested = nullptr)
      : player_(player) {
    player_->set_renderer([this, on_frame](const uint8_t* data, int length, uint32_t frame_number) {
      if (on_frame) on_frame(frame_number);
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({Bytes(data, data + length), frame_number});
      changed_.notify_all();
    });
    done_ = std::async(std::launch::async, [this, stop_requested] {
      player_->Start(stop_requested);
      return MonotonicMillis();
    });
  }
  // A run that Stop() does not end fails the test rather than hanging it.
  ~PlayerRun() {
    if (!done_.valid()) return;
    player_->Stop();
    testing::AwaitOrAbort(done_, "the run after Stop()");
  }

  // True when the run ended within |timeout_ms|.
  bool Ended(int timeout_ms = 5000) {
    return done_.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
  }
  int64_t end_ms() { return done_.get(); }

  bool AwaitFrames(size_t count, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return frames_.size() >= count; });
  }
  std::vector<RenderedFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  VideoPlayer* player_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RenderedFrame> frames_;
  std::future<int64_t> done_;
};

TEST(VideoPlayerTimerTest, ExpiresOnceMoreThanThePeriodInWholeMillisecondsHasPassed) {
  struct Case {
    const char* name;
    int period_ms;
    int64_t start_us;
    int64_t now_us;
    bool expired;
  };
  const Case cases[] = {
      {"period 0, within the millisecond it started in", 0, 1000000, 1000999, false},
      {"period 0, in the next millisecond", 0, 1000000, 1001000, true},
      // Whole milliseconds are compared: 1 us can be enough.
      {"period 0, started at the end of a millisecond", 0, 1000999, 1001000, true},
      {"period 10, at 10 ms", 10, 1000000, 1010999, false},
      {"period 10, at 11 ms", 10, 1000000, 1011000, true},
      {"negative period, an hour later", -1, 1000000, 3601000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock(c.start_us);
    VideoPlayer::Timer timer(c.period_ms, clock);
    timer.Start();
    clock.SetMicros(c.now_us);
    EXPECT_EQ(timer.Expired(), c.expired);
  }
  // A timer that never expires needs no Start.
  EXPECT_FALSE(VideoPlayer::Timer(-1).Expired());
}

TEST(VideoPlayerTimerDeathTest, ExpiredBeforeStartIsFatal) {
  VideoPlayer::Timer timer(10);
  EXPECT_DEATH((void)timer.Expired(), "Check failed: started_ Timer not started.");
}

#if ZENTRIK_DCHECK_IS_ON
// The receive thread's state is its own while a run goes on; debug builds
// catch a thread that reaches for it meanwhile.
TEST(VideoPlayerDeathTest, SetRendererDuringARunIsFatalInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeServer peer;
        VideoPlayer player(TestOptions(peer.port()));
        PlayerRun run(&player);
        peer.AwaitRegister();
        player.set_renderer(nullptr);
      },
      "A thread took a role that another already holds.");
}
#endif

TEST(VideoPlayerOptionsTest, DefaultsArePresent) {
  const VideoPlayerOptions options;
  EXPECT_EQ(options.id, "123e4567-e89b-12d3-a456-426655440000");
  EXPECT_EQ(options.address, "127.0.0.1");
  EXPECT_EQ(options.port, 3392);
  const proto::VideoParams& p = options.params;
  EXPECT_TRUE(p.has_max_frame_length() && p.has_max_num_channel_packets() &&
              p.has_register_receive_timeout_ms() && p.has_frame_timeout_ms() &&
              p.has_receive_timeout_ms() && p.has_first_frame_timeout_ms() &&
              p.has_encryption_enabled());
  EXPECT_EQ(p.max_frame_length(), 65536);
  EXPECT_EQ(p.max_num_channel_packets(), 75);
  EXPECT_EQ(p.register_receive_timeout_ms(), 10);
  EXPECT_EQ(p.frame_timeout_ms(), 3000);
  EXPECT_EQ(p.receive_timeout_ms(), 100);
  EXPECT_EQ(p.first_frame_timeout_ms(), 150);
  EXPECT_FALSE(p.encryption_enabled());
  EXPECT_FALSE(p.has_number_1() || p.has_number_10());
}

TEST(VideoPlayerTest, RegistersRepeatedlyWithItsIdentity) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.id = "client-7";
  options.params.set_register_receive_timeout_ms(10);
  options.params.set_frame_timeout_ms(200);
  VideoPlayer player(options);
  ScopedLogCapture log;
  PlayerRun run(&player);

  proto::Signal signal;
  ASSERT_TRUE(peer.ReceiveSignal(2000, &signal));
  const int64_t first_ms = MonotonicMillis();
  ASSERT_EQ(signal.payload_case(), proto::Signal::kRegister);
  const proto::Register& reg = signal.register_();
  EXPECT_EQ(reg.client_id(), "client-7");
  EXPECT_EQ(reg.key(), kKey128);
  EXPECT_EQ(reg.name(), "video_player");
  ASSERT_EQ(reg.subscriptions_size(), 1);
  EXPECT_EQ(reg.subscriptions(0).name(), "video_streamer");
  EXPECT_EQ(reg.subscriptions(0).format(), "raw");
  EXPECT_FALSE(reg.has_flag());

  int count = 1;
  while (peer.ReceiveSignal(500, &signal)) {
    EXPECT_EQ(signal.payload_case(), proto::Signal::kRegister);
    ++count;
  }
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kFrameTimeout);
  // One registration per receive time-out over roughly 200 ms.
  const int64_t elapsed = run.end_ms() - first_ms;
  EXPECT_GE(count, 5);
  EXPECT_LE(count, elapsed / 10 + 2);
  EXPECT_EQ(log.Count("Encryption is off"), 1);
  EXPECT_EQ(log.Count(kKey128), 0);
}

// A server that never answers: which timer ends the run, and when. The
// player registers every few (real) milliseconds and looks at its timers in
// between; their clock moves only when the test moves it.
TEST(VideoPlayerTest, SilentServerEndsRunByTimer) {
  struct Case {
    int first_frame_timeout_ms;
    int frame_timeout_ms;
    VideoPlayerError expected;
    int64_t expires_after_ms;
  } cases[] = {
      {60, 5000, kFirstFrameFailed, 60},
      {0, 80, kFrameTimeout, 80},
      {-1, 70, kFrameTimeout, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_first_frame_timeout_ms(c.first_frame_timeout_ms);
    options.params.set_frame_timeout_ms(c.frame_timeout_ms);
    testing::FakeClock clock;
    VideoPlayer player(options, clock);
    ScopedLogCapture log;
    PlayerRun run(&player);
    peer.AwaitRegister();
    // Exactly the period is not more than it: the player reads the new time
    // over a few passes and goes on registering.
    clock.AdvanceMillis(c.expires_after_ms);
    ASSERT_TRUE(clock.AwaitReads(clock.reads(), 4));
    EXPECT_FALSE(run.Ended(0));
    clock.AdvanceMillis(1);
    ASSERT_TRUE(run.Ended());
    EXPECT_EQ(player.error(), c.expected);
    // The run's last line says what to check: nothing came back at all.
    const std::string timer =
        c.expected == kFirstFrameFailed
            ? "ERROR_FIRST_FRAME_FAILED (5): no decodable frame within 60 ms of the start"
            : "ERROR_FRAME_TIMEOUT (4): no decodable frame for " +
                  std::to_string(c.frame_timeout_ms) + " ms (frame_timeout_ms)";
    EXPECT_EQ(log.Count("Video player: the run ended with " + timer), 1) << log.texts().back();
    EXPECT_TRUE(log.Contains("no datagram came from 127.0.0.1:" + std::to_string(peer.port()) +
                             ": check that the server runs there, that " +
                             std::to_string(peer.port()) + " is its video port"));
  }
}

TEST(VideoPlayerTest, RendersFramesAndReportsEach) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  ScopedLogCapture log;
  PlayerRun run(&player);
  peer.AwaitRegister();

  proto::VideoCustomData zero_number;
  zero_number.set_reference_frame_id(1);
  zero_number.set_flags(1);
  const Bytes frame0 = MakeFrame(true, 1200, 0xA1);  // three datagrams
  const Bytes frame1 = MakeFrame(false, 300, 0xB2);
  const Bytes frame2 = MakeFrame(false, 40, 0xC3);
  const Bytes frame4 = MakeFrame(false, 50, 0xD4);  // block 3 skipped
  const std::vector<Bytes> blocks[] = {SourcePackets(0, frame0), SourcePackets(1, frame1),
                                       SourcePackets(2, WithCustomData(frame2, zero_number)),
                                       SourcePackets(4, frame4)};
  for (const std::vector<Bytes>& block : blocks) peer.SendAll(block);

  ASSERT_TRUE(run.AwaitFrames(3));
  struct Report {
    uint32_t decodable, undecodable;
    bool loss;
    size_t bytes;
  } expected[] = {
      {0, 0xFFFFFFFF, false, TotalLength(blocks[0])},
      {1, 0xFFFFFFFF, false, TotalLength(blocks[1])},
      {2, 0xFFFFFFFF, false, TotalLength(blocks[2])},
      {2, 4, true, TotalLength(blocks[3])},
  };
  int64_t last_time = 0;
  for (const Report& want : expected) {
    SCOPED_TRACE(want.undecodable);
    proto::VideoStatus status;
    ASSERT_TRUE(peer.ReceiveStatus(2000, &status));
    EXPECT_EQ(status.last_decodable_frame_id(), want.decodable);
    EXPECT_EQ(status.last_undecodable_frame_id(), want.undecodable);
    EXPECT_TRUE(status.has_loss());
    EXPECT_EQ(status.loss(), want.loss);
    EXPECT_EQ(status.bytes_received(), static_cast<int>(want.bytes));
    EXPECT_GE(status.report_time(), last_time);
    last_time = status.report_time();
  }
  player.Stop();
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kNoError);
  // What a run does, at INFO: its start, the first packet, the first frame
  // and its end, one line each and in that order.
  std::vector<std::string> steps;
  for (const testing::LogLine& line : log.lines()) {
    if (line.text.find("Video player: ") != std::string::npos) {
      EXPECT_EQ(line.priority, 4) << line.text;  // ANDROID_LOG_INFO
      steps.push_back(line.text.substr(line.text.find("Video player: ") + 14, 20));
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"registering with 127", "streaming: the first",
                                             "the first decodable ", "the run ended: stopp"}));
  EXPECT_TRUE(log.Contains("Video player: the run ended: stopped, 3 frames rendered."));

  const std::vector<RenderedFrame> frames = run.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytes, frame0);
  EXPECT_EQ(frames[0].frame_number, 0u);
  EXPECT_EQ(frames[1].bytes, frame1);
  EXPECT_EQ(frames[1].frame_number, 1u);
  EXPECT_EQ(frames[2].bytes, frame2);  // custom data cut off
  EXPECT_EQ(frames[2].frame_number, 0u);
}

TEST(VideoPlayerTest, DropsBadDatagramsAndGoesOn) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  ScopedLogCapture log;
  PlayerRun run(&player);
  peer.AwaitRegister();

  const Bytes bad_trailer = {1, 2, 3, 0, 0, 0, 9, 3, 2};  // packet 9 of 2
  peer.Send(Bytes{});
  peer.Send(Bytes{0x41, 0x42});
  peer.Send(bad_trailer);
  const Bytes frame = MakeFrame(true, 100, 0x11);
  peer.SendAll(SourcePackets(0, frame));
  ASSERT_TRUE(run.AwaitFrames(1));
  EXPECT_EQ(run.frames()[0].bytes, frame);
  EXPECT_EQ(log.Count("Received an invalid channel packet."), 2);
  EXPECT_EQ(log.Count("Invalid channel packet format."), 2);
  player.Stop();
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kNoError);
}

// A datagram longer than a channel packet can be is dropped as invalid, even
// when its first 540 bytes (all a 540-byte array holds) would parse as one.
TEST(VideoPlayerTest, OversizedDatagramsAreDroppedAsInvalid) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  ScopedLogCapture log;
  PlayerRun run(&player);
  peer.AwaitRegister();

  const Bytes frame = MakeFrame(true, 1000, 0x21);  // two datagrams
  const std::vector<Bytes> genuine = SourcePackets(0, frame);
  ASSERT_EQ(genuine[0].size(), 540u);
  for (size_t length : {541u, 1500u, 65507u}) {
    // The genuine first datagram with other bytes in its payload, then more.
    Bytes oversized = genuine[0];
    std::fill(oversized.begin(), oversized.begin() + 500, 0xEE);
    oversized.resize(length, 0x5A);
    peer.Send(oversized);
  }
  peer.SendAll(genuine);
  ASSERT_TRUE(run.AwaitFrames(1));
  EXPECT_EQ(run.frames()[0].bytes, frame);
  for (const char* length : {"541", "1500", "65507"}) {
    EXPECT_EQ(log.Count(std::string("Datagram length ") + length + " greater than kMaxLength."), 1);
  }
  EXPECT_EQ(log.Count("Received an invalid channel packet."), 3);
  EXPECT_EQ(log.Count("Duplicated"), 0);
}

// A flood of invalid datagrams beside a valid stream: the stream still
// renders, and the log gets a bounded number of lines, not two or three per
// datagram.
TEST(VideoPlayerTest, FloodOfInvalidDatagramsIsLoggedBoundedly) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  ScopedLogCapture log;
  PlayerRun run(&player);
  peer.AwaitRegister();
  constexpr int kGarbage = 200000;
  const int64_t start_ms = MonotonicMillis();
  std::mt19937 random(11);
  uint32_t block = 0;
  for (int i = 0; i < kGarbage; ++i) {
    Bytes junk(1 + random() % 60);
    for (uint8_t& byte : junk) byte = static_cast<uint8_t>(random());
    junk.back() = 1;  // no extension: the trailer decides
    peer.Send(junk);
    if (i % 1000 == 0) {
      peer.SendAll(SourcePackets(block, MakeFrame(true, 200, static_cast<uint8_t>(block))));
      ++block;
    }
  }
  // After the flood, a few frames at an easy pace.
  const uint32_t first_after = block;
  for (int i = 0; i < 5; ++i) {
    peer.SendAll(SourcePackets(block++, MakeFrame(true, 200, 0x77)));
    run.AwaitFrames(run.frames().size() + 1, 200);
  }
  const int64_t seconds = (MonotonicMillis() - start_ms) / 1000 + 1;
  player.Stop();
  ASSERT_TRUE(run.Ended());
  const std::vector<RenderedFrame> frames = run.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames.back().frame_number, first_after);
  // Each rate-limited site writes at most its allowance and one count per
  // second; a few dozen sites at most can fire.
  const int lines = static_cast<int>(log.lines().size());
  EXPECT_LE(lines, 40 * (kLimitedLinesPerSecond + 1) * seconds) << lines << " lines";
  EXPECT_GT(log.Count("Left out "), 0);
  RecordProperty("log_lines", lines);
  RecordProperty("frames_rendered", static_cast<int>(frames.size()));
}

// With no renderer installed, frames are still judged and reported.
TEST(VideoPlayerTest, WithoutARendererFramesAreStillReported) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  std::future<void> done = std::async(std::launch::async, [&player] { player.Start(); });
  peer.AwaitRegister();
  peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x31)));
  peer.SendAll(SourcePackets(1, MakeFrame(false, 100, 0x32)));
  for (uint32_t id : {0u, 1u}) {
    proto::VideoStatus status;
    ASSERT_TRUE(peer.ReceiveStatus(2000, &status));
    EXPECT_EQ(status.last_decodable_frame_id(), id);
  }
  player.Stop();
  testing::AwaitOrAbort(done, "the run after Stop()");
  EXPECT_EQ(player.error(), kNoError);
}

// Only a decodable frame restarts the frame timer: a stream of frames that
// cannot be decoded still ends the run when the time-out passes.
TEST(VideoPlayerTest, UndecodableFramesDoNotRestartTheFrameTimer) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_frame_timeout_ms(300);
  testing::FakeClock clock;
  VideoPlayer player(options, clock);
  PlayerRun run(&player);
  peer.AwaitRegister();
  peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x41)));
  ASSERT_TRUE(run.AwaitFrames(1));
  proto::VideoStatus status;
  ASSERT_TRUE(peer.ReceiveStatus(2000, &status));
  ASSERT_EQ(status.last_decodable_frame_id(), 0u);

  // Frame 1 never comes, so frames 2 to 5 depend on a missing frame: each is
  // withheld and reported 200 ms after frame 0.
  clock.AdvanceMillis(200);
  for (uint32_t block = 2; block <= 5; ++block) {
    peer.SendAll(SourcePackets(block, MakeFrame(false, 100, 0x42)));
    ASSERT_TRUE(peer.ReceiveStatus(2000, &status));
    EXPECT_EQ(status.last_undecodable_frame_id(), block);
  }
  // The frame timer still runs from frame 0: 300 ms after it the run goes
  // on, 301 ms after it the run ends.
  clock.AdvanceMillis(100);
  ASSERT_TRUE(clock.AwaitReads(clock.reads(), 2));
  EXPECT_FALSE(run.Ended(0));
  clock.AdvanceMillis(1);
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kFrameTimeout);
  EXPECT_EQ(run.frames().size(), 1u);
}

// No frame can be longer than the largest block, so a larger frame array
// is never allocated: the largest max_frame_length runs like any other.
TEST(VideoPlayerTest, HugeMaxFrameLengthAllocatesOnlyWhatABlockCanFill) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_max_frame_length(std::numeric_limits<int32_t>::max());
  options.params.set_max_num_channel_packets(10);
  VideoPlayer player(options);
  g_largest_allocation.store(0);
  // The check runs on the player's thread before the run builds anything.
  PlayerRun run(&player, nullptr, [] {
    g_track_largest_allocation = true;
    return false;
  });
  peer.AwaitRegister();
  const Bytes frame = MakeFrame(true, 10 * kMaxPayload, 0x51);
  peer.SendAll(SourcePackets(0, frame));
  ASSERT_TRUE(run.AwaitFrames(1));
  EXPECT_EQ(run.frames()[0].bytes, frame);
  EXPECT_LE(g_largest_allocation.load(), 16u * 1024u);
}

// A clear or sealed channel datagram as the server seals it: the payload
// sealed under nonce prefix 1 with the trailer (block, packet, K, N) as
// nonce; |datagram| is the clear datagram.
Bytes Sealed(const Bytes& datagram) {
  constexpr size_t kTrailer = 6;
  AesGcmCryptor cryptor;
  EXPECT_TRUE(cryptor.Init(HexStringToBytes(kKey128), 8, 1));
  const Bytes trailer(datagram.end() - kTrailer, datagram.end());
  Nonce nonce = 0;
  for (uint8_t byte : trailer) nonce = (nonce << 8) | byte;
  const size_t content_length = datagram.size() - kTrailer;
  Bytes sealed(content_length + 8);
  int length = 0;
  EXPECT_TRUE(cryptor.Seal(datagram.data(), static_cast<int>(content_length), nullptr, 0, nonce,
                           sealed.data(), &length));
  sealed.resize(length);
  sealed.insert(sealed.end(), trailer.begin(), trailer.end());
  return sealed;
}

// Waits until |last| was rendered (or nothing more comes) and returns what
// was rendered.
std::vector<RenderedFrame> AwaitFrameNumber(PlayerRun* run, uint32_t last) {
  std::vector<RenderedFrame> rendered;
  for (int wait = 0; wait < 100; ++wait) {
    rendered = run->frames();
    if (!rendered.empty() && rendered.back().frame_number == last) break;
    run->AwaitFrames(rendered.size() + 1, 30);
  }
  return rendered;
}

// Forged clear datagrams far ahead of the sender: a lone one costs nothing;
// two pull the decoder away, and the packets that keep coming for "older"
// blocks bring it back within about two blocks, with every frame
// byte-exact. The sender's numbering wrapping from 2^24 - 1 to 0 is a step
// forward, clear or sealed: P frames go on decoding across it.
TEST(VideoPlayerTest, FollowsTheSenderAgainAfterAForgedOrWrappedBlockNumber) {
  constexpr uint32_t kFar = 0x7FFF00;
  constexpr int kFrames = 12;
  struct Case {
    const char* name;
    uint32_t first;
    int forged;
    bool sealed;
    int min_genuine;
    int follows;
    // P frames after a first key frame (no custom data: judged by id).
    bool p_frames;
  } cases[] = {{"one forged far-ahead datagram", 0, 1, false, kFrames, 0, false},
               {"two forged far-ahead datagrams", 0, 2, false, kFrames - 3, 1, false},
               {"numbering wraps", 0xFFFFFA, 0, false, kFrames, 0, false},
               {"numbering wraps, sealed", 0xFFFFFA, 0, true, kFrames, 0, false},
               {"numbering wraps, P frames", 0xFFFFFA, 0, false, kFrames, 0, true},
               {"numbering wraps, P frames, sealed", 0xFFFFFA, 0, true, kFrames, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_encryption_enabled(c.sealed);
    VideoPlayer player(options);
    ScopedLogCapture log;
    PlayerRun run(&player);
    peer.AwaitDatagram();
    auto send = [&](const Bytes& datagram) { peer.Send(c.sealed ? Sealed(datagram) : datagram); };
    // Frames of four datagrams each: key frames, each decodable alone, or
    // P frames after the first.
    std::map<uint32_t, Bytes> sent;
    uint32_t last = 0;
    const std::vector<Bytes> forged = SourcePackets(kFar, MakeFrame(true, 20, 0x99), 2);
    for (int i = 0; i < kFrames; ++i) {
      last = (c.first + static_cast<uint32_t>(i)) & 0xFFFFFF;
      sent[last] =
          MakeFrame(i == 0 || !c.p_frames, 4 * (kMaxPayload - 8), static_cast<uint8_t>(0x60 + i));
      // The tag of a sealed packet takes 8 bytes of the payload's room.
      const int payload = c.sealed ? kMaxPayload - 8 : kMaxPayload;
      for (const Bytes& datagram : SourcePackets(last, sent[last], 0, payload)) send(datagram);
      if (i == 3 && c.forged >= 1) peer.Send(forged[0]);
      if (i == 3 && c.forged >= 2) {
        Bytes second = forged[0];
        second[second.size() - 3] = 1;  // packet 1 of the forged block: a repair packet
        peer.Send(second);
      }
    }
    const std::vector<RenderedFrame> rendered = AwaitFrameNumber(&run, last);
    ASSERT_FALSE(rendered.empty());
    EXPECT_EQ(rendered.back().frame_number, last);
    int genuine = 0;
    std::set<uint32_t> numbers;
    for (const RenderedFrame& frame : rendered) {
      EXPECT_TRUE(numbers.insert(frame.frame_number).second) << frame.frame_number;
      if (frame.frame_number == kFar) continue;  // the forged frame itself
      ASSERT_EQ(sent.count(frame.frame_number), 1u) << frame.frame_number;
      EXPECT_EQ(frame.bytes, sent[frame.frame_number]) << frame.frame_number;
      ++genuine;
    }
    // Lost after a forged jump: at most the two blocks whose packets brought
    // the decoder back (and the frame the forged packets cut short).
    EXPECT_GE(genuine, c.min_genuine);
    EXPECT_EQ(log.Count("Followed the sender back from block "), c.follows);
    player.Stop();
    ASSERT_TRUE(run.Ended());
    EXPECT_EQ(player.error(), kNoError);
    if (c.forged == 0) {
      // Begun near the top of the numbers and wrapped: nothing missed,
      // lost or late, every frame assembled and rendered.
      const VideoPlayerStats stats = player.stats();
      EXPECT_EQ(stats.decoder.blocks_missed, 0);
      EXPECT_EQ(stats.decoder.packets_lost, 0);
      EXPECT_EQ(stats.decoder.packets_late, 0);
      EXPECT_EQ(stats.frames_assembled, kFrames);
      EXPECT_EQ(stats.frames_rendered, kFrames);
    }
  }
}

// Genuine datagrams of an old block, replayed (12 in a row: its 4 datagrams
// three times), never cost a frame nor render one twice or out of order,
// sealed or clear: they are counted as late and dropped.
TEST(VideoPlayerTest, ReplayedDatagramsNeverMoveTheStreamBack) {
  constexpr int kFrames = 12;
  constexpr int kReplayed = 2;
  struct Case {
    const char* name;
    bool sealed;
    // P frames after a first key frame: a lost frame would withhold the rest.
    bool p_frames;
    // Replayed after the first two datagrams of block 8, or between blocks
    // 7 and 8.
    bool inside_block;
  } cases[] = {{"key frames, replayed inside a block, clear", false, false, true},
               {"key frames, replayed inside a block, sealed", true, false, true},
               {"P frames, replayed between blocks, clear", false, true, false},
               {"P frames, replayed between blocks, sealed", true, true, false},
               {"P frames, replayed inside a block, clear", false, true, true},
               {"key frames, replayed between blocks, sealed", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_encryption_enabled(c.sealed);
    VideoPlayer player(options);
    PlayerRun run(&player);
    peer.AwaitDatagram();
    std::vector<std::vector<Bytes>> blocks;
    std::vector<Bytes> frames;
    for (int i = 0; i < kFrames; ++i) {
      // Four datagrams each, sealed or not (a tag takes 8 bytes).
      frames.push_back(
          MakeFrame(i == 0 || !c.p_frames, 4 * (kMaxPayload - 8), static_cast<uint8_t>(0x60 + i)));
      blocks.push_back({});
      for (const Bytes& datagram :
           SourcePackets(static_cast<uint32_t>(i), frames.back(), 0, kMaxPayload - 8)) {
        blocks.back().push_back(c.sealed ? Sealed(datagram) : datagram);
      }
      ASSERT_EQ(blocks.back().size(), 4u);
    }
    auto replay = [&] {
      for (int round = 0; round < 3; ++round) peer.SendAll(blocks[kReplayed]);
    };
    for (int i = 0; i < kFrames; ++i) {
      if (i == 8 && !c.inside_block) replay();
      for (size_t d = 0; d < blocks[i].size(); ++d) {
        if (i == 8 && c.inside_block && d == 2) replay();
        peer.Send(blocks[i][d]);
      }
    }
    const std::vector<RenderedFrame> rendered = AwaitFrameNumber(&run, kFrames - 1);
    ASSERT_EQ(rendered.size(), static_cast<size_t>(kFrames));
    if (!c.sealed) {
      // The replayed packets are taken and their bytes reported like any
      // late packet's (sealed reports do not open here).
      int64_t sent_bytes = 0;
      for (const std::vector<Bytes>& block : blocks) sent_bytes += TotalLength(block);
      sent_bytes += 3 * TotalLength(blocks[kReplayed]);
      int64_t reported_bytes = 0;
      proto::VideoStatus status;
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(peer.ReceiveStatus(2000, &status)) << i;
        reported_bytes += status.bytes_received();
      }
      EXPECT_EQ(reported_bytes, sent_bytes);
    }
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(rendered[i].frame_number, static_cast<uint32_t>(i));
      EXPECT_EQ(rendered[i].bytes, frames[i]) << i;
    }
    player.Stop();
    ASSERT_TRUE(run.Ended());
    const VideoPlayerStats stats = player.stats();
    EXPECT_EQ(stats.decoder.packets_late, 12);
    EXPECT_EQ(stats.decoder.packets_duplicated, 0);
    EXPECT_EQ(stats.frames_rendered, kFrames);
    EXPECT_EQ(stats.decoder.packets_lost, 0);
  }
}

// A steady trickle of forged clear datagrams over 600 frames (key frames
// every 30, P frames between, four datagrams each): one forged datagram
// every third frame (20 a second at 60 frames a second) or every frame (60
// a second). A lone far-ahead datagram is never taken; a back-to-back pair
// confirms a jump, and the sender's next packet brings the decoder back
// without a loss (the content decoder goes on from where it stood).
TEST(VideoPlayerTest, ATrickleOfForgedDatagramsCostsLittle) {
  constexpr int kFrames = 600;
  constexpr int kGop = 30;
  enum Kind { kFarAhead, kFarAheadPairs };
  struct Case {
    const char* name;
    Kind kind;
    int every;
    int min_genuine;
  } cases[] = {{"far ahead, 20/s", kFarAhead, 3, kFrames - 5},
               {"far ahead, 60/s", kFarAhead, 1, kFrames - 5},
               {"far ahead in pairs, 20 pairs/s", kFarAheadPairs, 3, kFrames - 20},
               {"far ahead in pairs, 60 pairs/s", kFarAheadPairs, 1, kFrames - 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer peer;
    VideoPlayer player(TestOptions(peer.port()));
    PlayerRun run(&player);
    peer.AwaitRegister();
    std::vector<Bytes> frames;
    for (int i = 0; i < kFrames; ++i) {
      const uint32_t block = static_cast<uint32_t>(i);
      frames.push_back(MakeFrame(i % kGop == 0, 4 * kMaxPayload, static_cast<uint8_t>(i)));
      for (const Bytes& datagram : SourcePackets(block, frames.back())) peer.Send(datagram);
      if (i % c.every == 0) {
        const uint32_t forged_block = block + 0x400000;
        std::vector<Bytes> forged =
            SourcePackets(forged_block & 0xFFFFFF, MakeFrame(false, 20, 0x99), 2);
        peer.Send(forged[0]);
        if (c.kind == kFarAheadPairs) {
          forged[0][forged[0].size() - 3] = 1;  // packet 1: a repair packet
          peer.Send(forged[0]);
        }
      }
      // Keeps the socket's queue short.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    AwaitFrameNumber(&run, kFrames - 1);
    player.Stop();
    ASSERT_TRUE(run.Ended());
    int genuine = 0;
    std::set<uint32_t> numbers;
    for (const RenderedFrame& frame : run.frames()) {
      EXPECT_TRUE(numbers.insert(frame.frame_number).second) << frame.frame_number;
      if (frame.frame_number < kFrames && frame.bytes == frames[frame.frame_number]) ++genuine;
    }
    RecordProperty(std::string("genuine_frames_") + std::to_string(static_cast<int>(c.kind)) + "_" +
                       std::to_string(c.every),
                   genuine);
    std::printf("%s: %d of %d frames rendered\n", c.name, genuine, kFrames);
    EXPECT_GE(genuine, c.min_genuine);
  }
}

TEST(VideoPlayerTest, OversizedFrameIsWithheldAndRunGoesOn) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_max_frame_length(1500);
  VideoPlayer player(options);
  PlayerRun run(&player);
  peer.AwaitRegister();

  const Bytes large = MakeFrame(true, 2000, 0x22);
  const Bytes exact = MakeFrame(true, 1500, 0x33);
  peer.SendAll(SourcePackets(0, large));
  peer.SendAll(SourcePackets(1, exact));
  ASSERT_TRUE(run.AwaitFrames(1));
  proto::VideoStatus report;
  ASSERT_TRUE(peer.ReceiveStatus(2000, &report));
  EXPECT_EQ(report.last_undecodable_frame_id(), 0u);
  player.Stop();
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kNoError);
  const std::vector<RenderedFrame> frames = run.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, exact);
  EXPECT_EQ(frames[0].frame_number, 1u);
}

// While waiting for the first frame, any loss ends the run.
TEST(VideoPlayerTest, LossBeforeFirstFrameFails) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
  };
  const Bytes key = MakeFrame(true, 100, 0x44);
  std::vector<Bytes> short_block = SourcePackets(0, key, /*num_packets=*/2);
  for (const Bytes& next : SourcePackets(1, key)) short_block.push_back(next);
  const Case cases[] = {
      {"first datagram of block 1", SourcePackets(1, key)},
      {"block 0 short of its packet count", short_block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_first_frame_timeout_ms(5000);
    VideoPlayer player(options);
    ScopedLogCapture log;
    PlayerRun run(&player);
    peer.AwaitRegister();
    peer.SendAll(c.datagrams);
    ASSERT_TRUE(run.Ended());
    EXPECT_EQ(player.error(), kFirstFrameFailed);
    EXPECT_TRUE(run.frames().empty());
    EXPECT_TRUE(
        log.Contains("ERROR_FIRST_FRAME_FAILED (5): a datagram was lost, or the stream "
                     "did not begin at block 0, before the first decodable frame"));
  }
}

// Datagrams that do not open (sealed under another key, or not sealed at
// all) are told apart from silence in the run's last line.
TEST(VideoPlayerTest, FirstFrameFailureSaysWhenNothingOpened) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_encryption_enabled(true);
  options.params.set_first_frame_timeout_ms(100);
  VideoPlayer player(options);
  ScopedLogCapture log;
  PlayerRun run(&player);
  peer.AwaitDatagram();
  peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x44)));  // clear: they do not open
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kFirstFrameFailed);
  EXPECT_TRUE(
      log.Contains("ERROR_FIRST_FRAME_FAILED (5): no decodable frame within 100 ms of the "
                   "start (first_frame_timeout_ms): datagrams came (1) but none opened: "
                   "the server seals under another key."));
}

// With first-frame rules on, a complete block is held back until the next
// block begins; then it renders and the rules switch off.
TEST(VideoPlayerTest, FirstFrameWaitsForNextBlock) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_first_frame_timeout_ms(5000);
  VideoPlayer player(options);
  PlayerRun run(&player);
  peer.AwaitRegister();

  const Bytes key = MakeFrame(true, 100, 0x55);
  const Bytes delta = MakeFrame(false, 100, 0x66);
  peer.SendAll(SourcePackets(0, key));
  proto::VideoStatus report;
  EXPECT_FALSE(peer.ReceiveStatus(100, &report));  // deferred: nothing yet
  peer.SendAll(SourcePackets(1, delta));
  ASSERT_TRUE(run.AwaitFrames(2));
  // Block 2 is short of its count: after the first frame that is only
  // reported.
  peer.SendAll(SourcePackets(2, delta, /*num_packets=*/3));
  peer.SendAll(SourcePackets(3, key));
  ASSERT_TRUE(run.AwaitFrames(4));
  for (bool loss : {false, false, false, true}) {
    ASSERT_TRUE(peer.ReceiveStatus(2000, &report));
    EXPECT_EQ(report.loss(), loss);
  }
  player.Stop();
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kNoError);
}

TEST(VideoPlayerTest, BadKeyTextFailsBeforeSending) {
  const std::string texts[] = {"", "abc", "zz0102030405060708090a0b0c0d0e0f",
                               "000102030405060708090a0b0c0d0e", std::string(48, 'a')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.key = text;
    options.params.set_encryption_enabled(true);
    VideoPlayer player(options);
    RunToItsEnd(&player);
    EXPECT_EQ(player.error(), kCryptorInitFailed);
    Bytes datagram;
    EXPECT_FALSE(peer.Receive(0, &datagram));
  }
}

TEST(VideoPlayerTest, OverlongSignalIsRefused) {
  for (bool encryption : {false, true}) {
    SCOPED_TRACE(encryption);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.id = std::string(600, 'i');
    options.params.set_encryption_enabled(encryption);
    VideoPlayer player(options);
    ScopedLogCapture log;
    RunToItsEnd(&player);
    EXPECT_EQ(player.error(), kSendFailed);
    EXPECT_TRUE(log.Contains(encryption ? "Failed to encrypt" : "Failed to send"));
    Bytes datagram;
    EXPECT_FALSE(peer.Receive(0, &datagram));
  }
}

TEST(VideoPlayerTest, ConnectFailure) {
  VideoPlayerOptions options = TestOptions(9);
  options.address = "not an address";
  VideoPlayer player(options);
  RunToItsEnd(&player);
  EXPECT_EQ(player.error(), kConnectFailed);
}

TEST(VideoPlayerTest, ReceiveErrorWhenServerGoesAway) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  ScopedLogCapture log;
  PlayerRun run(&player);
  peer.AwaitRegister();
  peer.Close();  // the next registration is refused by the host
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kReceiveFailed);
  EXPECT_TRUE(log.Contains("Failed to receive: "));
  EXPECT_TRUE(
      log.Contains("ERROR_RECEIVE_FAILED (3): the socket reported an error: nothing "
                   "listens on 127.0.0.1:"));
}

// Two frames emitted by one datagram (the deferred block 0 closed by block
// 1's packet, then block 1 itself) give two reports without a receive in
// between: the second send meets the host's refusal of the first.
TEST(VideoPlayerTest, SendErrorOnStatusReport) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_first_frame_timeout_ms(5000);
  VideoPlayer player(options);
  std::promise<void> peer_closed;
  std::shared_future<void> closed = peer_closed.get_future().share();
  ScopedLogCapture log;
  PlayerRun run(&player, [closed](uint32_t frame_number) {
    if (frame_number == 0) closed.wait();
  });
  peer.AwaitRegister();
  peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x77)));
  peer.SendAll(SourcePackets(1, MakeFrame(false, 100, 0x78)));
  peer.Close();
  peer_closed.set_value();
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kSendFailed);
  EXPECT_EQ(run.frames().size(), 2u);
  EXPECT_TRUE(log.Contains("Failed to send: "));
}

// Stop() wakes the receive, so a run ends at once whatever its receive
// time-outs, -1 (wait without limit) among them, and leaves the code alone.
TEST(VideoPlayerTest, StopEndsTheRunAtOnceWhateverTheTimeOuts) {
  for (bool streaming : {false, true}) {
    for (int timeout_ms : {-1, -5, 60000}) {
      SCOPED_TRACE(std::string(streaming ? "streaming" : "registering") + ", time-out " +
                   std::to_string(timeout_ms));
      FakeServer peer;
      VideoPlayerOptions options = TestOptions(peer.port());
      options.params.set_register_receive_timeout_ms(timeout_ms);
      options.params.set_receive_timeout_ms(timeout_ms);
      VideoPlayer player(options);
      PlayerRun run(&player);
      peer.AwaitRegister();
      if (streaming) {
        peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x12)));
        ASSERT_TRUE(run.AwaitFrames(1));
      }
      const int64_t stop_ms = MonotonicMillis();
      player.Stop();
      ASSERT_TRUE(run.Ended());
      EXPECT_LE(run.end_ms() - stop_ms, 100);
      EXPECT_EQ(player.error(), kNoError);
    }
  }
}

// The first-frame and frame time-outs bound every wait of a run against a
// silent server, whatever the receive time-outs (-1: wait without limit).
// With neither, only Stop() ends it.
TEST(VideoPlayerTest, TimeOutsBoundTheRunWhateverTheReceiveTimeOuts) {
  struct Case {
    int register_receive_timeout_ms;
    int receive_timeout_ms;
    int first_frame_timeout_ms;
    int frame_timeout_ms;
    bool stream_first;  // one frame first, then silence
    VideoPlayerError expected;
    int bound_ms;  // the time-out that ends the run; -1: none
  } cases[] = {
      {-1, 20, 150, -1, false, kFirstFrameFailed, 150},
      {60000, 20, 150, -1, false, kFirstFrameFailed, 150},
      {-1, 20, 0, 150, false, kFrameTimeout, 150},
      {-1, 20, -1, 150, false, kFrameTimeout, 150},
      {5, -1, 0, 150, true, kFrameTimeout, 150},
      {5, 60000, 0, 150, true, kFrameTimeout, 150},
      {-1, -1, -1, -1, false, kNoError, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("receive " + std::to_string(c.register_receive_timeout_ms) + "/" +
                 std::to_string(c.receive_timeout_ms) + " ms, first frame " +
                 std::to_string(c.first_frame_timeout_ms) + " ms, frame " +
                 std::to_string(c.frame_timeout_ms) + " ms");
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_register_receive_timeout_ms(c.register_receive_timeout_ms);
    options.params.set_receive_timeout_ms(c.receive_timeout_ms);
    options.params.set_first_frame_timeout_ms(c.first_frame_timeout_ms);
    options.params.set_frame_timeout_ms(c.frame_timeout_ms);
    VideoPlayer player(options);
    const int64_t start_ms = MonotonicMillis();
    PlayerRun run(&player);
    peer.AwaitRegister();
    if (c.stream_first) {
      peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x12)));
      ASSERT_TRUE(run.AwaitFrames(1));
    }
    if (c.bound_ms < 0) {
      EXPECT_FALSE(run.Ended(300));
      player.Stop();
      ASSERT_TRUE(run.Ended());
    } else {
      ASSERT_TRUE(run.Ended());
      const int64_t elapsed_ms = run.end_ms() - start_ms;
      EXPECT_GE(elapsed_ms, c.bound_ms);
      // Loose enough for a loaded machine, far below the long receive
      // time-outs.
      EXPECT_LT(elapsed_ms, c.bound_ms + 1500);
    }
    EXPECT_EQ(player.error(), c.expected);
  }
}

// A peer that answers every Register at once (with a datagram that is not
// a channel packet) gets the first few Registers at once and then about one
// per pacing period, not a busy loop.
TEST(VideoPlayerTest, PeerAnsweringEveryRegisterGetsPacedRegisters) {
  for (int register_receive_timeout_ms : {-1, 5}) {
    SCOPED_TRACE(register_receive_timeout_ms);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_register_receive_timeout_ms(register_receive_timeout_ms);
    VideoPlayer player(options);
    std::atomic<bool> done{false};
    std::atomic<int> registers{0};
    std::thread answer([&] {
      Bytes datagram;
      while (!done.load()) {
        if (!peer.Receive(5, &datagram)) continue;
        registers.fetch_add(1);
        peer.Send({0x5a});
      }
    });
    rusage before;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    {
      PlayerRun run(&player);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      player.Stop();
      ASSERT_TRUE(run.Ended());
    }
    rusage after;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    done.store(true);
    answer.join();
    auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    const int64_t cpu_us = micros(after.ru_utime) - micros(before.ru_utime) +
                           micros(after.ru_stime) - micros(before.ru_stime);
    const int64_t sent = player.stats().registrations_sent;
    RecordProperty("registrations_" + std::to_string(register_receive_timeout_ms),
                   static_cast<int>(sent));
    RecordProperty("cpu_us_" + std::to_string(register_receive_timeout_ms),
                   static_cast<int>(cpu_us));
    // 8 at once, then one per 10 ms (or per 5-ms time-out) for 1 s.
    EXPECT_GE(sent, 20);
    EXPECT_LE(sent, register_receive_timeout_ms < 0 ? 8 + 100 + 20 : 8 + 200 + 40);
    EXPECT_GE(registers.load(), sent - 1);
    // Both threads of a busy loop would spend the whole second each.
    EXPECT_LT(cpu_us, 300000);
  }
}

// CPU time of the calling thread, in microseconds.
int64_t ThreadCpuMicros() {
  rusage usage;
  EXPECT_EQ(getrusage(RUSAGE_THREAD, &usage), 0);
  auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Every time-out at its edges (0, 1, -1 and the largest int), against a
// peer that is silent (after one frame, where the row says so): no loop of
// the run spins. Registers go at most 8 at once and then one per 10 ms
// (the pacing rule), however short the registration time-out; a streaming
// wait lasts at least 1 ms; the run's CPU time stays a small part of its
// length. Each row runs until its own time-out ends it or for kRunMs.
TEST(VideoPlayerTest, NoTimeOutValueMakesALoopSpin) {
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  constexpr int kRunMs = 300;
  struct Case {
    const char* name;
    int register_receive_timeout_ms;
    int receive_timeout_ms;
    int first_frame_timeout_ms;
    int frame_timeout_ms;
    bool stream_first;  // one frame, then silence
    bool renew;         // and then a renewed socket, which registers again
    VideoPlayerError expected;
  } cases[] = {
      {"registration time-out 0", 0, 100, 0, -1, false, false, kNoError},
      {"registration time-out 1", 1, 100, 0, -1, false, false, kNoError},
      {"registration time-out -1", -1, 100, 0, -1, false, false, kNoError},
      {"registration time-out max", kMax, 100, 0, -1, false, false, kNoError},
      {"receive time-out 0", 10, 0, 0, -1, true, false, kNoError},
      {"receive time-out 1", 10, 1, 0, -1, true, false, kNoError},
      {"receive time-out -1", 10, -1, 0, -1, true, false, kNoError},
      {"receive time-out max", 10, kMax, 0, -1, true, false, kNoError},
      {"first-frame time-out 0 (rules off)", 10, 100, 0, -1, false, false, kNoError},
      {"first-frame time-out 1", 10, 100, 1, -1, false, false, kFirstFrameFailed},
      {"first-frame time-out -1", 10, 100, -1, -1, false, false, kNoError},
      {"first-frame time-out max", 10, 100, kMax, -1, false, false, kNoError},
      {"frame time-out 0", 10, 100, 0, 0, false, false, kFrameTimeout},
      {"frame time-out 1", 10, 100, 0, 1, false, false, kFrameTimeout},
      {"frame time-out -1", 10, 100, 0, -1, false, false, kNoError},
      {"frame time-out max", 10, 100, 0, kMax, false, false, kNoError},
      {"renewed socket, registration time-out 0", 0, 0, 0, -1, true, true, kNoError},
      {"renewed socket, registration time-out -1", -1, -1, 0, -1, true, true, kNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer peer;
    VideoPlayerOptions options = TestOptions(peer.port());
    options.params.set_register_receive_timeout_ms(c.register_receive_timeout_ms);
    options.params.set_receive_timeout_ms(c.receive_timeout_ms);
    options.params.set_first_frame_timeout_ms(c.first_frame_timeout_ms);
    options.params.set_frame_timeout_ms(c.frame_timeout_ms);
    VideoPlayer player(options);
    std::atomic<int> frames{0};
    player.set_renderer([&frames](const uint8_t*, int, uint32_t) { frames.fetch_add(1); });
    std::atomic<int64_t> cpu_us{-1};
    const int64_t start_ms = MonotonicMillis();
    testing::BoundedThread run([&] {
      const int64_t before = ThreadCpuMicros();
      player.Start();
      cpu_us.store(ThreadCpuMicros() - before);
    });
    int64_t registers_before_renew = 0;
    if (c.stream_first) {
      peer.AwaitRegister();
      peer.SendAll(SourcePackets(0, MakeFrame(true, 100, 0x12)));
      for (int wait = 0; wait < 300 && frames.load() == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(frames.load(), 1);
      if (c.renew) {
        registers_before_renew = player.stats().registrations_sent;
        player.RenewSocket();
      }
    }
    while (!run.Done() && MonotonicMillis() - start_ms < kRunMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    player.Stop();
    run.Join("the run after Stop()");
    const int64_t elapsed_ms = MonotonicMillis() - start_ms;
    const int64_t registers = player.stats().registrations_sent;
    EXPECT_EQ(player.error(), c.expected);
    const std::string row = std::string(c.name);
    RecordProperty(row + ": registers", static_cast<int>(registers));
    RecordProperty(row + ": cpu_us", static_cast<int>(cpu_us.load()));
    RecordProperty(row + ": elapsed_ms", static_cast<int>(elapsed_ms));
    // 8 at once, then one per 10 ms; -1 registers once (and once again
    // from the renewed socket).
    if (c.register_receive_timeout_ms < 0) {
      EXPECT_EQ(registers, c.renew ? 2 : 1);
    } else {
      EXPECT_LE(registers - registers_before_renew, 8 + elapsed_ms / 10 + 2);
    }
    EXPECT_GE(registers, 1);
    // A spinning loop takes its whole length; measured: below 10 ms here.
    EXPECT_LT(cpu_us.load(), elapsed_ms * 1000 / 4 + 20000);
  }
}

// A Stop() that found no wait (here: before Start(), where it has no
// effect) does not end the next run's first wait: no second Register comes
// before the registration time-out.
TEST(VideoPlayerTest, AnEarlierStopDoesNotEndTheNextRunsFirstWait) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_register_receive_timeout_ms(1000);
  VideoPlayer player(options);
  player.Stop();
  PlayerRun run(&player);
  peer.AwaitRegister();
  Bytes datagram;
  EXPECT_FALSE(peer.Receive(500, &datagram));
  EXPECT_EQ(player.stats().registrations_sent, 1);
}

// A stop the caller asked for just before Start() cleared the flag is seen
// through the check Start() makes right after: nothing is sent.
TEST(VideoPlayerTest, StopAskedForBeforeTheRunBeganIsNotLost) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_register_receive_timeout_ms(-1);
  VideoPlayer player(options);
  int checks = 0;
  // On another thread: a check that is not made leaves the run waiting
  // without limit, which must fail the test rather than hang it.
  std::future<void> run_asked_to_stop = std::async(std::launch::async, [&player, &checks] {
    player.Start([&checks] {
      ++checks;
      return true;
    });
  });
  testing::AwaitOrAbort(run_asked_to_stop, "a run asked to stop before it began");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(player.error(), kNoError);
  Bytes datagram;
  EXPECT_FALSE(peer.Receive(50, &datagram));

  // A check that says no lets the run go on until Stop().
  PlayerRun run(&player, nullptr, [] { return false; });
  peer.AwaitRegister();
  player.Stop();
  EXPECT_TRUE(run.Ended());
}

// Every Start rebuilds the pipeline (block 0 again) and keeps an earlier
// error code when it ends by Stop.
TEST(VideoPlayerTest, SeveralStartsOnOnePlayer) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_frame_timeout_ms(100);
  VideoPlayer player(options);
  RunToItsEnd(&player);  // silent peer
  EXPECT_EQ(player.error(), kFrameTimeout);
  Bytes datagram;
  while (peer.Receive(0, &datagram)) {
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PlayerRun run(&player);
    peer.AwaitRegister();
    const Bytes frame = MakeFrame(true, 80, static_cast<uint8_t>(0x30 + round));
    peer.SendAll(SourcePackets(0, frame));
    ASSERT_TRUE(run.AwaitFrames(1));
    EXPECT_EQ(run.frames()[0].bytes, frame);
    player.Stop();
    ASSERT_TRUE(run.Ended());
    EXPECT_EQ(player.error(), kFrameTimeout);
    while (peer.Receive(50, &datagram)) {
    }
  }
}

// After RenewSocket the run registers again from a new local port, in the
// registering phase and while streaming alike, until a datagram arrives
// there; the pipeline and the counters carry on, so the next block follows
// without loss. A renewal asked for when no run is going does nothing.
TEST(VideoPlayerTest, RenewedSocketRegistersAgainFromANewPortAndTheStreamGoesOn) {
  for (const bool while_streaming : {false, true}) {
    SCOPED_TRACE(while_streaming);
    FakeServer peer;
    VideoPlayer player(TestOptions(peer.port()));
    player.RenewSocket();  // no run: nothing to renew
    PlayerRun run(&player);
    peer.AwaitRegister();
    const int first_port = peer.sender_port();
    uint32_t block = 0;
    if (while_streaming) {
      peer.SendAll(SourcePackets(block++, MakeFrame(true, 700, 0x11)));
      ASSERT_TRUE(run.AwaitFrames(1));
      proto::VideoStatus status;
      ASSERT_TRUE(peer.ReceiveStatus(2000, &status));
    }
    const int64_t registrations_before = player.stats().registrations_sent;

    player.RenewSocket();
    proto::Signal signal;
    int registrations_from_new_port = 0;
    for (int i = 0; i < 200 && registrations_from_new_port < 2; ++i) {
      ASSERT_TRUE(peer.ReceiveSignal(2000, &signal));
      if (peer.sender_port() != first_port) {
        ASSERT_EQ(signal.payload_case(), proto::Signal::kRegister);
        EXPECT_EQ(signal.register_().name(), "video_player");
        ++registrations_from_new_port;
      }
    }
    ASSERT_EQ(registrations_from_new_port, 2) << "the registration is sent again until answered";

    // While streaming, datagrams that are not channel packets do not make it
    // go out faster than once per registration time-out (5 ms here): counted
    // over a window of 100 ms that begins with a flood of them. (How the
    // registering phase paces its registrations is that phase's own rule.)
    if (while_streaming) {
      const int64_t window_start_ms = MonotonicMillis();
      for (int i = 0; i < 300; ++i) peer.Send(Bytes(3, 0xEE));
      int registrations_in_window = 0;
      while (MonotonicMillis() - window_start_ms < 100) {
        if (peer.ReceiveSignal(10, &signal) && signal.payload_case() == proto::Signal::kRegister) {
          ++registrations_in_window;
        }
      }
      const int64_t window_ms = MonotonicMillis() - window_start_ms;
      EXPECT_GE(registrations_in_window, 1);
      EXPECT_LE(registrations_in_window, window_ms / 5 + 2) << "in " << window_ms << " ms";
    }

    // Until a valid packet comes on the new socket, the renewal stands
    // unanswered in the figures.
    VideoPlayerStats renewed = player.stats();
    for (int64_t deadline = MonotonicMillis() + 2000;
         renewed.socket_renewals == 0 && MonotonicMillis() < deadline; renewed = player.stats()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(renewed.socket_renewals, 1);
    EXPECT_EQ(renewed.renewed_socket_first_valid_at_us, 0);

    // The reply goes to the new port; the block after the last one renders.
    const int64_t reply_sent_us = MonotonicMicros();
    const Bytes next = MakeFrame(!while_streaming, 300, 0x22);
    peer.SendAll(SourcePackets(block, next));
    ASSERT_TRUE(run.AwaitFrames(while_streaming ? 2 : 1));
    EXPECT_EQ(run.frames().back().bytes, next);
    proto::VideoStatus status;
    ASSERT_TRUE(peer.ReceiveStatus(2000, &status));
    EXPECT_FALSE(status.loss());
    EXPECT_NE(peer.sender_port(), first_port);

    // The loop publishes its counters before its next wait, which may come
    // after the report has reached the peer.
    const int64_t rendered = while_streaming ? 2 : 1;
    VideoPlayerStats stats = player.stats();
    for (int64_t deadline = MonotonicMillis() + 2000;
         stats.frames_rendered < rendered && MonotonicMillis() < deadline; stats = player.stats()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(stats.registrations_sent, registrations_before + 2);
    EXPECT_EQ(stats.frames_rendered, rendered);
    EXPECT_EQ(stats.state, kStreaming);
    EXPECT_EQ(stats.socket_renewals, 1);
    EXPECT_GE(stats.renewed_socket_first_valid_at_us, reply_sent_us);
    player.Stop();
    ASSERT_TRUE(run.Ended());
    EXPECT_EQ(player.error(), kNoError);
  }
}

// SetAddress replaces the options' address from the next start (and the
// next renewal) on; text that is not an IPv4 address changes nothing.
TEST(VideoPlayerTest, SetAddressTakesEffectAtTheNextStart) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.address = "127.0.0.2";  // the peer listens on 127.0.0.1 only
  VideoPlayer player(options);
  EXPECT_FALSE(player.SetAddress("localhost"));
  EXPECT_FALSE(player.SetAddress(""));
  ASSERT_TRUE(player.SetAddress("127.0.0.1"));
  EXPECT_FALSE(player.SetAddress("127.0.0.1 "));
  PlayerRun run(&player);
  peer.AwaitRegister();
  peer.SendAll(SourcePackets(0, MakeFrame(true, 500, 0x33)));
  ASSERT_TRUE(run.AwaitFrames(1));
  player.Stop();
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(player.error(), kNoError);
}

// A run that stops with datagrams still taken from its socket but not yet
// handled must not hand them to the next run: that run has a new socket, and
// its stream starts again at block 0.
TEST(VideoPlayerTest, StartDropsWhatAStoppedRunLeftUnhandled) {
  FakeServer peer;
  VideoPlayer player(TestOptions(peer.port()));
  std::promise<void> burst_sent;
  std::shared_future<void> sent = burst_sent.get_future().share();
  {
    // Frame 0 holds the player until blocks 1 to 20 are all queued, so that
    // one receive takes them together; frame 1 stops the run.
    PlayerRun run(&player, [&player, sent](uint32_t frame_number) {
      if (frame_number == 0) sent.wait();
      if (frame_number == 1) player.Stop();
    });
    peer.AwaitRegister();
    peer.SendAll(SourcePackets(0, MakeFrame(true, 60, 0x50)));
    for (uint32_t block = 1; block <= 20; ++block) {
      peer.SendAll(SourcePackets(block, MakeFrame(false, 60, 0x51)));
    }
    burst_sent.set_value();
    ASSERT_TRUE(run.Ended());
    EXPECT_EQ(player.error(), kNoError);
    EXPECT_EQ(run.frames().size(), 2u);
  }
  Bytes datagram;
  while (peer.Receive(50, &datagram)) {
  }

  PlayerRun run(&player);
  peer.AwaitRegister();
  const Bytes frame = MakeFrame(true, 60, 0x52);
  peer.SendAll(SourcePackets(0, frame));
  ASSERT_TRUE(run.AwaitFrames(1));
  EXPECT_EQ(run.frames()[0].frame_number, 0u);
  EXPECT_EQ(run.frames()[0].bytes, frame);
}

// A sealed channel packet: one source packet of block |block_id| alone in
// its block, sealed as the server does (nonce prefix 1, the trailer as nonce).
Bytes SealedSourcePacket(uint32_t block_id, const Bytes& content) {
  AesGcmCryptor cryptor;
  EXPECT_TRUE(cryptor.Init(HexStringToBytes(kKey128), 8, 1));
  Bytes trailer;
  AppendTrailer(block_id, 0, 1, 1, &trailer);
  Nonce nonce = 0;
  for (uint8_t byte : trailer) nonce = (nonce << 8) | byte;
  Bytes datagram(content.size() + 8);
  int length = 0;
  EXPECT_TRUE(cryptor.Seal(content.data(), static_cast<int>(content.size()), nullptr, 0, nonce,
                           datagram.data(), &length));
  datagram.insert(datagram.end(), trailer.begin(), trailer.end());
  return datagram;
}

// Runs far shorter than a millisecond, back to back: each sends one sealed
// registration, which the peer answers at once with a packet of block 1, so
// the run ends with a first-frame failure. The peer must never see one
// signal nonce twice, and every envelope must open.
TEST(VideoPlayerTest, SignalNoncesNeverRepeatAcrossStarts) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_encryption_enabled(true);
  options.params.set_first_frame_timeout_ms(5000);
  options.params.set_register_receive_timeout_ms(100);
  // One-packet blocks keep the codec set-up of each run short.
  options.params.set_max_num_channel_packets(1);
  VideoPlayer player(options);
  const Bytes reply = SealedSourcePacket(1, MakeFrame(true, 20, 0x61));

  std::atomic<bool> done{false};
  std::vector<Bytes> envelopes;
  std::thread answer([&] {
    Bytes datagram;
    while (!done.load()) {
      if (!peer.Receive(5, &datagram)) continue;
      envelopes.push_back(datagram);
      peer.Send(reply);
    }
  });
  constexpr int kRuns = 20;
  int runs_in_same_millisecond = 0;
  int64_t previous_ms = -1;
  for (int run = 0; run < kRuns; ++run) {
    const int64_t now_ms = MonotonicMillis();
    if (now_ms == previous_ms) ++runs_in_same_millisecond;
    previous_ms = now_ms;
    RunToItsEnd(&player);
    ASSERT_EQ(player.error(), kFirstFrameFailed);
  }
  done.store(true);
  answer.join();
  // Only runs that start within one millisecond exercise the rule; on a
  // slow machine (sanitizers) there may be none, which is noted, not failed.
  RecordProperty("runs_in_same_millisecond", runs_in_same_millisecond);
  if (runs_in_same_millisecond == 0) std::printf("note: no two runs shared a millisecond\n");

  SignalCryptor decryptor;
  ASSERT_TRUE(decryptor.Init(kDecryptorMode, HexStringToBytes(kKey128), 2, 0));
  std::set<Nonce> nonces;
  ASSERT_GE(envelopes.size(), static_cast<size_t>(kRuns));
  for (Bytes& envelope : envelopes) {
    ByteBuffer input(envelope.data(), static_cast<int>(envelope.size()));
    proto::Signal signal;
    std::string associated_data;
    ASSERT_TRUE(decryptor.Decrypt(&input, static_cast<int>(envelope.size()),
                                  static_cast<unsigned>(options.id.size()), &signal,
                                  &associated_data));
    EXPECT_EQ(associated_data, options.id);
    EXPECT_EQ(signal.payload_case(), proto::Signal::kRegister);
    const size_t at = envelope.size() - options.id.size() - 8;
    Nonce nonce = 0;
    for (int i = 7; i >= 0; --i) nonce = (nonce << 8) | envelope[at + i];
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce seen twice: " << nonce;
  }
}

// The number of allocations between two rendered frames does not grow with
// the number of datagrams of a frame.
TEST(VideoPlayerTest, NoAllocationPerDatagram) {
  FakeServer peer;
  VideoPlayerOptions options = TestOptions(peer.port());
  options.params.set_receive_timeout_ms(1000);
  VideoPlayer player(options);
  std::mutex mutex;
  std::vector<int64_t> at_render;
  at_render.reserve(16);
  std::condition_variable rendered;
  player.set_renderer([&](const uint8_t*, int, uint32_t) {
    g_count_allocations = true;  // the player's thread from here on
    std::lock_guard<std::mutex> lock(mutex);
    at_render.push_back(g_allocations.load());
    rendered.notify_all();
  });
  testing::BoundedThread thread([&] { player.Start(); });
  peer.AwaitRegister();
  // Datagrams per frame: 1 and 60 in turn, each size seen once before the
  // intervals that are compared.
  const int datagrams[] = {1, 60, 1, 60, 1, 60};
  for (size_t i = 0; i < std::size(datagrams); ++i) {
    const Bytes frame = MakeFrame(i == 0, datagrams[i] * kMaxPayload, 0x5A);
    peer.SendAll(SourcePackets(static_cast<uint32_t>(i), frame));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        rendered.wait_for(lock, std::chrono::seconds(3), [&] { return at_render.size() > i; }));
  }
  player.Stop();
  thread.Join("the run after Stop()");
  const int64_t to_small = at_render[4] - at_render[3];
  const int64_t to_large = at_render[5] - at_render[4];
  EXPECT_EQ(to_large, to_small);
}

}  // namespace
}  // namespace cloud::zentrik::media
