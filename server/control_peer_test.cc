#include "server/control_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/signal_cryptor.h"
#include "media/common/udp_socket.h"
#include "media/control_streamer.h"
#include "proto/control.pb.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::server {
namespace {

using Bytes = std::vector<uint8_t>;

// 64 hexadecimal digits decode to the 32 bytes of an AES-256 key. Client seals with the decoded
// bytes, while the registration signal carries the text itself.
constexpr char kKey[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";  // AES-256
constexpr char kId[] = "123e4567-e89b-12d3-a456-426655440000";

// The client end of the control channel from the library's socket and
// signal cryptors: seals with prefix 4, opens with prefix 3.
class Client {
 public:
  // |prefix|: the nonce prefix it seals with (the control streamer's, 4,
  // unless a test plays a video player with its ports swapped).
  explicit Client(int port, const std::string& key = kKey, media::NoncePrefix prefix = 4) {
    EXPECT_TRUE(socket_.Connect("127.0.0.1", port));
    const std::string bytes = media::HexStringToBytes(key);
    EXPECT_TRUE(encryptor_.Init(media::kEncryptorMode, bytes, prefix,
                                media::ClockBasedInitialNonce(prefix)));
    EXPECT_TRUE(decryptor_.Init(media::kDecryptorMode, bytes, 3, 0));
  }

  // The envelope of |signal| under the next nonce, not sent.
  Bytes Seal(const proto::Signal& signal, const std::string& associated_data = "") {
    uint8_t storage[540];
    media::ByteBuffer buffer(storage, sizeof(storage));
    int length = 0;
    EXPECT_TRUE(encryptor_.Encrypt(signal, associated_data, &buffer, &length));
    return Bytes(storage, storage + length);
  }
  void Send(const proto::Signal& signal, const std::string& associated_data = "") {
    SendRaw(Seal(signal, associated_data));
  }
  static proto::Signal Registration(const std::string& id = kId, const std::string& key = kKey) {
    proto::Signal signal;
    signal.mutable_register_()->set_client_id(id);
    signal.mutable_register_()->set_key(key);
    signal.mutable_register_()->set_name("control_streamer");
    return signal;
  }
  void Register(const std::string& id = kId, const std::string& key = kKey,
                bool id_as_associated_data = true) {
    Send(Registration(id, key), id_as_associated_data ? id : "");
  }
  void SendRaw(const Bytes& bytes) {
    ASSERT_EQ(socket_.Send(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }

  // The next reply opened, or false on time-out.
  bool Receive(int timeout_ms, proto::Signal* reply) {
    uint8_t storage[540];
    media::ByteBuffer buffer(storage, sizeof(storage));
    const int length = socket_.Receive(&buffer, timeout_ms);
    if (length < 0) return false;
    EXPECT_GE(length, media::kSignalEnvelopeOverhead);
    // The envelope names the server's prefix in clear.
    EXPECT_EQ(storage[length - 12], 3);
    // False can therefore also mean that a reply came but did not open, not just that none came.
    return decryptor_.Decrypt(&buffer, length, reply);
  }

 private:
  media::UdpSocket socket_;
  media::SignalCryptor encryptor_;
  media::SignalCryptor decryptor_;
};

ControlPeerOptions Options(ControlReply reply) {
  ControlPeerOptions options;
  options.key = kKey;
  options.reply = reply;
  // The first test compares the replies with this 4 and the 77 below, so they must change
  // together.
  options.shutdown_kind = 4;
  options.pong_number = 77;
  options.run_ms = 5000;
  return options;
}

TEST(ControlPeerTest, AnswersEachRegistrationAsConfigured) {
  struct Case {
    ControlReply reply;
    proto::Signal::PayloadCase expected;
  };
  const Case cases[] = {
      {ControlReply::kRegisterAck, proto::Signal::kRegisterAck},
      {ControlReply::kShutdown, proto::Signal::kShutdown},
      {ControlReply::kPong, proto::Signal::kPong},
      {ControlReply::kNothing, proto::Signal::PAYLOAD_NOT_SET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    ControlPeer peer(Options(c.reply));
    ASSERT_TRUE(peer.Start());
    Client client(peer.port());
    // The second round registers again from the same socket: a repeat must be answered and counted
    // like the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      client.Register();
      proto::Signal reply;
      // Silence costs the whole time-out, so it is kept to 50 ms where no reply is expected; the
      // other cases allow 2000 ms.
      const bool answered = client.Receive(c.reply == ControlReply::kNothing ? 50 : 2000, &reply);
      EXPECT_EQ(answered, c.expected != proto::Signal::PAYLOAD_NOT_SET);
      if (!answered) continue;
      EXPECT_EQ(reply.payload_case(), c.expected);
      if (c.reply == ControlReply::kShutdown) {
        EXPECT_EQ(reply.shutdown().kind(), 4);
      }
      if (c.reply == ControlReply::kPong) {
        EXPECT_EQ(reply.pong().number_1(), 77);
      }
    }
    // With kNothing there is no reply to show that the peer has handled the registrations, so the
    // counters are read after this wait.
    ASSERT_TRUE(peer.WaitForSignals(2, 2000));
    EXPECT_EQ(peer.registrations(), 2);
    EXPECT_EQ(peer.replies_sent(), c.reply == ControlReply::kNothing ? 0 : 2);
  }
}

TEST(ControlPeerTest, RecordsEverySignalOfTheRegisteredClient) {
  ControlPeer peer(Options(ControlReply::kRegisterAck));
  ASSERT_TRUE(peer.Start());
  Client client(peer.port());
  client.Register();
  proto::Signal reply;
  ASSERT_TRUE(client.Receive(2000, &reply));

  proto::Signal touch;
  touch.mutable_touch()->set_number_2(3);
  touch.mutable_touch()->add_pointers()->set_real_2(1.5f);
  proto::Signal key;
  key.mutable_key()->set_text_2("a");
  proto::Signal empty;
  client.Send(touch);
  client.Send(key);
  client.Send(empty);
  // Four signals: the registration and the three sent above.
  ASSERT_TRUE(peer.WaitForSignals(4, 2000));
  const std::vector<proto::Signal> signals = peer.signals();
  ASSERT_EQ(signals.size(), 4u);
  EXPECT_EQ(signals[0].payload_case(), proto::Signal::kRegister);
  EXPECT_EQ(signals[0].register_().name(), "control_streamer");
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(signals[1].SerializeAsString(), touch.SerializeAsString());
  EXPECT_EQ(signals[2].SerializeAsString(), key.SerializeAsString());
  // A signal without a payload is still sealed, sent and recorded.
  EXPECT_EQ(signals[3].payload_case(), proto::Signal::PAYLOAD_NOT_SET);
  peer.Stop();
  EXPECT_EQ(peer.ignored_datagrams(), 0);
}

TEST(ControlPeerTest, IgnoresWhatItCannotTrust) {
  testing::ScopedLogCapture log;
  ControlPeer peer(Options(ControlReply::kRegisterAck));
  ASSERT_TRUE(peer.Start());
  Client client(peer.port());
  Client wrong_key(peer.port(), "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  Client video_player(peer.port(), kKey, 2);
  proto::Signal back;
  back.mutable_back();

  client.Send(back);                  // before registering
  client.Register("someone-else");    // another id
  client.Register(kId, "0011");       // a wrong key field
  wrong_key.Register();               // sealed under another key
  video_player.Register();            // sealed for the video channel
  client.Register(kId, kKey, false);  // sealed without the id
  for (int length : {0, 1, 28, 63, 64, 65, 540}) client.SendRaw(Bytes(length, 0));
  proto::Signal reply;
  EXPECT_FALSE(client.Receive(50, &reply));
  EXPECT_EQ(peer.registrations(), 0);
  EXPECT_TRUE(log.Contains("Ignored a registration with a wrong key."));
  EXPECT_TRUE(log.Contains("Ignored a registration not sealed with the client id."));
  EXPECT_EQ(log.Count("bytes: sealed for the video channel (nonce prefix 2): the client has the "
                      "video and control ports swapped."),
            1);
  EXPECT_TRUE(
      log.Contains("Control peer: ignored a signal from an address that has not registered."));

  client.Register();
  ASSERT_TRUE(client.Receive(2000, &reply));
  EXPECT_EQ(reply.payload_case(), proto::Signal::kRegisterAck);
  client.SendRaw(Bytes(100, 0x33));  // registered now, but it does not open
  client.Send(back);
  ASSERT_TRUE(peer.WaitForSignals(2, 2000));
  peer.Stop();
  EXPECT_EQ(peer.signals().back().payload_case(), proto::Signal::kBack);
  EXPECT_EQ(peer.ignored_datagrams(), 14);
}

// Recorded datagrams of the client sent again, from its address or from
// another one, change nothing: a registration is neither acknowledged nor
// counted, a signal not recorded. Signals that arrive out of order within
// the replay window are all taken.
TEST(ControlPeerTest, RecordedDatagramsSentAgainChangeNothing) {
  testing::ScopedLogCapture log;
  ControlPeer peer(Options(ControlReply::kRegisterAck));
  ASSERT_TRUE(peer.Start());
  Client client(peer.port());
  Client other_port(peer.port());
  const Bytes registration = client.Seal(Client::Registration(), kId);
  proto::Signal touch;
  touch.mutable_touch()->set_number_2(5);
  const Bytes recorded_touch = client.Seal(touch);
  proto::Signal key;
  key.mutable_key()->set_text_2("k");
  // Sealed before the back signal, sent after it.
  const Bytes late_key = client.Seal(key);
  proto::Signal back;
  back.mutable_back();
  const Bytes back_signal = client.Seal(back);

  client.SendRaw(registration);
  proto::Signal reply;
  ASSERT_TRUE(client.Receive(2000, &reply));
  client.SendRaw(recorded_touch);
  client.SendRaw(back_signal);
  client.SendRaw(late_key);
  ASSERT_TRUE(peer.WaitForSignals(4, 2000));

  for (int i = 0; i < 5; ++i) {
    client.SendRaw(registration);
    client.SendRaw(recorded_touch);
    other_port.SendRaw(registration);
  }
  client.SendRaw(late_key);
  EXPECT_FALSE(client.Receive(100, &reply));
  EXPECT_FALSE(other_port.Receive(0, &reply));
  client.Register();  // a fresh one is answered as ever
  ASSERT_TRUE(client.Receive(2000, &reply));
  EXPECT_EQ(reply.payload_case(), proto::Signal::kRegisterAck);
  ASSERT_TRUE(peer.WaitForSignals(5, 2000));
  peer.Stop();

  const std::vector<proto::Signal> signals = peer.signals();
  ASSERT_EQ(signals.size(), 5u);
  EXPECT_EQ(signals[1].touch().number_2(), 5);
  EXPECT_EQ(signals[2].payload_case(), proto::Signal::kBack);
  EXPECT_EQ(signals[3].key().text_2(), "k");
  EXPECT_EQ(signals[4].payload_case(), proto::Signal::kRegister);
  EXPECT_EQ(peer.registrations(), 2);
  EXPECT_EQ(peer.replies_sent(), 2);
  EXPECT_EQ(peer.replayed_datagrams(), 16);
  EXPECT_EQ(peer.ignored_datagrams(), 16);
  EXPECT_TRUE(log.Contains("Ignored a replayed signal"));
  EXPECT_NE(peer.Summary().find("16 datagrams ignored (16 replayed)"), std::string::npos)
      << peer.Summary();
}

TEST(ControlPeerTest, RefusesToStartWithoutAUsableKey) {
  testing::ScopedLogCapture log;
  ControlPeerOptions options = Options(ControlReply::kRegisterAck);
  options.key = "";
  ControlPeer no_key(options);
  EXPECT_FALSE(no_key.Start());
  EXPECT_TRUE(log.Contains("Control peer needs a key of 32 or 64 hexadecimal digits."));
  // Built afresh so that the shutdown kind is the one setting changed from the working options.
  options = Options(ControlReply::kShutdown);
  options.shutdown_kind = 6;
  ControlPeer bad_kind(options);
  EXPECT_FALSE(bad_kind.Start());
  EXPECT_TRUE(log.Contains("Control peer: shutdown kind 6 out of range."));
}

// The library's own control streamer against the peer: the handshake ends
// as the reply says, and what it sends afterwards is recorded.
TEST(ControlPeerTest, TalksToTheLibrarysControlStreamer) {
  struct Case {
    ControlReply reply;
    bool connected;
  };
  for (const Case& c :
       {Case{ControlReply::kRegisterAck, true}, Case{ControlReply::kShutdown, false},
        Case{ControlReply::kNothing, false}}) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    ControlPeer peer(Options(c.reply));
    ASSERT_TRUE(peer.Start());
    media::ControlStreamerOptions options;
    options.key = kKey;
    options.port = peer.port();
    // Long enough for a loaded machine to answer; short where nothing will.
    options.handshake_timeout_ms = c.reply == ControlReply::kNothing ? 100 : 10000;
    media::ControlStreamer streamer(options);
    EXPECT_EQ(streamer.Connect(), c.connected);
    proto::Signal touch;
    touch.mutable_touch()->set_number_2(9);
    // A streamer that was not acknowledged sends nothing more.
    ASSERT_EQ(streamer.Send(touch), c.connected);
    // Every registration the handshake sent (one every receive time-out while
    // nothing answers), then the touch if it went: a slow peer may still be
    // reading the registrations when the touch has long been sent.
    const size_t sent =
        static_cast<size_t>(streamer.stats().registrations_sent) + (c.connected ? 1 : 0);
    ASSERT_TRUE(peer.WaitForSignals(sent, 2000));
    peer.Stop();
    const std::vector<proto::Signal> signals = peer.signals();
    EXPECT_EQ(signals.front().payload_case(), proto::Signal::kRegister);
    if (c.connected) {
      EXPECT_EQ(signals.back().touch().number_2(), 9);
    } else {
      EXPECT_EQ(signals.back().payload_case(), proto::Signal::kRegister);
    }
    EXPECT_EQ(peer.ignored_datagrams(), 0);
  }
}

}  // namespace
}  // namespace cloud::zentrik::server
