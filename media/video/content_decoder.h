// Decides frame by frame whether a reassembled frame can be handed to the
// video decoder: it must be complete and the frame it depends on must have
// been the last decodable one. Dependence comes from the frame's custom data
// when the server supplied a reference, from its key-frame status and id
// otherwise. Also gives the number of picture bytes (the custom data unit
// cut off) and remembers the last decodable and undecodable frame ids for the
// status report.
//
// Frame ids are 24-bit block numbers and increase modulo 2^24: after
// 2^24 - 1 comes 0, and a frame follows another when it is ahead of it by
// less than 2^23. Frames must be given in that order; anything else is a
// fatal check. Custom data is network input and never reaches a check. Used
// on the video player's thread only.
#ifndef MEDIA_VIDEO_CONTENT_DECODER_H_
#define MEDIA_VIDEO_CONTENT_DECODER_H_

#include <cstdint>

#include "media/video/h264_frame.h"

namespace cloud::zentrik::media::video {

// What the caller needs to know of the last processed frame.
struct FrameInformation {
  // Field 2 of the frame's custom data; 0 when absent. Bit 0: render the
  // frame with frame number 0.
  uint32_t flags = 0;
  // A complete frame that depends on no other: its custom data references
  // none, or, without a reference, it holds an IDR picture. False for an
  // incomplete frame.
  bool key_frame = false;
};

class ContentDecoder {
 public:
  static constexpr uint32_t kNoFrameId = 0xFFFFFFFF;
  static constexpr uint32_t kFrameIdMask = 0xFFFFFF;
  static constexpr uint32_t kRenderWithFrameNumberZeroFlag = 1;

  ContentDecoder() = default;
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;
  virtual ~ContentDecoder() = default;

  // Returns whether |frame| is decodable and records its id as the last
  // decodable or undecodable one. When not null, |info| is pointed at the
  // decoder's record of this frame (valid until the next Process) and
  // |render_length| receives the length without the custom data unit, always
  // within 0..frame.length().
  // Requires: Accepts(frame.id()).
  [[nodiscard]] bool Process(const H264Frame& frame, const FrameInformation** info,
                             int* render_length);

  // Whether a frame with |frame_id| may come next: it follows both ids
  // recorded so far.
  bool Accepts(uint32_t frame_id) const {
    return Follows(frame_id, last_decodable_frame_id_) &&
           Follows(frame_id, last_undecodable_frame_id_);
  }

  // Whether |frame_id| comes after |earlier| (true when |earlier| is none).
  static bool Follows(uint32_t frame_id, uint32_t earlier) {
    const uint32_t ahead = (frame_id - earlier) & kFrameIdMask;
    return earlier == kNoFrameId || (ahead != 0 && ahead < (kFrameIdMask + 1) / 2);
  }

  // The ids recorded so far, so that a caller can go back to them after
  // frames that turned out not to be the sender's (see the video player).
  struct Position {
    uint32_t last_decodable_frame_id = kNoFrameId;
    uint32_t last_undecodable_frame_id = kNoFrameId;
  };
  Position position() const { return {last_decodable_frame_id_, last_undecodable_frame_id_}; }
  void set_position(const Position& position) {
    last_decodable_frame_id_ = position.last_decodable_frame_id;
    last_undecodable_frame_id_ = position.last_undecodable_frame_id;
  }

  uint32_t last_decodable_frame_id() const { return last_decodable_frame_id_; }
  uint32_t last_undecodable_frame_id() const { return last_undecodable_frame_id_; }

 private:
  // Also tells whether a complete frame is a key frame.
  bool IsDecodable(const H264Frame& frame, const proto::VideoCustomData& custom_data,
                   bool* key_frame) const;

  uint32_t last_decodable_frame_id_ = kNoFrameId;
  uint32_t last_undecodable_frame_id_ = kNoFrameId;
  FrameInformation frame_information_;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_CONTENT_DECODER_H_
