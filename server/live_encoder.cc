#include "server/live_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// x264.h needs the fixed-width integer types declared first.
#include <x264.h>

#include "media/common/logging.h"

namespace cloud::zentrik::server {
namespace {

constexpr int kSeiType = 6;
constexpr int kIdrSliceType = 5;

// Eight bars as (Y, U, V): white, yellow, cyan, green, magenta, red, blue,
// black.
constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// A pseudo-random byte for pixel (x, y) of picture |index|.
uint8_t Noise(int x, int y, int64_t index) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
               static_cast<uint32_t>(index) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<uint8_t>(h);
}

// Position of a point bouncing between 0 and |range| at |speed| per frame.
int Bounce(int64_t index, int speed, int range) {
  if (range <= 0) return 0;
  const int64_t period = 2 * static_cast<int64_t>(range);
  const int64_t at = (index * speed) % period;
  return static_cast<int>(at <= range ? at : period - at);
}

}  // namespace

std::string LiveEncoderOptions::Validate() const {
  if (width < 16 || height < 16 || width > 4096 || height > 4096 || width % 2 != 0 ||
      height % 2 != 0) {
    return "The live picture must be 16 to 4096 pixels wide and high, in even numbers.";
  }
  if (!(frame_rate > 0.0 && frame_rate <= 1000.0))
    return "The live frame rate must lie above 0 and at most 1000.";
  if (key_frame_interval < 1) return "The key frame interval must be at least 1.";
  if (bitrate_kbps < 1 || max_bitrate_kbps < bitrate_kbps || buffer_kbit < 1)
    return "The live bit rates must be positive, the largest at least the average.";
  return "";
}

LiveEncoder::LiveEncoder(const LiveEncoderOptions& options) : options_(options) {}

LiveEncoder::~LiveEncoder() {
  if (encoder_ != nullptr) x264_encoder_close(encoder_);
}

bool LiveEncoder::Init() {
  if (encoder_ != nullptr) return true;
  const std::string reason = options_.Validate();
  if (!reason.empty()) {
    LOG(ERROR) << "Live encoder options refused: " << reason;
    return false;
  }
  x264_param_t param;
  if (x264_param_default_preset(&param, "veryfast", "zerolatency") != 0) {
    LOG(ERROR) << "The live encoder has no veryfast preset.";
    return false;
  }
  param.i_log_level = X264_LOG_ERROR;
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_lookahead_threads = 1;
  param.i_width = options_.width;
  param.i_height = options_.height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = static_cast<uint32_t>(std::lround(options_.frame_rate * 1000));
  param.i_fps_den = 1000;
  param.i_timebase_num = param.i_fps_den;
  param.i_timebase_den = param.i_fps_num;
  param.i_keyint_max = options_.key_frame_interval;
  param.i_keyint_min = options_.key_frame_interval;
  param.i_scenecut_threshold = 0;
  param.i_bframe = 0;
  param.i_frame_reference = 1;
  param.b_intra_refresh = 0;
  param.b_aud = 1;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = options_.bitrate_kbps;
  param.rc.i_vbv_max_bitrate = options_.max_bitrate_kbps;
  int buffer_kbit = options_.buffer_kbit;
  if (options_.max_frame_length > 0) {
    // A frame can use the whole buffer; half of the block's room leaves
    // margin for the rate control's misses.
    const int bound =
        static_cast<int>(std::min<size_t>(options_.max_frame_length * 8 / 1000 / 2, 1u << 20));
    buffer_kbit = std::max(1, std::min(buffer_kbit, bound));
  }
  param.rc.i_vbv_buffer_size = buffer_kbit;
  if (x264_param_apply_profile(&param, "baseline") != 0) {
    LOG(ERROR) << "The live encoder refused the baseline profile.";
    return false;
  }
  encoder_ = x264_encoder_open(&param);
  if (encoder_ == nullptr) {
    LOG(ERROR) << "The live encoder did not open.";
    return false;
  }
  return true;
}

bool LiveEncoder::Encode(bool key_frame, AccessUnit* unit) {
  CHECK(encoder_ != nullptr) << "Live encoder not initialized.";
  const int width = options_.width;
  const int height = options_.height;
  std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* y = planes.data();
  uint8_t* u = y + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  DrawTestPattern(frames_encoded_, width, height, y, width, u, width / 2, v, width / 2);

  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_I420;
  picture.img.i_plane = 3;
  picture.img.plane[0] = y;
  picture.img.plane[1] = u;
  picture.img.plane[2] = v;
  picture.img.i_stride[0] = width;
  picture.img.i_stride[1] = width / 2;
  picture.img.i_stride[2] = width / 2;
  picture.i_pts = frames_encoded_;
  picture.i_type = key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int num_nals = 0;
  x264_picture_t encoded;
  const int size = x264_encoder_encode(encoder_, &nals, &num_nals, &picture, &encoded);
  if (size <= 0 || num_nals <= 0) {
    // Without look-ahead or B-frames every picture comes straight back.
    LOG(ERROR) << "The live encoder gave no frame for picture " << frames_encoded_ << ".";
    return false;
  }
  unit->bytes.clear();
  unit->key_frame = false;
  for (int i = 0; i < num_nals; ++i) {
    if (nals[i].i_type == kSeiType) continue;  // the encoder's banner; the clip has none
    if (nals[i].i_type == kIdrSliceType) unit->key_frame = true;
    unit->bytes.insert(unit->bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  if (key_frame && !unit->key_frame) {
    LOG(ERROR) << "The live encoder ignored the request for a key frame at picture "
               << frames_encoded_ << ".";
    return false;
  }
  ++frames_encoded_;
  return true;
}

void LiveEncoder::DrawTestPattern(int64_t index, int width, int height, uint8_t* y, int y_stride,
                                  uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  const int ramp_top = height * 3 / 4;
  const int shift = static_cast<int>((index * 2) % width);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      uint8_t luma;
      int bar = ((column + shift) % width) * 8 / width;
      if (row < ramp_top) {
        // A fixed grain on the bars, drifting with them.
        luma = static_cast<uint8_t>(
            std::clamp(kBars[bar][0] + (Noise((column + shift) % width, row, 0) & 7) - 4, 16, 235));
      } else {
        luma = static_cast<uint8_t>(16 + ((column * 4 + index * 3) % 220));
      }
      y[row * y_stride + column] = luma;
    }
  }
  for (int row = 0; row < height / 2; ++row) {
    for (int column = 0; column < width / 2; ++column) {
      const int bar = ((column * 2 + shift) % width) * 8 / width;
      const bool bars = row * 2 < ramp_top;
      u[row * u_stride + column] = bars ? kBars[bar][1] : 128;
      v[row * v_stride + column] = bars ? kBars[bar][2] : 128;
    }
  }
  // A patch of fresh noise in every picture: the part no prediction saves.
  const int patch = 64;
  for (int row = 0; row < patch && row < height; ++row) {
    for (int column = width - patch; column < width; ++column) {
      y[row * y_stride + column] = static_cast<uint8_t>(16 + Noise(column, row, index) % 220);
    }
  }
  // The square: a quarter of the height, bouncing both ways.
  const int side = std::max(2, height / 4) & ~1;
  const int left = Bounce(index, 3, width - side) & ~1;
  const int top = Bounce(index, 2, ramp_top - side) & ~1;
  for (int row = top; row < top + side; ++row) {
    for (int column = left; column < left + side; ++column) {
      const bool edge =
          row < top + 2 || row >= top + side - 2 || column < left + 2 || column >= left + side - 2;
      y[row * y_stride + column] = edge ? 16 : 235;
    }
  }
  for (int row = top / 2; row < (top + side) / 2; ++row) {
    for (int column = left / 2; column < (left + side) / 2; ++column) {
      u[row * u_stride + column] = 128;
      v[row * v_stride + column] = 128;
    }
  }
}

}  // namespace cloud::zentrik::server
