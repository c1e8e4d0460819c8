/*
 * Checks ByteReader and ByteWriter against a table holding, for each width and byte order, the
 * bytes on the wire and the number they stand for. One loop runs every table entry through a read
 * in a guarded range, a read in an exactly fitting range, and a write compared with the same
 * guarded bytes. Where DCHECK is compiled in, death tests cover offsets outside the range and a
 * value too wide for its field.
 */
#include "media/common/byte_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cloud::zentrik::media {
namespace {

// One field of each width and order, at offset 1 of a range whose other
// bytes must stay untouched; the bytes are the field's wire form.
struct Field {
  const char* name;
  // Captureless lambdas convert to these plain function pointers. Every width goes through
  // uint64_t so that one loop can handle all entries.
  uint64_t (*read)(const ByteReader&, int);
  void (*write)(const ByteWriter&, int, uint64_t);
  // Its size is also the field's width in the loop below.
  std::vector<uint8_t> bytes;
  uint64_t value;
};

// The multi-byte values read differently when reversed, so a wrong byte order fails: 01 F2 is
// 0x01F2 big-endian but 0xF201 little-endian. Several have the top bit set, which would expose
// sign extension while widening.
const Field kFields[] = {
    {"8",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadUint8(at); },
     [](const ByteWriter& w, int at, uint64_t v) { w.WriteUint8(at, static_cast<uint8_t>(v)); },
     {0xA5},
     0xA5},
    {"big-endian 16",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadBigEndian16(at); },
     [](const ByteWriter& w, int at, uint64_t v) {
       w.WriteBigEndian16(at, static_cast<uint16_t>(v));
     },
     {0x01, 0xF2},
     0x01F2},
    {"big-endian 24",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadBigEndian24(at); },
     [](const ByteWriter& w, int at, uint64_t v) {
       // Three bytes travel in a uint32_t, so the type alone does not keep the value within 24
       // bits; the writer's DCHECK does.
       w.WriteBigEndian24(at, static_cast<uint32_t>(v));
     },
     {0xFF, 0xFF, 0xFE},
     0xFFFFFE},
    {"big-endian 32",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadBigEndian32(at); },
     [](const ByteWriter& w, int at, uint64_t v) {
       w.WriteBigEndian32(at, static_cast<uint32_t>(v));
     },
     {0x80, 0x01, 0x02, 0x03},
     0x80010203},
    // A channel packet trailer as its nonce: block 1, packet 2, K 2, N 3.
    {"big-endian 48",
     [](const ByteReader& r, int at) { return r.ReadBigEndian48(at); },
     [](const ByteWriter& w, int at, uint64_t v) { w.WriteBigEndian48(at, v); },
     {0x00, 0x00, 0x01, 0x02, 0x02, 0x03},
     0x000001020203},
    {"big-endian 64",
     [](const ByteReader& r, int at) { return r.ReadBigEndian64(at); },
     [](const ByteWriter& w, int at, uint64_t v) { w.WriteBigEndian64(at, v); },
     {0xF1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88},
     0xF102030405060788},
    {"little-endian 16",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadLittleEndian16(at); },
     [](const ByteWriter& w, int at, uint64_t v) {
       w.WriteLittleEndian16(at, static_cast<uint16_t>(v));
     },
     {0xF2, 0x01},
     0x01F2},
    {"little-endian 24",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadLittleEndian24(at); },
     [](const ByteWriter& w, int at, uint64_t v) {
       w.WriteLittleEndian24(at, static_cast<uint32_t>(v));
     },
     {0xFE, 0xFF, 0x7F},
     0x7FFFFE},
    // A nonce prefix as an envelope carries it.
    {"little-endian 32",
     [](const ByteReader& r, int at) -> uint64_t { return r.ReadLittleEndian32(at); },
     [](const ByteWriter& w, int at, uint64_t v) {
       w.WriteLittleEndian32(at, static_cast<uint32_t>(v));
     },
     {0x04, 0x00, 0x00, 0x00},
     4},
    {"little-endian 48",
     [](const ByteReader& r, int at) { return r.ReadLittleEndian48(at); },
     [](const ByteWriter& w, int at, uint64_t v) { w.WriteLittleEndian48(at, v); },
     {0x06, 0x05, 0x04, 0x03, 0x02, 0x81},
     0x810203040506},
    // The first nonce of an encryptor whose clock read 7 ms: 7 * 2^32.
    {"little-endian 64",
     [](const ByteReader& r, int at) { return r.ReadLittleEndian64(at); },
     [](const ByteWriter& w, int at, uint64_t v) { w.WriteLittleEndian64(at, v); },
     {0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00},
     7ull << 32},
};

TEST(ByteIoTest, EveryWidthAndOrderReadsAndWritesItsWireForm) {
  for (const Field& field : kFields) {
    SCOPED_TRACE(field.name);
    const int width = static_cast<int>(field.bytes.size());
    // A guard byte on each side: the access must stay within its field.
    std::vector<uint8_t> wire(width + 2, 0x5A);
    // For the big-endian 16 entry, wire becomes 5A 01 F2 5A, with the field at offset 1.
    std::copy(field.bytes.begin(), field.bytes.end(), wire.begin() + 1);
    EXPECT_EQ(field.read(ByteReader(wire.data(), width + 2), 1), field.value);
    // Exactly the field's bytes suffice.
    EXPECT_EQ(field.read(ByteReader(wire.data() + 1, width), 0), field.value);

    // Starts with guard bytes everywhere, so comparing the whole vector with wire checks both the
    // field and its untouched neighbours.
    std::vector<uint8_t> written(width + 2, 0x5A);
    field.write(ByteWriter(written.data(), width + 2), 1, field.value);
    EXPECT_EQ(written, wire);
  }
}

#if ZENTRIK_DCHECK_IS_ON
// The views cover 6 of the 8 bytes, so the limit tested is the view's length and not the array's.
// The last offset allowed is 6 - width: 0 for 48 bits and 2 for 32 bits, which makes 1 and 3 the
// first offsets refused.
TEST(ByteIoDeathTest, AccessesOutsideTheRangeAreCheckedInDebugBuilds) {
  uint8_t bytes[8] = {};
  const ByteReader reader(bytes, 6);
  const ByteWriter writer(bytes, 6);
  EXPECT_DEATH((void)reader.ReadBigEndian48(1), "Read of 6 bytes at 1 outside 6.");
  EXPECT_DEATH((void)reader.ReadUint8(-1), "Read of 1 bytes at -1 outside 6.");
  EXPECT_DEATH(writer.WriteLittleEndian32(3, 1), "Write of 4 bytes at 3 outside 6.");
  // Offset 0 is in range, so only the value is at fault: 1 << 24 is 16777216, one more than three
  // bytes can hold.
  EXPECT_DEATH(writer.WriteBigEndian24(0, 1u << 24), "16777216 does not fit 3 bytes.");
}
#endif

}  // namespace
}  // namespace cloud::zentrik::media
