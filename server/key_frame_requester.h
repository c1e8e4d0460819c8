// Decides, from the client's VideoStatus reports, when the sender should
// answer a loss with a key frame.
//
// A report shows a withheld frame when its last undecodable frame is newer
// than its last decodable one: the client lost more of that frame's packets
// than the repair packets could rebuild, or the frame depends on one it
// lost. The loss flag alone does not say that, as it is also set for losses
// the repair packets mended. Every withheld frame newer than all reported
// before counts as a loss report.
//
// A loss report asks for a key frame unless the withheld frame is older than
// the last key frame sent: that key frame, already on its way, mends it. A
// key frame therefore answers only a report about itself or a later frame,
// and such a report leaves the client after the key frame reached it, at
// least one round trip after the key frame went out. That bounds the answers
// to one key frame per round trip without estimating the round trip, and
// without holding back an answer when the key frame itself was lost.
//
// Frame ids are block ids (below 2^24). Single-threaded.
#ifndef SERVER_KEY_FRAME_REQUESTER_H_
#define SERVER_KEY_FRAME_REQUESTER_H_

#include <cstdint>

#include "proto/control.pb.h"

namespace cloud::zentrik::server {

class KeyFrameRequester {
 public:
  static constexpr uint32_t kNoFrame = 0xFFFFFFFF;

  // Reads one report. Returns true when it is a loss report; sets the
  // request when the report asks for a key frame.
  bool OnReport(const proto::VideoStatus& status);
  // The frame |frame_id| went out; |key_frame| when it was one (asked for or
  // not), which clears the request.
  void OnFrameSent(uint32_t frame_id, bool key_frame);

  // Whether the next frame should be a key frame.
  bool key_frame_requested() const { return requested_; }
  int64_t loss_reports() const { return loss_reports_; }

 private:
  uint32_t newest_withheld_ = kNoFrame;
  uint32_t last_key_frame_ = kNoFrame;
  bool requested_ = false;
  int64_t loss_reports_ = 0;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_KEY_FRAME_REQUESTER_H_
