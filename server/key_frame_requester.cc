#include "server/key_frame_requester.h"

namespace cloud::zentrik::server {

bool KeyFrameRequester::OnReport(const proto::VideoStatus& status) {
  if (!status.has_last_undecodable_frame_id()) return false;
  const uint32_t withheld = status.last_undecodable_frame_id();
  const uint32_t decodable =
      status.has_last_decodable_frame_id() ? status.last_decodable_frame_id() : kNoFrame;
  if (withheld == kNoFrame || (decodable != kNoFrame && decodable > withheld)) return false;
  if (newest_withheld_ != kNoFrame && withheld <= newest_withheld_) return false;
  newest_withheld_ = withheld;
  ++loss_reports_;
  if (last_key_frame_ == kNoFrame || withheld >= last_key_frame_) requested_ = true;
  return true;
}

void KeyFrameRequester::OnFrameSent(uint32_t frame_id, bool key_frame) {
  if (!key_frame) return;
  last_key_frame_ = frame_id;
  requested_ = false;
}

}  // namespace cloud::zentrik::server
