#include "server/key_frame_requester.h"

#include <gtest/gtest.h>

#include <vector>

namespace cloud::zentrik::server {
namespace {

constexpr uint32_t kNone = KeyFrameRequester::kNoFrame;

proto::VideoStatus Report(uint32_t decodable, uint32_t undecodable, bool loss = true) {
  proto::VideoStatus status;
  status.set_last_decodable_frame_id(decodable);
  status.set_last_undecodable_frame_id(undecodable);
  status.set_loss(loss);
  return status;
}

TEST(KeyFrameRequesterTest, OnlyAWithheldFrameNewerThanTheLastDecodableOneIsALossReport) {
  struct Case {
    const char* what;
    uint32_t decodable;
    uint32_t undecodable;
    bool loss;
    bool loss_report;
  };
  const Case cases[] = {
      {"nothing withheld yet", 4, kNone, false, false},
      {"a loss the repair packets mended", 4, kNone, true, false},
      {"an old withheld frame before the last decodable one", 9, 6, true, false},
      {"the frame just withheld", 6, 7, true, true},
      {"withheld before anything was decodable", kNone, 0, true, true},
      {"withheld for a lost reference, no loss flag", 6, 8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyFrameRequester requester;
    EXPECT_EQ(requester.OnReport(Report(c.decodable, c.undecodable, c.loss)), c.loss_report);
    EXPECT_EQ(requester.key_frame_requested(), c.loss_report);
    EXPECT_EQ(requester.loss_reports(), c.loss_report ? 1 : 0);
  }
  KeyFrameRequester requester;
  EXPECT_FALSE(requester.OnReport(proto::VideoStatus()));  // fields absent
}

TEST(KeyFrameRequesterTest, AnswersOncePerKeyFrameAndAgainWhenTheKeyFrameItselfIsWithheld) {
  KeyFrameRequester requester;
  requester.OnFrameSent(0, true);
  for (uint32_t id = 1; id <= 5; ++id) requester.OnFrameSent(id, false);
  EXPECT_FALSE(requester.key_frame_requested());

  // Frame 3 is withheld, and the dependent 4 and 5 after it.
  EXPECT_TRUE(requester.OnReport(Report(2, 3)));
  EXPECT_TRUE(requester.key_frame_requested());
  EXPECT_TRUE(requester.OnReport(Report(2, 4)));
  requester.OnFrameSent(6, true);  // the answer
  EXPECT_FALSE(requester.key_frame_requested());
  // Reports about frames sent before the answer: mended by it.
  EXPECT_TRUE(requester.OnReport(Report(2, 5)));
  EXPECT_FALSE(requester.key_frame_requested());
  // The same frame again, and an older one: not new.
  EXPECT_FALSE(requester.OnReport(Report(2, 5)));
  EXPECT_FALSE(requester.OnReport(Report(2, 4)));
  EXPECT_EQ(requester.loss_reports(), 3);

  // The key frame itself is withheld: it is answered again.
  requester.OnFrameSent(7, false);
  EXPECT_TRUE(requester.OnReport(Report(2, 6)));
  EXPECT_TRUE(requester.key_frame_requested());
  // A scheduled key frame sent meanwhile answers it as well.
  requester.OnFrameSent(8, true);
  EXPECT_FALSE(requester.key_frame_requested());
  EXPECT_TRUE(requester.OnReport(Report(2, 7)));
  EXPECT_FALSE(requester.key_frame_requested());
  // After the stream recovered, a new loss asks again.
  EXPECT_FALSE(requester.OnReport(Report(9, 7, false)));
  EXPECT_TRUE(requester.OnReport(Report(9, 10)));
  EXPECT_TRUE(requester.key_frame_requested());
  EXPECT_EQ(requester.loss_reports(), 6);
}

}  // namespace
}  // namespace cloud::zentrik::server
