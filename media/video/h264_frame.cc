#include "media/video/h264_frame.h"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {
namespace {

constexpr uint8_t kNalUnitTypeMask = 0x1F;

// Sixteen bytes as one vector: SSE2 on x86-64, NEON on arm64.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Non-zero lanes where p[k] and p[k + 1] are both zero, k = 0 .. 15.
inline Bytes16 ZeroPairs(const uint8_t* p) {
  Bytes16 first;
  Bytes16 second;
  std::memcpy(&first, p, sizeof(first));
  std::memcpy(&second, p + 1, sizeof(second));
  return reinterpret_cast<Bytes16>((first == 0) & (second == 0));
}

bool AnyLane(Bytes16 lanes) {
#if defined(__SSE2__)
  return _mm_movemask_epi8(reinterpret_cast<__m128i>(lanes)) != 0;
#else
  uint64_t halves[2];
  static_assert(sizeof(lanes) == sizeof(halves), "sixteen lanes of one byte");
  std::memcpy(halves, &lanes, sizeof(halves));
  return (halves[0] | halves[1]) != 0;
#endif
}

// The first start code among the positions i .. i + count - 1 of p, which
// may read up to p[i + count + 1], or null.
inline const uint8_t* FindStartCodeAt(const uint8_t* p, int i, int count) {
  for (int j = i; j < i + count; ++j) {
    if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) return p + j + 3;
  }
  return nullptr;
}

// The header byte after the first start code 00 00 01 in p[0, n), or null.
// A start code needs at least one byte after it inside the range.
//
// The whole frame is scanned for the custom data unit at its end, so the
// scan tests 64 positions at once for a zero byte followed by another, which
// coded picture data rarely has, and looks at single bytes only in the
// 16 positions around such a pair.
const uint8_t* FindStartCodePortable(const uint8_t* p, int n) {
  constexpr int kLanes = 16;
  constexpr int kStep = 4 * kLanes;
  // The last position a start code may begin at.
  const int last = n - 4;
  int i = 0;
  // Positions i .. i + kStep - 1, reading up to p[i + kStep + 1].
  for (; i + kStep - 1 <= last; i += kStep) {
    const Bytes16 pairs[4] = {ZeroPairs(p + i), ZeroPairs(p + i + kLanes),
                              ZeroPairs(p + i + 2 * kLanes), ZeroPairs(p + i + 3 * kLanes)};
    if (!AnyLane(pairs[0] | pairs[1] | pairs[2] | pairs[3])) continue;
    for (int q = 0; q < 4; ++q) {
      if (!AnyLane(pairs[q])) continue;
      if (const uint8_t* header = FindStartCodeAt(p, i + q * kLanes, kLanes)) return header;
    }
  }
  for (; i + kLanes - 1 <= last; i += kLanes) {
    if (!AnyLane(ZeroPairs(p + i))) continue;
    if (const uint8_t* header = FindStartCodeAt(p, i, kLanes)) return header;
  }
  return i <= last ? FindStartCodeAt(p, i, last - i + 1) : nullptr;
}

#if defined(__x86_64__)
// Bit k set where a start code 00 00 01 begins at q[k], k = 0 .. 31; reads
// q[0, 34).
__attribute__((target("avx2"))) inline uint32_t StartCodes32(const uint8_t* q) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
  const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
  const __m256i lanes = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(first, zero), _mm256_cmpeq_epi8(second, zero)),
      _mm256_cmpeq_epi8(third, _mm256_set1_epi8(1)));
  return static_cast<uint32_t>(_mm256_movemask_epi8(lanes));
}

// The same with 32-byte vectors, 64 positions a step. A start code at
// position k has a zero at k + 1, and coded picture data has few zeros: a
// step first looks for any zero among the second bytes of its positions
// (one minimum of two vectors, one compare), and tests the positions only
// when it finds one.
__attribute__((target("avx2,bmi"))) const uint8_t* FindStartCodeAvx2(const uint8_t* p, int n) {
  constexpr int kStep = 64;
  const int last = n - 4;
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  // Positions i .. i + 63, reading up to p[i + 65].
  for (; i + kStep - 1 <= last; i += kStep) {
    const __m256i second_bytes =
        _mm256_min_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 33)));
    const __m256i zeros = _mm256_cmpeq_epi8(second_bytes, zero);
    if (_mm256_testz_si256(zeros, zeros)) continue;
    const uint64_t found = StartCodes32(p + i) | static_cast<uint64_t>(StartCodes32(p + i + 32))
                                                     << 32;
    if (found != 0) return p + i + _tzcnt_u64(found) + 3;
  }
  // The last positions: fewer than a step, in the portable scan's 128-bit
  // code, which must not start with the upper halves of the registers in
  // use (GCC leaves them so before a tail call).
  _mm256_zeroupper();
  return FindStartCodePortable(p + i, n - i);
}

// The same with 64-byte vectors: one step of 64 positions is three loads,
// three compares into masks and their AND.
__attribute__((target("avx512f,avx512bw,bmi"))) const uint8_t* FindStartCodeAvx512(const uint8_t* p,
                                                                                   int n) {
  constexpr int kStep = 64;
  const int last = n - 4;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi8(1);
  int i = 0;
  // Positions i .. i + 63, reading up to p[i + 65].
  for (; i + kStep - 1 <= last; i += kStep) {
    const __mmask64 found = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i), zero) &
                            _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i + 1), zero) &
                            _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i + 2), one);
    if (found != 0) return p + i + _tzcnt_u64(found) + 3;
  }
  // The last positions: fewer than a step, in the portable scan's 128-bit
  // code, which must not start with the upper halves of the registers in
  // use (GCC leaves them so before a tail call).
  _mm256_zeroupper();
  return FindStartCodePortable(p + i, n - i);
}

internal::StartCodeScan BestStartCodeScan() {
  if (__builtin_cpu_supports("avx512bw")) return FindStartCodeAvx512;
  if (__builtin_cpu_supports("avx2")) return FindStartCodeAvx2;
  return FindStartCodePortable;
}

inline const uint8_t* FindStartCode(const uint8_t* p, int n) {
  static const internal::StartCodeScan scan = BestStartCodeScan();
  return scan(p, n);
}
#else
inline const uint8_t* FindStartCode(const uint8_t* p, int n) { return FindStartCodePortable(p, n); }
#endif

}  // namespace

void H264Frame::Finish(const ByteBuffer& frame_buffer, int64_t block_length) {
  data_ = frame_buffer.data();
  capacity_ = frame_buffer.capacity();
  length_ = frame_buffer.position();
  if (block_length > capacity_) {
    complete_ = false;
    LOG_LIMITED(WARNING) << "Frame " << id_ << " of " << block_length
                         << " bytes does not fit the frame array of " << capacity_
                         << " bytes; kept " << length_ << " bytes.";
  }
}

const uint8_t* H264Frame::FindNalUnit(int type) const {
  const uint8_t* p = data_;
  int n = length_;
  while (const uint8_t* header = FindStartCode(p, n)) {
    if ((*header & kNalUnitTypeMask) == type) return header;
    n -= static_cast<int>(header - p);
    p = header;
  }
  return nullptr;
}

bool H264Frame::IsKeyFrame() const { return FindNalUnit(kKeyFrameNalUnitType) != nullptr; }

void H264Frame::FindCustomData(const uint8_t** data, int* length) const {
  const uint8_t* header = FindNalUnit(kCustomDataNalUnitType);
  if (header == nullptr) {
    *data = nullptr;
    *length = 0;
    return;
  }
  *data = header + 1;
  *length = static_cast<int>(data_ + length_ - *data);
}

void H264Frame::ExtractCustomData(bool* found, proto::VideoCustomData* message) const {
  message->Clear();
  const uint8_t* custom_data;
  int length;
  FindCustomData(&custom_data, &length);
  *found = custom_data != nullptr;
  if (!*found) return;
  // Network input: a failed parse leaves what was read, which is all the
  // decision needs.
  (void)message->ParseFromArray(custom_data, length);
}

namespace internal {

std::vector<StartCodeScan> StartCodeScans() {
  std::vector<StartCodeScan> scans;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512bw")) scans.push_back(FindStartCodeAvx512);
  if (__builtin_cpu_supports("avx2")) scans.push_back(FindStartCodeAvx2);
#endif
  scans.push_back(FindStartCodePortable);
  return scans;
}

}  // namespace internal

}  // namespace cloud::zentrik::media::video
