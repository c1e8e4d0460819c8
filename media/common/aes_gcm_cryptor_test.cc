/*
 * Tests the cryptor in three ways: against stored known answers, against a second GCM routine
 * written on the library's general cipher interface, and against its own rules for nonces,
 * lengths, fatal checks and log lines. Failure cases run under a ScopedLogCapture where the logged
 * reason matters, and LastMessage strips the location from the captured line. The nonce tests
 * share a fixture whose separate sealer and opener have the same key, tag length and prefix, so a
 * message from one can be checked by the other. The hex and error text helpers are tested near the
 * end.
 */
#include "media/common/aes_gcm_cryptor.h"

#include <gtest/gtest.h>
#include <openssl/cipher.h>
#include <openssl/err.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testdata/crypto/crypto_vectors.h"
#include "testing/cryptor_peer.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ScopedLogCapture;

// Malformed hex comes back empty, so a mistyped sealed text fails the size check in the
// known-answer test instead of passing unnoticed.
Bytes FromHex(const std::string& hex) {
  const std::string bytes = HexStringToBytes(hex);
  return Bytes(bytes.begin(), bytes.end());
}

std::string KeyFromHex(const std::string& hex) { return HexStringToBytes(hex); }

const std::string kKey128 = KeyFromHex("2b7e151628aed2a6abf7158809cf4f3c");

// compare() stops at the end of |text|, so a text shorter than the prefix is simply unequal.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Text of the last captured line, without the "file:line " part.
std::string LastMessage(const ScopedLogCapture& capture) {
  // Held in a local so that the reference taken from it below stays valid until the result has
  // been copied out.
  const auto texts = capture.texts();
  if (texts.empty()) return "";
  const std::string& text = texts.back();
  const size_t space = text.find(' ');
  // Cuts after the first space only; the line's closing newline stays, which is why expected
  // messages end in "\n".
  return space == std::string::npos ? text : text.substr(space + 1);
}

TEST(AesGcmCryptorTest, SealsAndOpensKnownAnswers) {
  for (const auto& vector : testdata::kAesGcmVectors) {
    SCOPED_TRACE(vector.name);
    const Bytes plaintext = FromHex(vector.plaintext_hex);
    const Bytes ad = FromHex(vector.ad_hex);
    const Bytes sealed = FromHex(vector.sealed_hex);
    // Checked first because the buffer sizes below are derived from the sealed length.
    ASSERT_EQ(sealed.size(), plaintext.size() + vector.tag_length);

    AesGcmCryptor cryptor;
    ASSERT_TRUE(cryptor.Init(KeyFromHex(vector.key_hex), vector.tag_length, vector.prefix));

    // Sealing in place: the plaintext is overwritten with ciphertext and tag.
    Bytes buffer = plaintext;
    // Room for the tag, plus one marker byte that has to come through the seal unchanged.
    buffer.resize(sealed.size() + 1, 0xEE);
    int length = -1;
    ASSERT_TRUE(cryptor.Seal(buffer.data(), plaintext.size(), ad.empty() ? nullptr : ad.data(),
                             ad.size(), vector.nonce, buffer.data(), &length));
    ASSERT_EQ(length, static_cast<int>(sealed.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), sealed);
    EXPECT_EQ(buffer.back(), 0xEE) << "wrote past input length + tag length";

    // Opens the stored sealed bytes, not the buffer just written, so that opening is checked
    // independently of sealing. The extra byte again shows a write past the end.
    Bytes opened(plaintext.size() + 1, 0xEE);
    length = -1;
    ASSERT_TRUE(cryptor.Open(sealed.data(), sealed.size(), ad.data(), ad.size(), vector.nonce,
                             opened.data(), &length));
    ASSERT_EQ(length, static_cast<int>(plaintext.size()));
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + length), plaintext);
    EXPECT_EQ(opened.back(), 0xEE);
  }
}

// Each refused row breaks one rule only: the bad key sizes come with a valid tag length and the
// bad tag lengths with a valid key. The tag rows sit on both sides of the limits, with 7 and 17
// refused, 8 and 16 accepted.
TEST(AesGcmCryptorTest, InitRefusesBadKeysAndTagLengths) {
  const struct {
    const char* name;
    size_t key_length;
    unsigned int tag_length;
    const char* message;  // empty: Init succeeds
  } kCases[] = {
      {"aes128", 16, 16, ""},
      {"aes256", 32, 16, ""},
      {"tag8", 16, 8, ""},
      {"key24", 24, 16, "Supports 128-bit and 256-bit keys only."},
      {"key0", 0, 16, "Supports 128-bit and 256-bit keys only."},
      {"key33", 33, 16, "Supports 128-bit and 256-bit keys only."},
      {"tag7", 16, 7, "Tag length less than the min. allowed."},
      {"tag0", 16, 0, "Tag length less than the min. allowed."},
      {"tag17", 32, 17, "Tag length greater than the max. allowed."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    AesGcmCryptor cryptor;
    const std::string key(c.key_length, '\x5a');
    const bool ok = cryptor.Init(key, c.tag_length, 1);
    EXPECT_EQ(ok, std::string(c.message).empty());
    // A refused Init must leave the cryptor uninitialised, since Seal and Open rely on that flag
    // to stop.
    EXPECT_EQ(cryptor.initialized(), ok);
    if (!ok) {
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_EQ(LastMessage(capture), std::string(c.message) + "\n");
      EXPECT_EQ(capture.lines()[0].priority, 6);
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

TEST(AesGcmCryptorTest, SecondInitKeepsFirstKeyTagAndPrefix) {
  const auto& vector = testdata::kAesGcmVectors[0];
  AesGcmCryptor cryptor;
  ASSERT_TRUE(cryptor.Init(KeyFromHex(vector.key_hex), vector.tag_length, vector.prefix));
  // These arguments would be valid for a fresh cryptor, so only the early return in Init keeps
  // them from replacing the key, tag length and prefix.
  ASSERT_TRUE(cryptor.Init(std::string(32, '\x01'), 8, vector.prefix + 1));
  EXPECT_EQ(cryptor.tag_length(), vector.tag_length);

  const Bytes plaintext = FromHex(vector.plaintext_hex);
  Bytes sealed(plaintext.size() + vector.tag_length);
  int length = 0;
  // Sealed without associated data, so vector 0 must be one that has none; the comparison below
  // would fail otherwise.
  ASSERT_TRUE(cryptor.Seal(plaintext.data(), plaintext.size(), nullptr, 0, vector.nonce,
                           sealed.data(), &length));
  EXPECT_EQ(sealed, FromHex(vector.sealed_hex));
}

// Fixture for the nonce sequence. sealed_ holds the output of the latest seal, 5 + 16 = 21 bytes,
// and OpensUnder reads it from there, so a test has to seal before it asks. The opener is a
// cryptor of its own, which keeps these checks away from the sealer's state.
class AesGcmCryptorNonceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sealer_.Init(kKey128, 16, 4));
    ASSERT_TRUE(opener_.Init(kKey128, 16, 4));
  }

  // Seals kMessage with the next nonce; returns the nonce reported.
  Nonce SealNext() {
    // A starting value that no test expects, so a nonce left unwritten shows up as a wrong number.
    Nonce nonce = 12345;
    int length = 0;
    EXPECT_TRUE(sealer_.SealWithNextNonce(kMessage, sizeof(kMessage), nullptr, 0, &nonce, sealed_,
                                          &length));
    EXPECT_EQ(length, static_cast<int>(sizeof(kMessage)) + 16);
    return nonce;
  }

  // Whether the last sealed message opens under |nonce| with a separate
  // cryptor.
  bool OpensUnder(Nonce nonce) {
    // Exactly as large as the plaintext: 21 sealed bytes less the 16-byte tag.
    uint8_t opened[sizeof(kMessage)];
    int length = 0;
    return opener_.Open(sealed_, sizeof(sealed_), nullptr, 0, nonce, opened, &length);
  }

  static constexpr uint8_t kMessage[5] = {1, 2, 3, 4, 5};
  AesGcmCryptor sealer_;
  AesGcmCryptor opener_;
  uint8_t sealed_[sizeof(kMessage) + 16] = {};
};

// Checks the reported nonce and also that the message really opens under it, since a wrong report
// alone would otherwise go unseen. An explicit jump to 1000 moves the sequence on to 1001.
TEST_F(AesGcmCryptorNonceTest, NextNonceCountsFromZeroOrFromLastExplicitNonce) {
  EXPECT_EQ(SealNext(), 0u);
  EXPECT_TRUE(OpensUnder(0));
  EXPECT_EQ(SealNext(), 1u);
  EXPECT_TRUE(OpensUnder(1));

  int length = 0;
  ASSERT_TRUE(sealer_.Seal(kMessage, sizeof(kMessage), nullptr, 0, 1000, sealed_, &length));
  EXPECT_EQ(SealNext(), 1001u);

  // Opening in between, under another nonce, leaves the sealing sequence alone.
  EXPECT_FALSE(sealer_.Open(sealed_, sizeof(sealed_), nullptr, 0, 77, sealed_, &length));
  // The refused open was given sealed_ as its output too, so the buffer's content is unspecified
  // until this seal fills it again.
  EXPECT_EQ(SealNext(), 1002u);
  EXPECT_TRUE(OpensUnder(1002));
  // The message was sealed under 1002; its neighbour must not open it.
  EXPECT_FALSE(OpensUnder(1001));
}

TEST_F(AesGcmCryptorNonceTest, NullNonceOutIsAllowed) {
  int length = 0;
  ASSERT_TRUE(
      sealer_.SealWithNextNonce(kMessage, sizeof(kMessage), nullptr, 0, nullptr, sealed_, &length));
  // With no nonce reported, opening under 0 is what shows which one the first seal used.
  EXPECT_TRUE(OpensUnder(0));
}

TEST_F(AesGcmCryptorNonceTest, ExhaustedCounterSealsNothingButStillOpens) {
  int length = 0;
  // The highest nonce may still be used explicitly; it is the step after it that has no value
  // left.
  ASSERT_TRUE(sealer_.Seal(kMessage, sizeof(kMessage), nullptr, 0, UINT64_MAX, sealed_, &length));
  const Bytes last_sealed(sealed_, sealed_ + sizeof(sealed_));

  ScopedLogCapture capture;
  uint8_t output[sizeof(sealed_)];
  // Marker values in the output, the nonce and the length show that the refusal comes before
  // anything is written.
  std::fill(std::begin(output), std::end(output), 0xEE);
  Nonce nonce = 42;
  length = 42;
  EXPECT_FALSE(
      sealer_.SealWithNextNonce(kMessage, sizeof(kMessage), nullptr, 0, &nonce, output, &length));
  EXPECT_EQ(LastMessage(capture), "Nonce can no longer be incremented.\n");
  EXPECT_EQ(nonce, 42u);
  EXPECT_EQ(length, 42);
  EXPECT_EQ(Bytes(output, output + sizeof(output)), Bytes(sizeof(output), 0xEE));

  uint8_t opened[sizeof(kMessage)];
  // Opening does not depend on the sealing counter, so the same cryptor can still open the message
  // sealed under the last nonce.
  EXPECT_TRUE(sealer_.Open(last_sealed.data(), last_sealed.size(), nullptr, 0, UINT64_MAX, opened,
                           &length));
  EXPECT_EQ(Bytes(opened, opened + length), Bytes(kMessage, kMessage + sizeof(kMessage)));
}

TEST_F(AesGcmCryptorNonceTest, FailedSealStillUsesItsNonce) {
  int length = 0;
  {
    // Makes the library call itself fail while in scope; the sealer works again afterwards, as the
    // seal under 10 shows.
    AesGcmCryptorPeer::ScopedBrokenContext broken(&sealer_);
    ScopedLogCapture capture;
    EXPECT_FALSE(sealer_.Seal(kMessage, sizeof(kMessage), nullptr, 0, 9, sealed_, &length));
    EXPECT_TRUE(StartsWith(LastMessage(capture), "EVP_AEAD_CTX_seal failed: "))
        << LastMessage(capture);
    // The log line has to carry a reason from the library's queue, not the text for an empty
    // queue.
    EXPECT_EQ(LastMessage(capture).find("No OpenSSL error."), std::string::npos);
  }
  EXPECT_EQ(AesGcmCryptorPeer::last_nonce(sealer_), 9u);
  // Nonce 9 was used up by the failed seal, so the sequence goes on with 10 instead of trying 9
  // again.
  EXPECT_EQ(SealNext(), 10u);
  EXPECT_TRUE(OpensUnder(10));
}

TEST_F(AesGcmCryptorNonceTest, OpenAcceptsAnyOrderAndRepeats) {
  Bytes sealed[3];
  for (Nonce nonce : {5u, 6u, 7u}) {
    int length = 0;
    ASSERT_TRUE(sealer_.Seal(kMessage, sizeof(kMessage), nullptr, 0, nonce, sealed_, &length));
    // Nonces 5, 6 and 7 map to slots 0, 1 and 2. The copy is needed because the next seal
    // overwrites sealed_.
    sealed[nonce - 5].assign(sealed_, sealed_ + length);
  }
  // Backwards, twice in a row and again later: each open must succeed, because Open keeps no
  // record of nonces it has seen.
  for (Nonce nonce : {7u, 5u, 5u, 6u, 7u}) {
    SCOPED_TRACE(nonce);
    uint8_t opened[sizeof(kMessage)];
    int length = 0;
    const Bytes& input = sealed[nonce - 5];
    ASSERT_TRUE(opener_.Open(input.data(), input.size(), nullptr, 0, nonce, opened, &length));
    EXPECT_EQ(Bytes(opened, opened + length), Bytes(kMessage, kMessage + sizeof(kMessage)));
  }
}

// EXPECT_DEATH runs its statement in a child process, so a cryptor is built inside each statement
// and nothing done there reaches the next one. The expected text is the failed condition followed
// by the message.
TEST(AesGcmCryptorDeathTest, BrokenContractsEndTheProcess) {
  // The calls end the process (or, for a first seal, only lead up to the
  // one that does): no result is looked at.
  uint8_t buffer[32] = {};
  int length = 0;
  EXPECT_DEATH((void)AesGcmCryptor().Seal(buffer, 4, nullptr, 0, 1, buffer, &length),
               "Check failed: initialized_ Not yet initialized.");
  EXPECT_DEATH(
      (void)AesGcmCryptor().SealWithNextNonce(buffer, 4, nullptr, 0, nullptr, buffer, &length),
      "Check failed: initialized_ Not yet initialized.");
  EXPECT_DEATH((void)AesGcmCryptor().Open(buffer, 20, nullptr, 0, 1, buffer, &length),
               "Check failed: initialized_ Not yet initialized.");
  // A failed Init counts as no Init: the 24-byte key is refused, and the seal after it must hit
  // the same check.
  EXPECT_DEATH(
      {
        AesGcmCryptor failed;
        (void)failed.Init(std::string(24, 'k'), 16, 1);
        (void)failed.Seal(buffer, 4, nullptr, 0, 1, buffer, &length);
      },
      "Check failed: initialized_ Not yet initialized.");
  // An equal nonce is refused just like a lower one, since the comparison is strict; the next case
  // covers 3 followed by 2.
  EXPECT_DEATH(
      {
        AesGcmCryptor cryptor;
        (void)cryptor.Init(kKey128, 16, 1);
        (void)cryptor.Seal(buffer, 4, nullptr, 0, 1001, buffer, &length);
        (void)cryptor.Seal(buffer, 4, nullptr, 0, 1001, buffer, &length);
      },
      "Check failed: nonce > last_nonce_ Nonce not greater than the last used.");
  EXPECT_DEATH(
      {
        AesGcmCryptor cryptor;
        (void)cryptor.Init(kKey128, 16, 1);
        (void)cryptor.Seal(buffer, 4, nullptr, 0, 3, buffer, &length);
        (void)cryptor.Seal(buffer, 4, nullptr, 0, 2, buffer, &length);
      },
      "Check failed: nonce > last_nonce_ Nonce not greater than the last used.");
}

TEST(AesGcmCryptorTest, TamperingAnythingFailsToOpen) {
  // The vector with associated data and a truncated tag covers every region.
  const auto& vector = testdata::kAesGcmVectors[2];
  const Bytes sealed = FromHex(vector.sealed_hex);
  const Bytes ad = FromHex(vector.ad_hex);
  AesGcmCryptor cryptor;
  ASSERT_TRUE(cryptor.Init(KeyFromHex(vector.key_hex), vector.tag_length, vector.prefix));
  // Three more cryptors that each differ from the first in a single Init argument, so a refusal
  // can be put down to that argument.
  AesGcmCryptor other_prefix;
  ASSERT_TRUE(other_prefix.Init(KeyFromHex(vector.key_hex), vector.tag_length, vector.prefix + 1));
  AesGcmCryptor other_key;
  ASSERT_TRUE(other_key.Init(std::string(16, '\x33'), vector.tag_length, vector.prefix));
  AesGcmCryptor longer_tag;
  // One byte more must still be within the 16-byte limit, which is why the vector needs a
  // truncated tag.
  ASSERT_TRUE(longer_tag.Init(KeyFromHex(vector.key_hex), vector.tag_length + 1, vector.prefix));
  Bytes output(sealed.size());
  int length = 0;

  // Expects one refused open and exactly one error line for it; the capture is new on each call,
  // so earlier refusals are not counted. A failing ASSERT_EQ leaves only this lambda, and the
  // remaining cases still run.
  auto expect_refused = [&](AesGcmCryptor& c, const Bytes& input, int input_length,
                            const Bytes& associated, Nonce nonce) {
    ScopedLogCapture capture;
    EXPECT_FALSE(c.Open(input.data(), input_length, associated.data(), associated.size(), nonce,
                        output.data(), &length));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(StartsWith(LastMessage(capture), "EVP_AEAD_CTX_open failed: "))
        << LastMessage(capture);
    EXPECT_EQ(capture.lines()[0].priority, 6);
  };

  // Every byte of ciphertext and tag, one bit at a time (first, last and a
  // middle bit of each byte).
  for (size_t i = 0; i < sealed.size(); ++i) {
    // The masks are 0x01, 0x08 and 0x80.
    for (int bit : {0, 3, 7}) {
      SCOPED_TRACE("byte " + std::to_string(i) + " bit " + std::to_string(bit));
      Bytes tampered = sealed;
      tampered[i] ^= static_cast<uint8_t>(1u << bit);
      expect_refused(cryptor, tampered, tampered.size(), ad, vector.nonce);
    }
  }
  for (size_t i = 0; i < ad.size(); ++i) {
    SCOPED_TRACE("ad byte " + std::to_string(i));
    Bytes tampered_ad = ad;
    tampered_ad[i] ^= 0x01;
    expect_refused(cryptor, sealed, sealed.size(), tampered_ad, vector.nonce);
  }
  {
    SCOPED_TRACE("ad missing");
    expect_refused(cryptor, sealed, sealed.size(), Bytes(), vector.nonce);
  }
  {
    SCOPED_TRACE("nonce");
    expect_refused(cryptor, sealed, sealed.size(), ad, vector.nonce + 1);
    // Flips the top bit of the counter, which lands in the last byte of the 12-byte nonce. A
    // counter cut to its low 32 bits would pass the + 1 case above but not this one.
    expect_refused(cryptor, sealed, sealed.size(), ad, vector.nonce ^ (1ull << 63));
  }
  {
    SCOPED_TRACE("prefix");
    expect_refused(other_prefix, sealed, sealed.size(), ad, vector.nonce);
  }
  {
    SCOPED_TRACE("key");
    expect_refused(other_key, sealed, sealed.size(), ad, vector.nonce);
  }
  {
    SCOPED_TRACE("tag length");
    // This cryptor takes one byte more of the input as tag, so both the tag and the ciphertext it
    // checks are different ones.
    expect_refused(longer_tag, sealed, sealed.size(), ad, vector.nonce);
  }
  {
    SCOPED_TRACE("truncated by one byte");
    expect_refused(cryptor, sealed, sealed.size() - 1, ad, vector.nonce);
  }
  // The first two lengths are refused by the library, -1 by the check made before the library is
  // called. The caller sees the same result and the same start of the log line.
  for (int short_length : {static_cast<int>(vector.tag_length) - 1, 0, -1}) {
    SCOPED_TRACE("shorter than the tag: " + std::to_string(short_length));
    expect_refused(cryptor, sealed, short_length, ad, vector.nonce);
  }

  // After all of that the cryptor still opens the genuine message.
  ASSERT_TRUE(cryptor.Open(sealed.data(), sealed.size(), ad.data(), ad.size(), vector.nonce,
                           output.data(), &length));
  EXPECT_EQ(Bytes(output.begin(), output.begin() + length), FromHex(vector.plaintext_hex));
}

// The plain way, for comparison: the library's general cipher interface (not
// its AEAD interface, which the cryptor uses), with a fresh context and a
// whole initialisation for every operation. |open| chooses the direction;
// false when it fails. An empty text is passed to no update: this interface
// takes an update without input for the final step.
bool ReferenceGcm(bool open, const std::string& key, int tag_length, NoncePrefix prefix,
                  Nonce nonce, const Bytes& ad, const Bytes& input, Bytes* output) {
  // Built by shifting, so the byte order does not depend on the machine: prefix 0xA1B2C3D4 gives
  // D4 C3 B2 A1 in bytes 0..3.
  uint8_t iv[12];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(prefix >> (8 * i));
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* key_bytes = reinterpret_cast<const uint8_t*>(key.data());
  // Opening leaves the tag out of the text: 21 bytes with a 16-byte tag are 5 bytes of text. An
  // input to open must be at least as long as the tag, or this turns negative.
  const int text_length = static_cast<int>(input.size()) - (open ? tag_length : 0);
  output->assign(static_cast<size_t>(text_length) + (open ? 0 : tag_length), 0);
  int length = 0;
  bool ok;
  if (open) {
    // The order matters: key and nonce, expected tag, associated data, text, final step. The tag
    // is compared only in the final step, so the output counts for nothing until that succeeds.
    // The cast is there because the control call takes a non-const pointer, though setting the tag
    // only reads from it.
    ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key_bytes, iv) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag_length,
                             const_cast<uint8_t*>(input.data()) + text_length) == 1 &&
         (ad.empty() ||
          EVP_DecryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) == 1) &&
         (text_length == 0 ||
          EVP_DecryptUpdate(ctx, output->data(), &length, input.data(), text_length) == 1) &&
         EVP_DecryptFinal_ex(ctx, output->data() + text_length, &length) == 1;
  } else {
    // The tag can be fetched only after the final step has completed it; it is written directly
    // after the ciphertext, as Seal does.
    ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key_bytes, iv) == 1 &&
         (ad.empty() ||
          EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) == 1) &&
         (text_length == 0 ||
          EVP_EncryptUpdate(ctx, output->data(), &length, input.data(), text_length) == 1) &&
         EVP_EncryptFinal_ex(ctx, output->data() + text_length, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tag_length, output->data() + text_length) ==
             1;
  }
  EVP_CIPHER_CTX_free(ctx);
  // A refused open here would otherwise leave its reason in the queue, and the cryptor's next log
  // line would report it as its own.
  ERR_clear_error();
  return ok;
}

// Opens set only the nonce and the tag on a context kept in the opening
// direction. Any mix of seals, opens, refused opens and nonces must give
// exactly what the plain way gives.
TEST(AesGcmCryptorTest, OperationsInAnyMixMatchThePlainWay) {
  // A fixed seed gives the same operations on each run, so a failing step can be repeated from its
  // trace. It must not be 0, because the shifts and xors below would then yield 0 for good.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // One setup for each key size, which also pairs the shortest tag with the longest.
  struct Setup {
    std::string key;
    int tag_length;
    NoncePrefix prefix;
  } setups[] = {{kKey128, 8, 1}, {std::string(32, '\x5a'), 16, 0xA1B2C3D4u}};
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.key.size());
    AesGcmCryptor cryptor;
    ASSERT_TRUE(cryptor.Init(setup.key, setup.tag_length, setup.prefix));
    Nonce seal_nonce = 0;
    for (int op = 0; op < 1500; ++op) {
      SCOPED_TRACE(op);
      const uint64_t choice = next();
      // Lengths run from 0 to 600, so empty texts and partial cipher blocks both occur. Further
      // decisions use higher bits of the same number.
      Bytes text(choice % 601);
      for (uint8_t& byte : text) byte = static_cast<uint8_t>(next());
      // About one operation in three may have associated data, 0 to 40 bytes of it; the others
      // have none.
      Bytes ad((choice >> 10) % 3 == 0 ? (choice >> 12) % 41 : 0);
      for (uint8_t& byte : ad) byte = static_cast<uint8_t>(next());
      Bytes expected;
      int length = -1;
      ScopedLogCapture capture;
      if ((choice >> 20) % 3 == 0) {
        // Steps of 1 to 1000 keep the sealing nonces strictly rising, as Seal demands, while
        // leaving gaps.
        seal_nonce += 1 + (next() % 1000);
        ASSERT_TRUE(ReferenceGcm(false, setup.key, setup.tag_length, setup.prefix, seal_nonce, ad,
                                 text, &expected));
        Bytes sealed(text.size() + setup.tag_length);
        ASSERT_TRUE(cryptor.Seal(text.data(), static_cast<int>(text.size()), ad.data(),
                                 static_cast<int>(ad.size()), seal_nonce, sealed.data(), &length));
        ASSERT_EQ(sealed, expected);
        continue;
      }
      // Opening nonces are arbitrary 64-bit values, so they fall above and below the sealing ones
      // and must not disturb them.
      const Nonce nonce = next();
      Bytes sealed;
      ASSERT_TRUE(
          ReferenceGcm(false, setup.key, setup.tag_length, setup.prefix, nonce, ad, text, &sealed));
      // Damages about one message in four by flipping one bit in ciphertext or tag. The tag alone
      // is at least 8 bytes, so the modulo has no zero divisor.
      if ((choice >> 24) % 4 == 0) sealed[next() % sealed.size()] ^= 0x20;
      // The expected verdict comes from the reference routine, not from whether a bit was flipped,
      // so the two are compared on good and bad input alike.
      const bool expected_ok = ReferenceGcm(true, setup.key, setup.tag_length, setup.prefix, nonce,
                                            ad, sealed, &expected);
      Bytes opened(sealed.size());
      const bool ok = cryptor.Open(sealed.data(), static_cast<int>(sealed.size()), ad.data(),
                                   static_cast<int>(ad.size()), nonce, opened.data(), &length);
      ASSERT_EQ(ok, expected_ok);
      if (ok) {
        ASSERT_EQ(Bytes(opened.begin(), opened.begin() + length), text);
      } else {
        // A refusal must log one line even among many other operations.
        ASSERT_EQ(capture.lines().size(), 1u);
      }
    }
  }
}

TEST(AesGcmCryptorTest, ExactTagOnlyInputOpensToNothing) {
  const auto& vector = testdata::kAesGcmVectors[3];  // empty plaintext
  const Bytes sealed = FromHex(vector.sealed_hex);
  const Bytes ad = FromHex(vector.ad_hex);
  AesGcmCryptor cryptor;
  ASSERT_TRUE(cryptor.Init(KeyFromHex(vector.key_hex), vector.tag_length, vector.prefix));
  int length = -1;
  // The room for output works out as 0 here, so a null output is accepted; the length must still
  // change from -1 to 0.
  ASSERT_TRUE(cryptor.Open(sealed.data(), sealed.size(), ad.data(), ad.size(), vector.nonce,
                           nullptr, &length));
  EXPECT_EQ(length, 0);
}

TEST(HexStringToBytesTest, ConvertsPairsOrGivesNothing) {
  // The byte strings are given with explicit lengths where needed, since a zero byte would end a
  // plain literal: "00" must give one zero byte, not an empty string. The bad rows cover an odd
  // length, a bad character in the high or the low position, and separators or a "0x" in text of
  // even length.
  const struct {
    const char* text;
    std::string bytes;
  } kCases[] = {
      {"0aFf", std::string("\x0a\xff", 2)},
      {"00", std::string(1, '\0')},
      {"0123456789abcdefABCDEF", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef", 11)},
      {"", ""},
      {"abc", ""},
      {"zz", ""},
      {"0g", ""},
      {"g0", ""},
      {"00 1", ""},
      {"0x12", ""},
      {"12-3", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexStringToBytes(c.text), c.bytes);
  }
  EXPECT_EQ(HexStringToBytes(std::string(64, 'f')).size(), 32u);
}

TEST(OpenSslErrorTextTest, GivesEarliestErrorAndClearsQueue) {
  // Removes whatever earlier tests on this thread may have left, or the first expectation could
  // see it.
  ERR_clear_error();
  EXPECT_EQ(OpenSslErrorText(), "No OpenSSL error.");

  // Two different errors are queued so that the result shows which one is reported; the second
  // must be dropped, as the last call confirms.
  OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
  OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
  char expected[256];
  ERR_error_string_n(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_BAD_DECRYPT), expected, sizeof(expected));
  EXPECT_EQ(OpenSslErrorText(), expected);
  EXPECT_EQ(OpenSslErrorText(), "No OpenSSL error.");
}

TEST(AesGcmCryptorTest, KeysNeverReachTheLog) {
  const std::string key = HexStringToBytes("00112233445566778899aabbccddeeff");
  ScopedLogCapture capture;
  AesGcmCryptor cryptor;
  // Fifteen bytes of the key trigger the key size error, the first place where key bytes might
  // slip into a message.
  ASSERT_FALSE(cryptor.Init(key.substr(0, 15), 16, 1));
  ASSERT_TRUE(cryptor.Init(key, 16, 1));
  uint8_t buffer[32] = {};
  int length = 0;
  // The zeroed buffer does not carry a valid tag, so this adds a line from the open path to the
  // capture.
  EXPECT_FALSE(cryptor.Open(buffer, sizeof(buffer), nullptr, 0, 1, buffer, &length));
  // Without this the loop below could pass by having nothing to search.
  EXPECT_FALSE(capture.lines().empty());
  for (const std::string& text : capture.texts()) {
    // Looks for the first four key bytes in both forms, as hex digits and then as raw bytes.
    EXPECT_EQ(text.find("00112233"), std::string::npos) << text;
    EXPECT_EQ(text.find(key.substr(0, 4)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace cloud::zentrik::media
