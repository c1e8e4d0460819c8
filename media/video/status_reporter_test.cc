/*
 * Checks the reporter through the messages it hands out: their initial values, the stamp, what
 * resets and what persists between reports, and the limits of the byte count. Two tests drive a
 * fake clock so that stamps can be compared exactly. The others use the default clock, where a
 * stamp can at most be bracketed by readings taken around it.
 */
#include "media/video/status_reporter.h"

#include <gtest/gtest.h>

#include <limits>

#include "media/common/clock.h"
#include "testing/fake_clock.h"

namespace cloud::zentrik::media::video {
namespace {

TEST(StatusReporterTest, FirstReportCarriesEveryFieldAtItsInitialValue) {
  // Stamped in nanoseconds with the resolution of a microsecond.
  testing::FakeClock clock;
  // 1234567891 ns is 1234567 whole microseconds, so the stamp is 1234567000 and the last 891 ns
  // are gone.
  clock.SetNanos(1234567891);
  StatusReporter reporter(clock);
  reporter.SetFrameIds(0xFFFFFFFFu, 0xFFFFFFFFu);
  proto::VideoStatus report = reporter.TakeReport();

  EXPECT_TRUE(report.has_report_time());
  EXPECT_EQ(report.report_time(), 1234567000);
  EXPECT_TRUE(report.has_last_decodable_frame_id());
  EXPECT_TRUE(report.has_last_undecodable_frame_id());
  EXPECT_TRUE(report.has_loss());
  EXPECT_TRUE(report.has_bytes_received());
  EXPECT_EQ(report.last_decodable_frame_id(), 0xFFFFFFFFu);
  EXPECT_EQ(report.last_undecodable_frame_id(), 0xFFFFFFFFu);
  EXPECT_FALSE(report.loss());
  EXPECT_EQ(report.bytes_received(), 0);
}

TEST(StatusReporterTest, ReportWrittenInPlaceReplacesThePreviousOne) {
  testing::FakeClock clock(5000000);
  StatusReporter reporter(clock);
  proto::Signal signal;
  reporter.AddBytes(540);
  reporter.MarkLoss();
  reporter.SetFrameIds(7, 6);
  reporter.TakeReport(signal.mutable_video_status());
  const proto::VideoStatus& first = signal.video_status();
  EXPECT_EQ(first.report_time(), 5000000000);
  EXPECT_EQ(first.bytes_received(), 540);
  EXPECT_TRUE(first.loss());
  EXPECT_EQ(first.last_decodable_frame_id(), 7u);
  EXPECT_EQ(first.last_undecodable_frame_id(), 6u);

  // The next report overwrites every field, as a fresh copy would be.
  reporter.SetFrameIds(9, 6);
  // 5000000 + 33334 = 5033334 microseconds, which gives the stamp 5033334000 expected below.
  clock.AdvanceMicros(33334);
  reporter.TakeReport(signal.mutable_video_status());
  EXPECT_EQ(signal.video_status().report_time(), 5033334000);
  // Nothing was added and the fake clock stood still since the report above, so this fresh copy
  // must match it byte for byte. A figure left over from the first report, such as the 540 bytes,
  // would make the two serializations differ.
  proto::VideoStatus expected = reporter.TakeReport();
  EXPECT_EQ(signal.video_status().SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(signal.video_status().bytes_received(), 0);
  EXPECT_TRUE(signal.video_status().has_loss());
  EXPECT_FALSE(signal.video_status().loss());
  EXPECT_EQ(signal.video_status().last_decodable_frame_id(), 9u);
}

// On the real clock by default.
TEST(StatusReporterTest, BytesAndLossResetAfterEachReportIdsStay) {
  StatusReporter reporter;
  // Read before the report is taken, this is the lower bound of its stamp; a second reading
  // afterwards gives the upper bound.
  const int64_t before = MonotonicMicros() * 1000;
  reporter.AddBytes(540);
  reporter.AddBytes(300);
  reporter.MarkLoss();
  reporter.SetFrameIds(12, 10);
  proto::VideoStatus first = reporter.TakeReport();
  EXPECT_EQ(first.bytes_received(), 840);
  EXPECT_TRUE(first.loss());
  EXPECT_EQ(first.last_decodable_frame_id(), 12u);
  EXPECT_EQ(first.last_undecodable_frame_id(), 10u);
  EXPECT_GE(first.report_time(), before);
  EXPECT_LE(first.report_time(), MonotonicMicros() * 1000);

  proto::VideoStatus second = reporter.TakeReport();
  EXPECT_EQ(second.bytes_received(), 0);
  EXPECT_FALSE(second.loss());
  EXPECT_TRUE(second.has_loss());
  EXPECT_TRUE(second.has_bytes_received());
  EXPECT_EQ(second.last_decodable_frame_id(), 12u);
  EXPECT_EQ(second.last_undecodable_frame_id(), 10u);
  // Equality is allowed because both reports may fall within the same microsecond.
  EXPECT_GE(second.report_time(), first.report_time());

  // Only the copies handed out are stamped, and serialized they hold all five.
  proto::Signal signal;
  *signal.mutable_video_status() = second;
  proto::Signal parsed;
  // Parsing back shows that false and 0 travel on the wire as present fields instead of being
  // dropped as defaults.
  ASSERT_TRUE(parsed.ParseFromString(signal.SerializeAsString()));
  EXPECT_TRUE(parsed.video_status().has_loss());
  EXPECT_TRUE(parsed.video_status().has_bytes_received());
  EXPECT_TRUE(parsed.video_status().has_report_time());
}

TEST(StatusReporterTest, ByteCountSaturatesInsteadOfOverflowing) {
  StatusReporter reporter;
  // The count stands 10 below the limit, so the next 540 bytes would pass it by 530.
  reporter.AddBytes(std::numeric_limits<int32_t>::max() - 10);
  reporter.AddBytes(540);
  EXPECT_EQ(reporter.TakeReport().bytes_received(), std::numeric_limits<int32_t>::max());
  // Zero is the smallest accepted count. It also shows that a saturated count starts again from 0
  // after its report.
  reporter.AddBytes(0);
  EXPECT_EQ(reporter.TakeReport().bytes_received(), 0);
}

TEST(StatusReporterDeathTest, NegativeByteCount) {
  StatusReporter reporter;
  // The expected text ties the death to this check, so a crash for another reason does not pass.
  EXPECT_DEATH(reporter.AddBytes(-1), "Check failed: num_additional_bytes >= 0 ");
}

}  // namespace
}  // namespace cloud::zentrik::media::video
