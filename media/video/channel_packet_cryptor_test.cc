/*
 * Runs the cryptor against known-answer vectors and against altered, short, empty and wrongly
 * keyed input. The fixture shares one decryptor and one receive array: Receive overwrites the
 * array and returns a packet viewing it, and ReceiveAndDecrypt opens that packet with the same
 * array as output. A packet from Receive therefore holds only until the next Receive or in-place
 * Decrypt. Refusals are told apart by the captured log, since parsing and opening both end in an
 * empty packet. The init and death tests build their own cryptors, because they need other keys or
 * modes.
 */
#include "media/video/channel_packet_cryptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testdata/crypto/crypto_vectors.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media::video {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ScopedLogCapture;

Bytes FromHex(const std::string& hex) {
  const std::string bytes = HexStringToBytes(hex);
  return Bytes(bytes.begin(), bytes.end());
}

// An unknown name fails the test without stopping it. The first vector is returned only because
// the reference must bind to something, so later mismatches in such a test mean nothing.
const testdata::ChannelPacketVector& Vector(const std::string& name) {
  for (const auto& vector : testdata::kChannelPacketVectors) {
    if (name == vector.name) return vector;
  }
  ADD_FAILURE() << "no vector " << name;
  return testdata::kChannelPacketVectors[0];
}

// A decryptor and a receive array, as the video player holds them.
class ChannelPacketCryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test reaches Decrypt with an
    // uninitialised cryptor, which would end the process.
    ASSERT_TRUE(cryptor_.Init(kDecryptorMode, HexStringToBytes(testdata::kChannelPacketKeyHex)));
  }

  // Copies |datagram| into the receive array and views it as a channel packet.
  ChannelPacket Receive(const Bytes& datagram) {
    // The filler wipes what an earlier datagram or an in-place opening left behind, so stale bytes
    // cannot make a result look right.
    std::fill(receive_.begin(), receive_.end(), 0xEE);
    // The datagram must be no longer than kMaxLength, as std::copy does not check the size of the
    // array.
    std::copy(datagram.begin(), datagram.end(), receive_.begin());
    // The buffer spans the full array while the packet gets the datagram's own length, so parsing
    // has to find the trailer from that length and not from the end of the buffer.
    return ChannelPacket(ByteBuffer(receive_.data(), receive_.size()), datagram.size());
  }

  // Receives |datagram| and decrypts it in place; the bytes of the result,
  // empty when refused at parsing or at opening.
  Bytes ReceiveAndDecrypt(const Bytes& datagram) {
    const ChannelPacket sealed = Receive(datagram);
    // A datagram refused by parsing never gets to Decrypt. Tests that need the refusal to come
    // from opening must supply a well-formed trailer.
    if (!sealed.IsValid()) return Bytes();
    ByteBuffer output(receive_.data(), receive_.size());
    const ChannelPacket plain = cryptor_.Decrypt(sealed, &output);
    if (!plain.IsValid()) return Bytes();
    // In-place opening has to start at the first byte of the array, where the ciphertext stood.
    EXPECT_EQ(plain.header(), receive_.data());
    // The result is a copy, so it stays usable after the next Receive overwrites the array.
    return Bytes(plain.header(), plain.header() + plain.length());
  }

  ChannelPacketCryptor cryptor_;
  std::array<uint8_t, ChannelPacket::kMaxLength> receive_{};
};

TEST_F(ChannelPacketCryptorTest, OpensKnownAnswerDatagramsInPlace) {
  for (const auto& vector : testdata::kChannelPacketVectors) {
    // This vector was sealed without the associated data that its packet type calls for, so it
    // cannot open. ExtendedRepairIsBoundToItsExtensionTail covers it.
    if (std::string(vector.name) == "extended_repair_sealed_without_ad") continue;
    SCOPED_TRACE(vector.name);
    const Bytes sealed_bytes = FromHex(vector.sealed_hex);
    const Bytes plain_bytes = FromHex(vector.plain_hex);
    ASSERT_EQ(sealed_bytes.size(), plain_bytes.size() + kChannelPacketTagLength);

    const ChannelPacket sealed = Receive(sealed_bytes);
    ASSERT_TRUE(sealed.IsValid());
    ByteBuffer output(receive_.data(), receive_.size());
    const ChannelPacket plain = cryptor_.Decrypt(sealed, &output);
    ASSERT_TRUE(plain.IsValid());
    EXPECT_EQ(Bytes(plain.header(), plain.header() + plain.length()), plain_bytes);

    // The expected fields come from parsing the known plaintext on its own, so a wrong split of
    // the moved trailer or extension shows up even when the bytes match. The const_cast only
    // satisfies the ByteBuffer constructor; this packet is just read.
    const ChannelPacket expected(
        ByteBuffer(const_cast<uint8_t*>(plain_bytes.data()), plain_bytes.size()),
        plain_bytes.size());
    EXPECT_EQ(plain.payload_length(), expected.payload_length());
    EXPECT_EQ(plain.trailer_length(), expected.trailer_length());
    EXPECT_EQ(plain.type(), expected.type());
    EXPECT_EQ(plain.block_id(), expected.block_id());
    EXPECT_EQ(plain.packet_id(), expected.packet_id());
  }
}

TEST_F(ChannelPacketCryptorTest, TagOnlyDatagramOpensToEmptyPayload) {
  const auto& vector = Vector("filler_empty_payload");
  const ChannelPacket sealed = Receive(FromHex(vector.sealed_hex));
  // With no ciphertext, the sealed payload is the 8-byte tag alone. Opening removes it and leaves
  // the 6-byte trailer, so 14 bytes become 6.
  ASSERT_EQ(sealed.length(), 6 + 8);
  ByteBuffer output(receive_.data(), receive_.size());
  const ChannelPacket plain = cryptor_.Decrypt(sealed, &output);
  ASSERT_TRUE(plain.IsValid());
  EXPECT_EQ(plain.length(), 6);
  EXPECT_EQ(plain.payload_length(), 0);
  EXPECT_EQ(plain.type(), kFiller);
  EXPECT_EQ(plain.block_id(), 5);
}

TEST_F(ChannelPacketCryptorTest, OpensIntoASeparateBufferLeavingTheInput) {
  const auto& vector = Vector("extended_repair");
  const Bytes sealed_bytes = FromHex(vector.sealed_hex);
  const ChannelPacket sealed = Receive(sealed_bytes);
  // 64 bytes are ample: the sealed vector has 24 bytes and opens to 24 - 8 = 16.
  std::array<uint8_t, 64> other{};
  ByteBuffer output(other.data(), other.size());
  const ChannelPacket plain = cryptor_.Decrypt(sealed, &output);
  ASSERT_TRUE(plain.IsValid());
  EXPECT_EQ(plain.header(), other.data());
  EXPECT_EQ(plain.type(), kExtendedRepair);
  EXPECT_EQ(Bytes(plain.header(), plain.header() + plain.length()), FromHex(vector.plain_hex));
  // With a separate output, the sealed bytes must survive unchanged, tag included.
  EXPECT_EQ(Bytes(receive_.begin(), receive_.begin() + sealed_bytes.size()), sealed_bytes);
}

TEST_F(ChannelPacketCryptorTest, ExtendedRepairIsBoundToItsExtensionTail) {
  // Sealed without the three bytes as associated data: refused.
  {
    ScopedLogCapture capture;
    EXPECT_TRUE(
        ReceiveAndDecrypt(FromHex(Vector("extended_repair_sealed_without_ad").sealed_hex)).empty());
    // A single line shows that parsing accepted the datagram, as a parse refusal logs two.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.texts()[0].find(" EVP_AEAD_CTX_open failed: "), std::string::npos);
  }
  // The same packet without extension (kRepair) opens without associated
  // data, and so does a source packet with an extension.
  EXPECT_FALSE(ReceiveAndDecrypt(FromHex(Vector("repair").sealed_hex)).empty());
  // The type decides about associated data, not the presence of an extension: this packet has one
  // but is a source packet.
  EXPECT_FALSE(ReceiveAndDecrypt(FromHex(Vector("source_extended").sealed_hex)).empty());
}

TEST_F(ChannelPacketCryptorTest, TamperingAnyBoundRegionGivesAnEmptyPacket) {
  // extended_repair: 5 ciphertext, 8 tag, 6 trailer, 5 extension bytes.
  const Bytes sealed = FromHex(Vector("extended_repair").sealed_hex);
  // The offsets below rest on this layout: ciphertext 0 to 4, tag 5 to 12, trailer 13 to 18,
  // extension 19 to 23.
  ASSERT_EQ(sealed.size(), 24u);
  const struct {
    const char* region;
    size_t offset;
    uint8_t mask;
  } kCases[] = {
      {"ciphertext first", 0, 0x01},
      {"ciphertext last", 4, 0x80},
      {"tag first", 5, 0x01},
      {"tag last", 12, 0x10},
      {"block_id high", 13, 0x01},
      {"block_id middle", 14, 0x01},
      {"block_id low", 15, 0x01},
      {"packet_id", 16, 0x01},                       // 2 -> 3: out of range, refused by parsing
      {"packet_id to a still valid one", 16, 0x03},  // 2 -> 1: a source id
      {"num_source_packets", 17, 0x01},
      {"num_packets", 18, 0x04},
      {"extension length", 22, 0x01},  // 5 -> 4: still a valid extension
      {"extension length beyond", 22, 0x10},
      {"final zero", 23, 0x03},  // no extension any more
  };
  // Some changes fail in parsing, others only in opening. Extension length 5 ^ 0x10 gives 21,
  // above the 24 - 6 = 18 allowed, so parsing refuses it. A final byte of 3 makes the last six
  // bytes the trailer, with K = 5 and N = 3, which parsing refuses too. Changing K from 2 to 3
  // still parses, but alters the nonce.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.region);
    Bytes tampered = sealed;
    tampered[c.offset] ^= c.mask;
    ScopedLogCapture capture;
    EXPECT_TRUE(ReceiveAndDecrypt(tampered).empty());
    // The number of lines is left open because it differs between a parse refusal and an opening
    // failure.
    EXPECT_FALSE(capture.lines().empty());
  }
  // The uninterpreted extension bytes are not authenticated.
  Bytes padding_changed = sealed;
  // Offsets 19 and 20 lie ahead of the three associated bytes at 21 to 23, and outside ciphertext,
  // tag and nonce.
  padding_changed[19] ^= 0xFF;
  padding_changed[20] ^= 0xFF;
  EXPECT_FALSE(ReceiveAndDecrypt(padding_changed).empty());
  // And the untouched datagram still opens.
  EXPECT_EQ(ReceiveAndDecrypt(sealed), FromHex(Vector("extended_repair").plain_hex));
}

TEST_F(ChannelPacketCryptorTest, PayloadShorterThanTheTagIsRefused) {
  for (int payload_length : {0, 1, 7}) {
    SCOPED_TRACE(payload_length);
    Bytes datagram(payload_length, 0x42);
    // Block 1, packet 0, K = 2, N = 3: a valid source trailer with a nonzero last byte, hence no
    // extension. Parsing passes, and the refusal comes from the payload being too short to hold a
    // tag.
    const Bytes trailer = {0x00, 0x00, 0x01, 0x00, 0x02, 0x03};
    datagram.insert(datagram.end(), trailer.begin(), trailer.end());
    ScopedLogCapture capture;
    EXPECT_TRUE(ReceiveAndDecrypt(datagram).empty());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.texts()[0].find(" EVP_AEAD_CTX_open failed: "), std::string::npos);
  }
}

TEST_F(ChannelPacketCryptorTest, OutputCapacityOfExactlyTheOpenedLengthIsEnough) {
  const auto& vector = Vector("large_block_id");
  const Bytes sealed_bytes = FromHex(vector.sealed_hex);
  const int opened_length = sealed_bytes.size() - kChannelPacketTagLength;
  std::vector<uint8_t> other(opened_length);
  {
    const ChannelPacket sealed = Receive(sealed_bytes);
    // One byte less than the plaintext and trailer need together. The capacity is refused with its
    // own message, not as an authentication failure.
    ByteBuffer too_small(other.data(), opened_length - 1);
    ScopedLogCapture capture;
    EXPECT_FALSE(cryptor_.Decrypt(sealed, &too_small).IsValid());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.texts()[0].find(" Failed to decrypt: Length of the decrypted channel packet "
                                      "would exceed the capacity of the backing buffer.\n"),
              std::string::npos)
        << capture.texts()[0];
  }
  // The datagram is received afresh, so this attempt does not depend on what the refused one left
  // in the array.
  const ChannelPacket sealed = Receive(sealed_bytes);
  ByteBuffer exact(other.data(), opened_length);
  const ChannelPacket plain = cryptor_.Decrypt(sealed, &exact);
  ASSERT_TRUE(plain.IsValid());
  EXPECT_EQ(other, FromHex(vector.plain_hex));
  EXPECT_EQ(plain.block_id(), 0xFEDCBA);
}

TEST_F(ChannelPacketCryptorTest, DuplicatesAndReorderedDatagramsAllOpen) {
  const Bytes first = FromHex(Vector("source").sealed_hex);
  const Bytes second = FromHex(Vector("repair").sealed_hex);
  // The nonce comes from the datagram's own trailer, so opening needs no order and keeps no record
  // of earlier packets. Repeats work here because Receive restores the ciphertext that in-place
  // opening overwrote.
  for (const Bytes* datagram : {&second, &first, &first, &second}) {
    EXPECT_FALSE(ReceiveAndDecrypt(*datagram).empty());
  }
}

TEST_F(ChannelPacketCryptorTest, EmptyInputPacketIsRefused) {
  ScopedLogCapture capture;
  ByteBuffer output(receive_.data(), receive_.size());
  // An invalid packet is an ordinary refusal with one log line, unlike a wrong mode, which is
  // fatal.
  EXPECT_FALSE(cryptor_.Decrypt(ChannelPacket(), &output).IsValid());
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ChannelPacketCryptorInitTest, WrongKeyCannotOpenAndBadKeyFailsInit) {
  {
    ScopedLogCapture capture;
    ChannelPacketCryptor cryptor;
    EXPECT_FALSE(cryptor.Init(kDecryptorMode, HexStringToBytes("00112233")));
    EXPECT_EQ(cryptor.mode(), kUninitializedMode);
    EXPECT_EQ(capture.Count("Supports 128-bit and 256-bit keys only."), 1);
    // The rejected key must not show up in the log, here looked for in its hex form.
    EXPECT_EQ(capture.Count("00112233"), 0);
  }
  ChannelPacketCryptor other_key;
  // 32 bytes is an accepted key length, so Init succeeds and the mismatch can only surface when
  // the packet is opened.
  ASSERT_TRUE(other_key.Init(kDecryptorMode, std::string(32, '\x07')));
  Bytes datagram = FromHex(Vector("source").sealed_hex);
  const ChannelPacket sealed(ByteBuffer(datagram.data(), datagram.size()), datagram.size());
  ByteBuffer output(datagram.data(), datagram.size());
  EXPECT_FALSE(other_key.Decrypt(sealed, &output).IsValid());
}

TEST(ChannelPacketCryptorDeathTest, DecryptOutsideDecryptorModeEndsTheProcess) {
  // Each call ends the process: no result is looked at.
  Bytes datagram = FromHex(Vector("source").sealed_hex);
  const ChannelPacket sealed(ByteBuffer(datagram.data(), datagram.size()), datagram.size());
  ByteBuffer output(datagram.data(), datagram.size());
  const char kCheck[] =
      "Check failed: mode_ == kDecryptorMode Not yet initialized or not in decryptor mode.";
  // EXPECT_DEATH runs its statement in a child process, so the sealed bytes here stay intact and
  // serve all three cases. The cast to void discards the nodiscard result.
  EXPECT_DEATH((void)ChannelPacketCryptor().Decrypt(sealed, &output), kCheck);
  // A failed Init must leave the cryptor as unusable as one that was never initialised.
  EXPECT_DEATH(
      {
        ChannelPacketCryptor cryptor;
        (void)cryptor.Init(kDecryptorMode, "bad");
        (void)cryptor.Decrypt(sealed, &output);
      },
      kCheck);
  // A key of valid length is not enough: the mode itself must be kDecryptorMode.
  EXPECT_DEATH(
      {
        ChannelPacketCryptor cryptor;
        (void)cryptor.Init(kEncryptorMode, HexStringToBytes(testdata::kChannelPacketKeyHex));
        (void)cryptor.Decrypt(sealed, &output);
      },
      kCheck);
}

}  // namespace
}  // namespace cloud::zentrik::media::video
