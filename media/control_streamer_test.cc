/*
 * Checks the control channel client over real loopback UDP sockets, against a scripted peer that
 * opens and seals envelopes and, in the last two tests, against the reference server's control
 * peer. A test usually runs Connect on a second thread while its own thread plays the server: it
 * takes a Register, sends a reply, and then looks at the returned value, the recorded result, the
 * statistics and the captured log. Envelope tails are compared across steps, so that a lost,
 * repeated or wasted nonce shows up. Peers that must answer every datagram run on a thread of
 * their own, which lets Connect run on the test's thread. Streamers of one process share the table
 * of accepted server nonces, so a reply has to be sealed under a newer nonce than the earlier ones
 * of its key.
 */
#include "media/control_streamer.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"
#include "server/control_peer.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/loopback_peer.h"

namespace cloud::zentrik::media {
namespace {

using testing::EnvelopeTail;
using testing::LoopbackPeer;
using testing::ParseEnvelopeTail;
using testing::ScopedLogCapture;

// 32 digits, hence a 16-byte key. The fixture's peer and every streamer that is not given another
// key use it, and both ends must hold the same key for an envelope to open.
constexpr char kKey128[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kKey256[] = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Equal to the default of ControlStreamerOptions::id, which no test overrides. Its 36 characters
// (sizeof less the terminating zero) are the associated data of a Register, so the peer needs that
// length to open one.
constexpr char kId[] = "123e4567-e89b-12d3-a456-426655440000";
// The streamer seals under 4 and opens under 3, so the peer is set up the other way round.
// Distinct prefixes keep the two directions from sharing a nonce under their common key.
constexpr NoncePrefix kToServerPrefix = 4;
constexpr NoncePrefix kFromServerPrefix = 3;
// Longest wait of the peer for a datagram that is due at once.
constexpr int kPromptMs = 2000;
// Receive time-out of a streamer that must not re-register on its own
// within kPromptMs.
constexpr int kSlowReceiveMs = 10000;
// Serves twice: as the longest wait for a Connect on another thread, and, divided by one
// millisecond, as the plain number 20000 for handshake time-outs that a test does not expect to
// reach.
constexpr auto kConnectDeadline = std::chrono::seconds(20);

// Calling the mutable accessor is enough to select the oneof member. The message carries no field,
// and its presence alone is the acknowledgement.
proto::Signal AckSignal() {
  proto::Signal signal;
  signal.mutable_register_ack();
  return signal;
}

proto::Signal ShutdownSignal() {
  proto::Signal signal;
  signal.mutable_shutdown()->set_kind(proto::SHUTDOWN_KIND_REJECTED);
  return signal;
}

proto::Signal TouchSignal() {
  proto::Signal signal;
  proto::Touch* touch = signal.mutable_touch();
  touch->set_kind(proto::TOUCH_KIND_MOVE);
  proto::Touch_Pointer* pointer = touch->add_pointers();
  pointer->set_number_1(1);
  pointer->set_real_2(10.5f);
  pointer->set_real_3(20.25f);
  touch->set_number_4(123456789);
  return signal;
}

// A signal whose sealed envelope is exactly |envelope_length| bytes.
proto::Signal VarnLogSignalOfEnvelopeLength(int envelope_length) {
  // The first try gives the data the whole payload, which is too long by the tags and length bytes
  // around it. With 6 such bytes the first pass is 6 over, the data shrinks by 6, and the second
  // pass fits. Should the shorter data need fewer length bytes, the last step fills the gap with
  // more data. The callers that depend on the exact length assert it again.
  proto::Signal signal;
  int data_length = envelope_length - kSignalEnvelopeOverhead;
  for (;;) {
    signal.mutable_varn_log()->set_data(std::string(data_length, 'v'));
    const int length = static_cast<int>(signal.ByteSizeLong()) + kSignalEnvelopeOverhead;
    if (length <= envelope_length) {
      signal.mutable_varn_log()->set_data(std::string(data_length + envelope_length - length, 'v'));
      return signal;
    }
    data_length -= length - envelope_length;
  }
}

// One signal of every member of the oneof, each with some fields set.
std::vector<proto::Signal> EveryMemberSignals() {
  // SendDeliversEveryCarriedMessage expects 22 distinct payload cases from this list, so an entry
  // added, removed or given the same member as another must agree with that number. The order
  // matters as well, since the server test compares what arrived index by index.
  std::vector<proto::Signal> signals;
  // The pointer handed to the callback is good only during that call: the next emplace_back may
  // move the whole vector.
  auto add = [&signals](const std::function<void(proto::Signal*)>& fill) {
    signals.emplace_back();
    fill(&signals.back());
  };
  add([](proto::Signal* s) { *s = TouchSignal(); });
  add([](proto::Signal* s) {
    s->mutable_key()->set_kind(proto::KEY_KIND_TEXT);
    // The two escaped bytes are one UTF-8 character, so the text is longer in bytes than in
    // characters. The second escape ends before the l, which is not a hexadecimal digit.
    s->mutable_key()->set_text_2("h\xc3\xa9llo");
  });
  add([](proto::Signal* s) {
    proto::Geolocation* g = s->mutable_geolocation();
    g->set_real_1(48.137154);
    g->set_real_2(-11.576124);
    g->set_real_3(1.5f);
    g->set_real_6(-0.25f);
  });
  add([](proto::Signal* s) { s->mutable_orientation()->set_number_1(-90); });
  // No field is set: a member that serializes to an empty message must still arrive as its own
  // payload case.
  add([](proto::Signal* s) { s->mutable_back(); });
  add([](proto::Signal* s) {
    s->mutable_vsync()->set_number_1(1);
    s->mutable_vsync()->set_number_2(-2);
  });
  add([](proto::Signal* s) {
    proto::VideoStatus* v = s->mutable_video_status();
    v->set_report_time(1234567000);
    // All 32 bits set, the edge value for an unsigned 32-bit id.
    v->set_last_decodable_frame_id(0xFFFFFFFFu);
    v->set_loss(true);
  });
  add([](proto::Signal* s) { s->mutable_audio_status()->set_number_1(3); });
  add([](proto::Signal* s) {
    proto::ProvisioningRequest* r = s->mutable_provisioning_request();
    r->set_text_1("a");
    r->mutable_device()->set_text_12("device");
    r->mutable_device()->set_number_9(9);
    r->set_kind(proto::PROVISIONING_REQUEST_KIND_RENEW);
  });
  add([](proto::Signal* s) {
    proto::ProvisioningResponse* r = s->mutable_provisioning_response();
    r->set_kind(proto::PROVISIONING_RESPONSE_KIND_NO_CAPACITY);
    r->mutable_video_params()->set_encryption_enabled(true);
    r->mutable_audio_params()->set_number_6(6);
    r->set_number_11(-11);
  });
  add([](proto::Signal* s) {
    // A signal with this member is sealed with the id as associated data even when it goes through
    // Send, so the receiving side must open it differently from the other entries.
    s->mutable_register_()->set_client_id(kId);
    s->mutable_register_()->set_name("from java");
  });
  add([](proto::Signal* s) { *s = ShutdownSignal(); });
  add([](proto::Signal* s) { s->mutable_ping()->set_number_1(20); });
  add([](proto::Signal* s) { s->mutable_pong()->set_number_1(21); });
  add([](proto::Signal* s) {
    s->mutable_init_service()->set_text_1("one");
    s->mutable_init_service()->add_texts("x");
    // An empty element of a repeated field is still serialized, so two texts must arrive and not
    // one.
    s->mutable_init_service()->add_texts("");
  });
  add([](proto::Signal* s) { s->mutable_event()->set_kind(proto::EVENT_KIND_RESUME); });
  add([](proto::Signal* s) {
    proto::IntentData* intent = s->mutable_launch_intent()->mutable_intent();
    intent->set_text_1("outer");
    intent->mutable_item_2()->set_text_1("inner");
  });
  add([](proto::Signal* s) { s->mutable_frame_notification()->set_number_2(25); });
  add([](proto::Signal* s) {
    s->mutable_take_screenshot()->set_kind(proto::SCREENSHOT_KIND_WEBP);
  });
  add([](proto::Signal* s) {
    s->mutable_screenshot()->set_kind(proto::SCREENSHOT_KIND_JPEG);
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would end there and hold nothing.
    s->mutable_screenshot()->set_data(std::string("\x00\xff\x10", 3));
  });
  add([](proto::Signal* s) { *s = AckSignal(); });
  add([](proto::Signal* s) { s->mutable_varn_log()->set_data("log"); });
  return signals;
}

// A loopback peer on a thread of its own that answers every datagram it
// receives by calling |answer| (no answer when it is null) until
// it is destroyed, and counts what came.
class AnsweringPeer {
 public:
  // Sends the answer to one received datagram; true when it went.
  using Answer = std::function<bool(LoopbackPeer* peer)>;

  // The thread starts last, once the cryptors are set up and the port is copied, because from then
  // on it is the one that uses peer_. The checks are EXPECT since the ASSERT macros return from
  // the function and do not compile in a constructor.
  explicit AnsweringPeer(Answer answer) : answer_(std::move(answer)) {
    EXPECT_TRUE(peer_.ok());
    EXPECT_TRUE(peer_.InitSignals(HexStringToBytes(kKey128), kToServerPrefix, kFromServerPrefix));
    port_ = peer_.port();
    thread_ = std::thread([this] { Run(); });
  }
  // Joins before the members go away. The thread may call the answer until then, so whatever the
  // answer captures by reference must be declared before the peer and so outlive it.
  ~AnsweringPeer() {
    stop_.store(true);
    thread_.join();
  }

  int port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      std::string datagram;
      // The 10 ms wait bounds how long a stop request goes unnoticed, and with it how long the
      // destructor blocks when nothing arrives.
      if (!peer_.Receive(10, &datagram)) continue;
      // Counted before the answer is sent: whoever sees the new count cannot yet rely on the reply
      // having left.
      received_.fetch_add(1);
      if (answer_ != nullptr) {
        // A false answer fails the test, so an answer that stays silent on purpose has to return
        // true.
        EXPECT_TRUE(answer_(&peer_));
      }
    }
  }

  const Answer answer_;
  LoopbackPeer peer_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// One loopback peer, driven by the test's own thread, so that the test decides when each reply
// goes out. GoogleTest builds a new fixture for every test, hence no datagram queued in one test's
// peer reaches another test.
class ControlStreamerTest : public ::testing::Test {
 protected:
  // The checks stand here rather than in a constructor because ASSERT works in a void function,
  // and because a fatal failure in SetUp keeps the test body from running without a usable peer.
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    ASSERT_TRUE(peer_.InitSignals(HexStringToBytes(kKey128), kToServerPrefix, kFromServerPrefix));
  }

  // Leaves id and address at their defaults, which are kId and the loopback address the peer is
  // reached at. Both time-outs are in milliseconds, with -1 for no limit.
  ControlStreamerOptions Options(int handshake_timeout_ms, int receive_timeout_ms) const {
    ControlStreamerOptions options;
    options.key = kKey128;
    options.port = peer_.port();
    options.handshake_timeout_ms = handshake_timeout_ms;
    options.receive_timeout_ms = receive_timeout_ms;
    return options;
  }

  // A Connect on another thread. One still running after the deadline fails
  // the test and is cancelled; so is one left running when the test ends
  // early, so that no test waits for a Connect that may never return.
  class ConnectRun {
   public:
    // std::launch::async is needed: a deferred task would run Connect only when its result is
    // asked for, while the test is still waiting for the Register that Connect should send.
    explicit ConnectRun(ControlStreamer* streamer)
        : streamer_(streamer),
          result_(std::async(std::launch::async, [streamer] { return streamer->Connect(); })) {}
    // Does nothing after Await, as get() leaves the future invalid. Otherwise it cancels and
    // waits, using the streamer, so a ConnectRun must be declared after its streamer in order to
    // be destroyed first.
    ~ConnectRun() {
      if (!result_.valid()) return;
      streamer_->Cancel();
      testing::AwaitOrAbort(result_, "a cancelled Connect");
    }
    // To be called at most once, since get() consumes the result. After a missed deadline it still
    // returns what the cancelled Connect gave, and the test has already been marked as failed.
    bool Await() {
      if (result_.wait_for(kConnectDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "Connect did not return";
        streamer_->Cancel();
        testing::AwaitOrAbort(result_, "a cancelled Connect");
      }
      return result_.get();
    }

   private:
    ControlStreamer* const streamer_;
    std::future<bool> result_;
  };

  // Waits for the next Register at the peer and opens it with the id as
  // associated data.
  ::testing::AssertionResult ReceiveRegister(int timeout_ms, EnvelopeTail* tail = nullptr,
                                             proto::Signal* signal = nullptr) {
    // Takes one datagram and judges it: a datagram that does not open, or opens as another signal,
    // fails at once instead of being skipped. The signal is handed out only after all the checks
    // have passed. Returning an AssertionResult makes the caller's ASSERT_TRUE print the reason.
    proto::Signal opened;
    std::string envelope;
    if (!peer_.ReceiveSignal(timeout_ms, sizeof(kId) - 1, &opened, &envelope)) {
      return ::testing::AssertionFailure()
             << (envelope.empty() ? "no Register arrived" : "the datagram did not open");
    }
    if (opened.payload_case() != proto::Signal::kRegister) {
      return ::testing::AssertionFailure() << "payload case " << opened.payload_case();
    }
    if (tail != nullptr && !ParseEnvelopeTail(envelope, sizeof(kId) - 1, tail)) {
      return ::testing::AssertionFailure() << "short envelope";
    }
    if (signal != nullptr) *signal = opened;
    return ::testing::AssertionSuccess();
  }

  // Connects through one Register answered with RegisterAck and returns that
  // Register's envelope tail.
  void ConnectWithAck(ControlStreamer* streamer, EnvelopeTail* tail) {
    // Answers the first Register and reads no further. Tests that go on reading from the peer
    // therefore use kSlowReceiveMs: with a short receive time-out a second Register could be
    // queued and be taken for the next signal sent.
    ConnectRun connected(streamer);
    EXPECT_TRUE(ReceiveRegister(kPromptMs, tail));
    EXPECT_TRUE(peer_.ReplySignal(AckSignal()));
    EXPECT_TRUE(connected.Await());
  }

  LoopbackPeer peer_;
};

TEST_F(ControlStreamerTest, RegisterAckCompletesHandshake) {
  for (const char* key : {kKey128, kKey256}) {
    SCOPED_TRACE(std::string("key of ") + std::to_string(std::string(key).size()) + " digits");
    // SetUp prepared the peer for the 128-bit key, so it is set up again for the key of this
    // round; otherwise the Register under the longer key would not open.
    ASSERT_TRUE(peer_.InitSignals(HexStringToBytes(key), kToServerPrefix, kFromServerPrefix));
    ControlStreamerOptions options = Options(kConnectDeadline / std::chrono::milliseconds(1), 10);
    options.key = key;
    ControlStreamer streamer(options);

    // Starts after the streamer is built, so the single line expected below has to come from
    // Connect.
    ScopedLogCapture log;
    ConnectRun connected(&streamer);
    proto::Signal registration;
    EnvelopeTail tail;
    ASSERT_TRUE(ReceiveRegister(kPromptMs, &tail, &registration));
    EXPECT_EQ(registration.register_().client_id(), kId);
    // The Register carries the key as the same hexadecimal text the options hold, not as the bytes
    // made from it.
    EXPECT_EQ(registration.register_().key(), key);
    EXPECT_EQ(registration.register_().name(), "control_streamer");
    EXPECT_FALSE(registration.register_().has_flag());
    EXPECT_EQ(registration.register_().subscriptions_size(), 0);
    EXPECT_EQ(tail.prefix, kToServerPrefix);
    EXPECT_EQ(tail.associated_data, kId);

    ASSERT_TRUE(peer_.ReplySignal(AckSignal()));
    EXPECT_TRUE(connected.Await());
    // One line, at INFO, says so.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, 4);
    EXPECT_TRUE(log.Contains("Control streamer: registered with 127.0.0.1:"));
    // With a 10 ms receive time-out the client may have sent further Registers before it read the
    // ack. Left in the queue, they would be the first thing the next round receives, and they are
    // sealed under the previous key.
    peer_.Drain(20);
  }
}

TEST_F(ControlStreamerTest, ShutdownEndsHandshakeAndLaterSendsAreRefused) {
  ControlStreamer streamer(Options(kConnectDeadline / std::chrono::milliseconds(1), 10));
  ScopedLogCapture log;
  ConnectRun connected(&streamer);
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  ASSERT_TRUE(peer_.ReplySignal(ShutdownSignal()));
  EXPECT_FALSE(connected.Await());
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(log.Contains(" refused the registration with Shutdown (SHUTDOWN)."));

  // A refused client sends nothing more; each refusal is counted.
  peer_.Drain(20);
  EXPECT_FALSE(streamer.Send(TouchSignal()));
  EXPECT_EQ(streamer.last_send_result(), ControlResult::kNotConnected);
  EXPECT_EQ(streamer.stats().signals_not_sent, 1);
  // Registers sent before the Shutdown was read have been drained above, so a datagram within
  // these 50 ms would have to be the refused touch.
  std::string datagram;
  EXPECT_FALSE(peer_.Receive(50, &datagram));
}

// Any reply other than RegisterAck or Shutdown, readable or not, makes the
// client register again at once rather than after its receive time-out; each
// Register carries the previous nonce plus one.
TEST_F(ControlStreamerTest, OtherRepliesMakeClientRegisterAgainAtOnce) {
  SignalCryptor foreign_prefix_sealer;
  // The right key under a prefix that neither direction uses. The envelope is intact, yet the
  // client's decryptor expects prefix 3 and must treat it as unreadable.
  ASSERT_TRUE(foreign_prefix_sealer.Init(kEncryptorMode, HexStringToBytes(kKey128), 5, 0));
  auto sealed_under_prefix_5 = [&foreign_prefix_sealer] {
    uint8_t storage[64];
    ByteBuffer output(storage, sizeof(storage));
    int length = 0;
    EXPECT_TRUE(foreign_prefix_sealer.Encrypt(AckSignal(), &output, &length));
    return std::string(reinterpret_cast<const char*>(storage), length);
  };
  proto::Signal pong;
  pong.mutable_pong()->set_number_1(7);
  proto::Signal ping;
  ping.mutable_ping()->set_number_1(8);

  struct Reply {
    const char* name;
    std::function<bool(LoopbackPeer*)> send;
    // Whether the reply opens as a signal. A readable one is passed over without a log line, an
    // unreadable one leaves exactly one warning; both must bring on the next Register.
    bool readable;
  };
  const std::vector<Reply> replies = {
      {"pong", [&](LoopbackPeer* p) { return p->ReplySignal(pong); }, true},
      {"ping", [&](LoopbackPeer* p) { return p->ReplySignal(ping); }, true},
      {"empty signal", [](LoopbackPeer* p) { return p->ReplySignal(proto::Signal()); }, true},
      {"garbage", [](LoopbackPeer* p) { return p->Reply(std::string(40, '\x5a')); }, false},
      {"empty datagram", [](LoopbackPeer* p) { return p->Reply(std::string()); }, false},
      {"27 bytes", [](LoopbackPeer* p) { return p->Reply(std::string(27, '\0')); }, false},
      {"ack under prefix 5", [&](LoopbackPeer* p) { return p->Reply(sealed_under_prefix_5()); },
       false},
  };

  // With a receive time-out of 10 s and a wait of 2 s at the peer, a further Register can arrive
  // in time only because the reply caused it. No handshake limit is set, so slow rounds cannot end
  // the Connect.
  ControlStreamer streamer(Options(-1, kSlowReceiveMs));
  ConnectRun connected(&streamer);
  EnvelopeTail previous;
  ASSERT_TRUE(ReceiveRegister(kPromptMs, &previous));
  for (const Reply& reply : replies) {
    SCOPED_TRACE(reply.name);
    ScopedLogCapture log;
    ASSERT_TRUE(reply.send(&peer_));
    EnvelopeTail tail;
    ASSERT_TRUE(ReceiveRegister(kPromptMs, &tail));
    // One Register, one nonce: a larger step would mean that a Register was lost or that a nonce
    // was spent without sending.
    EXPECT_EQ(tail.nonce, previous.nonce + 1);
    // Read after the next Register has come, when the client has already dealt with the reply.
    EXPECT_EQ(log.Count("control_streamer.cc"), reply.readable ? 0 : 1);
    if (!reply.readable) {
      ASSERT_FALSE(log.lines().empty());
      EXPECT_NE(log.lines().back().text.find("Received an invalid signal."), std::string::npos);
      EXPECT_EQ(log.lines().back().priority, ANDROID_LOG_WARN);
    }
    previous = tail;
  }
  ASSERT_TRUE(peer_.ReplySignal(AckSignal()));
  EXPECT_TRUE(connected.Await());
}

TEST_F(ControlStreamerTest, FirstEnvelopeCarriesClockBasedNonce) {
  const uint32_t clock_before = static_cast<uint32_t>(MonotonicMillis());
  // This call and the one after the construction enclose the streamer's own first nonce. The
  // strict comparisons below hold even when all three fall in one millisecond, because successive
  // calls give rising values.
  const Nonce issued_before = ClockBasedInitialNonce(kToServerPrefix);
  ControlStreamer streamer(Options(kConnectDeadline / std::chrono::milliseconds(1), 10));
  const Nonce issued_after = ClockBasedInitialNonce(kToServerPrefix);

  EnvelopeTail tail;
  ConnectWithAck(&streamer, &tail);
  // The upper half holds milliseconds and the lower half starts at zero, which leaves 2^32 signals
  // before the count would run into the next millisecond's range.
  EXPECT_EQ(tail.nonce & 0xFFFFFFFFu, 0u);
  EXPECT_GE(tail.nonce >> 32, clock_before);
  EXPECT_GT(tail.nonce, issued_before);
  EXPECT_LT(tail.nonce, issued_after);
}

TEST_F(ControlStreamerTest, SilentPeerTimesOutAfterHandshakeTimeout) {
  ControlStreamer streamer(Options(150, 10));
  ScopedLogCapture log;
  const int64_t start = MonotonicMillis();
  // Runs on the test's own thread, as no reply is needed. The Registers wait in the peer's socket
  // and are counted by Drain afterwards.
  EXPECT_FALSE(streamer.Connect());
  const int64_t elapsed = MonotonicMillis() - start;
  const int attempts = peer_.Drain(50);
  EXPECT_GE(elapsed, 150);
  // One Register per pass; each pass lasts at least the receive time-out.
  EXPECT_GE(attempts, 1);
  // 150 ms divided by passes of at least 10 ms gives no more than 15 Registers.
  EXPECT_LE(attempts, 15);
  // One line, saying what to check.
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(log.Contains(" within 150 ms (TIMED_OUT): check that the server runs there"));
  RecordProperty("elapsed_ms", static_cast<int>(elapsed));
  RecordProperty("attempts", attempts);
}

// The handshake time-out bounds Connect whatever the receive time-out: no
// receive inside it waits past the time left. Without a handshake time-out
// only a reply or Cancel() ends it.
TEST_F(ControlStreamerTest, HandshakeTimeOutBoundsConnectWhateverTheReceiveTimeOut) {
  struct Case {
    int handshake_timeout_ms;
    int receive_timeout_ms;
  };
  // The limited rows pair a handshake time-out with a receive time-out that is endless, far longer
  // or shorter, and must end on the former in every pairing. The last two rows have no limit and
  // run until they are cancelled.
  const Case cases[] = {{150, -1}, {150, 60000}, {150, 10}, {40, -1}, {0, -1}, {-1, -1}, {-1, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.handshake_timeout_ms) + " ms handshake, " +
                 std::to_string(c.receive_timeout_ms) + " ms receive");
    ControlStreamer streamer(Options(c.handshake_timeout_ms, c.receive_timeout_ms));
    const int64_t start = MonotonicMillis();
    ConnectRun connected(&streamer);
    if (c.handshake_timeout_ms == -1) {
      ASSERT_TRUE(ReceiveRegister(kPromptMs));
      // Twice the longest limit in the table. Had the unlimited Connect ended by itself in that
      // time, its recorded result would not be kCancelled.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      streamer.Cancel();
      EXPECT_FALSE(connected.Await());
      EXPECT_EQ(streamer.last_connect_result(), ControlResult::kCancelled);
    } else {
      EXPECT_FALSE(connected.Await());
      const int64_t elapsed = MonotonicMillis() - start;
      EXPECT_GE(elapsed, c.handshake_timeout_ms);
      // Loose enough for a loaded machine, far below any receive time-out.
      EXPECT_LT(elapsed, c.handshake_timeout_ms + 1000);
      EXPECT_EQ(streamer.last_connect_result(), ControlResult::kTimedOut);
    }
    // A Register left in the queue would satisfy the next row's ReceiveRegister before that row's
    // streamer had sent one.
    peer_.Drain(20);
  }
}

// A receive time-out of 0 looks for a reply once per Register without
// waiting: a peer that acknowledges every Register is heard sooner or later.
TEST(ControlStreamerPacingTest, ZeroReceiveTimeOutStillTakesTheReply) {
  AnsweringPeer peer([](LoopbackPeer* p) { return p->ReplySignal(AckSignal()); });
  ControlStreamerOptions options;
  options.key = kKey128;
  options.port = peer.port();
  options.handshake_timeout_ms = 5000;
  // A look without waiting may come before the ack to the same Register. That ack is then found by
  // the look after a later Register, and it still counts, as it was sealed during this Connect.
  options.receive_timeout_ms = 0;
  ControlStreamer streamer(options);
  EXPECT_TRUE(streamer.Connect());
  EXPECT_EQ(streamer.last_connect_result(), ControlResult::kOk);
}

// A peer that answers every Register at once (here with one byte) gets the
// first few Registers at once and then about one per pacing period, not a
// busy loop.
TEST(ControlStreamerPacingTest, PeerAnsweringEveryRegisterGetsPacedRegisters) {
  AnsweringPeer peer([](LoopbackPeer* p) { return p->Reply("x"); });
  // An endless, a long and a short receive time-out share the same bounds: the reply comes at once
  // in each case, so the pacing and not the time-out sets the rate.
  for (int receive_timeout_ms : {-1, 10000, 10}) {
    SCOPED_TRACE(receive_timeout_ms);
    ControlStreamerOptions options;
    options.key = kKey128;
    options.port = peer.port();
    options.handshake_timeout_ms = 1000;
    options.receive_timeout_ms = receive_timeout_ms;
    ControlStreamer streamer(options);
    rusage before;
    // RUSAGE_THREAD counts the calling thread alone. Connect runs on it, so the work of the peer's
    // thread stays out of the figure.
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    EXPECT_FALSE(streamer.Connect());
    rusage after;
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    // Seconds and microseconds joined into one number: 1 s and 250000 us give 1250000. User and
    // system time are added up, since a busy loop over a socket spends much of its time in the
    // kernel.
    auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    const int64_t cpu_us = micros(after.ru_utime) - micros(before.ru_utime) +
                           micros(after.ru_stime) - micros(before.ru_stime);
    const ControlStreamerStats stats = streamer.stats();
    // 8 at once, then one per 10 ms for 1 s: about 108 (a busy loop sends
    // tens of thousands).
    EXPECT_GE(stats.registrations_sent, 20);
    // The burst of 8, 100 periods of 10 ms in the 1 s handshake, and 10 to spare.
    EXPECT_LE(stats.registrations_sent, 8 + 100 + 10);
    // Measured: about 10 ms here, against 400 ms before pacing.
    EXPECT_LT(cpu_us, 150000);
    // Datagrams did come, but one byte cannot be an envelope, so the result tells this apart from
    // a server that kept silent.
    EXPECT_EQ(streamer.last_connect_result(), ControlResult::kUnreadableReply);
    RecordProperty("registrations_" + std::to_string(receive_timeout_ms),
                   static_cast<int>(stats.registrations_sent));
    RecordProperty("cpu_us_" + std::to_string(receive_timeout_ms), static_cast<int>(cpu_us));
  }
}

// Both time-outs at their edges (0, 1, -1 and the largest int), against a
// silent peer: Registers go at most 8 at once and then one per 10 ms,
// however short the receive time-out, and the handshake's CPU time stays a
// small part of its length. A handshake without a limit (-1, or one too
// long to wait for) is cancelled after kRunMs.
TEST(ControlStreamerPacingTest, NoTimeOutValueMakesTheHandshakeSpin) {
  // As a time-out in milliseconds this is almost 25 days, so for a test it is as good as no limit
  // and needs the cancel too.
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  constexpr int kRunMs = 300;
  // Nothing reads from this socket during a run. It has to stay open all the same, because on
  // loopback a closed port is reported back to the sender as an error and would end the handshake
  // early.
  LoopbackPeer peer;
  ASSERT_TRUE(peer.ok());
  for (const int handshake_timeout_ms : {0, 1, -1, kMax}) {
    for (const int receive_timeout_ms : {0, 1, -1, kMax}) {
      const std::string row = "handshake " + std::to_string(handshake_timeout_ms) +
                              " ms, receive " + std::to_string(receive_timeout_ms) + " ms";
      SCOPED_TRACE(row);
      ControlStreamerOptions options;
      options.key = kKey128;
      options.port = peer.port();
      options.handshake_timeout_ms = handshake_timeout_ms;
      options.receive_timeout_ms = receive_timeout_ms;
      ControlStreamer streamer(options);
      // Stays at -1 until Connect has returned and its CPU time is known. It is atomic because the
      // connecting thread writes it and the test's thread reads it. The limit checked at the end
      // of a row is a quarter of the elapsed time plus 20 ms: 95 ms for a run of 300 ms.
      std::atomic<int64_t> cpu_us{-1};
      const int64_t start_ms = MonotonicMillis();
      testing::BoundedThread connect([&] {
        rusage before;
        rusage after;
        EXPECT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
        EXPECT_FALSE(streamer.Connect());
        EXPECT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
        auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
        cpu_us.store(micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) -
                     micros(before.ru_stime));
      });
      // Leaves early when the handshake ends by itself, which keeps the rows with a limit of 0 or
      // 1 ms short.
      while (!connect.Done() && MonotonicMillis() - start_ms < kRunMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Also reached when the handshake has already timed out. The recorded result must then stay
      // kTimedOut, as only a Connect that Cancel() ended, or that came after it, is recorded as
      // cancelled.
      streamer.Cancel();
      connect.Join("a cancelled Connect");
      const int64_t elapsed_ms = MonotonicMillis() - start_ms;
      const int64_t registers = streamer.stats().registrations_sent;
      peer.Drain(10);
      RecordProperty(row + ": registers", static_cast<int>(registers));
      RecordProperty(row + ": cpu_us", static_cast<int>(cpu_us.load()));
      RecordProperty(row + ": elapsed_ms", static_cast<int>(elapsed_ms));
      const bool limited = handshake_timeout_ms == 0 || handshake_timeout_ms == 1;
      EXPECT_EQ(streamer.last_connect_result(),
                limited ? ControlResult::kTimedOut : ControlResult::kCancelled);
      if (handshake_timeout_ms == 0) {
        // The time-out is looked at before the first Register goes out, and a limit of 0 is
        // already used up by then.
        EXPECT_EQ(registers, 0);
      } else if (receive_timeout_ms == -1 || receive_timeout_ms == kMax) {
        // Nothing wakes a receive that has no time-out of its own in reach, so the first Register
        // stays the only one until the limit or the cancel ends the wait.
        EXPECT_EQ(registers, 1);
      } else {
        EXPECT_GE(registers, 1);
        // The burst of 8, one for every 10 ms that passed, and 2 to spare: 40 for a run of 300 ms.
        EXPECT_LE(registers, 8 + elapsed_ms / 10 + 2);
      }
      // A spinning handshake takes its whole length; measured: about 1 ms.
      EXPECT_LT(cpu_us.load(), elapsed_ms * 1000 / 4 + 20000);
    }
  }
}

// The time-out rule alone, on a clock the test moves: each Register is
// answered with a Pong (the client registers again at once) after the clock
// has moved on. Whole milliseconds since the start are compared with the
// time-out: a pass at 149.999 ms still registers, the one at 150 ms ends
// the handshake without sending.
TEST_F(ControlStreamerTest, HandshakeEndsInThePassThatFindsTheTimeOutGone) {
  testing::FakeClock clock;
  ControlStreamer streamer(Options(150, kSlowReceiveMs), clock);
  ConnectRun connected(&streamer);
  // Fourteen steps of 10000 us reach 140000 us, 9999 more make 149999, which is still 149 whole
  // milliseconds, and the last 1 makes exactly 150000. There is one Register before each of the 16
  // steps, the last of them sent at 149.999 ms.
  std::vector<int64_t> advances_us(14, 10000);
  advances_us.push_back(9999);
  advances_us.push_back(1);
  proto::Signal pong;
  pong.mutable_pong();
  for (size_t i = 0; i < advances_us.size(); ++i) {
    ASSERT_TRUE(ReceiveRegister(kPromptMs)) << "Register " << i;
    // The clock must move before the reply goes out: the client reads it as soon as the reply
    // wakes it, and in the other order it might still see the old time and send one Register too
    // many.
    clock.AdvanceMicros(advances_us[i]);
    ASSERT_TRUE(peer_.ReplySignal(pong));
  }
  EXPECT_FALSE(connected.Await());
  std::string datagram;
  EXPECT_FALSE(peer_.Receive(50, &datagram));
  EXPECT_EQ(streamer.stats().registrations_sent, 16);
}

TEST_F(ControlStreamerTest, ZeroHandshakeTimeoutSendsNothing) {
  // 0 means that the time is up at the first check, in contrast to -1, which means no limit.
  ControlStreamer streamer(Options(0, 10));
  EXPECT_FALSE(streamer.Connect());
  std::string datagram;
  EXPECT_FALSE(peer_.Receive(50, &datagram));
}

TEST_F(ControlStreamerTest, UnlimitedHandshakeKeepsRegisteringUntilAnswered) {
  ControlStreamer streamer(Options(-1, 5));
  ConnectRun connected(&streamer);
  // 60 passes of at least 5 ms each: well past the default time-out.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(ReceiveRegister(kPromptMs)) << "Register " << i;
  // The client may have sent more Registers by now. That does no harm, since an ack is not tied to
  // a particular Register, only to the Connect during which it was sealed.
  ASSERT_TRUE(peer_.ReplySignal(AckSignal()));
  EXPECT_TRUE(connected.Await());
}

TEST_F(ControlStreamerTest, UnlimitedHandshakeEndsWhenPeerPortCloses) {
  ControlStreamer streamer(Options(-1, 10));
  ScopedLogCapture log;
  ConnectRun connected(&streamer);
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  // The system reports the closed port as an error on the client's connected socket, at its next
  // send or its next receive. Which of the two meets it depends on timing, so either log line is
  // accepted below.
  peer_.Close();
  EXPECT_FALSE(connected.Await());
  EXPECT_TRUE(log.Contains("Failed to receive: ") || log.Contains("Failed to send: "));
}

// Cancel() ends a handshake that no time-out would end, and every later
// Connect; signals can still be sent.
TEST_F(ControlStreamerTest, CancelEndsAnUnlimitedHandshakeAtOnce) {
  for (int receive_timeout_ms : {-1, 60000}) {
    SCOPED_TRACE(receive_timeout_ms);
    ControlStreamer streamer(Options(-1, receive_timeout_ms));
    ConnectRun connected(&streamer);
    ASSERT_TRUE(ReceiveRegister(kPromptMs));
    const int64_t cancel_ms = MonotonicMillis();
    streamer.Cancel();
    EXPECT_FALSE(connected.Await());
    // Far below the 60 s receive time-out, so Cancel() must have woken the wait and not merely
    // been noticed after it.
    EXPECT_LE(MonotonicMillis() - cancel_ms, 100);
    // The cancel is not used up by the Connect it ended: a new one returns false with the same
    // result.
    EXPECT_FALSE(streamer.Connect());
    EXPECT_EQ(streamer.last_connect_result(), ControlResult::kCancelled);
    // Never registered: nothing to send on.
    EXPECT_FALSE(streamer.Send(TouchSignal()));
    peer_.Drain(50);
  }
}

// A Connect after Cancel() touches nothing: the registered socket stays, and
// signals still leave from the port the server knows.
TEST_F(ControlStreamerTest, ConnectAfterCancelKeepsTheRegisteredSocket) {
  ControlStreamer streamer(
      Options(kConnectDeadline / std::chrono::milliseconds(1), kSlowReceiveMs));
  EnvelopeTail tail;
  ConnectWithAck(&streamer, &tail);
  // The source port of the Register, by which the peer can tell later whether a signal left from
  // the same socket.
  const int registered_port = peer_.sender_port();

  streamer.Cancel();
  EXPECT_FALSE(streamer.Connect());
  EXPECT_EQ(streamer.last_connect_result(), ControlResult::kCancelled);
  ASSERT_TRUE(streamer.Send(TouchSignal()));
  proto::Signal received;
  std::string envelope;
  ASSERT_TRUE(peer_.ReceiveSignal(kPromptMs, 0, &received, &envelope));
  EXPECT_EQ(received.payload_case(), proto::Signal::kTouch);
  EXPECT_EQ(peer_.sender_port(), registered_port);
  // The cancelled Connect sent no Register and used no nonce.
  EnvelopeTail next;
  ASSERT_TRUE(ParseEnvelopeTail(envelope, 0, &next));
  EXPECT_EQ(next.nonce, tail.nonce + 1);
  EXPECT_EQ(streamer.last_send_result(), ControlResult::kOk);
}

// A reply longer than any envelope is dropped as unreadable, even when its
// first 540 bytes are a whole RegisterAck envelope; the handshake goes on.
TEST_F(ControlStreamerTest, OversizedReplyIsDroppedAndHandshakeGoesOn) {
  ControlStreamer streamer(Options(kConnectDeadline / std::chrono::milliseconds(1), 10));
  ScopedLogCapture log;
  ConnectRun connected(&streamer);
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  // A RegisterAck padded with an unknown field to an envelope of 540 bytes.
  proto::Signal ack = AckSignal();
  // Tries one padding length after another until the envelope has exactly 540 bytes. The padding
  // field always has a two-byte length, so the size grows by one byte per pass and cannot jump
  // over the wanted value.
  for (int padding = 0; padding < 600; ++padding) {
    ack.mutable_unknown_fields()->clear();
    // The bytes of one protobuf field: 0x7a is 15 * 8 + 2, field 15 with a length-delimited value,
    // then the length with its low seven bits first. A padding of 300 gives 0xAC 0x02, as 300 is 2
    // * 128 + 44 and 44 with the top bit set is 0xAC.
    const std::string field = "\x7a" + std::string(1, static_cast<char>(0x80 | (padding & 0x7F))) +
                              std::string(1, static_cast<char>(padding >> 7)) +
                              std::string(padding, 'p');
    ack.mutable_unknown_fields()->append(field);
    if (static_cast<int>(ack.ByteSizeLong()) + kSignalEnvelopeOverhead ==
        ControlStreamer::kMaxSignalLength) {
      break;
    }
  }
  SignalCryptor sealer;
  ASSERT_TRUE(sealer.Init(kEncryptorMode, HexStringToBytes(kKey128), kFromServerPrefix, 1000));
  std::vector<uint8_t> envelope(ControlStreamer::kMaxSignalLength);
  ByteBuffer output(envelope.data(), static_cast<int>(envelope.size()));
  int length = 0;
  ASSERT_TRUE(sealer.Encrypt(ack, &output, &length));
  // Also catches a padding loop that ran to its end without meeting the size.
  ASSERT_EQ(length, ControlStreamer::kMaxSignalLength);
  std::string oversized(reinterpret_cast<const char*>(envelope.data()), length);
  oversized.resize(1500, 'x');
  ASSERT_TRUE(peer_.Reply(oversized));
  ASSERT_TRUE(ReceiveRegister(kPromptMs));  // still registering
  ASSERT_TRUE(peer_.ReplySignal(AckSignal()));
  EXPECT_TRUE(connected.Await());
  EXPECT_EQ(log.Count("Datagram length 1500 greater than kMaxSignalLength."), 1);
  // One datagram leaves two lines: the first gives the length that was refused, the second is the
  // line for every unreadable signal.
  EXPECT_EQ(log.Count("Received an invalid signal."), 1);
}

TEST_F(ControlStreamerTest, ConnectToUnparsableAddressFails) {
  ControlStreamerOptions options = Options(150, 10);
  // A name and not an IPv4 address in dotted notation. The streamer does not resolve names, so
  // Connect fails before a Register could leave.
  options.address = "localhost";
  ControlStreamer streamer(options);
  ScopedLogCapture log;
  EXPECT_FALSE(streamer.Connect());
  EXPECT_EQ(log.Count("Failed to connect: "), 1);
}

// SetAddress gives every later Connect its address; text that is not an
// IPv4 address is refused and changes nothing.
TEST_F(ControlStreamerTest, SetAddressServesEveryLaterConnect) {
  ControlStreamerOptions options = Options(kConnectDeadline / std::chrono::milliseconds(1), 10);
  // The streamer cannot connect with the address it is built with, so a Register that reaches the
  // peer proves that the later SetAddress took effect.
  options.address = "localhost";
  ControlStreamer streamer(options);
  {
    ScopedLogCapture log;
    EXPECT_FALSE(streamer.SetAddress("host.example"));
    EXPECT_EQ(log.Count("Not an IPv4 address: "), 1);
  }
  ASSERT_TRUE(streamer.SetAddress("127.0.0.1"));
  ConnectRun connected(&streamer);
  proto::Signal registration;
  EnvelopeTail tail;
  ASSERT_TRUE(ReceiveRegister(kPromptMs, &tail, &registration));
  ASSERT_TRUE(peer_.ReplySignal(AckSignal()));
  EXPECT_TRUE(connected.Await());
  peer_.Drain(20);
}

// Why each Connect ended, and what a Send after it reports.
TEST(ControlStreamerResultTest, ResultsTellWhyConnectAndSendEnded) {
  SignalCryptor other_key_sealer;
  // The first 16 bytes of the longer key make a valid key that differs from kKey128. The prefix is
  // the server's own, so the key is the one thing that keeps this ack from opening.
  ASSERT_TRUE(other_key_sealer.Init(kEncryptorMode, HexStringToBytes(kKey256).substr(0, 16),
                                    kFromServerPrefix, 0));
  auto other_key_ack = [&other_key_sealer](LoopbackPeer* peer) {
    uint8_t storage[64];
    ByteBuffer output(storage, sizeof(storage));
    int length = 0;
    return other_key_sealer.Encrypt(AckSignal(), &output, &length) &&
           peer->Reply(std::string(reinterpret_cast<const char*>(storage), length));
  };
  proto::Signal pong;
  pong.mutable_pong();
  // Each connect ends with one line: how, and what to look at.
  struct Case {
    const char* name;
    AnsweringPeer::Answer answer;
    const char* address;
    const char* key;
    // Calls Cancel() before Connect. The peer in that row would acknowledge a Register, so the
    // false return can come only from the cancel.
    bool cancel_first;
    // The pong and garbage rows differ in whether the replies opened: signals that open but decide
    // nothing leave kTimedOut, while kUnreadableReply needs datagrams of which none opened.
    ControlResult connect_result;
    ControlResult send_result;
    const char* line;
  };
  const Case cases[] = {
      {"ack", [](LoopbackPeer* p) { return p->ReplySignal(AckSignal()); }, "127.0.0.1", kKey128,
       false, ControlResult::kOk, ControlResult::kOk, "registered with 127.0.0.1:"},
      {"shutdown", [](LoopbackPeer* p) { return p->ReplySignal(ShutdownSignal()); }, "127.0.0.1",
       kKey128, false, ControlResult::kShutdown, ControlResult::kNotConnected,
       " refused the registration with Shutdown (SHUTDOWN)."},
      {"silent", nullptr, "127.0.0.1", kKey128, false, ControlResult::kTimedOut,
       ControlResult::kNotConnected,
       " within 300 ms (TIMED_OUT): check that the server runs there, that "},
      {"pong", [&pong](LoopbackPeer* p) { return p->ReplySignal(pong); }, "127.0.0.1", kKey128,
       false, ControlResult::kTimedOut, ControlResult::kNotConnected, "(TIMED_OUT)"},
      {"garbage", [](LoopbackPeer* p) { return p->Reply(std::string(40, '\x5a')); }, "127.0.0.1",
       kKey128, false, ControlResult::kUnreadableReply, ControlResult::kNotConnected,
       " answered, but nothing it sent opened (UNREADABLE_REPLY): the server seals under another "
       "key."},
      {"ack under another key", other_key_ack, "127.0.0.1", kKey128, false,
       ControlResult::kUnreadableReply, ControlResult::kNotConnected, "(UNREADABLE_REPLY)"},
      {"host name", nullptr, "localhost", kKey128, false, ControlResult::kOpenFailed,
       ControlResult::kNotConnected, "cannot register with localhost:"},
      {"unusable key", nullptr, "127.0.0.1", "abc", false, ControlResult::kOpenFailed,
       ControlResult::kSendFailed, "Cannot connect: the key is not 32 or 64 hexadecimal digits."},
      {"cancelled", [](LoopbackPeer* p) { return p->ReplySignal(AckSignal()); }, "127.0.0.1",
       kKey128, true, ControlResult::kCancelled, ControlResult::kNotConnected, " was cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringPeer peer(c.answer);
    ControlStreamerOptions options;
    options.key = c.key;
    options.address = c.address;
    options.port = peer.port();
    options.handshake_timeout_ms = 300;
    options.receive_timeout_ms = 10;
    ScopedLogCapture log;
    ControlStreamer streamer(options);
    EXPECT_EQ(streamer.last_connect_result(), ControlResult::kOk);
    if (c.cancel_first) streamer.Cancel();
    EXPECT_EQ(streamer.Connect(), c.connect_result == ControlResult::kOk);
    EXPECT_EQ(streamer.last_connect_result(), c.connect_result);
    EXPECT_LE(log.Count("Control streamer: "), 1);
    EXPECT_EQ(log.Count(c.line), 1);
    // With an unusable key Send reports kSendFailed and not kNotConnected, although no Connect
    // succeeded either: the key is judged first.
    EXPECT_EQ(streamer.Send(TouchSignal()), c.send_result == ControlResult::kOk);
    EXPECT_EQ(streamer.last_send_result(), c.send_result);
    // Send keeps its own result and must leave the one of Connect as it was.
    EXPECT_EQ(streamer.last_connect_result(), c.connect_result);
  }
}

TEST_F(ControlStreamerTest, SendAndReceiveBeforeConnectFail) {
  ControlStreamer streamer(Options(150, 10));
  ScopedLogCapture log;
  EXPECT_FALSE(streamer.Send(TouchSignal()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_ERROR);
  EXPECT_NE(log.lines()[0].text.find("Cannot send a signal: not connected."), std::string::npos);

  // Filled beforehand, so that the empty signal below shows that Receive clears it even when it
  // fails.
  proto::Signal signal = TouchSignal();
  EXPECT_FALSE(streamer.Receive(0, &signal));
  EXPECT_EQ(signal.payload_case(), proto::Signal::PAYLOAD_NOT_SET);
  EXPECT_EQ(log.lines().size(), 2u);
  std::string datagram;
  EXPECT_FALSE(peer_.Receive(20, &datagram));
}

TEST_F(ControlStreamerTest, UnusableKeyRefusesConnectAndSend) {
  // Among them are a text of the right length with digits that are not hexadecimal, one of 30
  // digits, and one of 48, which would make a 24-byte key: AES knows that size, but the streamer
  // takes only 16 or 32 bytes.
  const std::vector<std::string> keys = {
      "",
      "abc",
      "zz0102030405060708090a0b0c0d0e0f",
      "000102030405060708090a0b0c0d0e",
      "000102030405060708090a0b0c0d0e0f1011121314151617",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE("key \"" + key + "\"");
    ScopedLogCapture log;
    ControlStreamerOptions options = Options(150, 10);
    options.key = key;
    ControlStreamer streamer(options);
    // Construction reports the key already, in one line or more. The counts after it are taken
    // from here, so that each refused call must add exactly one line.
    const size_t construction_lines = log.lines().size();
    EXPECT_GE(construction_lines, 1u);

    EXPECT_FALSE(streamer.Connect());
    EXPECT_EQ(log.lines().size(), construction_lines + 1);
    EXPECT_FALSE(streamer.Send(TouchSignal()));
    EXPECT_EQ(log.lines().size(), construction_lines + 2);
    for (const testing::LogLine& line : log.lines()) {
      EXPECT_EQ(line.priority, ANDROID_LOG_ERROR) << line.text;
      // The text of the key must not turn up in a log line. Texts under three characters are left
      // out, as they could be found in ordinary words.
      if (key.size() >= 3) {
        EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
      }
    }
    std::string datagram;
    EXPECT_FALSE(peer_.Receive(20, &datagram));
  }
}

TEST_F(ControlStreamerTest, SendDeliversEveryCarriedMessage) {
  const std::vector<proto::Signal> signals = EveryMemberSignals();
  std::set<int> cases;
  for (const proto::Signal& signal : signals) cases.insert(signal.payload_case());
  // The entries must differ in their member: two of the same kind would collapse in the set and
  // make it smaller than the list.
  ASSERT_EQ(cases.size(), 22u);

  ControlStreamer streamer(
      Options(kConnectDeadline / std::chrono::milliseconds(1), kSlowReceiveMs));
  EnvelopeTail previous;
  ConnectWithAck(&streamer, &previous);
  for (const proto::Signal& signal : signals) {
    SCOPED_TRACE("payload case " + std::to_string(signal.payload_case()));
    ASSERT_TRUE(streamer.Send(signal));
    const bool is_register = signal.payload_case() == proto::Signal::kRegister;
    // 36 bytes for a Register, none for the rest. The receiver has to be told this length to open
    // the envelope.
    const size_t associated_data_length = is_register ? sizeof(kId) - 1 : 0;
    proto::Signal received;
    std::string envelope;
    ASSERT_TRUE(peer_.ReceiveSignal(kPromptMs, associated_data_length, &received, &envelope));
    EXPECT_EQ(received.payload_case(), signal.payload_case());
    EXPECT_EQ(received.SerializeAsString(), signal.SerializeAsString());
    // The associated data travels inside the envelope, so a Register is 36 bytes longer than its
    // message and the fixed overhead.
    EXPECT_EQ(envelope.size(),
              signal.ByteSizeLong() + kSignalEnvelopeOverhead + associated_data_length);
    EnvelopeTail tail;
    ASSERT_TRUE(ParseEnvelopeTail(envelope, associated_data_length, &tail));
    EXPECT_EQ(tail.prefix, kToServerPrefix);
    // The first signal follows the handshake's Register directly: registration and Send draw from
    // the same counter.
    EXPECT_EQ(tail.nonce, previous.nonce + 1);
    if (is_register) {
      EXPECT_EQ(tail.associated_data, kId);
    }
    previous = tail;
  }
}

TEST_F(ControlStreamerTest, EnvelopeOver540BytesIsRefusedWithoutUsingANonce) {
  ControlStreamer streamer(
      Options(kConnectDeadline / std::chrono::milliseconds(1), kSlowReceiveMs));
  EnvelopeTail previous;
  ConnectWithAck(&streamer, &previous);

  const proto::Signal largest = VarnLogSignalOfEnvelopeLength(540);
  // Exactly at the capacity of the send array, which must still go out.
  ASSERT_EQ(largest.ByteSizeLong() + kSignalEnvelopeOverhead, 540u);
  ASSERT_TRUE(streamer.Send(largest));
  proto::Signal received;
  std::string envelope;
  ASSERT_TRUE(peer_.ReceiveSignal(kPromptMs, 0, &received, &envelope));
  EXPECT_EQ(received.varn_log().data(), largest.varn_log().data());
  EnvelopeTail tail;
  ASSERT_TRUE(ParseEnvelopeTail(envelope, 0, &tail));
  EXPECT_EQ(tail.nonce, previous.nonce + 1);

  const proto::Signal too_large = VarnLogSignalOfEnvelopeLength(541);
  // One byte more than the array holds.
  ASSERT_EQ(too_large.ByteSizeLong() + kSignalEnvelopeOverhead, 541u);
  {
    ScopedLogCapture log;
    EXPECT_FALSE(streamer.Send(too_large));
    EXPECT_EQ(streamer.last_send_result(), ControlResult::kSendFailed);
    EXPECT_EQ(log.Count("Failed to encrypt: Length of the output would exceed the capacity of the "
                        "backing buffer."),
              1);
  }
  std::string datagram;
  EXPECT_FALSE(peer_.Receive(20, &datagram));

  ASSERT_TRUE(streamer.Send(TouchSignal()));
  ASSERT_TRUE(peer_.ReceiveSignal(kPromptMs, 0, &received, &envelope));
  EnvelopeTail next;
  ASSERT_TRUE(ParseEnvelopeTail(envelope, 0, &next));
  // The refused signal came between these two. A step of 1 instead of 2 shows that the length is
  // checked before a nonce is taken.
  EXPECT_EQ(next.nonce, tail.nonce + 1);
}

TEST_F(ControlStreamerTest, SecondConnectReplacesSocketAndNonceCounterRunsOn) {
  ControlStreamer streamer(
      Options(kConnectDeadline / std::chrono::milliseconds(1), kSlowReceiveMs));
  EnvelopeTail first;
  ConnectWithAck(&streamer, &first);
  const int first_port = peer_.sender_port();

  ASSERT_TRUE(streamer.Send(TouchSignal()));
  proto::Signal received;
  ASSERT_TRUE(peer_.ReceiveSignal(kPromptMs, 0, &received, nullptr));
  EXPECT_EQ(peer_.sender_port(), first_port);

  EnvelopeTail second;
  ConnectWithAck(&streamer, &second);
  EXPECT_NE(peer_.sender_port(), first_port);
  // The first Register had nonce n, the touch n + 1, and this Register has n + 2. The counter
  // belongs to the encryptor and not to the socket: starting over with each Connect would use
  // nonces twice under one key, which AES-GCM does not withstand.
  EXPECT_EQ(second.nonce, first.nonce + 2);
}

// The statistics follow every handshake reply and send, and can be read
// while a Connect is waiting for the server.
TEST_F(ControlStreamerTest, StatisticsCountHandshakeRepliesAndSends) {
  proto::Signal pong;
  pong.mutable_pong()->set_number_1(7);
  ControlStreamer streamer(Options(-1, kSlowReceiveMs));
  // Counted as not sent even though no socket exists yet; it is the first of the two refusals in
  // the totals below.
  EXPECT_FALSE(streamer.Send(TouchSignal()));

  ConnectRun refused(&streamer);
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  // Connect now waits up to kSlowReceiveMs for a reply (the count of the
  // Register may follow its arrival by a moment).
  ControlStreamerStats waiting = streamer.stats();
  for (int i = 0; i < kPromptMs && waiting.registrations_sent == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiting = streamer.stats();
  }
  EXPECT_EQ(waiting.connects, 1);
  EXPECT_EQ(waiting.registrations_sent, 1);
  EXPECT_EQ(waiting.signals_not_sent, 1);
  ASSERT_TRUE(peer_.ReplySignal(pong));
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  ASSERT_TRUE(peer_.Reply(std::string(40, '\x5a')));
  ASSERT_TRUE(ReceiveRegister(kPromptMs));
  ASSERT_TRUE(peer_.ReplySignal(ShutdownSignal()));
  EXPECT_FALSE(refused.Await());

  EnvelopeTail tail;
  ConnectWithAck(&streamer, &tail);
  EXPECT_TRUE(streamer.Send(TouchSignal()));
  EXPECT_FALSE(streamer.Send(VarnLogSignalOfEnvelopeLength(541)));
  EXPECT_TRUE(streamer.Send(TouchSignal()));

  const ControlStreamerStats stats = streamer.stats();
  EXPECT_EQ(stats.connects, 2);
  // Three in the first Connect, answered by the pong, the garbage and the Shutdown, and one in the
  // second.
  EXPECT_EQ(stats.registrations_sent, 4);
  EXPECT_EQ(stats.register_acks_received, 1);
  EXPECT_EQ(stats.shutdowns_received, 1);
  // The pong alone. The garbage never became a signal and is counted under signals_failed_to_open
  // instead.
  EXPECT_EQ(stats.other_replies_received, 1);
  EXPECT_EQ(stats.signals_sent, 2);
  // The touch before the first Connect and the envelope of 541 bytes.
  EXPECT_EQ(stats.signals_not_sent, 2);
  // The signals that opened: the pong, the Shutdown and the RegisterAck.
  EXPECT_EQ(stats.signals_received, 3);
  EXPECT_EQ(stats.signals_failed_to_open, 1);
  EXPECT_GE(stats.taken_at_us, waiting.taken_at_us);
}

TEST_F(ControlStreamerTest, ReceiveOpensSignalsAndReportsTimeoutsAsEmpty) {
  ControlStreamer streamer(
      Options(kConnectDeadline / std::chrono::milliseconds(1), kSlowReceiveMs));
  EnvelopeTail tail;
  ConnectWithAck(&streamer, &tail);

  proto::Signal pong;
  pong.mutable_pong()->set_number_1(42);
  ASSERT_TRUE(peer_.ReplySignal(pong));
  proto::Signal signal;
  ASSERT_TRUE(streamer.Receive(kPromptMs, &signal));
  EXPECT_EQ(signal.SerializeAsString(), pong.SerializeAsString());

  ScopedLogCapture log;
  // Holds a signal again before the calls that time out, so that an empty result means Receive
  // cleared it and not that it was empty before.
  signal = pong;
  EXPECT_TRUE(streamer.Receive(0, &signal));
  EXPECT_EQ(signal.payload_case(), proto::Signal::PAYLOAD_NOT_SET);
  EXPECT_TRUE(streamer.Receive(10, &signal));
  EXPECT_EQ(signal.payload_case(), proto::Signal::PAYLOAD_NOT_SET);
  // A time-out is an ordinary outcome and leaves no log line, whether the call waited or only
  // looked.
  EXPECT_EQ(log.texts(), std::vector<std::string>());
}

// A RegisterAck or Shutdown the server sent during one handshake, recorded
// and sent again in answer to every Register of a later Connect (of the
// same streamer, or of a new one under the same key), decides nothing: the
// later Connect times out with every replay counted, and a reply the
// server seals anew still connects. An acknowledgement that arrived only
// after its handshake had ended (never read) counts as seen too.
TEST(ControlStreamerReplayTest, RecordedRepliesDecideNoLaterConnect) {
  enum Recorded { kAck, kShutdown, kAckQueuedUnread };
  const char* const names[] = {"ack", "shutdown", "ack queued unread"};
  for (const Recorded recorded : {kAck, kShutdown, kAckQueuedUnread}) {
    for (const bool new_streamer : {false, true}) {
      SCOPED_TRACE(std::string(names[recorded]) + (new_streamer ? ", new streamer" : ""));
      // The server's encryptor: every reply it seals is fresh.
      SignalCryptor server;
      // The table of accepted nonces outlives the streamers, so every round must start above the
      // rounds before it. A clock-based first nonce does that; a fixed one would make the later
      // rounds' genuine replies look like replays.
      ASSERT_TRUE(server.Init(kEncryptorMode, HexStringToBytes(kKey128), kFromServerPrefix,
                              ClockBasedInitialNonce(kFromServerPrefix)));
      auto seal = [&server](const proto::Signal& signal) {
        uint8_t storage[64];
        ByteBuffer output(storage, sizeof(storage));
        int length = 0;
        EXPECT_TRUE(server.Encrypt(signal, &output, &length));
        return std::string(reinterpret_cast<const char*>(storage), length);
      };
      // The test's thread changes the answer while the peer's thread reads it. Both variables
      // stand before the peer, whose destructor joins that thread, so they outlive its last use of
      // them.
      std::mutex mutex;
      std::string answer;  // what every datagram to the peer is answered with
      auto answer_with = [&](const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        answer = bytes;
      };
      AnsweringPeer peer([&](LoopbackPeer* p) {
        std::lock_guard<std::mutex> lock(mutex);
        return answer.empty() || p->Reply(answer);
      });
      ControlStreamerOptions options;
      options.key = kKey128;
      options.port = peer.port();
      // Long enough for a loaded machine to be answered; the Connect that
      // gets only replays lasts this long.
      options.handshake_timeout_ms = 1000;
      auto streamer = std::make_unique<ControlStreamer>(options);

      const std::string first = seal(recorded == kShutdown ? ShutdownSignal() : AckSignal());
      answer_with(first);
      EXPECT_EQ(streamer->Connect(), recorded != kShutdown);
      std::string replayed = first;
      if (recorded == kAckQueuedUnread) {
        // The peer acknowledges the touch too: that reply waits unread.
        replayed = seal(AckSignal());
        answer_with(replayed);
        // The touch is there to draw a second ack out of the peer. Nobody calls Receive, so the
        // ack stays in the client's socket until the next Connect or the destructor opens it.
        ASSERT_TRUE(streamer->Send(TouchSignal()));
        const int64_t deadline = MonotonicMillis() + 5000;
        while (peer.received() < 2 && MonotonicMillis() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The peer counts a datagram before it answers it, so the ack may leave a moment after the
        // count is seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }

      // The server is gone; a recorder answers with what it captured.
      answer_with(replayed);
      if (new_streamer) {
        // Destroys the old streamer before the new one is built, so that the queue of the old
        // socket has been opened and recorded by then. A plain assignment would build the new one
        // first.
        streamer.reset();
        streamer = std::make_unique<ControlStreamer>(options);
      }
      const ControlStreamerStats before = streamer->stats();
      ScopedLogCapture log;
      EXPECT_FALSE(streamer->Connect());
      // The replays open under the key and are dropped only afterwards, so the end is reported as
      // a time-out and not as an unreadable reply.
      EXPECT_EQ(streamer->last_connect_result(), ControlResult::kTimedOut);
      const ControlStreamerStats after = streamer->stats();
      // Compared with the count before, as the streamer that is kept carries its earlier figures
      // along while a new one starts at zero.
      EXPECT_GE(after.signals_replayed - before.signals_replayed, 1);
      EXPECT_EQ(after.register_acks_received, before.register_acks_received);
      EXPECT_EQ(after.shutdowns_received, before.shutdowns_received);
      EXPECT_TRUE(log.Contains("Dropped a replayed signal"));

      // The same kind of reply as the recorded one but under a higher nonce, which is what makes
      // it count.
      answer_with(seal(AckSignal()));
      EXPECT_TRUE(streamer->Connect());
    }
  }
}

// Outside a handshake too, a signal of the server is taken once.
TEST_F(ControlStreamerTest, ReceiveDropsASignalSentAgain) {
  ControlStreamer streamer(
      Options(kConnectDeadline / std::chrono::milliseconds(1), kSlowReceiveMs));
  EnvelopeTail tail;
  ConnectWithAck(&streamer, &tail);
  // A sealer of its own, so that the test holds the finished envelope and can send the very same
  // bytes three times. Its nonce is issued after the ack was accepted and is therefore newer.
  SignalCryptor server;
  ASSERT_TRUE(server.Init(kEncryptorMode, HexStringToBytes(kKey128), kFromServerPrefix,
                          ClockBasedInitialNonce(kFromServerPrefix)));
  proto::Signal pong;
  pong.mutable_pong()->set_number_1(42);
  uint8_t storage[64];
  ByteBuffer output(storage, sizeof(storage));
  int length = 0;
  ASSERT_TRUE(server.Encrypt(pong, &output, &length));
  const std::string envelope(reinterpret_cast<const char*>(storage), length);
  proto::Signal signal;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer_.Reply(envelope));
    // Returns true for the dropped copies too: a replay is reported like a time-out, as an empty
    // signal, not as a receive error.
    ASSERT_TRUE(streamer.Receive(kPromptMs, &signal));
    EXPECT_EQ(signal.payload_case(),
              i == 0 ? proto::Signal::kPong : proto::Signal::PAYLOAD_NOT_SET);
  }
  EXPECT_EQ(streamer.stats().signals_replayed, 2);
  EXPECT_EQ(streamer.stats().signals_received, 2);  // the ack and the pong
}

// Against the reference server's control peer.
class ControlStreamerWithServerTest : public ::testing::Test {
 protected:
  static server::ControlPeerOptions PeerOptions(server::ControlReply reply) {
    server::ControlPeerOptions options;
    options.client_id = kId;
    options.key = kKey128;
    options.reply = reply;
    options.run_ms = 30000;
    return options;
  }

  // Reads the peer's port, so both tests start the peer before they ask for the options.
  static ControlStreamerOptions Options(const server::ControlPeer& peer, int handshake_timeout_ms,
                                        int receive_timeout_ms) {
    ControlStreamerOptions options;
    options.key = kKey128;
    options.port = peer.port();
    options.handshake_timeout_ms = handshake_timeout_ms;
    options.receive_timeout_ms = receive_timeout_ms;
    return options;
  }
};

TEST_F(ControlStreamerWithServerTest, HandshakeEndsAsTheServerAnswers) {
  struct Case {
    const char* name;
    server::ControlReply reply;
    int handshake_timeout_ms;
    int receive_timeout_ms;
    bool connected;
    // The bounds follow from the time-outs: an ack or a Shutdown comes well within the 1000 ms
    // receive time-out, hence one Register; a silent server sees at most 150 / 10 = 15. For the
    // pong a wait of 5000 ms would allow a single Register in 300 ms, so 3 prove that the replies
    // set the pace, and the upper bound is merely large.
    int min_registrations;
    int max_registrations;
  };
  const Case cases[] = {
      {"register_ack", server::ControlReply::kRegisterAck, 5000, 1000, true, 1, 1},
      {"shutdown", server::ControlReply::kShutdown, 5000, 1000, false, 1, 1},
      {"silent", server::ControlReply::kNothing, 150, 10, false, 1, 15},
      // Each pong makes the client register again at once: far more than
      // the one Register per receive time-out a silent server would see.
      {"pong", server::ControlReply::kPong, 300, 5000, false, 3, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::ControlPeer peer(PeerOptions(c.reply));
    ASSERT_TRUE(peer.Start());
    ControlStreamer streamer(Options(peer, c.handshake_timeout_ms, c.receive_timeout_ms));
    const int64_t start = MonotonicMillis();
    EXPECT_EQ(streamer.Connect(), c.connected);
    const int64_t elapsed = MonotonicMillis() - start;
    if (c.reply == server::ControlReply::kNothing || c.reply == server::ControlReply::kPong) {
      EXPECT_GE(elapsed, c.handshake_timeout_ms);
    }
    // The server is stopped before its counters are read, so they no longer change between the
    // checks.
    peer.Stop();
    EXPECT_GE(peer.registrations(), c.min_registrations) << peer.Summary();
    EXPECT_LE(peer.registrations(), c.max_registrations) << peer.Summary();
    EXPECT_EQ(peer.ignored_datagrams(), 0);
  }
}

TEST_F(ControlStreamerWithServerTest, EveryCarriedMessageArrivesAndDecodes) {
  server::ControlPeer peer(PeerOptions(server::ControlReply::kRegisterAck));
  ASSERT_TRUE(peer.Start());
  ControlStreamer streamer(Options(peer, 5000, 1000));
  ASSERT_TRUE(streamer.Connect());
  const std::vector<proto::Signal> sent = EveryMemberSignals();
  for (const proto::Signal& signal : sent) ASSERT_TRUE(streamer.Send(signal));
  // The 22 signals and the Register of the handshake, 23 in all.
  ASSERT_TRUE(peer.WaitForSignals(sent.size() + 1, 5000)) << peer.Summary();
  peer.Stop();
  const std::vector<proto::Signal> received = peer.signals();
  ASSERT_EQ(received.size(), sent.size() + 1);
  EXPECT_EQ(received[0].payload_case(), proto::Signal::kRegister);
  // Entry 0 is the handshake's Register, so signal i arrived as entry i + 1. Comparing the
  // serialized bytes covers every field as well as the order.
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("payload case " + std::to_string(sent[i].payload_case()));
    EXPECT_EQ(received[i + 1].SerializeAsString(), sent[i].SerializeAsString());
  }
}

}  // namespace
}  // namespace cloud::zentrik::media
