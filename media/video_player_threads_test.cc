// The player's cross-thread paths, as the Java side drives them: start on
// one thread, stop and error from others, release after the run; and the
// sequence lock that lets any thread read the player's statistics. The JVM
// tests of the bindings exercise the same paths but cannot run under
// ThreadSanitizer, so these tests carry the label "player" for the TSan run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/common/seqlock_snapshot.h"
#include "media/video_player.h"
#include "server/bound_udp_socket.h"
#include "server/video_peer.h"
#include "testing/bounded_wait.h"

namespace cloud::zentrik::media {
namespace {

using testing::BoundedThread;

// Reads error() without pause until told to stop, as a Java thread polling
// the player would.
class ErrorWatcher {
 public:
  explicit ErrorWatcher(const VideoPlayer* player)
      : thread_([this, player] {
          while (!done_.load()) last_ = player->error();
        }) {}
  ~ErrorWatcher() { Join(); }
  void Join() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> last_{0};
  std::thread thread_;
};

VideoPlayerOptions NeverTimingOut(int port) {
  VideoPlayerOptions options;
  options.port = port;
  options.params.set_first_frame_timeout_ms(-1);
  options.params.set_frame_timeout_ms(-1);
  return options;
}

TEST(VideoPlayerThreadsTest, StopFromAnotherThreadEndsAStreamingRunThenRelease) {
  server::VideoPeerOptions peer_options;
  peer_options.clip_path = ZENTRIK_CLIP_PATH;
  peer_options.loops = 100;
  peer_options.sender.frame_rate = 200;
  server::VideoPeer peer(peer_options);
  ASSERT_TRUE(peer.Start());

  std::atomic<int> frames{0};
  auto player = std::make_unique<VideoPlayer>(NeverTimingOut(peer.port()));
  player->set_renderer([&](const uint8_t*, int, uint32_t) { frames.fetch_add(1); });
  std::atomic<bool> returned{false};
  BoundedThread run([&] {
    player->Start();
    returned.store(true);
  });
  ErrorWatcher watcher(player.get());
  for (int i = 0; i < 3000 && frames.load() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(frames.load(), 10);
  EXPECT_FALSE(returned.load());
  player->Stop();
  run.Join("the run after Stop()");
  watcher.Join();
  const int after_stop = frames.load();
  EXPECT_EQ(player->error(), kNoError);
  // Released on another thread than the one that ran it.
  player.reset();
  EXPECT_EQ(frames.load(), after_stop);
  peer.Stop();
}

// One Stop() from another thread, at any moment around the run's start,
// ends the run, as long as the caller's own flag is set before it and the
// run is started with the check that reads that flag (the bindings' way).
TEST(VideoPlayerThreadsTest, OneStopRightAfterStartIsNeverLost) {
  // A server that never answers and receives that wait without limit: only
  // Stop ends these runs.
  server::BoundUdpSocket silent;
  ASSERT_TRUE(silent.Bind("127.0.0.1", 0));
  VideoPlayerOptions options = NeverTimingOut(silent.port());
  options.params.set_register_receive_timeout_ms(-1);
  options.params.set_max_num_channel_packets(1);
  VideoPlayer player(options);
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::atomic<bool> stop_asked{false};
    BoundedThread run([&] { player.Start([&] { return stop_asked.load(); }); });
    const auto delay = std::chrono::microseconds(random() % 200);
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    stop_asked.store(true);
    player.Stop();
    run.Join("a run stopped once right after its start");
    ASSERT_EQ(player.error(), kNoError) << "try " << i;
  }
}

TEST(VideoPlayerThreadsTest, FailureCodesAreSeenFromAnotherThread) {
  // A port that was free a moment ago: datagrams to it are refused.
  int refused_port = 0;
  {
    server::BoundUdpSocket closed;
    ASSERT_TRUE(closed.Bind("127.0.0.1", 0));
    refused_port = closed.port();
  }

  struct Case {
    const char* name;
    std::string address;
    bool encryption;
    std::string key;
    int error;
  };
  const std::vector<Case> cases = {
      {"address that is not dotted IPv4", "localhost", false, "", kConnectFailed},
      {"nothing listens on the port", "127.0.0.1", false, "", kReceiveFailed},
      {"key that is not hexadecimal", "127.0.0.1", true, "not a key", kCryptorInitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoPlayerOptions options = NeverTimingOut(refused_port);
    options.address = c.address;
    options.key = c.key;
    options.params.set_encryption_enabled(c.encryption);
    VideoPlayer player(options);
    ErrorWatcher watcher(&player);
    BoundedThread run([&] { player.Start(); });
    run.Join();
    watcher.Join();
    EXPECT_EQ(player.error(), c.error);
  }
}

// Readers take snapshots without pause while a sealed stream with every kind
// of fault plays. Each snapshot must hang together (counters that add up in
// the pipeline add up in it) and no counter may go backwards; under
// ThreadSanitizer the readers and the receive thread must not race.
TEST(VideoPlayerThreadsTest, StatisticsReadWithoutPauseDuringASealedFaultStream) {
  constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f";
  server::VideoPeerOptions peer_options;
  peer_options.clip_path = ZENTRIK_CLIP_PATH;
  peer_options.loops = 2;
  peer_options.linger_ms = 100;
  server::SenderOptions& sender = peer_options.sender;
  sender.encryption = true;
  sender.key = kKey;
  sender.redundancy = 0.4;
  sender.frame_rate = 300;
  server::FaultOptions& faults = sender.faults;
  faults.seed = 29;
  faults.loss_rate = 0.04;
  faults.duplicate_rate = 0.04;
  faults.reorder_rate = 0.04;
  faults.garbage_rate = 0.04;
  faults.corrupt_rate = 0.02;
  faults.truncate_rate = 0.02;
  faults.wrong_key_rate = 0.02;
  faults.oversize_rate = 0.02;
  server::VideoPeer peer(peer_options);
  ASSERT_TRUE(peer.Start());

  VideoPlayerOptions options = NeverTimingOut(peer.port());
  options.key = kKey;
  options.params.set_encryption_enabled(true);
  options.params.set_first_frame_timeout_ms(0);
  VideoPlayer player(options);
  BoundedThread run([&] { player.Start(); });

  std::atomic<bool> done{false};
  std::atomic<int64_t> snapshots{0};
  auto read = [&] {
    VideoPlayerStats last;
    while (!done.load()) {
      const VideoPlayerStats s = player.stats();
      const video::ChannelDecoderStats& d = s.decoder;
      ASSERT_EQ(s.frames_assembled, s.frames_rendered + s.frames_withheld_incomplete +
                                        s.frames_withheld_missing_reference);
      ASSERT_EQ(s.status_reports_sent, s.frames_assembled);
      int64_t histogram = 0;
      for (int64_t bucket : s.assembly_time_histogram) histogram += bucket;
      ASSERT_EQ(histogram, s.frames_rendered);
      // At most the one packet that begins a later block is between the
      // receive and the decoder when a snapshot is published.
      const int64_t valid = s.datagrams_received - s.datagrams_malformed - s.datagrams_oversized -
                            s.datagrams_failed_decryption;
      const int64_t taken = d.source_packets_received + d.fec_packets_received +
                            d.filler_packets_received + d.packets_duplicated + d.packets_late +
                            d.packets_inconsistent;
      ASSERT_GE(valid - taken, 0);
      ASSERT_LE(valid - taken, 1);
      if (s.run_started_at_us == last.run_started_at_us) {
        ASSERT_GE(s.datagrams_received, last.datagrams_received);
        ASSERT_GE(s.bytes_received, last.bytes_received);
        ASSERT_GE(s.datagrams_failed_decryption, last.datagrams_failed_decryption);
        ASSERT_GE(d.packets_repaired, last.decoder.packets_repaired);
        ASSERT_GE(s.frames_assembled, last.frames_assembled);
        ASSERT_GE(s.total_assembly_time_us, last.total_assembly_time_us);
      }
      last = s;
      snapshots.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread reader_a(read);
  std::thread reader_b(read);
  EXPECT_TRUE(peer.Wait(60000));
  player.Stop();
  run.Join("the run after Stop()");
  done.store(true);
  reader_a.join();
  reader_b.join();
  peer.Stop();

  const VideoPlayerStats final_stats = player.stats();
  EXPECT_EQ(final_stats.state, kIdle);
  EXPECT_GT(final_stats.frames_rendered, 0);
  EXPECT_GT(final_stats.datagrams_malformed + final_stats.datagrams_failed_decryption, 0);
  EXPECT_GT(snapshots.load(), 100);
}

// Wide enough that a copy takes many stores: a torn read would mix words of
// two publications.
struct Record {
  uint64_t words[64];
};

Record Filled(uint64_t value) {
  Record record;
  for (uint64_t& word : record.words) word = value;
  return record;
}

// One publisher, several readers: every read is one whole publication, and
// a reader never sees an older one after a newer.
TEST(SeqlockSnapshotThreadsTest, ReadersNeverSeeATornOrOlderValue) {
  constexpr uint64_t kPublications = 200000;
  SeqlockSnapshot<Record> snapshot;
  std::atomic<bool> done{false};
  std::atomic<int64_t> torn{0};
  std::atomic<int64_t> backwards{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const Record record = snapshot.Read();
        for (uint64_t word : record.words) {
          if (word != record.words[0]) {
            torn.fetch_add(1);
            break;
          }
        }
        if (record.words[0] < last) backwards.fetch_add(1);
        last = record.words[0];
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (uint64_t i = 1; i <= kPublications; ++i) snapshot.Publish(Filled(i));
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(snapshot.Read().words[10], kPublications);
}

}  // namespace
}  // namespace cloud::zentrik::media
