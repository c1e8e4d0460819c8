// A value that one thread publishes and any thread may read at any time,
// without locks and without tearing: every Read returns exactly one of the
// values published, never parts of two.
//
// The publisher never waits. A reader copies the value and retries when a
// publication overlapped its copy (a sequence number, odd while a
// publication is under way, tells it), yielding after a few retries so that
// a publisher preempted mid-way gets to finish. Publications are a few dozen
// word stores, so a reader rarely retries at all.
//
// T is a plain record of 64-bit words (trivially copyable, size a multiple of
// 8). The words are atomics stored with release and loaded with acquire
// ordering, which keeps them between the two looks at the sequence number
// without fences (which ThreadSanitizer cannot follow): the class is free of
// data races in the language's sense, and on x86-64 every access is a plain
// move. On the 32-bit ABIs a word is still one access without a lock (an SSE
// move on x86, ldrexd/strexd on ARMv7, with GCC and clang alike), so nothing
// of libatomic is linked.
//
// Requires: one publisher at a time; successive publishers (if the thread
// changes) are ordered by the caller's own synchronisation.
#ifndef MEDIA_COMMON_SEQLOCK_SNAPSHOT_H_
#define MEDIA_COMMON_SEQLOCK_SNAPSHOT_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace cloud::zentrik::media {

template <typename T>
class SeqlockSnapshot {
  static_assert(std::is_trivially_copyable_v<T>, "published values are copied word by word");
  static_assert(sizeof(T) % sizeof(uint64_t) == 0, "published values are whole 64-bit words");

 public:
  // Holds a value-initialised T until the first Publish.
  SeqlockSnapshot() { Publish(T{}); }
  SeqlockSnapshot(const SeqlockSnapshot&) = delete;
  SeqlockSnapshot& operator=(const SeqlockSnapshot&) = delete;
  virtual ~SeqlockSnapshot() = default;

  void Publish(const T& value) {
    uint64_t words[kWords];
    std::memcpy(words, &value, sizeof(T));
    const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // Release: a reader that sees one of these words also sees the odd
    // sequence number stored before it.
    for (int i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  T Read() const {
    uint64_t words[kWords];
    for (int attempt = 1;; ++attempt) {
      const uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        // Acquire: the second look at the sequence number below cannot move
        // above these loads.
        for (int i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) break;
      }
      if (attempt % kSpinsBeforeYield == 0) std::this_thread::yield();
    }
    T value;
    std::memcpy(&value, words, sizeof(T));
    return value;
  }

 private:
  static constexpr int kWords = static_cast<int>(sizeof(T) / sizeof(uint64_t));
  static constexpr int kSpinsBeforeYield = 16;

  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_SEQLOCK_SNAPSHOT_H_
