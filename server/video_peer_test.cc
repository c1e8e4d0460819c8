#include "server/video_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/signal_cryptor.h"
#include "media/common/udp_socket.h"
#include "proto/control.pb.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::server {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kId[] = "123e4567-e89b-12d3-a456-426655440000";

std::vector<AccessUnit> Frames(int count) {
  std::vector<AccessUnit> frames;
  for (int i = 0; i < count; ++i) {
    AccessUnit unit;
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
  if (!key.empty()) registration->set_key(key);
  registration->set_name("video_player");
  return signal;
}

// A client of the video peer made of the library's socket and signal
// encryptor only, so that what the peer sends can be looked at as bytes.
class Client {
 public:
  Client(int port, bool encryption) : buffer_(storage_, sizeof(storage_)) {
    EXPECT_TRUE(socket_.Connect("127.0.0.1", port));
    if (encryption) {
      EXPECT_TRUE(encryptor_.Init(media::kEncryptorMode, media::HexStringToBytes(kKey), 2,
                                  media::ClockBasedInitialNonce(2)));
    }
    encryption_ = encryption;
  }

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
  void SendRaw(const Bytes& bytes) {
    ASSERT_EQ(socket_.Send(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }

  // Datagrams until none arrives for |quiet_ms|.
  std::vector<Bytes> ReceiveAll(int quiet_ms) {
    std::vector<Bytes> datagrams;
    uint8_t data[2048];
    media::ByteBuffer buffer(data, sizeof(data));
    while (true) {
      buffer.set_position(0);
      const int length = socket_.Receive(&buffer, quiet_ms);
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
  options.sender.frame_rate = 0;
  options.registration_timeout_ms = 2000;
  options.linger_ms = 100;
  return options;
}

int TrailerBlockId(const Bytes& datagram) {
  const size_t trailer = datagram.size() - 6;  // no extension in these runs
  return datagram[trailer] << 16 | datagram[trailer + 1] << 8 | datagram[trailer + 2];
}

TEST(VideoPeerTest, StreamsTheFramesToARegisteredClientAndRecordsItsReports) {
  for (bool encryption : {false, true}) {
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
      EXPECT_EQ(TrailerBlockId(datagrams[i]), static_cast<int>(i / 3)) << i;
    }

    proto::Signal report;
    report.mutable_video_status()->set_last_decodable_frame_id(4);
    report.mutable_video_status()->set_bytes_received(1234);
    client.Send(Registration(kId, kKey), kId);  // a late repeat is harmless
    client.Send(report);
    ASSERT_TRUE(peer.WaitForStatuses(1, 2000));
    peer.Stop();
    const std::vector<proto::VideoStatus> statuses = peer.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].last_decodable_frame_id(), 4u);
    EXPECT_EQ(statuses[0].bytes_received(), 1234);
    EXPECT_EQ(peer.frames_sent(), 5);
    EXPECT_EQ(peer.datagrams_sent(), 15);
    EXPECT_EQ(peer.ignored_datagrams(), 0);
  }
}

TEST(VideoPeerTest, IgnoresRegistrationsThatDoNotMatch) {
  testing::ScopedLogCapture log;
  VideoPeer peer(Options(true));
  ASSERT_TRUE(peer.Start());
  Client sealed(peer.port(), true);
  Client clear(peer.port(), false);

  sealed.Send(Registration("another-id", kKey), "another-id");
  sealed.Send(Registration(kId, "ffeeddccbbaa99887766554433221100"), kId);
  clear.Send(Registration(kId, kKey));
  proto::Signal not_registration;
  not_registration.mutable_back();
  sealed.Send(not_registration, kId);
  sealed.SendRaw({});
  sealed.SendRaw(Bytes(600, 0xEE));
  EXPECT_TRUE(sealed.ReceiveAll(50).empty());
  EXPECT_FALSE(peer.registered());

  // A registration without the key field is accepted; the peer has handled
  // everything before it by the time the stream arrives.
  sealed.Send(Registration(kId, ""), kId);
  EXPECT_EQ(sealed.ReceiveAll(200).size(), 15u);
  EXPECT_TRUE(log.Contains("Ignored a registration with a wrong key."));
  EXPECT_TRUE(log.Contains("Ignored a signal that is not a registration (case 5)."));
  EXPECT_EQ(log.Count("bytes: it does not open."), 4);
  EXPECT_TRUE(clear.ReceiveAll(20).empty());  // only the registered client is served
  ASSERT_TRUE(peer.Wait(2000));
  EXPECT_EQ(peer.ignored_datagrams(), 6);
}

TEST(VideoPeerTest, SurvivesHostileDatagramsWhileStreaming) {
  VideoPeerOptions options = Options(true);
  options.sender.frame_rate = 200;
  options.linger_ms = 10000;
  VideoPeer peer(options);
  ASSERT_TRUE(peer.Start());
  Client client(peer.port(), true);
  client.Send(Registration(kId, kKey), kId);
  ASSERT_FALSE(client.ReceiveAll(100).empty());
  // Truncated envelopes, random bytes, an envelope under another prefix.
  for (int length : {0, 1, 27, 28, 29, 64, 540, 1500}) client.SendRaw(Bytes(length, 0x5A));
  Client stranger(peer.port(), true);
  proto::Signal report;
  report.mutable_video_status();
  stranger.Send(report);
  client.Send(report);
  ASSERT_TRUE(peer.WaitForStatuses(1, 2000));
  peer.Stop();
  EXPECT_EQ(peer.statuses().size(), 1u);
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

TEST(VideoPeerTest, EndsWithoutRegistrationAndRefusesFramesTooLargeForABlock) {
  VideoPeerOptions options = Options(false);
  options.registration_timeout_ms = 30;
  VideoPeer idle(options);
  ASSERT_TRUE(idle.Start());
  EXPECT_TRUE(idle.Wait(2000));
  EXPECT_FALSE(idle.registered());
  EXPECT_EQ(idle.frames_sent(), 0);

  testing::ScopedLogCapture log;
  options.access_units[2].bytes.assign(80 * 532, 0x41);
  VideoPeer refused(options);
  EXPECT_FALSE(refused.Start());
  EXPECT_TRUE(log.Contains("Frame 2 of the clip does not fit one block: a frame of 42576 bytes"));

  options.access_units.clear();
  options.clip_path = "/nonexistent.h264";
  VideoPeer missing(options);
  EXPECT_FALSE(missing.Start());
}

TEST(VideoPeerTest, StopEndsARunThatIsStillWaiting) {
  VideoPeerOptions options = Options(false);
  options.registration_timeout_ms = 60000;
  VideoPeer peer(options);
  ASSERT_TRUE(peer.Start());
  const int64_t start_ms = media::MonotonicMillis();
  peer.Stop();
  EXPECT_LT(media::MonotonicMillis() - start_ms, 1000);
  EXPECT_TRUE(peer.finished());
  EXPECT_FALSE(peer.Start());
}

}  // namespace
}  // namespace cloud::zentrik::server
