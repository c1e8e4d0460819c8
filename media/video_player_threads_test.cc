// The player's cross-thread paths, as the Java side drives them: start on
// one thread, stop and error from others, release after the run. The JVM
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

}  // namespace
}  // namespace cloud::zentrik::media
