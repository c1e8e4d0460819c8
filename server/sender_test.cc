/*
 * Tests the block encoder and the sender against expectations worked out separately here. The
 * field arithmetic and ExpectedRepair rebuild repair payloads from the source contents, Split
 * takes a datagram apart from its end, and Open deciphers a sealed payload. The sender tests
 * initialise a Sender, feed it frames and compare the datagrams or the logged refusals. Block ids
 * count up across the frames of one sender, so the order of the frames matters.
 */
#include "server/sender.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <string>
#include <vector>

#include "server/block_encoder.h"
#include "server/clip.h"
#include "testing/log_capture.h"

// The sender's output checked against the wire format directly: trailer
// bytes, extension, payload cutting and custom data are read by hand, repair
// payloads are recomputed here by Lagrange interpolation with a field
// multiply of our own, and sealed payloads are opened with the crypto
// library's general cipher interface, not with any of the library's decoding
// classes.

namespace cloud::zentrik::server {
namespace {

using Bytes = std::vector<uint8_t>;
using Datagrams = std::vector<Bytes>;

// Sixteen bytes, because Open uses AES-128. Byte i has the value i, which the wrong-key test
// relies on.
constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f";

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
uint8_t Multiply(uint8_t a, uint8_t b) {
  // Wider than a byte so that the bit shifted out stays visible and can be reduced: 0x80 times 2
  // becomes 0x100, and XOR with 0x11D leaves 0x1D.
  unsigned product = 0;
  unsigned shifted = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= shifted;
    shifted <<= 1;
    if (shifted & 0x100) shifted ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

// Zero has no inverse and comes back as zero; LagrangeCoefficient passes only products of nonzero
// factors.
uint8_t Inverse(uint8_t a) {
  uint8_t result = 1;
  for (int i = 0; i < 254; ++i) result = Multiply(result, a);  // a^254 = a^-1
  return result;
}

// Coefficient of source i in repair symbol r: the Lagrange basis polynomial
// of the point i + 1 over the points 1 .. K, evaluated at r + 1.
uint8_t LagrangeCoefficient(int num_source, int r, int i) {
  // Subtraction in this field is XOR, so a difference of two points is their XOR. For K = 2, r =
  // 2, i = 0 the numerator is 3 ^ 2 = 1 and the denominator 1 ^ 2 = 3; the inverse of 3 is 0xF4,
  // the first entry of row 2 below. r must stay under 255, or r + 1 no longer fits a byte.
  uint8_t numerator = 1;
  uint8_t denominator = 1;
  for (int j = 0; j < num_source; ++j) {
    if (j == i) continue;
    numerator = Multiply(numerator, static_cast<uint8_t>((r + 1) ^ (j + 1)));
    denominator = Multiply(denominator, static_cast<uint8_t>((i + 1) ^ (j + 1)));
  }
  return Multiply(numerator, Inverse(denominator));
}

// |r| is the packet id, so callers pass K plus the index of the repair. Each content becomes a
// symbol of two big-endian length bytes, the content, and zeros up to the longest symbol; the
// symbols are multiplied by their coefficients and added with XOR. Since the length bytes are
// coded too, a recovered symbol tells where its padding starts.
Bytes ExpectedRepair(const std::vector<Bytes>& contents, int r) {
  size_t symbol_length = 0;
  for (const Bytes& content : contents) symbol_length = std::max(symbol_length, content.size() + 2);
  Bytes repair(symbol_length, 0);
  for (size_t i = 0; i < contents.size(); ++i) {
    Bytes symbol(symbol_length, 0);
    symbol[0] = static_cast<uint8_t>(contents[i].size() >> 8);
    symbol[1] = static_cast<uint8_t>(contents[i].size());
    std::copy(contents[i].begin(), contents[i].end(), symbol.begin() + 2);
    const uint8_t coefficient = LagrangeCoefficient(static_cast<int>(contents.size()), r, i);
    for (size_t k = 0; k < symbol_length; ++k) repair[k] ^= Multiply(coefficient, symbol[k]);
  }
  return repair;
}

// A datagram taken apart by hand.
struct Parsed {
  Bytes payload;  // sealed or plain, as on the wire
  Bytes trailer;  // six bytes
  int extension_length = 0;
  int block_id() const { return trailer[0] << 16 | trailer[1] << 8 | trailer[2]; }
  int packet_id() const { return trailer[3]; }
  int k() const { return trailer[4]; }
  int n() const { return trailer[5]; }
};

Parsed Split(const Bytes& datagram) {
  Parsed parsed;
  const size_t length = datagram.size();
  EXPECT_GE(length, 6u);
  // Without an extension the last byte is N, which is at least 1, so a zero there marks an
  // extension. For 14 bytes ending in 00 05 00 the extension takes 5 and the trailer starts at 14
  // - 5 - 6 = 3.
  if (datagram.back() == 0) {
    parsed.extension_length = datagram[length - 3] << 8 | datagram[length - 2];
  }
  const size_t trailer_start = length - parsed.extension_length - 6;
  parsed.payload.assign(datagram.begin(), datagram.begin() + trailer_start);
  parsed.trailer.assign(datagram.begin() + trailer_start, datagram.begin() + trailer_start + 6);
  return parsed;
}

AccessUnit Unit(const Bytes& bytes, bool key_frame) {
  AccessUnit unit;
  unit.bytes = bytes;
  unit.key_frame = key_frame;
  return unit;
}

// The step of 7 shares no factor with 256, so 256 bytes in a row all differ and a cut at a wrong
// offset shows up.
Bytes Counting(size_t length, uint8_t first) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

TEST(BlockEncoderTest, GeneratorRowsOfTheSmallCodes) {
  BlockEncoder encoder;
  EXPECT_EQ(encoder.GeneratorRow(2, 0), Bytes({0x01, 0x00}));
  EXPECT_EQ(encoder.GeneratorRow(2, 1), Bytes({0x00, 0x01}));
  EXPECT_EQ(encoder.GeneratorRow(2, 2), Bytes({0xF4, 0xF5}));
  EXPECT_EQ(encoder.GeneratorRow(2, 3), Bytes({0x02, 0x03}));
  EXPECT_EQ(encoder.GeneratorRow(3, 3), Bytes({0x07, 0x09, 0x0F}));
  EXPECT_EQ(encoder.GeneratorRow(3, 4), Bytes({0x07, 0x08, 0x0E}));
  // With one source there is no other point to interpolate over, so the product is empty and the
  // coefficient is 1: each repair repeats the source symbol.
  for (int row : {1, 2, 100, 254}) EXPECT_EQ(encoder.GeneratorRow(1, row), Bytes({0x01}));
  // Every row of a larger code agrees with the interpolation.
  for (int row = 0; row < 255; ++row) {
    const Bytes coefficients = encoder.GeneratorRow(40, row);
    for (int i = 0; i < 40; ++i) {
      const uint8_t expected = row < 40 ? (row == i) : LagrangeCoefficient(40, row, i);
      ASSERT_EQ(coefficients[i], expected) << "row " << row << " column " << i;
    }
  }
}

TEST(BlockEncoderTest, RepairPayloadsOfTheWorkedExampleAndOfALargeBlock) {
  BlockEncoder encoder;
  // The symbols are 00 03 61 62 63 and 00 02 64 65 00, and the repair row is F4 F5. The second
  // repair byte is therefore F4 * 03 + F5 * 02 = 01 ^ F7 = F6.
  const std::vector<Bytes> worked = {{0x61, 0x62, 0x63}, {0x64, 0x65}};
  EXPECT_EQ(encoder.RepairPayloads(worked, 1),
            std::vector<Bytes>({{0x00, 0xF6, 0x67, 0x93, 0x21}}));
  EXPECT_TRUE(encoder.RepairPayloads(worked, 0).empty());

  std::vector<Bytes> contents;
  // The last content of 17 bytes forces zero padding up to the symbol length of 534; 62 sources
  // and 13 repairs make 75 packets.
  for (int i = 0; i < 62; ++i) contents.push_back(Counting(i == 61 ? 17 : 532, i));
  const std::vector<Bytes> repairs = encoder.RepairPayloads(contents, 13);
  ASSERT_EQ(repairs.size(), 13u);
  for (int r = 0; r < 13; ++r) EXPECT_EQ(repairs[r], ExpectedRepair(contents, 62 + r)) << r;
}

// Sender options that cut 61 62 63 64 65 exactly as the worked example.
SenderOptions WorkedExampleOptions() {
  // Payloads of 3 cut the five bytes into 3 and 2, and ceil(2 * 0.5) gives one repair. Custom data
  // would lengthen the frame, so it is off.
  SenderOptions options;
  options.custom_data = false;
  options.max_payload_length = 3;
  options.redundancy = 0.5;
  return options;
}

TEST(SenderTest, SendsTheWorkedExampleBlock) {
  struct Case {
    int pad_length;
    Datagrams expected;
  };
  // Each trailer reads block 1, packet id, K = 2, N = 3. The unpadded datagrams have 9, 8 and 11
  // bytes, so padding to 14 adds 5, 6 and 3; the repair gets the shortest extension allowed.
  const Case cases[] = {
      {0,
       {{0x61, 0x62, 0x63, 0x00, 0x00, 0x01, 0x00, 0x02, 0x03},
        {0x64, 0x65, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03},
        {0x00, 0xF6, 0x67, 0x93, 0x21, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03}}},
      {14,
       {{0x61, 0x62, 0x63, 0x00, 0x00, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00},
        {0x64, 0x65, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00},
        {0x00, 0xF6, 0x67, 0x93, 0x21, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03, 0x00, 0x03, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad_length);
    SenderOptions options = WorkedExampleOptions();
    options.pad_length = c.pad_length;
    Sender sender(options);
    ASSERT_TRUE(sender.Init());
    Datagrams block0;
    // Uses up block 0, so that the example goes out as block 1.
    ASSERT_TRUE(sender.SendFrame(Unit({0x09}, true), &block0));
    EXPECT_EQ(block0.size(), 2u);  // K = 1, one repair
    Datagrams block1;
    ASSERT_TRUE(sender.SendFrame(Unit({0x61, 0x62, 0x63, 0x64, 0x65}, true), &block1));
    EXPECT_EQ(block1, c.expected);
    EXPECT_EQ(sender.next_block_id(), 2u);
  }
}

TEST(SenderTest, AppendsCustomDataAndCutsTheFrameIntoFullSourcePayloads) {
  SenderOptions options;
  options.flags = 1;
  Sender sender(options);
  ASSERT_TRUE(sender.Init());
  EXPECT_EQ(sender.max_content_length(), 532);

  struct Frame {
    AccessUnit unit;
    Bytes custom_data;
  };
  // In the protobuf message 08 introduces the reference and 10 the flags. The key frame's
  // 0xFFFFFFFF takes five varint bytes, FF FF FF FF 0F. The dependent frames name the block before
  // them, and a reference to block 0 is still written out, as 08 00.
  const Frame frames[] = {
      {Unit(Counting(1200, 1), true),
       {0x00, 0x00, 0x01, 0x7E, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0x01}},
      {Unit(Counting(3000, 2), false), {0x00, 0x00, 0x01, 0x7E, 0x08, 0x00, 0x10, 0x01}},
      {Unit(Counting(10, 3), false), {0x00, 0x00, 0x01, 0x7E, 0x08, 0x01, 0x10, 0x01}},
  };
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    const Frame& frame = frames[block];
    Datagrams datagrams;
    ASSERT_TRUE(sender.SendFrame(frame.unit, &datagrams));
    Bytes expected = frame.unit.bytes;
    expected.insert(expected.end(), frame.custom_data.begin(), frame.custom_data.end());
    // With custom data the frames have 1212, 3008 and 18 bytes, so K is 3, 6 and 1 and the repairs
    // are ceil(0.6) = 1, ceil(1.2) = 2 and ceil(0.2) = 1.
    const int k = static_cast<int>((expected.size() + 531) / 532);
    const int repairs = static_cast<int>(std::ceil(k * 0.2 - 1e-9));
    ASSERT_EQ(datagrams.size(), static_cast<size_t>(k + repairs));

    Bytes reassembled;
    std::vector<Bytes> contents;
    for (int id = 0; id < k + repairs; ++id) {
      const Parsed parsed = Split(datagrams[id]);
      EXPECT_EQ(parsed.block_id(), block);
      EXPECT_EQ(parsed.packet_id(), id);
      EXPECT_EQ(parsed.k(), k);
      EXPECT_EQ(parsed.n(), k + repairs);
      EXPECT_EQ(parsed.extension_length, 0);
      if (id < k) {
        EXPECT_EQ(parsed.payload.size(), id < k - 1 ? 532u : expected.size() - 532u * (k - 1));
        reassembled.insert(reassembled.end(), parsed.payload.begin(), parsed.payload.end());
        contents.push_back(parsed.payload);
      } else {
        // The sources came first, so |contents| is complete by the time a repair is compared.
        EXPECT_EQ(parsed.payload, ExpectedRepair(contents, id));
      }
    }
    EXPECT_EQ(reassembled, expected);
  }
}

TEST(SenderTest, RefusesFramesThatDoNotFitOneBlock) {
  SenderOptions options;
  options.custom_data = false;
  Sender sender(options);
  ASSERT_TRUE(sender.Init());
  // 62 source packets + 13 repairs = 75; 63 + 13 would be 76.
  std::string reason;
  // Custom data is off, so nothing is added to the length: 32968 bytes need 62 sources, while one
  // byte more than 62 * 532 = 32984 needs a 63rd.
  EXPECT_TRUE(sender.FrameFits(62 * 532 - 16, &reason));
  EXPECT_FALSE(sender.FrameFits(62 * 532 + 1, &reason));
  EXPECT_EQ(reason,
            "a frame of 32985 bytes needs 63 source and 13 repair packets of at most 532 bytes; "
            "one block holds at most 75 (and 255 with 0 fillers)");

  testing::ScopedLogCapture log;
  Datagrams datagrams;
  EXPECT_FALSE(sender.SendFrame(Unit(Bytes(62 * 532 + 1, 0x41), false), &datagrams));
  EXPECT_TRUE(log.Contains("Cannot send frame 0 in one block: a frame of 32985 bytes needs 63"));
  EXPECT_TRUE(datagrams.empty());
  // The refused frame used no block id, so this one, which fills its 62 sources exactly, goes out
  // as block 0.
  EXPECT_TRUE(sender.SendFrame(Unit(Bytes(62 * 532, 0x41), true), &datagrams));
  EXPECT_EQ(datagrams.size(), 75u);
  EXPECT_EQ(Split(datagrams[0]).block_id(), 0);
}

TEST(SenderTest, RefusesUnusableOptions) {
  struct Case {
    const char* name;
    void (*change)(SenderOptions*);
    const char* reason;
  };
  // Each case starts from the default options. Padding to 11 leaves 11 - 6 - 2 - 3 = 0 content
  // bytes, hence the lower bound of 12; padding to 100 leaves 89, so a payload of 90 is one too
  // many.
  const Case cases[] = {
      {"no key", [](SenderOptions* o) { o->encryption = true; },
       "Encryption needs a key of 32 or 64 hexadecimal digits."},
      {"short key",
       [](SenderOptions* o) {
         o->encryption = true;
         o->key = "0011";
       },
       "Encryption needs a key of 32 or 64 hexadecimal digits."},
      {"redundancy", [](SenderOptions* o) { o->redundancy = -0.1; },
       "The redundancy must lie between 0 and 254."},
      {"block size", [](SenderOptions* o) { o->max_packets_per_block = 256; },
       "The packets per block must lie between 1 and 255."},
      {"pad too short", [](SenderOptions* o) { o->pad_length = 11; },
       "The pad length must be 0 or lie between 12 and 540."},
      {"pad too long", [](SenderOptions* o) { o->pad_length = 541; },
       "The pad length must be 0 or lie between 12 and 540."},
      {"payload", [](SenderOptions* o) { o->max_payload_length = 533; },
       "The payload length must be 0 or lie between 1 and 532."},
      {"payload under padding",
       [](SenderOptions* o) {
         o->pad_length = 100;
         o->max_payload_length = 90;
       },
       "The payload length must be 0 or lie between 1 and 89."},
      {"fillers", [](SenderOptions* o) { o->num_filler_packets = 255; },
       "The filler packets per block must lie between 0 and 254."},
      {"faults", [](SenderOptions* o) { o->faults.loss_rate = 2; },
       "The loss rate must lie between 0 and 1."},
      {"wrong key in clear", [](SenderOptions* o) { o->faults.wrong_key_rate = 0.1; },
       "Sealing under a wrong key needs encryption."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderOptions options;
    c.change(&options);
    EXPECT_EQ(options.Validate(), c.reason);
    testing::ScopedLogCapture log;
    Sender sender(options);
    EXPECT_FALSE(sender.Init());
    EXPECT_TRUE(log.Contains(std::string("Sender options refused: ") + c.reason));
  }
}

// Opens a sealed payload with EVP: AES-128-GCM, 8-byte tag, nonce
// 01 00 00 00 followed by the six trailer bytes read as one big-endian
// number and written little-endian into eight bytes.
bool Open(const std::string& key_hex, const Parsed& parsed, const Bytes& associated_data,
          Bytes* plaintext) {
  Bytes key;
  for (size_t i = 0; i < key_hex.size(); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoi(key_hex.substr(i, 2), nullptr, 16)));
  }
  const uint8_t nonce[12] = {0x01,
                             0x00,
                             0x00,
                             0x00,
                             parsed.trailer[5],
                             parsed.trailer[4],
                             parsed.trailer[3],
                             parsed.trailer[2],
                             parsed.trailer[1],
                             parsed.trailer[0],
                             0x00,
                             0x00};
  // Too short to hold a tag. The context is created only below, so returning here leaves nothing
  // to free.
  if (parsed.payload.size() < 8) return false;
  const int length = static_cast<int>(parsed.payload.size()) - 8;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  plaintext->assign(length, 0);
  int written = 0;
  // EVP needs the cipher first, then the nonce length, and only then key and nonce, since the
  // length decides how many nonce bytes are read.
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce) == 1;
  if (ok && !associated_data.empty()) {
    ok = EVP_DecryptUpdate(context, nullptr, &written, associated_data.data(),
                           static_cast<int>(associated_data.size())) == 1;
  }
  ok = ok &&
       EVP_DecryptUpdate(context, plaintext->data(), &written, parsed.payload.data(), length) == 1;
  Bytes tag(parsed.payload.end() - 8, parsed.payload.end());
  // The tag must be set before the final call, which compares it. Until that call succeeds the
  // plaintext is unverified, so it counts only when Open returns true.
  ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 8, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(context, plaintext->data() + written, &written) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

TEST(SenderTest, SealsPayloadsUnderTheTrailerNonceWithTheExtensionAsRepairAssociatedData) {
  SenderOptions options;
  options.encryption = true;
  options.key = kKey;
  options.pad_length = 120;
  options.num_filler_packets = 2;
  options.custom_data = false;
  Sender sender(options);
  ASSERT_TRUE(sender.Init());
  EXPECT_EQ(sender.max_content_length(), 120 - 6 - 2 - 8 - 3);

  for (int block = 0; block < 2; ++block) {
    SCOPED_TRACE(block);
    // 450 bytes give 5 sources, one repair and two fillers; 101 bytes fill one source exactly and
    // give 4 datagrams. The repair of a full content takes 101 + 2 + 8 + 6 = 117 bytes, so its
    // extension has the minimum of 3.
    const Bytes frame = Counting(block == 0 ? 450 : 101, block);
    Datagrams datagrams;
    ASSERT_TRUE(sender.SendFrame(Unit(frame, true), &datagrams));
    const int k = static_cast<int>((frame.size() + 100) / 101);
    const int repairs = static_cast<int>(std::ceil(k * 0.2 - 1e-9));
    ASSERT_EQ(datagrams.size(), static_cast<size_t>(k + repairs + 2));

    std::vector<Bytes> contents;
    for (size_t d = 0; d < datagrams.size(); ++d) {
      SCOPED_TRACE(d);
      ASSERT_EQ(datagrams[d].size(), 120u);
      const Parsed parsed = Split(datagrams[d]);
      const bool filler = d >= static_cast<size_t>(k + repairs);
      EXPECT_EQ(parsed.packet_id(), filler ? 255 : static_cast<int>(d));
      EXPECT_EQ(parsed.block_id(), block);
      EXPECT_EQ(parsed.n(), k + repairs + 2);
      const bool repair = !filler && parsed.packet_id() >= k;
      const Bytes extension_end(datagrams[d].end() - 3, datagrams[d].end());
      Bytes plaintext;
      // Opening fails unless the associated data matches what was sealed, so this also shows that
      // sources and fillers carry none.
      ASSERT_TRUE(Open(kKey, parsed, repair ? extension_end : Bytes(), &plaintext));
      if (parsed.packet_id() < k) {
        EXPECT_EQ(plaintext, Bytes(frame.begin() + 101 * d,
                                   frame.begin() + std::min(frame.size(), 101 * (d + 1))));
        contents.push_back(plaintext);
      } else if (repair) {
        EXPECT_EQ(plaintext, ExpectedRepair(contents, parsed.packet_id()));
        // The associated data is what makes it open: without it, it fails.
        EXPECT_FALSE(Open(kKey, parsed, Bytes(), &plaintext));
      } else {
        EXPECT_EQ(plaintext, Bytes(BlockEncoder::SymbolLength(contents), 0));
      }
    }
    // Fillers share one nonce and one plaintext: they are the same bytes.
    EXPECT_EQ(datagrams[k + repairs], datagrams[k + repairs + 1]);
  }
}

TEST(SenderTest, WrongKeyFaultSealsSomeDatagramsUnderAnotherKey) {
  SenderOptions options;
  options.encryption = true;
  options.key = kKey;
  options.faults.wrong_key_rate = 0.3;
  options.faults.seed = 4;
  Sender sender(options);
  ASSERT_TRUE(sender.Init());
  std::string wrong_key;
  // Key byte i has the value i, so its flipped value is ~i: 00 becomes ff and 0f becomes f0.
  for (size_t i = 0; i < 16; ++i) {
    char digits[3];
    snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned>(~i & 0xFF));
    wrong_key += digits;
  }
  int opened = 0;
  int opened_with_wrong_key = 0;
  Datagrams datagrams;
  for (int frame = 0; frame < 10; ++frame) {
    // Each frame makes 4 sources and one repair, so ten frames give 50 datagrams. Without padding
    // no repair has an extension, so Open needs no associated data below.
    ASSERT_TRUE(sender.SendFrame(Unit(Counting(2000, frame), true), &datagrams));
  }
  for (const Bytes& datagram : datagrams) {
    Bytes plaintext;
    const Parsed parsed = Split(datagram);
    // A datagram the shared key cannot open has to open under the flipped one, so a damaged
    // datagram fails the test instead of passing as a wrong key.
    if (Open(kKey, parsed, Bytes(), &plaintext)) {
      ++opened;
    } else {
      EXPECT_TRUE(Open(wrong_key, parsed, Bytes(), &plaintext));
      ++opened_with_wrong_key;
    }
  }
  EXPECT_EQ(opened_with_wrong_key, sender.fault_counts().wrong_key);
  EXPECT_EQ(opened + opened_with_wrong_key, static_cast<int>(datagrams.size()));
  // At a rate of 0.3 about 15 of the 50 are expected under the wrong key and 35 under the shared
  // one; the bounds leave room around that.
  EXPECT_GT(opened_with_wrong_key, 10);
  EXPECT_GT(opened, 30);
}

TEST(SenderTest, SampleClipFitsOneBlockPerFrameWhenSealedAndPadded) {
  Clip clip;
  ASSERT_TRUE(clip.Load(ZENTRIK_CLIP_PATH));
  SenderOptions options;
  options.encryption = true;
  options.key = kKey;
  // With tag and extension 540 - 6 - 2 - 8 - 3 = 521 content bytes remain, fewer than the 532 in
  // clear, so this is a tighter test of the clip than the defaults.
  options.pad_length = 540;
  Sender sender(options);
  ASSERT_TRUE(sender.Init());
  int largest_block = 0;
  for (const AccessUnit& unit : clip.access_units()) {
    std::string reason;
    ASSERT_TRUE(sender.FrameFits(unit.bytes.size(), &reason)) << reason;
    // Fresh for each frame, so that its size is the packet count of one block.
    Datagrams datagrams;
    ASSERT_TRUE(sender.SendFrame(unit, &datagrams));
    largest_block = std::max(largest_block, static_cast<int>(datagrams.size()));
    for (const Bytes& datagram : datagrams) ASSERT_EQ(datagram.size(), 540u);
  }
  EXPECT_LE(largest_block, 75);
  EXPECT_EQ(sender.next_block_id(), clip.size());
}

}  // namespace
}  // namespace cloud::zentrik::server
