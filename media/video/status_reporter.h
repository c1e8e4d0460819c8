// Accumulates the figures of the per-frame VideoStatus report between two
// reports: the content decoder's two frame ids, whether loss occurred and
// how many channel packet bytes were taken. Every report carries fields 1 to
// 5; field 1 is the clock's microseconds times 1000 (the monotonic clock
// unless the owner passes another).
//
// Used on the video player's thread only.
#ifndef MEDIA_VIDEO_STATUS_REPORTER_H_
#define MEDIA_VIDEO_STATUS_REPORTER_H_

#include <cstdint>

#include "media/common/clock.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::media::video {

class StatusReporter {
 public:
  // |clock| stamps the reports; it must outlive the reporter.
  explicit StatusReporter(const Clock& clock = Clock::Real());
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;
  virtual ~StatusReporter() = default;

  // Adds to the byte count of the next report; saturates at the int32 limit.
  // Requires: num_additional_bytes >= 0.
  void AddBytes(int num_additional_bytes);
  void MarkLoss();
  void SetFrameIds(uint32_t last_decodable, uint32_t last_undecodable);

  // A stamped copy of the accumulated figures; loss and bytes start again
  // from false and 0, the frame ids stay.
  [[nodiscard]] proto::VideoStatus TakeReport();
  // The same, written over |*report| (e.g. the video_status of the Signal
  // that carries it), so that no message is built and copied per frame.
  void TakeReport(proto::VideoStatus* report);

 private:
  const Clock* const clock_;
  proto::VideoStatus status_;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_STATUS_REPORTER_H_
