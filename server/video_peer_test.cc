#include "server/video_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/signal_cryptor.h"
#include "media/common/udp_socket.h"
#include "proto/control.pb.h"
#include "proto/video.pb.h"
#include "testing/log_capture.h"
#include "testing/loopback_peer.h"
#include "testing/raw_udp.h"

namespace cloud::zentrik::server {
namespace {

using Bytes = std::vector<uint8_t>;

// 32 hex digits, which decode to 16 bytes.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";
// Equal to the default client id in VideoPeerOptions, which Options leaves as it is; the two must
// change together.
constexpr char kId[] = "123e4567-e89b-12d3-a456-426655440000";

std::vector<AccessUnit> Frames(int count) {
  std::vector<AccessUnit> frames;
  for (int i = 0; i < count; ++i) {
    AccessUnit unit;
    // The sizes run 700, 710, 720 and so on, and each frame is filled with its own index, so no
    // two frames are alike.
    unit.bytes.assign(700 + 10 * i, static_cast<uint8_t>(i));
    unit.key_frame = i == 0;
    frames.push_back(unit);
  }
  return frames;
}

proto::Signal Registration(const std::string& id, const std::string& key) {
  proto::Signal signal;
  proto::Register* registration = signal.mutable_register_();
  registration->set_client_id(id);
  // An empty key leaves the field unset, which the peer treats differently from a key that does
  // not match.
  if (!key.empty()) registration->set_key(key);
  registration->set_name("video_player");
  return signal;
}

// A client of the video peer made of the library's socket and signal
// encryptor only, so that what the peer sends can be looked at as bytes.
class Client {
 public:
  // |prefix|: the nonce prefix it seals with (the video player's, 2, unless
  // a test plays another channel's client).
  Client(int port, bool encryption, media::NoncePrefix prefix = 2)
      : buffer_(storage_, sizeof(storage_)) {
    EXPECT_TRUE(socket_.Connect("127.0.0.1", port));
    if (encryption) {
      EXPECT_TRUE(encryptor_.Init(media::kEncryptorMode, media::HexStringToBytes(kKey), prefix,
                                  media::ClockBasedInitialNonce(prefix)));
    }
    encryption_ = encryption;
  }

  // The sealed envelope of |signal| under the next nonce, not sent.
  Bytes Seal(const proto::Signal& signal, const std::string& associated_data = "") {
    int length = 0;
    EXPECT_TRUE(encryptor_.Encrypt(signal, associated_data, &buffer_, &length));
    return Bytes(storage_, storage_ + length);
  }

  // The associated data matters only with encryption: registrations pass the client id, status
  // reports nothing. A failed assertion leaves this helper, not the calling test.
  void Send(const proto::Signal& signal, const std::string& associated_data = "") {
    int length = 0;
    if (encryption_) {
      ASSERT_TRUE(encryptor_.Encrypt(signal, associated_data, &buffer_, &length));
    } else {
      length = static_cast<int>(signal.ByteSizeLong());
      ASSERT_TRUE(signal.SerializeToArray(storage_, length));
    }
    ASSERT_EQ(socket_.Send(storage_, length), length);
  }
  // Bypasses both the encryptor and the 540-byte storage, so empty and oversized datagrams can be
  // sent too.
  void SendRaw(const Bytes& bytes) {
    ASSERT_EQ(socket_.Send(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }

  // The next datagram within |timeout_ms|; empty when none came.
  Bytes ReceiveOne(int timeout_ms) {
    uint8_t data[2048];
    media::ByteBuffer buffer(data, sizeof(data));
    const int length = socket_.Receive(&buffer, timeout_ms);
    return length < 0 ? Bytes() : Bytes(data, data + length);
  }

  // Datagrams until none arrives for |quiet_ms|.
  std::vector<Bytes> ReceiveAll(int quiet_ms) {
    std::vector<Bytes> datagrams;
    uint8_t data[2048];
    media::ByteBuffer buffer(data, sizeof(data));
    while (true) {
      // The buffer is reused, so it is rewound to make every datagram start at data, where it is
      // copied from.
      buffer.set_position(0);
      const int length = socket_.Receive(&buffer, quiet_ms);
      // Silence is the only sign that a stream is over, so |quiet_ms| must be longer than the gap
      // between frames, and every call lasts at least that long.
      if (length < 0) return datagrams;
      datagrams.emplace_back(data, data + length);
    }
  }

 private:
  media::UdpSocket socket_;
  media::SignalCryptor encryptor_;
  bool encryption_ = false;
  uint8_t storage_[540];
  media::ByteBuffer buffer_;
};

VideoPeerOptions Options(bool encryption) {
  VideoPeerOptions options;
  options.access_units = Frames(5);
  options.sender.encryption = encryption;
  options.sender.key = kKey;
  // No pacing, so the five frames go out back to back.
  options.sender.frame_rate = 0;
  options.registration_timeout_ms = 2000;
  options.linger_ms = 100;
  return options;
}

int TrailerBlockId(const Bytes& datagram) {
  // The block id is the first three of the last six bytes, high byte first: 0, 1, 2 gives 258. The
  // datagram must hold at least six bytes.
  const size_t trailer = datagram.size() - 6;  // no extension in these runs
  return datagram[trailer] << 16 | datagram[trailer + 1] << 8 | datagram[trailer + 2];
}

TEST(VideoPeerTest, StreamsTheFramesToARegisteredClientAndRecordsItsReports) {
  for (bool encryption : {false, true}) {
    // Names the encryption mode in a failure message, since both passes run the same lines.
    SCOPED_TRACE(encryption);
    VideoPeerOptions options = Options(encryption);
    options.linger_ms = 10000;  // ended by Stop once the report is in
    VideoPeer peer(options);
    ASSERT_TRUE(peer.Start());
    ASSERT_GT(peer.port(), 0);
    Client client(peer.port(), encryption);
    client.Send(Registration(kId, kKey), kId);
    const std::vector<Bytes> datagrams = client.ReceiveAll(200);
    // 5 frames of 1 or 2 source packets and one repair each.
    ASSERT_EQ(datagrams.size(), 5u * 3u);
    ASSERT_TRUE(peer.registered());
    for (size_t i = 0; i < datagrams.size(); ++i) {
      // Each block takes three consecutive datagrams, so datagram 7 belongs to block 2.
      EXPECT_EQ(TrailerBlockId(datagrams[i]), static_cast<int>(i / 3)) << i;
    }

    proto::Signal report;
    report.mutable_video_status()->set_last_decodable_frame_id(4);
    report.mutable_video_status()->set_bytes_received(1234);
    client.Send(Registration(kId, kKey), kId);  // a late repeat is harmless
    client.Send(report);
    // Stopping earlier could end the run before the report is read. The repeated registration was
    // sent first, so it has been handled by then as well.
    ASSERT_TRUE(peer.WaitForStatuses(1, 2000));
    peer.Stop();
    const std::vector<proto::VideoStatus> statuses = peer.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].last_decodable_frame_id(), 4u);
    EXPECT_EQ(statuses[0].bytes_received(), 1234);
    EXPECT_EQ(peer.frames_sent(), 5);
    EXPECT_EQ(peer.datagrams_sent(), 15);
    // Shows that the repeated registration was not counted as ignored.
    EXPECT_EQ(peer.ignored_datagrams(), 0);
  }
}

TEST(VideoPeerTest, IgnoresRegistrationsThatDoNotMatch) {
  testing::ScopedLogCapture log;
  VideoPeer peer(Options(true));
  ASSERT_TRUE(peer.Start());
  Client sealed(peer.port(), true);
  Client clear(peer.port(), false);
  Client control_streamer(peer.port(), true, 4);  // a client with its ports swapped

  sealed.Send(Registration("another-id", kKey), "another-id");
  sealed.Send(Registration(kId, "ffeeddccbbaa99887766554433221100"), kId);
  clear.Send(Registration(kId, kKey));
  proto::Signal not_registration;
  not_registration.mutable_back();
  sealed.Send(not_registration, kId);
  sealed.SendRaw({});
  sealed.SendRaw(Bytes(600, 0xEE));
  control_streamer.Send(Registration(kId, kKey), kId);
  EXPECT_TRUE(sealed.ReceiveAll(50).empty());
  EXPECT_FALSE(peer.registered());

  // A registration without the key field is accepted; the peer has handled
  // everything before it by the time the stream arrives.
  sealed.Send(Registration(kId, ""), kId);
  EXPECT_EQ(sealed.ReceiveAll(200).size(), 15u);
  EXPECT_TRUE(log.Contains("Ignored a registration with a wrong key."));
  EXPECT_TRUE(log.Contains("Ignored a signal that is not a registration (case 5)."));
  EXPECT_EQ(log.Count("bytes: it does not open (another key, or damaged bytes)."), 4);
  EXPECT_EQ(log.Count("bytes: sealed for the control channel (nonce prefix 4): the client has the "
                      "video and control ports swapped."),
            1);
  EXPECT_TRUE(clear.ReceiveAll(20).empty());  // only the registered client is served
  ASSERT_TRUE(peer.Wait(2000));
  EXPECT_EQ(peer.ignored_datagrams(), 7);
}

TEST(VideoPeerTest, SurvivesHostileDatagramsWhileStreaming) {
  VideoPeerOptions options = Options(true);
  // One frame every 5 ms. The 100 ms of silence awaited below outlasts that gap, so the datagrams
  // that follow the draining reach the peer during its linger.
  options.sender.frame_rate = 200;
  options.linger_ms = 10000;
  VideoPeer peer(options);
  ASSERT_TRUE(peer.Start());
  Client client(peer.port(), true);
  client.Send(Registration(kId, kKey), kId);
  ASSERT_FALSE(client.ReceiveAll(100).empty());
  // Truncated envelopes, random bytes, an envelope under another prefix.
  for (int length : {0, 1, 27, 28, 29, 64, 540, 1500}) client.SendRaw(Bytes(length, 0x5A));
  // Has the right key and prefix and sends a well-formed report, so only its source address sets
  // it apart.
  Client stranger(peer.port(), true);
  proto::Signal report;
  report.mutable_video_status();
  stranger.Send(report);
  client.Send(report);
  // The accepted report was sent last, so its arrival means that the datagrams before it have been
  // dealt with.
  ASSERT_TRUE(peer.WaitForStatuses(1, 2000));
  peer.Stop();
  EXPECT_EQ(peer.statuses().size(), 1u);
  // Eight malformed datagrams and the stranger's report.
  EXPECT_EQ(peer.ignored_datagrams(), 9);
  EXPECT_EQ(peer.frames_sent(), 5);
}

// A client whose network changed registers again from a new address: with
// follow_client the stream moves there, and the old address gets nothing
// more; without it the new address is ignored. Anything but an accepted
// registration (a report) never moves the stream.
TEST(VideoPeerTest, FollowsARegistrationFromANewAddressOnlyWhenAsked) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    VideoPeerOptions options = Options(true);
    options.access_units = Frames(40);
    options.sender.frame_rate = 50;  // 20 ms between frames
    options.follow_client = follow;
    VideoPeer peer(options);
    ASSERT_TRUE(peer.Start());
    Client old_address(peer.port(), true);
    old_address.Send(Registration(kId, kKey), kId);
    ASSERT_FALSE(old_address.ReceiveAll(5).empty());  // the first frame's datagrams

    Client new_address(peer.port(), true);
    proto::Signal report;
    report.mutable_video_status();
    new_address.Send(report);
    EXPECT_TRUE(new_address.ReceiveAll(30).empty());
    new_address.Send(Registration(kId, kKey), kId);
    const std::vector<Bytes> moved = new_address.ReceiveAll(100);
    old_address.ReceiveAll(0);  // what was on its way before the move
    const std::vector<Bytes> left = old_address.ReceiveAll(100);
    if (follow) {
      ASSERT_FALSE(moved.empty());
      EXPECT_GT(TrailerBlockId(moved.front()), 0);  // the stream goes on, not from the start
      EXPECT_TRUE(left.empty());
    } else {
      EXPECT_TRUE(moved.empty());
      EXPECT_FALSE(left.empty());
    }
    peer.Stop();
    EXPECT_EQ(peer.ignored_datagrams(), follow ? 1 : 2);
  }
}

// A client that reports keeps the stream going; once it falls silent the
// stream ends after |client_gone_ms|, with one line, long before its loops
// would; with 0 a silent client is streamed to until Stop.
TEST(VideoPeerTest, EndsTheStreamOnceTheClientHasFallenSilent) {
  for (const int gone_ms : {150, 0}) {
    SCOPED_TRACE(gone_ms);
    testing::ScopedLogCapture log;
    VideoPeerOptions options = Options(true);
    options.sender.frame_rate = 50;  // 20 ms between frames
    options.loops = 1000;            // 5000 frames: 100 s
    options.linger_ms = 10000;
    options.client_gone_ms = gone_ms;
    VideoPeer peer(options);
    ASSERT_TRUE(peer.Start());
    Client client(peer.port(), true);
    client.Send(Registration(kId, kKey), kId);
    proto::Signal report;
    report.mutable_video_status();
    for (int i = 0; i < 60; ++i) {  // 20 frames of 3 datagrams: 400 ms of reports
      ASSERT_FALSE(client.ReceiveOne(100).empty()) << i;
      client.Send(report);
    }
    const int64_t silent_from_us = media::MonotonicMicros();
    if (gone_ms > 0) {
      ASSERT_TRUE(peer.Wait(3000));
      const int64_t silent_ms = (media::MonotonicMicros() - silent_from_us) / 1000;
      EXPECT_GE(silent_ms, gone_ms - 40);  // the last report may have been on its way
      EXPECT_LT(silent_ms, 2000);
      EXPECT_TRUE(peer.client_gone());
      EXPECT_GE(peer.frames_sent(), 20);
      EXPECT_LT(peer.frames_sent(), 100);
      EXPECT_EQ(log.Count("Video peer: the client has gone (no status report or registration for "
                          "150 ms); the stream ends after "),
                1);
    } else {
      EXPECT_FALSE(peer.Wait(500));
      EXPECT_FALSE(client.ReceiveOne(100).empty());
      EXPECT_FALSE(peer.client_gone());
      peer.Stop();
      EXPECT_FALSE(log.Contains("the client has gone"));
    }
  }
}

// With follow_client, a recorded registration of the client (the very
// datagram, as a keyless listener on the path captures it) sent again from
// another port, or with a forged source address, never moves the stream:
// the replay window refuses it. A registration older than what the client
// sent since, never seen before, does not move it either; a fresh one does.
TEST(VideoPeerTest, OnlyAFreshRegistrationMovesTheStream) {
  const std::string no_raw_sockets = testing::RawSocketsUnavailableReason();
  struct Case {
    const char* name;
    enum { kOtherPort, kForgedSource, kOlderUnseen, kReport, kFresh } sent;
    bool moves;
    int64_t replayed;
  } cases[] = {
      {"the registration again, from another port", Case::kOtherPort, false, 5},
      {"the registration again, with a forged source", Case::kForgedSource, false, 5},
      {"an older registration never sent, from another port", Case::kOlderUnseen, false, 0},
      {"a report again, from another port", Case::kReport, false, 5},
      {"a fresh registration from another port", Case::kFresh, true, 0},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sent == Case::kForgedSource && !no_raw_sockets.empty()) {
      skipped = true;
      continue;
    }
    VideoPeerOptions options = Options(true);
    options.access_units = Frames(40);
    options.sender.frame_rate = 50;  // 20 ms between frames
    options.follow_client = true;
    VideoPeer peer(options);
    ASSERT_TRUE(peer.Start());
    Client client(peer.port(), true);
    const Bytes older = client.Seal(Registration(kId, kKey), kId);
    const Bytes registration = client.Seal(Registration(kId, kKey), kId);
    client.SendRaw(registration);
    ASSERT_FALSE(client.ReceiveAll(5).empty());  // the first frame's datagrams
    proto::Signal report;
    report.mutable_video_status()->set_report_time(1000);
    const Bytes sent_report = client.Seal(report);
    client.SendRaw(sent_report);
    ASSERT_TRUE(peer.WaitForStatuses(1, 2000));

    // Where the stream would go if it moved.
    Client other(peer.port(), false);
    testing::LoopbackPeer third_party;
    for (int i = 0; i < 5; ++i) {
      switch (c.sent) {
        case Case::kOtherPort:
          other.SendRaw(registration);
          break;
        case Case::kForgedSource:
          ASSERT_TRUE(
              testing::SendForgedUdp("127.0.0.1", third_party.port(), peer.port(),
                                     std::string(registration.begin(), registration.end())));
          break;
        case Case::kOlderUnseen:
          if (i == 0) other.SendRaw(older);
          break;
        case Case::kReport:
          other.SendRaw(sent_report);
          break;
        case Case::kFresh:
          if (i == 0) other.SendRaw(client.Seal(Registration(kId, kKey), kId));
          break;
      }
    }
    const std::vector<Bytes> at_other = other.ReceiveAll(100);
    std::string datagram;
    const bool at_third_party = third_party.Receive(0, &datagram);
    client.ReceiveAll(0);  // what was on its way
    const std::vector<Bytes> at_client = client.ReceiveAll(100);
    EXPECT_EQ(!at_other.empty(), c.moves);
    EXPECT_FALSE(at_third_party);
    EXPECT_EQ(at_client.empty(), c.moves);
    peer.Stop();
    EXPECT_EQ(peer.replayed_datagrams(), c.replayed);
    EXPECT_EQ(peer.statuses().size(), 1u);
  }
  if (skipped) GTEST_SKIP() << "the forged source was not tried: " << no_raw_sockets;
}

TEST(VideoPeerTest, EndsWithoutRegistrationAndRefusesFramesTooLargeForABlock) {
  VideoPeerOptions options = Options(false);
  options.registration_timeout_ms = 30;
  VideoPeer idle(options);
  ASSERT_TRUE(idle.Start());
  // True because a registration time-out ends the run through Finish like any other ending.
  EXPECT_TRUE(idle.Wait(2000));
  EXPECT_FALSE(idle.registered());
  EXPECT_EQ(idle.frames_sent(), 0);

  testing::ScopedLogCapture log;
  // Only the third frame is enlarged, to 42560 bytes, so the message must name index 2 after two
  // frames have passed the check.
  options.access_units[2].bytes.assign(80 * 532, 0x41);
  VideoPeer refused(options);
  EXPECT_FALSE(refused.Start());
  EXPECT_TRUE(log.Contains("Frame 2 of the clip does not fit one block: a frame of 42576 bytes"));

  // With no frames given, Start turns to the clip path, and a file that cannot be loaded makes it
  // fail.
  options.access_units.clear();
  options.clip_path = "/nonexistent.h264";
  VideoPeer missing(options);
  EXPECT_FALSE(missing.Start());
}

// Makes small frames as they are asked for and remembers which were asked
// to be key frames; the first frame and every 100th is one anyway.
class FakeEncoder : public FrameEncoder {
 public:
  bool Encode(bool key_frame, AccessUnit* unit) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_frame) asked_.push_back(count_);
    unit->key_frame = key_frame || count_ % 100 == 0;
    unit->bytes = {0,    0, 0, 1, 9,
                   0xF0, 0, 0, 1, static_cast<uint8_t>(unit->key_frame ? 0x65 : 0x41)};
    unit->bytes.resize(200, static_cast<uint8_t>(count_));
    ++count_;
    return true;
  }
  std::vector<int> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::vector<int> asked_;
};

// One frame of a clear stream of one-packet frames: its block id and its
// custom data's reference.
struct SentFrame {
  int id;
  uint32_t reference;
};

SentFrame ReadFrame(const Bytes& datagram) {
  const size_t payload = datagram.size() - 6;
  // The custom data closes the payload: 00 00 01 7E and the message.
  const uint8_t marker[] = {0, 0, 1, 0x7E};
  const auto at = std::search(datagram.begin(), datagram.begin() + payload, marker, marker + 4);
  proto::VideoCustomData custom_data;
  EXPECT_TRUE(custom_data.ParseFromArray(&*(at + 4),
                                         static_cast<int>(datagram.begin() + payload - (at + 4))));
  return {TrailerBlockId(datagram), custom_data.reference_frame_id()};
}

proto::Signal Report(uint32_t decodable, uint32_t undecodable) {
  proto::Signal signal;
  signal.mutable_video_status()->set_last_decodable_frame_id(decodable);
  signal.mutable_video_status()->set_last_undecodable_frame_id(undecodable);
  signal.mutable_video_status()->set_loss(true);
  return signal;
}

TEST(VideoPeerTest, AnswersAWithheldFrameWithAKeyFrameWithinOneRoundTrip) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "key frames on loss" : "off");
    auto encoder = std::make_shared<FakeEncoder>();
    VideoPeerOptions options = Options(false);
    options.access_units.clear();
    options.encoder = encoder;
    options.encoder_frames = 40;
    options.key_frames_on_loss = on;
    options.sender.frame_rate = 50;
    options.sender.redundancy = 0;
    VideoPeer peer(options);
    ASSERT_TRUE(peer.Start());
    Client client(peer.port(), false);
    client.Send(Registration(kId, kKey));

    std::vector<SentFrame> frames;
    auto receive_until = [&](int id) {
      while (frames.empty() || frames.back().id < id) {
        const Bytes datagram = client.ReceiveOne(1000);
        if (datagram.empty()) return;
        frames.push_back(ReadFrame(datagram));
      }
    };
    receive_until(5);
    // Frame 5 withheld: the key frame is the next frame sent, or the one
    // after it when the next was on its way already.
    const int reported_at = frames.back().id;
    client.Send(Report(4, 5));
    receive_until(reported_at + 3);
    // Reports of frames sent before that key frame, then of the key frame.
    int key = -1;
    for (const SentFrame& frame : frames) {
      if (frame.id > 0 && frame.reference == Sender::kNoReferenceFrame) key = frame.id;
    }
    if (on) {
      ASSERT_GT(key, reported_at);
      EXPECT_LE(key, reported_at + 2);
      for (int id = 6; id < key; ++id) client.Send(Report(4, id));
      receive_until(key + 4);
      client.Send(Report(4, key));
    }
    receive_until(39);
    ASSERT_TRUE(peer.Wait(3000));
    ASSERT_EQ(frames.size(), 40u);
    std::vector<int> keys;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].id, static_cast<int>(i));
      // A key frame references nothing, any other frame the one before.
      if (frames[i].reference == Sender::kNoReferenceFrame) {
        keys.push_back(frames[i].id);
      } else {
        EXPECT_EQ(frames[i].reference, static_cast<uint32_t>(i - 1)) << i;
      }
    }
    if (on) {
      // The reports of frames 6 to key-1 asked nothing; the key frame's did.
      EXPECT_EQ(keys.size(), 3u);
      EXPECT_EQ(keys[1], key);
      EXPECT_GT(keys[2], key + 4);
      EXPECT_LE(keys[2], key + 6);
      EXPECT_EQ(encoder->asked(), (std::vector<int>{keys[1], keys[2]}));
      EXPECT_EQ(peer.key_frames_on_loss(), 2);
      EXPECT_EQ(peer.loss_reports(), key - 5 + 1);
    } else {
      EXPECT_EQ(keys, std::vector<int>{0});
      EXPECT_TRUE(encoder->asked().empty());
      EXPECT_EQ(peer.key_frames_on_loss(), 0);
      EXPECT_EQ(peer.loss_reports(), 1);
    }
    EXPECT_EQ(peer.key_frames_sent(), static_cast<int64_t>(keys.size()));
  }
}

// With the clip as the source every run sends the same bytes: each block's
// source payloads are one access unit of the clip, byte for byte, and its
// custom data.
TEST(VideoPeerTest, SendsTheClipByteForByteInEveryRun) {
  Clip clip;
  ASSERT_TRUE(clip.Load(ZENTRIK_CLIP_PATH));
  std::vector<Bytes> runs[2];
  for (std::vector<Bytes>& run : runs) {
    VideoPeerOptions options = Options(false);
    options.access_units.clear();
    options.clip_path = ZENTRIK_CLIP_PATH;
    options.sender.redundancy = 0;
    options.sender.frame_rate = 1000;  // keeps every burst inside the socket's buffer
    VideoPeer peer(options);
    ASSERT_TRUE(peer.Start());
    Client client(peer.port(), false);
    client.Send(Registration(kId, kKey));
    run = client.ReceiveAll(300);
    ASSERT_TRUE(peer.Wait(3000));
    ASSERT_EQ(static_cast<int64_t>(run.size()), peer.datagrams_sent());
  }
  EXPECT_EQ(runs[0], runs[1]);

  std::vector<Bytes> frames(clip.size());
  for (const Bytes& datagram : runs[0]) {
    const size_t id = static_cast<size_t>(TrailerBlockId(datagram));
    ASSERT_LT(id, frames.size());
    frames[id].insert(frames[id].end(), datagram.begin(), datagram.end() - 6);
  }
  for (size_t i = 0; i < clip.size(); ++i) {
    SCOPED_TRACE(i);
    const AccessUnit& unit = clip.access_units()[i];
    ASSERT_GT(frames[i].size(), unit.bytes.size() + 4);
    EXPECT_TRUE(std::equal(unit.bytes.begin(), unit.bytes.end(), frames[i].begin()));
    const Bytes tail(frames[i].begin() + static_cast<long>(unit.bytes.size()), frames[i].end());
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 4), (Bytes{0, 0, 1, 0x7E}));
    proto::VideoCustomData custom_data;
    ASSERT_TRUE(custom_data.ParseFromArray(tail.data() + 4, static_cast<int>(tail.size() - 4)));
    EXPECT_EQ(custom_data.reference_frame_id(),
              unit.key_frame ? Sender::kNoReferenceFrame : static_cast<uint32_t>(i - 1));
  }
}

TEST(VideoPeerTest, MeasuresTheLongestStandstillFromTheReports) {
  VideoPeerOptions options = Options(false);
  options.linger_ms = 10000;  // ended by Stop once the reports are in
  VideoPeer peer(options);
  ASSERT_TRUE(peer.Start());
  Client client(peer.port(), false);
  client.Send(Registration(kId, kKey));
  ASSERT_FALSE(client.ReceiveAll(100).empty());
  struct Sent {
    uint32_t decodable;
    uint32_t undecodable;
    int64_t at_ms;
  };
  const Sent reports[] = {
      {KeyFrameRequester::kNoFrame, 0, 1},  // nothing decodable yet
      {1, 0, 40},
      {1, 2, 60},   // withheld: the picture stands
      {3, 2, 158},  // 118 ms after frame 1
      {2, 2, 900},  // an older frame: no news
      {4, 2, 170},
  };
  for (const Sent& sent : reports) {
    proto::Signal signal = Report(sent.decodable, sent.undecodable);
    signal.mutable_video_status()->set_report_time(sent.at_ms * 1000 * 1000);
    client.Send(signal);
    if (&sent == &reports[1]) {
      ASSERT_TRUE(peer.WaitForStatuses(2, 2000));
      EXPECT_EQ(peer.longest_decodable_gap_us(), -1);  // one decodable frame only
    }
  }
  ASSERT_TRUE(peer.WaitForStatuses(6, 2000));
  peer.Stop();
  EXPECT_EQ(peer.longest_decodable_gap_us(), 118000);
  EXPECT_EQ(peer.loss_reports(), 2);  // frames 0 and 2
}

TEST(VideoPeerTest, KeyFramesOnLossNeedAnEncoder) {
  testing::ScopedLogCapture log;
  VideoPeerOptions options = Options(false);
  options.key_frames_on_loss = true;
  VideoPeer peer(options);
  EXPECT_FALSE(peer.Start());
  EXPECT_TRUE(log.Contains("Key frames on loss need a live encoder"));
}

TEST(VideoPeerTest, StopEndsARunThatIsStillWaiting) {
  VideoPeerOptions options = Options(false);
  // Far longer than the limit checked below, so only Stop can end the run in time.
  options.registration_timeout_ms = 60000;
  VideoPeer peer(options);
  ASSERT_TRUE(peer.Start());
  const int64_t start_ms = media::MonotonicMillis();
  peer.Stop();
  EXPECT_LT(media::MonotonicMillis() - start_ms, 1000);
  // Stop has joined the thread, so Finish has already run although no client ever came.
  EXPECT_TRUE(peer.finished());
  // The stop flag is never cleared, so the peer cannot be started again.
  EXPECT_FALSE(peer.Start());
}

}  // namespace
}  // namespace cloud::zentrik::server
