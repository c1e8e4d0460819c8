// Turns the fuzzer's bytes into structured choices.
//
// Reads are taken from the front of the input; once it is used up every read
// gives zeros (or an empty byte run), so a target never runs out of choices
// and short inputs still mean something. The helper views the input and owns
// nothing; it lives for one call of LLVMFuzzerTestOneInput.
#ifndef FUZZ_FUZZ_DATA_HELPER_H_
#define FUZZ_FUZZ_DATA_HELPER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cloud::zentrik::fuzz {

class FuzzDataHelper {
 public:
  FuzzDataHelper(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - offset_; }
  bool empty() const { return remaining() == 0; }

  uint8_t ReadByte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t ReadUint16() { return static_cast<uint16_t>(ReadByte() << 8 | ReadByte()); }
  uint32_t ReadUint24() { return static_cast<uint32_t>(ReadUint16()) << 8 | ReadByte(); }
  bool ReadBool() { return (ReadByte() & 1) != 0; }

  // A value in [low, high], spread evenly over one or two input bytes.
  // Requires: low <= high.
  int ReadInRange(int low, int high) {
    const unsigned span = static_cast<unsigned>(high - low) + 1;
    const unsigned value = span <= 256 ? ReadByte() : ReadUint16();
    return low + static_cast<int>(value % span);
  }

  // True with a probability of about numerator / 256.
  bool Chance(int numerator) { return ReadByte() < numerator; }

  // The next |length| bytes (fewer when the input ends first).
  std::vector<uint8_t> ReadBytes(size_t length) {
    const size_t n = length < remaining() ? length : remaining();
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return bytes;
  }

  // Everything that is left.
  std::vector<uint8_t> ReadRest() { return ReadBytes(remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace cloud::zentrik::fuzz

#endif  // FUZZ_FUZZ_DATA_HELPER_H_
