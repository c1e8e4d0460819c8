#include "server/live_encoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace cloud::zentrik::server {
namespace {

TEST(LiveEncoderTest, Placeholder) {
  LiveEncoder encoder{LiveEncoderOptions()};
  ASSERT_TRUE(encoder.Init());
  AccessUnit unit;
  ASSERT_TRUE(encoder.Encode(false, &unit));
  EXPECT_TRUE(unit.key_frame);
}

}  // namespace
}  // namespace cloud::zentrik::server
