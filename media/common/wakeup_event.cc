/*
 * Keeps a wake-up in the counter of an eventfd: Signal adds one, which makes the descriptor
 * readable, and Drain reads the counter, which sets it back to zero. Several signals before a
 * Drain therefore merge into one wake-up. Without a descriptor both calls do nothing.
 */
#include "media/common/wakeup_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "media/common/logging.h"

namespace cloud::zentrik::media {
namespace {

int CreateEventDescriptor() {
  // Without EFD_NONBLOCK, a Drain with no signal pending would block.
  const int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (descriptor < 0) {
    LOG(ERROR) << "Failed to create a wake-up event: " << std::strerror(errno);
  }
  return descriptor;
}

}  // namespace

WakeupEvent::WakeupEvent() : descriptor_(CreateEventDescriptor()) {}

WakeupEvent::~WakeupEvent() {
  if (descriptor_ >= 0) close(descriptor_);
}

void WakeupEvent::Signal() {
  if (descriptor_ < 0) return;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(descriptor_, &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
  // EAGAIN means the counter is already at its maximum: still readable.
}

bool WakeupEvent::Drain() {
  if (descriptor_ < 0) return false;
  uint64_t count = 0;
  ssize_t got;
  do {
    got = read(descriptor_, &count, sizeof(count));
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof(count));
}

}  // namespace cloud::zentrik::media
