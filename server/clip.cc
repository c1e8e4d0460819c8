/*
 * Splits an H.264 byte stream into access units and marks those holding an IDR slice. Load reads
 * the whole file into memory and passes it to Parse, which locates the NAL unit headers, turns the
 * delimiters into cut points and copies the bytes between neighbouring cuts. Both clear earlier
 * units first, so a failed call leaves none.
 */
#include "server/clip.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "media/common/logging.h"

namespace cloud::zentrik::server {
namespace {

// Offsets of the NAL unit header bytes, each directly behind a 00 00 01.
std::vector<size_t> FindNalUnitHeaders(const uint8_t* data, size_t length) {
  std::vector<size_t> headers;
  // Requires a header byte behind the start code, so one at the very end is not reported. Adding
  // to i, rather than subtracting from length, avoids wraparound for short input.
  for (size_t i = 0; i + 3 < length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      headers.push_back(i + 3);
      // Together with the loop's increment this resumes at the header: a start code at 4 records 7
      // and continues from 7.
      i += 2;
    }
  }
  return headers;
}

// The type is the low five bits: 0x65 gives 5, 0x67 gives 7.
int NalUnitType(uint8_t header) { return header & 0x1F; }

}  // namespace

bool Clip::Load(const std::string& path) {
  access_units_.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    LOG(ERROR) << "Cannot open clip " << path << ".";
    return false;
  }
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
  if (file.bad()) {
    LOG(ERROR) << "Cannot read clip " << path << ".";
    return false;
  }
  return Parse(stream.data(), stream.size());
}

bool Clip::Parse(const uint8_t* data, size_t length) {
  access_units_.clear();
  const std::vector<size_t> headers = FindNalUnitHeaders(data, length);

  // Start of every access unit: the delimiter's start code, with the leading
  // zero of a four-byte start code.
  std::vector<size_t> starts;
  size_t previous_end = 0;
  for (size_t header : headers) {
    if (NalUnitType(data[header]) != kAccessUnitDelimiterType) continue;
    size_t start = header - 3;
    // Takes in the extra zero of a four-byte start code: with the header at 16, start moves from
    // 13 to 12. The first test ensures there is a preceding byte to read.
    if (start > previous_end && data[start - 1] == 0) --start;
    starts.push_back(start);
    previous_end = header;
  }
  if (starts.empty()) {
    LOG(ERROR) << "Clip has no access unit delimiters; cannot split it into frames.";
    return false;
  }
  // Cutting from 0 gives leading bytes to the first unit, and the stream length closes the last
  // one, so n delimiters yield n units.
  starts[0] = 0;
  starts.push_back(length);

  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    AccessUnit unit;
    unit.bytes.assign(data + starts[i], data + starts[i + 1]);
    for (size_t header : FindNalUnitHeaders(unit.bytes.data(), unit.bytes.size())) {
      if (NalUnitType(unit.bytes[header]) == kIdrSliceType) unit.key_frame = true;
    }
    access_units_.push_back(std::move(unit));
  }
  return true;
}

size_t Clip::max_access_unit_length() const {
  size_t longest = 0;
  for (const AccessUnit& unit : access_units_) longest = std::max(longest, unit.bytes.size());
  return longest;
}

}  // namespace cloud::zentrik::server
