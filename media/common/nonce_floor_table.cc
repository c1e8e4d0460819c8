/*
 * Remembers per-key nonce maxima in a small fixed array that is scanned linearly under one mutex.
 * Callers reduce the key bytes to a fingerprint first, then pass it to Record and Highest. Both
 * stamp a matching entry from one shared counter, and those stamps decide which entry a new key
 * replaces.
 */
#include "media/common/nonce_floor_table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace cloud::zentrik::media {

NonceFloorTable::Fingerprint NonceFloorTable::FingerprintOf(const std::string& key) {
  static constexpr char kLabel[] = "zentrik nonce floor";
  SHA256_CTX context;
  SHA256_Init(&context);
  // sizeof counts the terminating zero, so 20 label bytes come before the key.
  SHA256_Update(&context, kLabel, sizeof(kLabel));
  SHA256_Update(&context, key.data(), key.size());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  Fingerprint fingerprint;
  std::memcpy(fingerprint.data(), digest, fingerprint.size());
  return fingerprint;
}

NonceFloorTable& NonceFloorTable::ServerReplies() {
  // Never destroyed: streamers may outlive static destruction.
  static NonceFloorTable* const table = new NonceFloorTable();
  return *table;
}

bool NonceFloorTable::Highest(const Fingerprint& key, Nonce* highest) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.used && entry.key == key) {
      entry.last_use = ++uses_;
      *highest = entry.highest;
      return true;
    }
  }
  // A miss leaves *highest and the use counter unchanged.
  return false;
}

void NonceFloorTable::Record(const Fingerprint& key, Nonce nonce) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The candidate is only written after the loop, because the key may still sit in a later entry.
  Entry* slot = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.used && entry.key == key) {
      entry.highest = std::max(entry.highest, nonce);
      entry.last_use = ++uses_;
      return;
    }
    // An unused entry first, else the least recently used.
    if (slot->used && (!entry.used || entry.last_use < slot->last_use)) slot = &entry;
  }
  slot->used = true;
  slot->key = key;
  // Assigned without a maximum: a replaced entry's nonce belonged to another key.
  slot->highest = nonce;
  slot->last_use = ++uses_;
}

}  // namespace cloud::zentrik::media
