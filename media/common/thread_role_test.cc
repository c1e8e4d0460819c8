#include "media/common/thread_role.h"

#include <gtest/gtest.h>

#include <thread>

namespace cloud::zentrik::media {
namespace {

// For the analysis an assertion lasts to the end of its scope: this one
// ends here.
void CheckReadOnly(const ThreadRole& role) { role.AssertReadOnly(); }

TEST(ThreadRoleTest, ARoleIsHeldFromEnterToLeave) {
  ThreadRole role;
  CheckReadOnly(role);
  {
    ScopedThreadRole held(&role);
    role.AssertHeld();
  }
  CheckReadOnly(role);
  ScopedThreadRole again(&role);
  role.AssertHeld();
}

#if ZENTRIK_DCHECK_IS_ON
// Only debug builds keep track of the holder (the arm64 emulation, which
// cannot start threads, runs a release build).
TEST(ThreadRoleTest, ARoleGivenUpMayBeTakenByAnotherThread) {
  ThreadRole role;
  { ScopedThreadRole held(&role); }
  std::thread([&role] {
    ScopedThreadRole held(&role);
    role.AssertHeld();
  }).join();
  role.AssertReadOnly();
}

// Each breaks on purpose a rule the compiler enforces, to show the checks
// that debug builds make as the code runs.
void TakeHeldRoleOnAnotherThread() NO_THREAD_SAFETY_ANALYSIS {
  ThreadRole role;
  role.Enter();
  std::thread([&role]() NO_THREAD_SAFETY_ANALYSIS { role.Enter(); }).join();
}
void TakeRoleTwice() NO_THREAD_SAFETY_ANALYSIS {
  ThreadRole role;
  role.Enter();
  role.Enter();
}
void AssertHeldOnAnotherThread() NO_THREAD_SAFETY_ANALYSIS {
  ThreadRole role;
  role.Enter();
  std::thread([&role] { role.AssertHeld(); }).join();
}
void ReadWhileHeld() NO_THREAD_SAFETY_ANALYSIS {
  ThreadRole role;
  role.Enter();
  role.AssertReadOnly();
}

TEST(ThreadRoleDeathTest, BrokenRulesAreFatalInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TakeHeldRoleOnAnotherThread(), "A thread took a role that another already holds.");
  EXPECT_DEATH(TakeRoleTwice(), "A thread took a role that it already holds.");
  EXPECT_DEATH(AssertHeldOnAnotherThread(), "Called on a thread that does not hold its role.");
  EXPECT_DEATH(ReadWhileHeld(), "Read while a thread holds its role.");
}
#endif

}  // namespace
}  // namespace cloud::zentrik::media
