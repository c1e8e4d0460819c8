/*
 * Checks SignalCryptor from both ends: what an encryptor writes, what a decryptor accepts, and how
 * both fail. The fixture seals into one shared array and copies the envelope out, and tests then
 * open, cut or alter that copy. For n plaintext bytes the envelope is n ciphertext bytes, a
 * 16-byte tag, a 4-byte prefix, an 8-byte little-endian nonce and the associated data, which is
 * where offsets such as n + 20 come from. The encryptor counts its nonce up from the one given to
 * Init, so the order of Seal calls within a test decides the expected bytes. Later tests cover the
 * clock-derived start value, also across threads, and the log.
 */
#include "media/common/signal_cryptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/common/clock.h"
#include "proto/control.pb.h"
#include "testdata/crypto/crypto_vectors.h"
#include "testing/cryptor_peer.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media {
namespace {

using Bytes = std::vector<uint8_t>;
using proto::Signal;
using testing::ScopedLogCapture;

Bytes FromHex(const std::string& hex) {
  const std::string bytes = HexStringToBytes(hex);
  return Bytes(bytes.begin(), bytes.end());
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kKey = HexStringToBytes(testdata::kSignalKeyHex);
const std::string kClientId = testdata::kSignalClientId;
// Upper half 7, lower half 0: the shape ClockBasedInitialNonce gives, with the low 32 bits free
// for counting messages.
constexpr Nonce kSeven = Nonce{7} << 32;

// Messages of the captured lines, without their "file:line " part.
std::vector<std::string> Messages(const ScopedLogCapture& capture) {
  std::vector<std::string> messages;
  for (const std::string& text : capture.texts()) {
    // Cuts at the first space only, so spaces inside the message survive. A text without one is
    // kept whole.
    const size_t space = text.find(' ');
    messages.push_back(space == std::string::npos ? text : text.substr(space + 1));
  }
  return messages;
}

Signal RegisterSignal() {
  Signal signal;
  // The accessor ends in an underscore because register is a C++ keyword and protobuf renames such
  // fields.
  proto::Register* message = signal.mutable_register_();
  message->set_client_id(kClientId);
  message->set_name("control_streamer");
  return signal;
}

Signal VideoStatusSignal(int bytes) {
  Signal signal;
  signal.mutable_video_status()->set_bytes_received(bytes);
  signal.mutable_video_status()->set_last_decodable_frame_id(0xFFFFFFFF);
  return signal;
}

// An encryptor and a decryptor of one stream, with a datagram-sized array.
class SignalCryptorTest : public ::testing::Test {
 protected:
  // Both ends need the same key and prefix. The decryptor's start value of 0 plays no part in
  // opening, since it takes each nonce from the envelope.
  void SetUp() override {
    ASSERT_TRUE(encryptor_.Init(kEncryptorMode, kKey, 4, kSeven));
    ASSERT_TRUE(decryptor_.Init(kDecryptorMode, kKey, 4, 0));
  }

  // Seals |signal| into storage_; returns the envelope, empty on failure.
  Bytes Seal(const Signal& signal, const std::string& ad = "", int capacity = 540) {
    // |capacity| is what Encrypt is told, not the size of the array, so it must stay at or below
    // 540. The result is a copy because the next Seal overwrites storage_.
    ByteBuffer output(storage_, capacity);
    int length = -1;
    if (!encryptor_.Encrypt(signal, ad, &output, &length)) return Bytes();
    return Bytes(storage_, storage_ + length);
  }

  // Takes the envelope by value: Decrypt gets a mutable buffer, and the caller's bytes must stay
  // as they were for further attempts.
  bool Open(Bytes envelope, unsigned int ad_length, Signal* signal, std::string* ad = nullptr) {
    ByteBuffer input(envelope.data(), envelope.size());
    return decryptor_.Decrypt(&input, envelope.size(), ad_length, signal, ad);
  }

  // Reads the 8 bytes just before the associated data, highest index first, as they are
  // little-endian. With 28 bytes and no associated data that is index 27 down to 20. Requires at
  // least |ad_length| + 8 bytes, or the unsigned index wraps.
  static Nonce EnvelopeNonce(const Bytes& envelope, size_t ad_length) {
    Nonce nonce = 0;
    for (int i = 7; i >= 0; --i)
      nonce = (nonce << 8) | envelope[envelope.size() - ad_length - 8 + i];
    return nonce;
  }

  SignalCryptor encryptor_;
  SignalCryptor decryptor_;
  uint8_t storage_[540] = {};
};

TEST_F(SignalCryptorTest, SealsKnownAnswerEnvelopes) {
  // The hand-encoded Register in the fixture is what our schema serializes.
  const auto& empty = testdata::kSignalEnvelopeVectors[0];
  const auto& reg = testdata::kSignalEnvelopeVectors[1];
  ASSERT_EQ(RegisterSignal().SerializeAsString(), AsString(FromHex(reg.serialized_hex)));

  // Has to be the first Seal of the test: vector 0 was made with nonce kSeven and vector 1 with
  // the one after it.
  const Bytes first = Seal(Signal());
  EXPECT_EQ(first, FromHex(empty.envelope_hex));
  ASSERT_EQ(first.size(), 28u);
  // An empty signal has no ciphertext, so the tag fills bytes 0 to 15. Then come prefix 4 and
  // nonce 7 << 32, both little-endian, which puts the 7 in the fifth nonce byte.
  EXPECT_EQ(Bytes(first.begin() + 16, first.end()),
            (Bytes{0x04, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0}));

  const Bytes second = Seal(RegisterSignal(), kClientId);
  EXPECT_EQ(second, FromHex(reg.envelope_hex));
  const size_t n = RegisterSignal().ByteSizeLong();
  // 64 is the fixed 28 bytes plus the 36 characters of the client ID.
  ASSERT_EQ(second.size(), n + 64);
  EXPECT_EQ(AsString(Bytes(second.end() - 36, second.end())), kClientId);
  EXPECT_EQ(EnvelopeNonce(second, 36), kSeven + 1);
}

TEST(SignalCryptorVectorTest, OpensKnownAnswerEnvelopes) {
  for (const auto& vector : testdata::kSignalEnvelopeVectors) {
    SCOPED_TRACE(vector.name);
    SignalCryptor decryptor;
    ASSERT_TRUE(decryptor.Init(kDecryptorMode, kKey, vector.prefix, 0));
    Bytes envelope = FromHex(vector.envelope_hex);
    const Bytes ad = FromHex(vector.ad_hex);
    ByteBuffer input(envelope.data(), envelope.size());
    Signal signal = VideoStatusSignal(1);  // overwritten by the parse
    // Without associated data Decrypt leaves the output string alone, which this marker makes
    // visible.
    std::string ad_out = "unchanged";
    ASSERT_TRUE(decryptor.Decrypt(&input, envelope.size(), ad.size(), &signal, &ad_out));
    EXPECT_EQ(signal.SerializeAsString(), AsString(FromHex(vector.serialized_hex)));
    EXPECT_EQ(ad_out, ad.empty() ? "unchanged" : AsString(ad));
  }
}

TEST_F(SignalCryptorTest, CountsNoncesFromTheInitialOne) {
  for (Nonce expected = kSeven; expected < kSeven + 5; ++expected) {
    // The cast keeps the low 32 bits of the nonce, so the five signals carry 0 to 4 and each can
    // be told from the others.
    const Bytes envelope = Seal(VideoStatusSignal(static_cast<int>(expected)));
    ASSERT_FALSE(envelope.empty());
    EXPECT_EQ(EnvelopeNonce(envelope, 0), expected);
    Signal opened;
    ASSERT_TRUE(Open(envelope, 0, &opened));
    EXPECT_EQ(opened.video_status().bytes_received(), static_cast<int>(expected));
  }
}

TEST_F(SignalCryptorTest, OutputCapacityIsExactAndRefusalConsumesNoNonce) {
  const Signal signal = RegisterSignal();
  // Ciphertext is as long as the plaintext, so the exact size is the serialized signal, the
  // associated data and 28.
  const int exact = static_cast<int>(signal.ByteSizeLong() + kClientId.size() + 28);
  {
    ScopedLogCapture capture;
    // A marker value: if the refused call had begun to write, the first byte would no longer be
    // 0xEE.
    std::fill(std::begin(storage_), std::end(storage_), 0xEE);
    EXPECT_TRUE(Seal(signal, kClientId, exact - 1).empty());
    EXPECT_EQ(Messages(capture),
              std::vector<std::string>{"Failed to encrypt: Length of the output would exceed the "
                                       "capacity of the backing buffer.\n"});
    EXPECT_EQ(storage_[0], 0xEE);
  }
  {
    ScopedLogCapture capture;
    // One byte below the 28 that even an empty signal needs.
    EXPECT_TRUE(Seal(Signal(), "", 27).empty());
    EXPECT_EQ(capture.Count("capacity of the backing buffer."), 1);
  }
  const Bytes envelope = Seal(signal, kClientId, exact);
  ASSERT_EQ(static_cast<int>(envelope.size()), exact);
  // Still the initial nonce after two refusals, so the capacity is checked before a nonce is
  // taken. A failure inside the cipher behaves differently, see
  // FailedFirstSealNeverOffersTheInitialNonceAgain.
  EXPECT_EQ(EnvelopeNonce(envelope, kClientId.size()), kSeven);
}

TEST_F(SignalCryptorTest, EmptySignalRoundTripsAtTheMinimumLength) {
  // Starts with a payload set, so that a parse which left old content in place would show.
  Signal opened = RegisterSignal();
  ASSERT_TRUE(Open(Seal(Signal()), 0, &opened));
  EXPECT_EQ(opened.payload_case(), Signal::PAYLOAD_NOT_SET);

  // With associated data: exactly A + 28 bytes opens, A + 27 is refused.
  const Bytes envelope = Seal(Signal(), "xyz");
  ASSERT_EQ(envelope.size(), 31u);
  std::string ad;
  ASSERT_TRUE(Open(envelope, 3, &opened, &ad));
  EXPECT_EQ(ad, "xyz");

  ScopedLogCapture capture;
  // 30 bytes with 3 of associated data leave 27 for the rest, the same shortfall as the bare 27
  // bytes below.
  Bytes short_envelope(envelope.begin(), envelope.end() - 1);
  EXPECT_FALSE(Open(short_envelope, 3, &opened));
  EXPECT_FALSE(Open(Bytes(27), 0, &opened));
  EXPECT_EQ(Messages(capture),
            std::vector<std::string>(2, "Failed to decrypt: Invalid input length.\n"));
}

TEST_F(SignalCryptorTest, RefusesLengthsThatWouldLeaveTheBuffer) {
  const Bytes envelope = Seal(RegisterSignal());
  Bytes copy = envelope;
  ByteBuffer input(copy.data(), copy.size());
  Signal signal;
  ScopedLogCapture capture;
  EXPECT_FALSE(decryptor_.Decrypt(&input, -1, &signal));
  EXPECT_FALSE(decryptor_.Decrypt(&input, copy.size() + 1, &signal));
  // An associated data length so large that A + 28 would wrap in 32 bits.
  EXPECT_FALSE(decryptor_.Decrypt(&input, copy.size(), 0xFFFFFFF0u, &signal, nullptr));
  // 28 passes the minimum length, so this refusal has to come from comparing the length with the
  // buffer itself.
  ByteBuffer empty;
  EXPECT_FALSE(decryptor_.Decrypt(&empty, 28, &signal));
  // One line per refusal and nothing else, so none of the four got as far as the cipher. In the
  // third, 0xFFFFFFF0 + 28 would wrap to 12 in 32 bits and seem to fit.
  EXPECT_EQ(capture.Count("Failed to decrypt: Invalid input length."), 4);
  EXPECT_EQ(capture.lines().size(), 4u);
}

TEST_F(SignalCryptorTest, PrefixBytesAreIgnoredButThePrefixIsBound) {
  Bytes envelope = Seal(RegisterSignal());
  const size_t n = RegisterSignal().ByteSizeLong();
  Bytes changed = envelope;
  // Lowest and highest byte of the prefix field, which held 4. The decryptor works with the prefix
  // from its own Init, so the envelope still opens.
  changed[n + 16] = 0x09;
  changed[n + 19] = 0xFF;
  Signal opened;
  ASSERT_TRUE(Open(changed, 0, &opened));
  EXPECT_EQ(opened.register_().client_id(), kClientId);

  // The reverse case: an untouched envelope, but a decryptor set up with 3 instead of 4. The
  // prefix takes part in the cipher, so opening fails.
  SignalCryptor other_prefix;
  ASSERT_TRUE(other_prefix.Init(kDecryptorMode, kKey, 3, 0));
  ByteBuffer input(envelope.data(), envelope.size());
  ScopedLogCapture capture;
  EXPECT_FALSE(other_prefix.Decrypt(&input, envelope.size(), &opened));
  const auto messages = Messages(capture);
  ASSERT_EQ(messages.size(), 2u);
  // rfind from position 0 is a starts-with test. What follows is the crypto library's error text,
  // which is not pinned here.
  EXPECT_EQ(messages[0].rfind("EVP_AEAD_CTX_open failed: ", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], "Failed to decrypt.\n");
}

TEST_F(SignalCryptorTest, TamperingAnyRegionFailsToOpen) {
  const Bytes envelope = Seal(RegisterSignal(), kClientId);
  const size_t n = RegisterSignal().ByteSizeLong();
  // Both ends of each region that must be authentic. Bytes n + 16 to n + 19 are left out because
  // changes to the prefix field are ignored.
  const struct {
    const char* region;
    size_t offset;
  } kCases[] = {
      {"ciphertext start", 0},
      {"ciphertext end", n - 1},
      {"tag start", n},
      {"tag end", n + 15},
      {"nonce low byte", n + 20},
      {"nonce high byte", n + 27},
      {"associated data start", n + 28},
      {"associated data end", n + 63},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.region);
    Bytes tampered = envelope;
    // Flipping one bit changes the byte whatever its value, so no case can pass by leaving the
    // envelope as it was.
    tampered[c.offset] ^= 0x20;
    ScopedLogCapture capture;
    Signal opened;
    EXPECT_FALSE(Open(tampered, kClientId.size(), &opened));
    EXPECT_EQ(capture.Count("Failed to decrypt.\n"), 1);
  }
  // A wrong length shifts every field. With 0, the last 12 bytes of the client ID are read as
  // prefix and nonce, and the 16 before them as the tag.
  for (unsigned int wrong_length : {35u, 37u, 0u}) {
    SCOPED_TRACE("associated data length " + std::to_string(wrong_length));
    Signal opened;
    EXPECT_FALSE(Open(envelope, wrong_length, &opened));
  }
  // The control: the same envelope opens with the right length, also after all the failures above.
  Signal opened;
  std::string ad;
  ASSERT_TRUE(Open(envelope, kClientId.size(), &opened, &ad));
  EXPECT_EQ(ad, kClientId);
}

TEST_F(SignalCryptorTest, PlaintextThatIsNoSignalIsRefused) {
  // A properly sealed envelope whose plaintext is not a Signal (wire type 7).
  AesGcmCryptor raw;
  // Same key and prefix as the fixture's decryptor, so the tag verifies and only the parse can
  // fail.
  ASSERT_TRUE(raw.Init(kKey, kSignalTagLength, 4));
  // 0x0F is (1 << 3) | 7: field 1 with wire type 7, which protobuf does not define.
  Bytes envelope = {0x0F, 0x01};
  envelope.resize(2 + 28);
  int length = 0;
  // Seals in place: 2 bytes of ciphertext, then the tag in bytes 2 to 17. Seal does not store the
  // nonce, so the test writes it below. The prefix field stays zero, which the decryptor ignores.
  ASSERT_TRUE(raw.Seal(envelope.data(), 2, nullptr, 0, 99, envelope.data(), &length));
  envelope[2 + 20] = 99;  // the nonce, little-endian
  ScopedLogCapture capture;
  Signal opened;
  EXPECT_FALSE(Open(envelope, 0, &opened));
  EXPECT_EQ(Messages(capture),
            std::vector<std::string>{"Failed to decrypt: Failed to parse signal from array.\n"});
  // Still usable.
  EXPECT_TRUE(Open(Seal(RegisterSignal()), 0, &opened));
}

TEST_F(SignalCryptorTest, PlaintextBufferGrowsOnlyForLargerSignals) {
  Signal opened;
  ASSERT_TRUE(Open(Seal(VideoStatusSignal(1)), 0, &opened));
  const ByteBuffer* small = SignalCryptorPeer::plaintext_buffer(decryptor_);
  ASSERT_NE(small, nullptr);
  const int small_capacity = small->capacity();
  // The first buffer is exactly as large as the plaintext, with nothing in reserve.
  EXPECT_EQ(small_capacity, static_cast<int>(VideoStatusSignal(1).ByteSizeLong()));

  ASSERT_TRUE(Open(Seal(RegisterSignal()), 0, &opened));
  const ByteBuffer* large = SignalCryptorPeer::plaintext_buffer(decryptor_);
  EXPECT_EQ(large->capacity(), static_cast<int>(RegisterSignal().ByteSizeLong()));
  const uint8_t* large_data = large->data();

  ASSERT_TRUE(Open(Seal(VideoStatusSignal(2)), 0, &opened));
  EXPECT_EQ(opened.video_status().bytes_received(), 2);
  // The same data pointer and capacity after a smaller signal: the larger buffer was kept, not
  // replaced. The parsed value 2 shows that stale bytes behind the shorter plaintext are not read.
  EXPECT_EQ(SignalCryptorPeer::plaintext_buffer(decryptor_)->data(), large_data);
  EXPECT_EQ(SignalCryptorPeer::plaintext_buffer(decryptor_)->capacity(), large->capacity());
}

TEST_F(SignalCryptorTest, FailedFirstSealNeverOffersTheInitialNonceAgain) {
  {
    // Makes the cipher fail until the end of this block. The Seal after it works again on the same
    // encryptor.
    AesGcmCryptorPeer::ScopedBrokenContext broken(SignalCryptorPeer::cryptor(&encryptor_));
    ScopedLogCapture capture;
    EXPECT_TRUE(Seal(RegisterSignal()).empty());
    const auto messages = Messages(capture);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("EVP_AEAD_CTX_seal failed: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "Failed to encrypt.\n");
  }
  const Bytes envelope = Seal(RegisterSignal());
  ASSERT_FALSE(envelope.empty());
  // The failed attempt used up kSeven. Under AES-GCM one nonce must not serve two messages with
  // the same key, so a nonce that has reached the cipher is not handed out again.
  EXPECT_EQ(EnvelopeNonce(envelope, 0), kSeven + 1);
  Signal opened;
  EXPECT_TRUE(Open(envelope, 0, &opened));
}

TEST(SignalCryptorNonceTest, ExhaustedCounterFailsToEncrypt) {
  SignalCryptor encryptor;
  // The highest nonce still seals one message. The next call fails rather than wrap to 0, which
  // would start repeating nonces.
  ASSERT_TRUE(encryptor.Init(kEncryptorMode, kKey, 2, UINT64_MAX));
  uint8_t storage[64];
  ByteBuffer output(storage, sizeof(storage));
  int length = 0;
  ASSERT_TRUE(encryptor.Encrypt(Signal(), &output, &length));
  ScopedLogCapture capture;
  EXPECT_FALSE(encryptor.Encrypt(Signal(), &output, &length));
  EXPECT_EQ(Messages(capture), (std::vector<std::string>{"Nonce can no longer be incremented.\n",
                                                         "Failed to encrypt.\n"}));
}

TEST(SignalCryptorInitTest, BadKeyLeavesItUninitializedAndSecondInitChangesNothing) {
  {
    ScopedLogCapture capture;
    SignalCryptor cryptor;
    // Two bytes, then 31 hex digits, one short of a 16-byte key.
    EXPECT_FALSE(cryptor.Init(kEncryptorMode, HexStringToBytes("0011"), 4, 0));
    EXPECT_FALSE(cryptor.Init(kEncryptorMode, HexStringToBytes(std::string(31, 'a')), 4, 0));
    EXPECT_EQ(cryptor.mode(), kUninitializedMode);
    EXPECT_EQ(capture.Count("Supports 128-bit and 256-bit keys only."), 2);
  }
  // A second Init must not make the envelope name another prefix than the one
  // the cipher uses.
  SignalCryptor encryptor;
  ASSERT_TRUE(encryptor.Init(kEncryptorMode, kKey, 4, kSeven));
  // Returns true although mode, prefix and nonce all differ: on an initialized cryptor Init
  // reports success and leaves it as it is.
  EXPECT_TRUE(encryptor.Init(kDecryptorMode, kKey, 3, 0));
  EXPECT_EQ(encryptor.mode(), kEncryptorMode);
  uint8_t storage[64];
  ByteBuffer output(storage, sizeof(storage));
  int length = 0;
  ASSERT_TRUE(encryptor.Encrypt(Signal(), &output, &length));
  // Vector 0 depends on prefix 4 and nonce kSeven, so a match shows that both still come from the
  // first Init.
  EXPECT_EQ(Bytes(storage, storage + length),
            FromHex(testdata::kSignalEnvelopeVectors[0].envelope_hex));
}

// GoogleTest runs suites named *DeathTest before the others, hence before the tests below that
// start threads. Each statement runs in a child process, so the shared buffer and signal here stay
// unchanged.
TEST(SignalCryptorDeathTest, WrongModeEndsTheProcess) {
  // Each call ends the process: no result is looked at.
  uint8_t storage[64] = {};
  ByteBuffer buffer(storage, sizeof(storage));
  int length = 0;
  Signal signal;
  const char kEncryptorCheck[] =
      "Check failed: mode_ == kEncryptorMode Not yet initialized or not in encryptor mode.";
  const char kDecryptorCheck[] =
      "Check failed: mode_ == kDecryptorMode Not yet initialized or not in decryptor mode.";
  EXPECT_DEATH((void)SignalCryptor().Encrypt(signal, &buffer, &length), kEncryptorCheck);
  EXPECT_DEATH((void)SignalCryptor().Decrypt(&buffer, 28, &signal), kDecryptorCheck);
  // A failed Init leaves the mode uninitialized, so ignoring its result ends in the same check as
  // never calling it.
  EXPECT_DEATH(
      {
        SignalCryptor cryptor;
        (void)cryptor.Init(kEncryptorMode, "short", 4, 0);
        (void)cryptor.Encrypt(signal, &buffer, &length);
      },
      kEncryptorCheck);
  EXPECT_DEATH(
      {
        SignalCryptor decryptor;
        (void)decryptor.Init(kDecryptorMode, kKey, 3, 0);
        (void)decryptor.Encrypt(signal, &buffer, &length);
      },
      kEncryptorCheck);
  EXPECT_DEATH(
      {
        SignalCryptor encryptor;
        (void)encryptor.Init(kEncryptorMode, kKey, 4, 0);
        (void)encryptor.Decrypt(&buffer, 28, &signal);
      },
      kDecryptorCheck);
}

TEST(ClockBasedInitialNonceTest, FollowsTheClockAndStrictlyIncreasesPerPrefix) {
  const uint32_t clock_before = static_cast<uint32_t>(MonotonicMillis());
  // Prefix 4 is drawn in this test alone and the other clock tests use 2, so the bound at the end
  // has to count only these 50 values.
  std::vector<Nonce> nonces;
  for (int i = 0; i < 50; ++i) nonces.push_back(ClockBasedInitialNonce(4));
  const uint32_t clock_after = static_cast<uint32_t>(MonotonicMillis());

  EXPECT_GE(nonces.front() >> 32, clock_before);
  for (size_t i = 0; i < nonces.size(); ++i) {
    SCOPED_TRACE(i);
    // The low half is zero, which leaves 2^32 messages before one start value runs into the next
    // possible one.
    EXPECT_EQ(nonces[i] & 0xFFFFFFFFu, 0u);
    if (i > 0) {
      EXPECT_GT(nonces[i] >> 32, nonces[i - 1] >> 32);
    }
  }
  // Bumps past the clock stay small: at most one per value handed out.
  EXPECT_LE(nonces.back() >> 32, static_cast<Nonce>(clock_after) + nonces.size());
}

TEST(ClockBasedInitialNonceTest, NoTwoThreadsGetTheSameValue) {
  constexpr int kPerThread = 500;
  // One vector per thread, read only after both joins, so the test needs no lock of its own.
  std::vector<Nonce> first(kPerThread), second(kPerThread);
  std::thread a([&] {
    for (Nonce& n : first) n = ClockBasedInitialNonce(2);
  });
  std::thread b([&] {
    for (Nonce& n : second) n = ClockBasedInitialNonce(2);
  });
  a.join();
  b.join();
  std::set<Nonce> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  // A set drops duplicates, so a size of 1000 means that no value came twice.
  EXPECT_EQ(all.size(), 2u * kPerThread);
}

TEST(ClockBasedInitialNonceTest, EncryptorsCreatedTogetherNeverShareANonce) {
  // Two starts of one player within a millisecond, same key and prefix.
  std::set<std::string> nonce_fields;
  for (int run = 0; run < 10; ++run) {
    SignalCryptor encryptor;
    ASSERT_TRUE(encryptor.Init(kEncryptorMode, kKey, 2, ClockBasedInitialNonce(2)));
    uint8_t storage[64];
    ByteBuffer output(storage, sizeof(storage));
    int length = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(encryptor.Encrypt(Signal(), &output, &length));
      // Prefix and nonce of an empty signal's envelope, bytes 16 to 27. The prefix is the same
      // throughout, so the 30 different strings differ in the nonce.
      nonce_fields.insert(std::string(storage + 16, storage + 28));
    }
  }
  EXPECT_EQ(nonce_fields.size(), 30u);
}

TEST(SignalCryptorLogTest, KeysNeverReachTheLog) {
  const std::string key_text = "00112233445566778899aabbccddeeff";
  ScopedLogCapture capture;
  SignalCryptor bad;
  // 17 bytes, a length that Init refuses, to make it log while it has a key in hand.
  EXPECT_FALSE(bad.Init(kDecryptorMode, HexStringToBytes(key_text + "00"), 3, 0));
  SignalCryptor decryptor;
  ASSERT_TRUE(decryptor.Init(kDecryptorMode, HexStringToBytes(key_text), 3, 0));
  // 40 zero bytes are above the 28-byte minimum, so Decrypt gets past the length check and fails
  // in the cipher with the real key loaded.
  uint8_t storage[40] = {};
  ByteBuffer input(storage, sizeof(storage));
  Signal signal;
  EXPECT_FALSE(decryptor.Decrypt(&input, sizeof(storage), &signal));
  // Without any captured line the loop below would pass without checking anything.
  ASSERT_FALSE(capture.lines().empty());
  for (const std::string& text : capture.texts()) {
    // Looks for the key both as hex text and, below, as four of its raw bytes.
    EXPECT_EQ(text.find("0011223344"), std::string::npos) << text;
    EXPECT_EQ(text.find("\x44\x55\x66\x77"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace cloud::zentrik::media
