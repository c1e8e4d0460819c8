/*
 * Gathers stream figures in one long-lived message and hands out stamped copies of it. The setters
 * touch that message alone, so a caller updates the ids, bytes and loss first and takes the report
 * last.
 */
#include "media/video/status_reporter.h"

#include <limits>

#include "media/common/logging.h"
#include "media/video/content_decoder.h"

namespace cloud::zentrik::media::video {

// Each figure is set explicitly, even to false or 0, so that its presence bit is on in a report
// taken before anything happened.
StatusReporter::StatusReporter(const Clock& clock) : clock_(&clock) {
  status_.set_last_decodable_frame_id(ContentDecoder::kNoFrameId);
  status_.set_last_undecodable_frame_id(ContentDecoder::kNoFrameId);
  status_.set_loss(false);
  status_.set_bytes_received(0);
}

void StatusReporter::AddBytes(int num_additional_bytes) {
  CHECK(num_additional_bytes >= 0);
  // Summed in 64 bits, as 2147483637 + 540 would overflow int32 before the clamp to 2147483647.
  const int64_t total = static_cast<int64_t>(status_.bytes_received()) + num_additional_bytes;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  status_.set_bytes_received(static_cast<int32_t>(total < kMax ? total : kMax));
}

void StatusReporter::MarkLoss() { status_.set_loss(true); }

void StatusReporter::SetFrameIds(uint32_t last_decodable, uint32_t last_undecodable) {
  status_.set_last_decodable_frame_id(last_decodable);
  status_.set_last_undecodable_frame_id(last_undecodable);
}

proto::VideoStatus StatusReporter::TakeReport() {
  proto::VideoStatus report;
  TakeReport(&report);
  return report;
}

void StatusReporter::TakeReport(proto::VideoStatus* report) {
  *report = status_;
  report->set_report_time(clock_->NowMicros() * 1000);
  status_.set_loss(false);
  status_.set_bytes_received(0);
}

}  // namespace cloud::zentrik::media::video
