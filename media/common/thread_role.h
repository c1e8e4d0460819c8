// A capability for state that one thread at a time works on, without a lock:
// the player's receive thread (from the start of a run to its end), the
// control streamer's caller (for one Connect, Send or Receive), a Java
// class's init native (while it caches its IDs).
//
// The thread that is to work on the state takes the role (Enter, or a
// ScopedThreadRole) and gives it up when done; members marked
// GUARDED_BY(role) and methods marked REQUIRES(role) may only be used in
// between, which clang checks at compile time. State that is written under
// the role once and only read afterwards is read after AssertReadOnly().
//
// In debug builds (ZENTRIK_DCHECK_IS_ON) the rules are also checked as the
// code runs: taking a role that another thread holds, AssertHeld() on a
// thread that does not hold it, and AssertReadOnly() while a thread holds
// it are fatal checks. In release builds a role is empty and every call is
// nothing. Taking a role does not wait: it is not a lock, it only says (and
// in debug builds checks) that the caller's own rules keep threads apart.
#ifndef MEDIA_COMMON_THREAD_ROLE_H_
#define MEDIA_COMMON_THREAD_ROLE_H_

#include <atomic>
#include <thread>

#include "media/common/logging.h"
#include "media/common/thread_annotations.h"

namespace cloud::zentrik::media {

class CAPABILITY("role") ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;
  virtual ~ThreadRole() = default;

  // Requires (checked in debug builds): no other thread holds the role, and
  // this one does not already.
  void Enter() ACQUIRE() {
#if ZENTRIK_DCHECK_IS_ON
    std::thread::id nobody;
    CHECK(holder_.compare_exchange_strong(nobody, std::this_thread::get_id()))
        << "A thread took a role that " << (nobody == std::this_thread::get_id() ? "it" : "another")
        << " already holds.";
#endif
  }
  // Requires: the calling thread holds the role.
  void Leave() RELEASE() {
#if ZENTRIK_DCHECK_IS_ON
    AssertHeld();
    holder_.store(std::thread::id());
#endif
  }

  // Checks in debug builds that the calling thread holds the role.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#if ZENTRIK_DCHECK_IS_ON
    CHECK(holder_.load() == std::this_thread::get_id())
        << "Called on a thread that does not hold its role.";
#endif
  }
  // Checks in debug builds that no thread holds the role now: what it
  // guards may be read.
  void AssertReadOnly() const ASSERT_SHARED_CAPABILITY(this) {
#if ZENTRIK_DCHECK_IS_ON
    CHECK(holder_.load() == std::thread::id()) << "Read while a thread holds its role.";
#endif
  }

 private:
#if ZENTRIK_DCHECK_IS_ON
  std::atomic<std::thread::id> holder_{};
#endif
};

// Holds |role| for its scope.
class SCOPED_CAPABILITY ScopedThreadRole {
 public:
  explicit ScopedThreadRole(ThreadRole* role) ACQUIRE(role) : role_(role) { role_->Enter(); }
  ScopedThreadRole(const ScopedThreadRole&) = delete;
  ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;
  ~ScopedThreadRole() RELEASE() { role_->Leave(); }

 private:
  ThreadRole* const role_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_THREAD_ROLE_H_
