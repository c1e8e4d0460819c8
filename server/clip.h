// The sample clip as the reference server streams it: an H.264 Annex B byte
// stream split into access units, one per video frame.
//
// An access unit starts at the start code of an access unit delimiter (NAL
// unit type 9), a four-byte start code included; bytes before the first
// delimiter belong to the first access unit. A stream without any delimiter
// is refused, as there would be no reliable frame boundary. The clip owns
// copies of the access units; it is filled once and then only read, from any
// thread.
#ifndef SERVER_CLIP_H_
#define SERVER_CLIP_H_

#include <cstdint>
#include <string>
#include <vector>

namespace cloud::zentrik::server {

struct AccessUnit {
  std::vector<uint8_t> bytes;
  // Holds a coded slice of an IDR picture (NAL unit type 5).
  bool key_frame = false;
};

class Clip {
 public:
  static constexpr int kAccessUnitDelimiterType = 9;
  static constexpr int kIdrSliceType = 5;

  Clip() = default;
  virtual ~Clip() = default;

  // Reads and splits the file at |path|. On failure logs why, returns false
  // and leaves the clip empty.
  [[nodiscard]] bool Load(const std::string& path);
  // Splits |length| bytes of Annex B stream; same failure rules as Load.
  [[nodiscard]] bool Parse(const uint8_t* data, size_t length);

  const std::vector<AccessUnit>& access_units() const { return access_units_; }
  size_t size() const { return access_units_.size(); }
  // Length of the longest access unit, 0 for an empty clip.
  size_t max_access_unit_length() const;

 private:
  std::vector<AccessUnit> access_units_;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_CLIP_H_
