// Typed reads and writes of fixed-width integers at offsets in a byte range:
// 8, 16, 24, 32, 48 and 64 bits, big- or little-endian.
//
//   ByteReader trailer(packet.trailer(), 6);
//   uint32_t block_id = trailer.ReadBigEndian24(0);
//   ByteWriter(envelope, length).WriteLittleEndian64(n + 20, nonce);
//
// A reader or writer views bytes the caller owns (nothing is copied) and is
// valid as long as they are. Bounds contract: every access must lie inside
// the range the view was made over (0 <= offset, offset + width <= length),
// and a value written to a 24- or 48-bit field must fit it. Callers establish
// that before they read, from lengths they have validated; data from the
// network is never trusted to. The contract is checked in debug builds
// (DCHECK) and costs nothing in release builds, where every access is inline
// and compiles to a plain load or store (with a byte swap where the orders
// differ), so the datagram path pays nothing for it.
//
// Plain values, no state beyond the view; any thread.
#ifndef MEDIA_COMMON_BYTE_IO_H_
#define MEDIA_COMMON_BYTE_IO_H_

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "media/common/logging.h"

namespace cloud::zentrik::media {

namespace byte_io_internal {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__,
              "a host of either byte order");
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Whole 16-, 32- and 64-bit fields move as one unaligned load or store (and
// one byte swap when the orders differ); 24- and 48-bit ones byte by byte.
template <int kBytes>
constexpr bool kNative = kBytes == 2 || kBytes == 4 || kBytes == 8;

template <int kBytes>
using Word =
    std::conditional_t<kBytes == 2, uint16_t, std::conditional_t<kBytes == 4, uint32_t, uint64_t>>;

template <int kBytes>
inline Word<kBytes> Swap(Word<kBytes> value) {
  if constexpr (kBytes == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (kBytes == 4) {
    return __builtin_bswap32(value);
  } else {
    return __builtin_bswap64(value);
  }
}

template <int kBytes, bool kBig>
inline uint64_t Load(const uint8_t* p) {
  if constexpr (kNative<kBytes>) {
    Word<kBytes> value;
    std::memcpy(&value, p, kBytes);
    return kBig == kHostIsLittleEndian ? Swap<kBytes>(value) : value;
  } else {
    uint64_t value = 0;
    for (int i = 0; i < kBytes; ++i) value = (value << 8) | p[kBig ? i : kBytes - 1 - i];
    return value;
  }
}

template <int kBytes, bool kBig>
inline void Store(uint8_t* p, uint64_t value) {
  if constexpr (kNative<kBytes>) {
    Word<kBytes> word = static_cast<Word<kBytes>>(value);
    if (kBig == kHostIsLittleEndian) word = Swap<kBytes>(word);
    std::memcpy(p, &word, kBytes);
  } else {
    for (int i = 0; i < kBytes; ++i) {
      p[kBig ? kBytes - 1 - i : i] = static_cast<uint8_t>(value);
      value >>= 8;
    }
  }
}

// Whether |value| fits in |kBytes| bytes.
template <int kBytes>
constexpr bool Fits(uint64_t value) {
  if constexpr (kBytes >= 8) {
    return true;
  } else {
    return (value >> (8 * kBytes)) == 0;
  }
}

}  // namespace byte_io_internal

class ByteReader {
 public:
  // Views |length| bytes at |data|. Requires: length >= 0.
  ByteReader(const uint8_t* data, int length) : data_(data), length_(length) {
    DCHECK(length >= 0);
  }

  const uint8_t* data() const { return data_; }
  int length() const { return length_; }

  // Requires (all reads): 0 <= offset, offset + width <= length().
  uint8_t ReadUint8(int offset) const { return *At<1>(offset); }
  uint16_t ReadBigEndian16(int offset) const { return static_cast<uint16_t>(Big<2>(offset)); }
  uint32_t ReadBigEndian24(int offset) const { return static_cast<uint32_t>(Big<3>(offset)); }
  uint32_t ReadBigEndian32(int offset) const { return static_cast<uint32_t>(Big<4>(offset)); }
  uint64_t ReadBigEndian48(int offset) const { return Big<6>(offset); }
  uint64_t ReadBigEndian64(int offset) const { return Big<8>(offset); }
  uint16_t ReadLittleEndian16(int offset) const { return static_cast<uint16_t>(Little<2>(offset)); }
  uint32_t ReadLittleEndian24(int offset) const { return static_cast<uint32_t>(Little<3>(offset)); }
  uint32_t ReadLittleEndian32(int offset) const { return static_cast<uint32_t>(Little<4>(offset)); }
  uint64_t ReadLittleEndian48(int offset) const { return Little<6>(offset); }
  uint64_t ReadLittleEndian64(int offset) const { return Little<8>(offset); }

 private:
  template <int kBytes>
  const uint8_t* At(int offset) const {
    DCHECK(offset >= 0 && offset <= length_ - kBytes)
        << "Read of " << kBytes << " bytes at " << offset << " outside " << length_ << ".";
    return data_ + offset;
  }
  template <int kBytes>
  uint64_t Big(int offset) const {
    return byte_io_internal::Load<kBytes, true>(At<kBytes>(offset));
  }
  template <int kBytes>
  uint64_t Little(int offset) const {
    return byte_io_internal::Load<kBytes, false>(At<kBytes>(offset));
  }

  const uint8_t* data_;
  int length_;
};

class ByteWriter {
 public:
  // Views |length| bytes at |data|. Requires: length >= 0.
  ByteWriter(uint8_t* data, int length) : data_(data), length_(length) { DCHECK(length >= 0); }

  uint8_t* data() const { return data_; }
  int length() const { return length_; }

  // Requires (all writes): 0 <= offset, offset + width <= length(), and a
  // value that fits the width.
  void WriteUint8(int offset, uint8_t value) const { *At<1>(offset) = value; }
  void WriteBigEndian16(int offset, uint16_t value) const { Big<2>(offset, value); }
  void WriteBigEndian24(int offset, uint32_t value) const { Big<3>(offset, value); }
  void WriteBigEndian32(int offset, uint32_t value) const { Big<4>(offset, value); }
  void WriteBigEndian48(int offset, uint64_t value) const { Big<6>(offset, value); }
  void WriteBigEndian64(int offset, uint64_t value) const { Big<8>(offset, value); }
  void WriteLittleEndian16(int offset, uint16_t value) const { Little<2>(offset, value); }
  void WriteLittleEndian24(int offset, uint32_t value) const { Little<3>(offset, value); }
  void WriteLittleEndian32(int offset, uint32_t value) const { Little<4>(offset, value); }
  void WriteLittleEndian48(int offset, uint64_t value) const { Little<6>(offset, value); }
  void WriteLittleEndian64(int offset, uint64_t value) const { Little<8>(offset, value); }

 private:
  template <int kBytes>
  uint8_t* At(int offset) const {
    DCHECK(offset >= 0 && offset <= length_ - kBytes)
        << "Write of " << kBytes << " bytes at " << offset << " outside " << length_ << ".";
    return data_ + offset;
  }
  template <int kBytes>
  void Big(int offset, uint64_t value) const {
    DCHECK(byte_io_internal::Fits<kBytes>(value))
        << value << " does not fit " << kBytes << " bytes.";
    byte_io_internal::Store<kBytes, true>(At<kBytes>(offset), value);
  }
  template <int kBytes>
  void Little(int offset, uint64_t value) const {
    DCHECK(byte_io_internal::Fits<kBytes>(value))
        << value << " does not fit " << kBytes << " bytes.";
    byte_io_internal::Store<kBytes, false>(At<kBytes>(offset), value);
  }

  uint8_t* data_;
  int length_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_BYTE_IO_H_
