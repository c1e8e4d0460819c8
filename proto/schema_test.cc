#include <gtest/gtest.h>

#include "proto/control.pb.h"
#include "proto/video.pb.h"

namespace cloud::zentrik::proto {
namespace {

TEST(SchemaTest, EmptySignalIsZeroBytes) {
  Signal signal;
  EXPECT_EQ(signal.SerializeAsString(), "");
}

}  // namespace
}  // namespace cloud::zentrik::proto
