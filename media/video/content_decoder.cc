/*
 * Rules on each frame in turn and keeps the ids that the next ruling depends on. Process enforces
 * the id order, reads the custom data, fills in the flags and render length, and then stores the
 * id according to the verdict of IsDecodable.
 */
#include "media/video/content_decoder.h"

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {

bool ContentDecoder::Process(const H264Frame& frame, const FrameInformation** info,
                             int* render_length) {
  // kNoFrameId is the largest uint32_t, so comparing against it unguarded would reject the very
  // first frame.
  if (last_decodable_frame_id_ != kNoFrameId) {
    CHECK(frame.id() > last_decodable_frame_id_) << "Frames processed out of order.";
  }
  if (last_undecodable_frame_id_ != kNoFrameId) {
    CHECK(frame.id() > last_undecodable_frame_id_) << "Frames processed out of order.";
  }

  bool found = false;
  proto::VideoCustomData custom_data;
  frame.ExtractCustomData(&found, &custom_data);
  const int64_t message_size = static_cast<int64_t>(custom_data.ByteSizeLong());

  frame_information_.flags = custom_data.flags();
  if (info != nullptr) *info = &frame_information_;
  if (render_length != nullptr) {
    // Signed 64-bit, so the subtraction can go below zero and be clamped. A 1000-byte frame with a
    // 6-byte message gives 1000 - 4 - 6 = 990.
    int64_t length = frame.length();
    if (found) length -= H264Frame::custom_data_overhead_length() + message_size;
    // The custom data is network input: whatever it re-serializes to, the
    // renderer never gets a negative length or more than the frame.
    if (length < 0) length = 0;
    if (length > frame.length()) length = frame.length();
    *render_length = static_cast<int>(length);
  }

  // Cleared first because IsDecodable returns without writing it for an incomplete frame.
  frame_information_.key_frame = false;
  if (IsDecodable(frame, custom_data, &frame_information_.key_frame)) {
    last_decodable_frame_id_ = frame.id();
    return true;
  }
  last_undecodable_frame_id_ = frame.id();
  return false;
}

bool ContentDecoder::IsDecodable(const H264Frame& frame, const proto::VideoCustomData& custom_data,
                                 bool* key_frame) const {
  if (!frame.complete()) return false;
  if (custom_data.has_reference_frame_id()) {
    const uint32_t reference = custom_data.reference_frame_id();
    *key_frame = reference == kNoFrameId;
    if (reference == kNoFrameId) return true;
    return last_decodable_frame_id_ != kNoFrameId && reference == last_decodable_frame_id_;
  }
  *key_frame = frame.IsKeyFrame();
  if (*key_frame) return true;
  // Id 0 has no predecessor: 0 - 1 would wrap to kNoFrameId.
  return frame.id() != 0 && last_decodable_frame_id_ != kNoFrameId &&
         frame.id() - 1 == last_decodable_frame_id_;
}

}  // namespace cloud::zentrik::media::video
