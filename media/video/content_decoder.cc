/*
 * Decides whether each frame can be decoded and how many of its bytes to render. Process enforces
 * the frame order, extracts the custom data, fills the outputs and asks IsDecodable for the
 * verdict. The verdict selects which of the two recorded ids advances, and those ids constrain the
 * next call.
 */
#include "media/video/content_decoder.h"

#include "media/common/logging.h"

namespace cloud::zentrik::media::video {

bool ContentDecoder::Process(const H264Frame& frame, const FrameInformation** info,
                             int* render_length) {
  // The checks' "greater" is modulo 2^24 (Follows).
  if (!Follows(frame.id(), last_decodable_frame_id_)) {
    LogMessageFatal(__FILE__, __LINE__, ZENTRIK_LOG_TAG).stream()
        << "Check failed: frame.id() > last_decodable_frame_id_ Frames processed out of order.";
  }
  if (!Follows(frame.id(), last_undecodable_frame_id_)) {
    LogMessageFatal(__FILE__, __LINE__, ZENTRIK_LOG_TAG).stream()
        << "Check failed: frame.id() > last_undecodable_frame_id_ Frames processed out of order.";
  }

  bool found = false;
  proto::VideoCustomData custom_data;
  frame.ExtractCustomData(&found, &custom_data);
  // This is the re-serialized size, which can differ from the bytes received: a six-byte message
  // with a padded varint may count as 2.
  const int64_t message_size = static_cast<int64_t>(custom_data.ByteSizeLong());

  frame_information_.flags = custom_data.flags();
  // Points at the member, so the caller also sees the key_frame value written further down.
  if (info != nullptr) *info = &frame_information_;
  if (render_length != nullptr) {
    int64_t length = frame.length();
    if (found) length -= H264Frame::custom_data_overhead_length() + message_size;
    // The custom data is network input: whatever it re-serializes to, the
    // renderer never gets a negative length or more than the frame.
    if (length < 0) length = 0;
    if (length > frame.length()) length = frame.length();
    *render_length = static_cast<int>(length);
  }

  // Reset first because IsDecodable returns for an incomplete frame without writing it.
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
    // Gaps are fine if the reference matches: frame 9 may reference 7 with 8 missing, but 10 may
    // not reference 7 once 9 was decodable.
    return last_decodable_frame_id_ != kNoFrameId && reference == last_decodable_frame_id_;
  }
  *key_frame = frame.IsKeyFrame();
  // Without a reference, a gap blocks later frames until a key frame: after 2, frame 4 fails, and
  // so does 5.
  if (*key_frame) return true;
  // Frame 0 follows frame 2^24 - 1 when the numbering wraps.
  return last_decodable_frame_id_ != kNoFrameId &&
         ((frame.id() - 1) & kFrameIdMask) == last_decodable_frame_id_;
}

}  // namespace cloud::zentrik::media::video
