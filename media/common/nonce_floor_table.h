// The highest nonce a receiver accepted under each of the last few keys, so
// that a receiver made later in the same process under one of those keys
// takes only newer envelopes from the same sender: the control streamer
// keeps one for the server's replies (NonceFloorTable::ServerReplies()), so
// that a RegisterAck or Shutdown recorded before a new streamer existed
// cannot decide its Connect.
//
// Keys are told apart by a fingerprint (a SHA-256 of the key bytes under a
// label of this use): the table holds no key. It remembers kCapacity keys;
// a key beyond them takes the place of the one least recently used, whose
// receivers then start afresh. Nothing survives the process.
//
// Thread-safe: a mutex guards the table; it is taken once per Connect and
// once per signal accepted, never on the video path.
#ifndef MEDIA_COMMON_NONCE_FLOOR_TABLE_H_
#define MEDIA_COMMON_NONCE_FLOOR_TABLE_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "media/common/aes_gcm_cryptor.h"

namespace cloud::zentrik::media {

class NonceFloorTable {
 public:
  static constexpr int kCapacity = 8;
  using Fingerprint = std::array<uint8_t, 16>;

  // The fingerprint of the raw |key| bytes.
  static Fingerprint FingerprintOf(const std::string& key);

  // The table of the server's replies to every control streamer of the
  // process.
  static NonceFloorTable& ServerReplies();

  NonceFloorTable() = default;
  NonceFloorTable(const NonceFloorTable&) = delete;
  NonceFloorTable& operator=(const NonceFloorTable&) = delete;

  // The highest nonce recorded under |key|; false when there is none.
  [[nodiscard]] bool Highest(const Fingerprint& key, Nonce* highest);
  // Records |nonce| as accepted under |key| (a lower one than recorded
  // changes nothing).
  void Record(const Fingerprint& key, Nonce nonce);

 private:
  struct Entry {
    bool used = false;
    Fingerprint key = {};
    Nonce highest = 0;
    // When the entry was last looked at or recorded, in uses of the table.
    uint64_t last_use = 0;
  };

  std::mutex mutex_;
  // Guarded by mutex_.
  std::array<Entry, kCapacity> entries_;
  uint64_t uses_ = 0;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_NONCE_FLOOR_TABLE_H_
