// The video player against the reference server's video peer, in-process
// over loopback: the sample clip streamed clear and sealed, under seeded
// network faults, with every rendered frame and every status report compared
// to what the stream allows.
//
// The expectation of a run comes from an independent model of the receive
// rules: the same sender with the same options (it is deterministic) gives
// the datagrams on the wire and, without faults, the intact ones; a datagram
// on the wire counts only when it is byte-identical to an intact one (sealed
// streams refuse anything else; clear runs here use only faults that keep
// datagrams intact). The model then follows blocks as the channel decoder
// does and frames as the content decoder does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/socket_util.h"
#include "media/common/udp_socket.h"
#include "media/video_player.h"
#include "proto/control.pb.h"
#include "server/clip.h"
#include "server/sender.h"
#include "server/video_peer.h"
#include "testing/bounded_wait.h"
#include "testing/counter_text.h"
#include "testing/loopback_peer.h"
#include "testing/raw_udp.h"

namespace cloud::zentrik::media {
namespace {

using Bytes = std::vector<uint8_t>;
using server::SenderOptions;

constexpr char kKey128[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Stands for "no frame yet" in both id fields of a report. Adding 1 to it wraps to 0, so code that
// looks for the next block must rule it out first, or block 0 would pass as the successor of a
// decodable frame.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Loaded on first use and never deleted, so references into it stay valid for the whole process. A
// failed load is recorded only against the test that asks first; later callers get the same clip
// with no new failure.
const server::Clip& SampleClip() {
  static const server::Clip* clip = [] {
    auto* loaded = new server::Clip();
    if (!loaded->Load(ZENTRIK_CLIP_PATH)) ADD_FAILURE() << "cannot load " << ZENTRIK_CLIP_PATH;
    return loaded;
  }();
  return *clip;
}

// One status report. The two ids carry over from report to report, while loss and bytes cover only
// the time since the previous one.
struct Report {
  uint32_t decodable;
  uint32_t undecodable;
  bool loss;
  int bytes;
  bool operator==(const Report& other) const {
    return decodable == other.decodable && undecodable == other.undecodable && loss == other.loss &&
           bytes == other.bytes;
  }
};

// Lets a failed comparison of report lists print the fields.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{decodable " << r.decodable << ", undecodable " << r.undecodable << ", loss "
            << r.loss << ", bytes " << r.bytes << "}";
}

// Block ids keep counting across passes of the clip, so block b carries access unit b modulo the
// clip's size. If the run fails, the lists hold what came before the failure.
struct Expectation {
  std::vector<uint32_t> rendered;  // block ids, in order
  std::vector<Report> reports;
  int error = kNoError;
  int blocks = 0;
};

struct Trailer {
  uint32_t block_id;
  int packet_id, k, n;
};

// The trailer of a datagram that the format's rules accept as a channel
// packet; nothing for any other datagram.
std::optional<Trailer> ParseTrailer(const Bytes& datagram) {
  const size_t length = datagram.size();
  // The trailer takes six bytes, so anything shorter cannot hold one.
  if (length <= 5 || length > 540) return std::nullopt;
  size_t extension = 0;
  // The last byte of a plain trailer is n, which is not 0 in a valid packet. A final 0 therefore
  // marks an extension behind the trailer, with its 16-bit length, high byte first, in the two
  // bytes before it.
  if (datagram.back() == 0) {
    extension = (datagram[length - 3] << 8) | datagram[length - 2];
    // The length includes the extension's own last three bytes, so 3 is the least, and six bytes
    // must be left for the trailer. In a datagram of 20 bytes, 14 is accepted and puts the trailer
    // at offset 0; 15 is refused.
    if (extension <= 2 || extension >= length - 5) return std::nullopt;
  }
  const uint8_t* t = datagram.data() + length - extension - 6;
  const Trailer trailer = {static_cast<uint32_t>((t[0] << 16) | (t[1] << 8) | t[2]), t[3], t[4],
                           t[5]};
  if (trailer.n == 0 || trailer.k > trailer.n) return std::nullopt;
  // Id 255 marks a filler. As n is a single byte, no ordinary id below n can be 255, so the two
  // cannot be confused. A filler needs k below n.
  if (trailer.packet_id == 255) {
    if (trailer.k < trailer.n) return trailer;
    return std::nullopt;
  }
  if (trailer.packet_id < trailer.n) return trailer;
  return std::nullopt;
}

// For datagrams that must parse. If one does not, the test is marked as failed and goes on with an
// all-zero trailer.
Trailer TrailerOf(const Bytes& datagram) {
  const std::optional<Trailer> trailer = ParseTrailer(datagram);
  EXPECT_TRUE(trailer.has_value());
  return trailer.value_or(Trailer{});
}

// Each call makes a new sender, so equal options give equal datagrams with block ids from 0.
// Frames append to one list, and the flush at the end adds what the sender still holds after the
// last frame.
std::vector<Bytes> WireDatagrams(const SenderOptions& options, int loops) {
  server::Sender sender(options);
  EXPECT_TRUE(sender.Init());
  std::vector<Bytes> datagrams;
  for (int loop = 0; loop < loops; ++loop) {
    for (const server::AccessUnit& unit : SampleClip().access_units()) {
      EXPECT_TRUE(sender.SendFrame(unit, &datagrams));
    }
  }
  sender.Flush(&datagrams);
  return datagrams;
}

// What the player must render and report for the stream |options| sends.
Expectation Model(const SenderOptions& options, int loops, bool first_frame_rules) {
  SenderOptions intact_options = options;
  // Only the faults are reset. Any other difference in the options would change the bytes, and no
  // datagram on the wire would then match an intact one.
  intact_options.faults = server::FaultOptions();
  const std::vector<Bytes> intact = WireDatagrams(intact_options, loops);
  const std::set<Bytes> intact_set(intact.begin(), intact.end());
  const std::vector<Bytes> wire = WireDatagrams(options, loops);
  const auto& units = SampleClip().access_units();
  // A sealed datagram is 8 bytes longer than the length that status reports count for it.
  const int tag_length = options.encryption ? 8 : 0;

  Expectation out;
  out.blocks = static_cast<int>(units.size()) * loops;
  // While this is set, a block is held until a packet of a later block shows whether its count was
  // full, and a loss ends the run. The first decodable frame clears it.
  bool waiting = first_frame_rules;
  // Starting at block 0 rather than at the first block seen makes a stream that opens with block 1
  // count as a loss.
  uint32_t block = 0;
  int received = 0, k = 0, n = 0;
  std::set<int> symbols;
  bool emitted = false;
  uint32_t last_decodable = kNone, last_undecodable = kNone;
  bool loss = false;
  int bytes = 0;

  // Judges the current block, once: on its K-th distinct packet, or when a later block begins. A
  // complete block still needs to be a key frame or to follow directly on the last decodable one:
  // after block 9, block 10 will do but block 11 will not.
  auto emit = [&] {
    emitted = true;
    const bool complete = static_cast<int>(symbols.size()) >= k;
    const bool key = units[block % units.size()].key_frame;
    const bool decodable =
        complete && (key || (last_decodable != kNone && last_decodable + 1 == block));
    if (decodable) {
      last_decodable = block;
      out.rendered.push_back(block);
      waiting = false;
    } else {
      last_undecodable = block;
    }
    // Pushed after the ids are updated, so a report already names its own block. Loss and bytes
    // then start afresh for the next report.
    out.reports.push_back({last_decodable, last_undecodable, loss, bytes});
    loss = false;
    bytes = 0;
  };

  for (const Bytes& datagram : wire) {
    if (intact_set.count(datagram) == 0) continue;  // refused as invalid
    const Trailer t = TrailerOf(datagram);
    const int length = static_cast<int>(datagram.size()) - tag_length;
    if (t.block_id > block) {
      // True when nothing of the current block came, when fewer than n of its packets came, or
      // when whole blocks were skipped. It does not depend on the block being rebuilt: 5 packets
      // of n = 6 are a loss even if K was 4. Duplicates and fillers count in received.
      const bool block_loss = received == 0 || received < n || block + 1 < t.block_id;
      // Set before the old block is judged below. A block still open reports the loss itself; if
      // it was already reported, the flag waits for the next report.
      loss = loss || block_loss;
      // Returning ahead of emit() leaves the held block neither rendered nor reported.
      if (waiting && block_loss) {
        out.error = kFirstFrameFailed;
        return out;
      }
      // A block of which nothing arrived gets no report, and neither do the blocks skipped over.
      if (received > 0 && !emitted) emit();
      block = t.block_id;
      received = 0;
      emitted = false;
    }
    // This comes after the change of block, so the first packet of a new block counts towards the
    // next report, not the one just made for the old block.
    bytes += length;  // every packet taken is counted, late ones too
    if (t.block_id < block) continue;
    // The first packet of a block fixes its k and n. Symbols are cleared only here because emit()
    // may still need the old ones at the change of block.
    if (received++ == 0) {
      k = t.k;
      n = t.n;
      symbols.clear();
    }
    // Such packets have already raised received, which the loss test needs, but they add nothing
    // to rebuild from.
    if (emitted || t.packet_id == 255) continue;
    symbols.insert(t.packet_id);
    // The set grows by one at a time, so equality is enough to catch the K-th packet. A duplicate
    // leaves its size as it was.
    if (!waiting && static_cast<int>(symbols.size()) == k) emit();
  }
  // Nothing closes the last block. If it is still short of K, or still held by the first-frame
  // rules, it has no report.
  return out;
}

// Indices into the intact stream of the datagrams of |block|.
std::vector<int64_t> DatagramsOfBlock(const SenderOptions& options, uint32_t block) {
  std::vector<int64_t> indices;
  const std::vector<Bytes> datagrams = WireDatagrams(options, 1);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (TrailerOf(datagrams[i]).block_id == block) indices.push_back(static_cast<int64_t>(i));
  }
  return indices;
}

// The bytes are copied inside the renderer callback, so they can be compared once the run is over.
struct Rendered {
  Bytes bytes;
  uint32_t frame_number;
};

// A player streaming from a video peer until the peer has finished.
class Session {
 public:
  // The peer starts first because the player needs its port. The renderer is in place before the
  // run begins, so no frame can be missed.
  Session(const SenderOptions& sender, int first_frame_timeout_ms, int loops = 1) {
    server::VideoPeerOptions peer_options;
    peer_options.sender = sender;
    peer_options.clip_path = ZENTRIK_CLIP_PATH;
    peer_options.loops = loops;
    peer_options.linger_ms = 200;
    peer_ = std::make_unique<server::VideoPeer>(peer_options);
    EXPECT_TRUE(peer_->Start());

    VideoPlayerOptions options;
    options.port = peer_->port();
    // A clear stream gets a key as well; the encryption parameter below is what tells the player
    // whether packets are sealed.
    options.key = sender.key.empty() ? std::string(kKey128) : sender.key;
    options.params.set_encryption_enabled(sender.encryption);
    options.params.set_first_frame_timeout_ms(first_frame_timeout_ms);
    player_ = std::make_unique<VideoPlayer>(options);
    player_->set_renderer([this](const uint8_t* data, int length, uint32_t frame_number) {
      std::lock_guard<std::mutex> lock(mutex_);
      rendered_.push_back({Bytes(data, data + length), frame_number});
      changed_.notify_all();
    });
    // Start() lasts as long as the run, so the future becoming ready means that the run has ended.
    done_ = std::async(std::launch::async, [this] { player_->Start(); });
  }
  // Also covers a test that leaves early on a failed assertion. After Finish() it stops both sides
  // a second time.
  ~Session() {
    if (done_.valid()) {
      player_->Stop();
      testing::AwaitOrAbort(done_, "the run after Stop()");
    }
    peer_->Stop();
  }

  // Waits for the peer to finish (or the player to end), then stops the
  // player. False when either did not end in time.
  bool Finish(int timeout_ms = 20000) {
    const int64_t deadline = MonotonicMillis() + timeout_ms;
    while (!peer_->finished() && !PlayerEnded(0)) {
      // The player is still running when this returns false; the destructor then stops it.
      if (MonotonicMillis() > deadline) return false;
      peer_->Wait(20);
    }
    player_->Stop();
    const bool ended = PlayerEnded(2000);
    peer_->Stop();
    return ended;
  }
  // A time-out of 0 only polls. Waiting does not use up the future, so this can be called
  // repeatedly.
  bool PlayerEnded(int timeout_ms) {
    return done_.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
  }
  // The condition is checked before the wait as well, so frames that are already there count.
  // False means the time ran out.
  bool AwaitFrames(size_t count, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return rendered_.size() >= count; });
  }

  VideoPlayer& player() { return *player_; }
  server::VideoPeer& peer() { return *peer_; }
  // Returns a copy made under the lock, since the player may still be adding frames.
  std::vector<Rendered> rendered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_;
  }
  std::vector<Report> reports() const {
    std::vector<Report> reports;
    for (const proto::VideoStatus& s : peer_->statuses()) {
      // An unset field reads as its default and could pass for an expected 0 or false, so presence
      // is checked separately.
      EXPECT_TRUE(s.has_report_time() && s.has_last_decodable_frame_id() &&
                  s.has_last_undecodable_frame_id() && s.has_loss() && s.has_bytes_received());
      reports.push_back({s.last_decodable_frame_id(), s.last_undecodable_frame_id(), s.loss(),
                         s.bytes_received()});
    }
    return reports;
  }

 private:
  // Members are destroyed in reverse order. The future from std::async blocks in its destructor
  // until the run has ended, so it is declared last: the player, the mutex and the frame list that
  // the run uses then outlive it.
  std::unique_ptr<server::VideoPeer> peer_;
  std::unique_ptr<VideoPlayer> player_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Rendered> rendered_;
  std::future<void> done_;
};

// At 300 frames a second, 60 frames take 0.2 s, which keeps many full passes affordable.
SenderOptions Clear() {
  SenderOptions options;
  options.frame_rate = 300;
  return options;
}
SenderOptions Sealed(const char* key) {
  SenderOptions options = Clear();
  options.encryption = true;
  options.key = key;
  return options;
}

void ExpectRun(Session* session, const SenderOptions& sender, const Expectation& want) {
  const std::vector<Rendered> rendered = session->rendered();
  const auto& units = SampleClip().access_units();
  // Fatal, so the loop below cannot index past the shorter list.
  ASSERT_EQ(rendered.size(), want.rendered.size());
  for (size_t i = 0; i < rendered.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << want.rendered[i]);
    EXPECT_EQ(rendered[i].bytes, units[want.rendered[i] % units.size()].bytes);
    // With bit 0 of the flags set, the player must report frame number 0 for each frame, so the
    // frames are identified by their order alone.
    EXPECT_EQ(rendered[i].frame_number, (sender.flags & 1) != 0 ? 0u : want.rendered[i]);
  }
  EXPECT_EQ(session->reports(), want.reports);
  EXPECT_EQ(session->player().error(), want.error);
}

// What the model must say about a scenario, so that it tests what it claims.
enum Frames { kAllFrames, kSomeWithheld, kAnyFrames };

// A first-frame time-out of 0 turns the first-frame rules off, in the player and in the model
// alike.
struct Scenario {
  const char* name;
  SenderOptions sender;
  int first_frame_timeout_ms;
  Frames frames;
};

// Takes the sender by value, so the faults go into a copy and one base such as "strong" can serve
// several scenarios. The first-frame rules are off here, since a loss at the start would end the
// run.
Scenario WithFaults(const char* name, SenderOptions sender, Frames frames,
                    void (*set)(server::FaultOptions*)) {
  set(&sender.faults);
  return {name, sender, 0, frames};
}

TEST(VideoPlayerIntegrationTest, StreamsMatchTheModel) {
  // The scenarios below address blocks by number, up to 40, so the clip must be long enough to
  // hold them.
  ASSERT_GT(SampleClip().size(), 60u);
  SenderOptions flagged = Sealed(kKey128);
  flagged.flags = 1;
  SenderOptions padded = Sealed(kKey256);
  padded.pad_length = 540;
  padded.num_filler_packets = 2;
  SenderOptions strong = Clear();
  strong.redundancy = 0.5;
  SenderOptions strong_sealed = Sealed(kKey128);
  strong_sealed.redundancy = 0.5;

  // Beyond capacity: block 5 lost whole, block 40 one datagram short of K.
  SenderOptions beyond = Clear();
  for (int64_t i : DatagramsOfBlock(beyond, 5)) beyond.faults.drop_indices.insert(i);
  const std::vector<int64_t> block40 = DatagramsOfBlock(beyond, 40);
  const int k40 = TrailerOf(WireDatagrams(beyond, 1)[block40[0]]).k;
  for (size_t i = 0; i < block40.size() - (k40 - 1); ++i) {
    beyond.faults.drop_indices.insert(block40[i]);
  }

  const Scenario scenarios[] = {
      {"clear, first-frame rules", Clear(), 150, kAllFrames},
      {"AES-128, frame number 0", flagged, 150, kAllFrames},
      {"AES-256, padded, fillers", padded, 150, kAllFrames},
      WithFaults("random loss within capacity", strong, kAllFrames,
                 [](server::FaultOptions* f) {
                   // The seed decides which datagrams are lost. A change to the seed, the rates or
                   // the clip can push a block past repair, and the check on the model's frame
                   // count then fails before any streaming.
                   f->seed = 7;
                   f->loss_rate = 0.04;
                 }),
      WithFaults("burst loss within capacity", strong, kAllFrames,
                 [](server::FaultOptions* f) {
                   f->seed = 3;
                   f->burst_enter_rate = 0.01;
                   f->burst_exit_rate = 0.6;
                 }),
      {"loss beyond capacity", beyond, 0, kSomeWithheld},
      WithFaults("duplicates and reordering", Clear(), kAnyFrames,
                 [](server::FaultOptions* f) {
                   f->seed = 11;
                   f->duplicate_rate = 0.1;
                   // Reordering alone can cost a frame: once a packet of block 7 overtakes the
                   // last one needed for block 6, block 6 is judged short and its remaining
                   // packets are late.
                   f->reorder_rate = 0.1;
                   f->reorder_window = 3;
                 }),
      WithFaults("garbage, corrupt, cut and wrong-key datagrams", strong_sealed, kAnyFrames,
                 [](server::FaultOptions* f) {
                   f->seed = 5;
                   f->garbage_rate = 0.1;
                   f->corrupt_rate = 0.03;
                   f->truncate_rate = 0.03;
                   f->wrong_key_rate = 0.03;
                   f->duplicate_rate = 0.05;
                 }),
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Worked out before the session starts, so a scenario that no longer shows what it claims
    // fails without a run.
    const Expectation want = Model(s.sender, 1, s.first_frame_timeout_ms != 0);
    if (s.frames == kAllFrames) {
      ASSERT_EQ(want.rendered.size(), SampleClip().size());
    }
    if (s.frames == kSomeWithheld) {
      ASSERT_LT(want.rendered.size(), SampleClip().size());
    }
    Session session(s.sender, s.first_frame_timeout_ms);
    ASSERT_TRUE(session.Finish());
    ExpectRun(&session, s.sender, want);
  }
}

// Frames after an unrecoverable block are withheld until the next key frame.
TEST(VideoPlayerIntegrationTest, LossBeyondCapacityWithholdsUntilKeyFrame) {
  SenderOptions sender = Clear();
  const std::vector<int64_t> block = DatagramsOfBlock(sender, 10);
  // Dropping every datagram of the block leaves nothing to repair it from, whatever the
  // redundancy.
  for (size_t i = 0; i < block.size(); ++i) sender.faults.drop_indices.insert(block[i]);
  Session session(sender, 0);
  ASSERT_TRUE(session.Finish());
  const auto& units = SampleClip().access_units();
  std::set<uint32_t> rendered;
  for (const Rendered& frame : session.rendered()) {
    rendered.insert(frame.frame_number);
    // The frame number can index the clip directly because there is a single pass and the flags
    // are 0.
    EXPECT_EQ(frame.bytes, units[frame.frame_number].bytes);
  }
  // The scan relies on the clip having a key frame after block 10.
  uint32_t next_key = 11;
  while (!units[next_key].key_frame) ++next_key;
  for (uint32_t id = 0; id < units.size(); ++id) {
    SCOPED_TRACE(id);
    // If the next key frame were 30, frames 0 to 9 and 30 onwards must be there, and 10 to 29 must
    // not.
    EXPECT_EQ(rendered.count(id) == 1, id < 10 || id >= next_key);
  }
}

TEST(VideoPlayerIntegrationTest, FailsWhileWaitingForTheFirstFrame) {
  // Block 0 lost: the first datagram belongs to block 1.
  SenderOptions no_block0 = Clear();
  for (int64_t i : DatagramsOfBlock(no_block0, 0)) no_block0.faults.drop_indices.insert(i);
  // Block 0 complete but one repair packet short of its count.
  SenderOptions short_block0 = Clear();
  // All K packets still arrive, but under the first-frame rules the block is held until block 1
  // begins, and its count is then one short of n.
  short_block0.faults.drop_indices.insert(DatagramsOfBlock(short_block0, 0).back());
  for (const SenderOptions& sender : {no_block0, short_block0}) {
    const Expectation want = Model(sender, 1, true);
    ASSERT_EQ(want.error, kFirstFrameFailed);
    Session session(sender, 150);
    // Stop() is not called first: the player has to end the run by itself.
    ASSERT_TRUE(session.PlayerEnded(5000));
    EXPECT_EQ(session.player().error(), kFirstFrameFailed);
    EXPECT_TRUE(session.rendered().empty());
  }
}

TEST(VideoPlayerIntegrationTest, UnansweredRegistrationTimesOut) {
  server::VideoPeerOptions peer_options;
  // The peer expects another client id, so it ignores the player's registrations and sends no
  // video.
  peer_options.client_id = "someone else";
  peer_options.clip_path = ZENTRIK_CLIP_PATH;
  server::VideoPeer peer(peer_options);
  ASSERT_TRUE(peer.Start());
  VideoPlayerOptions options;
  options.port = peer.port();
  options.key = kKey128;
  VideoPlayer player(options);
  const int64_t start_ms = MonotonicMillis();
  testing::BoundedThread([&player] { player.Start(); }).Join("a run whose first frame fails");
  EXPECT_EQ(player.error(), kFirstFrameFailed);
  // The lower bound shows that the player really waited instead of failing at once.
  EXPECT_GT(MonotonicMillis() - start_ms, 150);
  EXPECT_FALSE(peer.registered());
  // More than five ignored datagrams show that the registration is repeated during the wait.
  EXPECT_GT(peer.ignored_datagrams(), 5);
}

// A keyless listener on the path captures the player's sealed Register (the
// first datagram to the server) and sends it again, five times from a port
// of its own and five times with a forged source address (a third party's),
// while the clip plays to a server that follows clients to new addresses.
// The stream stays with the player: every frame is rendered, nothing goes
// elsewhere, and the server counts the ten replays.
TEST(VideoPlayerIntegrationTest, ACapturedRegistrationSentAgainCannotMoveTheStream) {
  const std::string no_raw_sockets = testing::RawSocketsUnavailableReason();
  if (!no_raw_sockets.empty()) GTEST_SKIP() << no_raw_sockets;
  server::VideoPeerOptions peer_options;
  peer_options.sender = Sealed(kKey128);
  peer_options.sender.frame_rate = 60;
  peer_options.clip_path = ZENTRIK_CLIP_PATH;
  peer_options.linger_ms = 100;
  peer_options.follow_client = true;
  server::VideoPeer peer(peer_options);
  ASSERT_TRUE(peer.Start());
  testing::UdpSniffer sniffer(peer.port());
  ASSERT_TRUE(sniffer.ok());

  VideoPlayerOptions options;
  options.port = peer.port();
  options.key = kKey128;
  options.params.set_encryption_enabled(true);
  options.params.set_first_frame_timeout_ms(0);
  VideoPlayer player(options);
  std::atomic<int> frames{0};
  player.set_renderer([&](const uint8_t*, int, uint32_t) { frames.fetch_add(1); });
  testing::BoundedThread thread([&] { player.Start(); });

  std::string registration;
  int player_port = 0;
  ASSERT_TRUE(sniffer.Capture(5000, &registration, &player_port));
  ASSERT_GT(registration.size(), options.id.size());
  EXPECT_EQ(registration.substr(registration.size() - options.id.size()), options.id);

  UdpSocket attacker;
  ASSERT_TRUE(attacker.Connect("127.0.0.1", peer.port()));
  testing::LoopbackPeer third_party;
  ASSERT_NE(third_party.port(), player_port);
  for (int i = 0; i < 5; ++i) {
    while (frames.load() < 10 * (i + 1) && !peer.finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(attacker.Send(reinterpret_cast<const uint8_t*>(registration.data()),
                            static_cast<int>(registration.size())),
              static_cast<int>(registration.size()));
    ASSERT_TRUE(testing::SendForgedUdp("127.0.0.1", third_party.port(), peer.port(), registration));
  }
  EXPECT_TRUE(peer.Wait(20000));
  player.Stop();
  thread.Join("the run after Stop()");

  EXPECT_EQ(frames.load(), static_cast<int>(SampleClip().size()));
  EXPECT_EQ(player.stats().frames_rendered, static_cast<int64_t>(SampleClip().size()));
  uint8_t data[2048];
  ByteBuffer buffer(data, sizeof(data));
  EXPECT_EQ(attacker.Receive(&buffer, 0), kSocketApiOnTimeout);
  std::string datagram;
  EXPECT_FALSE(third_party.Receive(0, &datagram));
  EXPECT_EQ(peer.replayed_datagrams(), 10);
  EXPECT_EQ(peer.statuses().size(), SampleClip().size());
  EXPECT_EQ(player.error(), kNoError);
}

TEST(VideoPlayerIntegrationTest, StopWhileStreamingFromAnotherThread) {
  SenderOptions sender = Sealed(kKey128);
  // With over 60 frames in the clip, ten passes at 60 a second last more than 10 s, while 20
  // frames take about a third of a second. The stop therefore lands in mid-stream.
  sender.frame_rate = 60;
  Session session(sender, 150, /*loops=*/10);
  ASSERT_TRUE(session.AwaitFrames(20));
  const int64_t stop_ms = MonotonicMillis();
  session.player().Stop();
  ASSERT_TRUE(session.PlayerEnded(2000));
  // One receive time-out (100 ms) at most, with room for a loaded machine.
  EXPECT_LT(MonotonicMillis() - stop_ms, 100 + 150);
  EXPECT_EQ(session.player().error(), kNoError);
}

// Several runs of one player in turn, each against a new peer on the same
// port: every run starts again from block 0 and renders the whole clip.
TEST(VideoPlayerIntegrationTest, SeveralStartsOnOnePlayer) {
  int port = 0;
  {
    // Binding to port 0 lets the system choose a free port. The inner scope closes the probe
    // again, so the peers below can bind to that number.
    server::BoundUdpSocket probe;
    ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
    port = probe.port();
  }
  VideoPlayerOptions options;
  options.port = port;
  options.key = kKey128;
  options.params.set_encryption_enabled(true);
  VideoPlayer player(options);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    server::VideoPeerOptions peer_options;
    peer_options.port = port;
    peer_options.sender = Sealed(kKey128);
    peer_options.clip_path = ZENTRIK_CLIP_PATH;
    peer_options.linger_ms = 100;
    // Destroyed at the end of each pass, which frees the port for the next peer.
    server::VideoPeer peer(peer_options);
    ASSERT_TRUE(peer.Start());
    std::atomic<int> frames{0};
    // The callback refers to this pass's counter, so it has to be replaced before the next
    // Start(), and the thread joined before the counter goes away.
    player.set_renderer([&](const uint8_t*, int, uint32_t) { frames.fetch_add(1); });
    testing::BoundedThread thread([&] { player.Start(); });
    EXPECT_TRUE(peer.Wait(20000));
    player.Stop();
    thread.Join("the run after Stop()");
    EXPECT_EQ(frames.load(), static_cast<int>(SampleClip().size()));
    EXPECT_EQ(peer.statuses().size(), SampleClip().size());
    EXPECT_EQ(player.error(), kNoError);
  }
}

// The statistics a player must end a run with for the stream |options|
// sends, worked out from the wire as the receive rules treat it: a datagram
// the format refuses is malformed; one that parses but is not byte-identical
// to an intact datagram does not open (sealed streams only); the rest follow
// the channel decoder's block rules and the content decoder's frame rules.
// Only the counters that the stream fixes are set.
VideoPlayerStats StatsModel(const SenderOptions& options, bool first_frame_rules) {
  SenderOptions intact_options = options;
  intact_options.faults = server::FaultOptions();
  const std::vector<Bytes> intact = WireDatagrams(intact_options, 1);
  const std::set<Bytes> intact_set(intact.begin(), intact.end());
  const auto& units = SampleClip().access_units();

  VideoPlayerStats want;
  video::ChannelDecoderStats& decoder = want.decoder;
  bool waiting = first_frame_rules;
  uint32_t block = 0;
  int received = 0, duplicates = 0, k = 0, n = 0;
  bool emitted = false;
  std::set<int> seen, sources, repairs;
  uint32_t last_decodable = kNone;

  auto emit = [&] {
    emitted = true;
    const int s = static_cast<int>(sources.size());
    const int r = static_cast<int>(repairs.size());
    const bool complete = s + r >= k;
    const int rebuilt = complete ? k - s : 0;
    decoder.packets_repaired += rebuilt;
    decoder.fec_packets_discarded += r - rebuilt;
    ++(!complete     ? decoder.blocks_beyond_repair
       : rebuilt > 0 ? decoder.blocks_rebuilt
                     : decoder.blocks_complete);
    ++want.frames_assembled;
    ++want.status_reports_sent;
    const bool key = units[block % units.size()].key_frame;
    if (complete && (key || (last_decodable != kNone && last_decodable + 1 == block))) {
      ++want.frames_rendered;
      if (key) ++want.key_frames_rendered;
      last_decodable = block;
      waiting = false;
    } else {
      ++(complete ? want.frames_withheld_missing_reference : want.frames_withheld_incomplete);
    }
  };

  for (const Bytes& datagram : WireDatagrams(options, 1)) {
    ++want.datagrams_received;
    want.bytes_received += static_cast<int64_t>(datagram.size());
    // Longer than any channel packet: dropped whatever its first bytes.
    if (datagram.size() > 540) {
      ++want.datagrams_oversized;
      continue;
    }
    const std::optional<Trailer> parsed = ParseTrailer(datagram);
    if (!parsed) {
      ++want.datagrams_malformed;
      continue;
    }
    if (intact_set.count(datagram) == 0) {
      EXPECT_TRUE(options.encryption) << "a clear stream would take damaged bytes as valid";
      ++want.datagrams_failed_decryption;
      continue;
    }
    const Trailer& t = *parsed;
    if (t.block_id > block) {
      bool block_loss = true;
      if (received == 0) {
        // The first block: nothing before it counts as missed.
      } else {
        if (!emitted) emit();
        decoder.packets_lost += std::max(0, n - (received - duplicates));
        decoder.blocks_missed += t.block_id - block - 1;
        block_loss = received < n || block + 1 < t.block_id;
      }
      if (waiting && block_loss) {
        ADD_FAILURE() << "the stream would end the run while waiting for the first frame";
        return want;
      }
      block = t.block_id;
      received = duplicates = 0;
      seen.clear();
      sources.clear();
      repairs.clear();
      emitted = false;
    }
    if (t.block_id < block) {
      ++decoder.packets_late;
      continue;
    }
    if (received++ == 0) {
      k = t.k;
      n = t.n;
    }
    // The sender's datagrams always agree with their block.
    EXPECT_TRUE(t.k == k && t.n == n);
    const bool filler = t.packet_id == 255;
    const bool source = t.packet_id < k;
    if (filler) {
      ++decoder.filler_packets_received;
      continue;
    }
    if (!seen.insert(t.packet_id).second) {
      ++decoder.packets_duplicated;
      ++duplicates;
      continue;
    }
    ++(source ? decoder.source_packets_received : decoder.fec_packets_received);
    if (emitted) {
      if (!source) ++decoder.fec_packets_discarded;
      continue;
    }
    (source ? sources : repairs).insert(t.packet_id);
    if (!waiting && static_cast<int>(sources.size() + repairs.size()) == k) emit();
  }
  return want;
}

// The counters a stream fixes, by name, those that are 0 left out: a
// difference names what differs, and every counter not listed must be 0.
std::string FixedCounters(const VideoPlayerStats& stats) {
  // Values that depend on timing, such as the number of registrations and the time stamps, are
  // left out because the seed does not fix them.
  testing::NamedCounters counters = {
      {"datagrams", stats.datagrams_received},
      {"bytes", stats.bytes_received},
      {"malformed", stats.datagrams_malformed},
      {"oversized", stats.datagrams_oversized},
      {"failed_decryption", stats.datagrams_failed_decryption},
  };
  for (const auto& counter : testing::DecoderCounters(stats.decoder)) counters.push_back(counter);
  counters.insert(counters.end(),
                  {
                      {"assembled", stats.frames_assembled},
                      {"rendered", stats.frames_rendered},
                      {"key_rendered", stats.key_frames_rendered},
                      {"withheld_incomplete", stats.frames_withheld_incomplete},
                      {"withheld_missing_reference", stats.frames_withheld_missing_reference},
                      {"reports", stats.status_reports_sent},
                  });
  return testing::NonZeroCounters(counters);
}

// The player's statistics after a run equal what the seeded stream fixes,
// counter by counter, and agree with what the server saw.
TEST(VideoPlayerIntegrationTest, StatisticsMatchTheStream) {
  struct StatsScenario {
    const char* name;
    SenderOptions sender;
    int first_frame_timeout_ms;
    // Counters the scenario is there to exercise: the model must see them.
    std::vector<std::string> exercised;
  };
  // Losses and bursts against a redundancy of 0.5 are meant to give both rebuilt blocks and blocks
  // beyond repair, as the list of exercised counters demands.
  SenderOptions lossy = Clear();
  lossy.redundancy = 0.5;
  lossy.num_filler_packets = 1;
  lossy.faults.seed = 17;
  lossy.faults.loss_rate = 0.06;
  lossy.faults.burst_enter_rate = 0.01;
  lossy.faults.duplicate_rate = 0.05;
  lossy.faults.reorder_rate = 0.08;
  lossy.faults.reorder_window = 4;
  SenderOptions hostile = Sealed(kKey256);
  hostile.redundancy = 0.5;
  hostile.faults.seed = 23;
  hostile.faults.loss_rate = 0.03;
  hostile.faults.duplicate_rate = 0.03;
  hostile.faults.reorder_rate = 0.03;
  hostile.faults.garbage_rate = 0.05;
  hostile.faults.corrupt_rate = 0.03;
  hostile.faults.truncate_rate = 0.03;
  hostile.faults.wrong_key_rate = 0.03;
  hostile.faults.oversize_rate = 0.03;
  const StatsScenario scenarios[] = {
      {"sealed, no faults, first-frame rules", Sealed(kKey128), 150, {"discarded"}},
      {"loss, bursts, duplicates, reordering and fillers",
       lossy,
       0,
       {"filler", "duplicated", "late", "lost", "rebuilt", "repaired", "beyond_repair",
        "withheld_incomplete", "withheld_missing_reference"}},
      {"sealed, garbage, damaged, cut, wrong-key and oversized datagrams",
       hostile,
       0,
       {"malformed", "failed_decryption", "duplicated", "lost", "rebuilt"}},
  };
  for (const StatsScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const VideoPlayerStats want = StatsModel(s.sender, s.first_frame_timeout_ms != 0);
    const std::string want_counters = FixedCounters(want);
    for (const std::string& counter : s.exercised) {
      // The space and the equals sign make this match a whole name: "rendered" alone would also be
      // found in "key_rendered".
      EXPECT_NE(want_counters.find(" " + counter + "="), std::string::npos) << want_counters;
    }
    Session session(s.sender, s.first_frame_timeout_ms);
    ASSERT_TRUE(session.Finish());
    // Taken after Finish(), when the run has ended, so the totals are final and the state must be
    // idle again.
    const VideoPlayerStats got = session.player().stats();
    EXPECT_EQ(FixedCounters(got), want_counters);

    EXPECT_EQ(got.state, kIdle);
    EXPECT_EQ(got.error, kNoError);
    // Compares the player's own count with the callbacks that really took place, and the next
    // check does the same with the reports that reached the peer.
    EXPECT_EQ(got.frames_rendered, static_cast<int64_t>(session.rendered().size()));
    EXPECT_EQ(got.status_reports_sent, static_cast<int64_t>(session.peer().statuses().size()));
    // Only a lower bound, since the number of repeats depends on how soon the peer answers.
    EXPECT_GE(got.registrations_sent, 1);
    // Each rendered frame must fall into exactly one bucket; withheld frames must not appear in
    // the histogram.
    int64_t histogram_frames = 0;
    for (int64_t bucket : got.assembly_time_histogram) histogram_frames += bucket;
    EXPECT_EQ(histogram_frames, got.frames_rendered);
    // The time stamps must run in order from the start of the run to the taking of the statistics;
    // equal values are allowed.
    EXPECT_LE(got.run_started_at_us, got.last_valid_datagram_at_us);
    EXPECT_LE(got.last_valid_datagram_at_us, got.run_ended_at_us);
    EXPECT_LE(got.run_ended_at_us, got.taken_at_us);
  }
}

}  // namespace
}  // namespace cloud::zentrik::media
