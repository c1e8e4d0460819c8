// The baselines of every AES-GCM figure: a seal and an open written directly
// against BoringSSL's EVP_AEAD interface, its fastest way of calling (the
// context and its key schedule made once, then one call per message), under
// the library's nonce layout (prefix, then the 64-bit nonce, both
// little-endian).
#ifndef BENCH_BARE_GCM_OPENER_H_
#define BENCH_BARE_GCM_OPENER_H_

#include <openssl/aead.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace cloud::zentrik::bench {

class BareGcmOpener {
 public:
  // |key|: 16 or 32 raw key bytes. Aborts when the library refuses it.
  BareGcmOpener(const std::string& key, int tag_length, uint32_t prefix) : tag_length_(tag_length) {
    ctx_ = EVP_AEAD_CTX_new(key.size() == 32 ? EVP_aead_aes_256_gcm() : EVP_aead_aes_128_gcm(),
                            reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                            static_cast<size_t>(tag_length));
    if (ctx_ == nullptr) std::abort();
    for (int i = 0; i < 4; ++i) nonce_[i] = static_cast<uint8_t>(prefix >> (8 * i));
  }
  BareGcmOpener(const BareGcmOpener&) = delete;
  BareGcmOpener& operator=(const BareGcmOpener&) = delete;
  ~BareGcmOpener() { EVP_AEAD_CTX_free(ctx_); }

  // Opens |ciphertext_length| bytes followed by the tag into |output| (which
  // may be |input|). True when the tag matched.
  bool Open(const uint8_t* input, int ciphertext_length, uint64_t nonce, uint8_t* output) {
    SetNonce(nonce);
    size_t length = 0;
    return EVP_AEAD_CTX_open(ctx_, output, &length, static_cast<size_t>(ciphertext_length), nonce_,
                             sizeof(nonce_), input,
                             static_cast<size_t>(ciphertext_length + tag_length_), nullptr, 0) == 1;
  }

  // Seals |length| bytes of |input| into |output| (which may be |input|):
  // ciphertext, then the tag.
  bool Seal(const uint8_t* input, int length, uint64_t nonce, uint8_t* output) {
    SetNonce(nonce);
    size_t sealed_length = 0;
    return EVP_AEAD_CTX_seal(ctx_, output, &sealed_length,
                             static_cast<size_t>(length + tag_length_), nonce_, sizeof(nonce_),
                             input, static_cast<size_t>(length), nullptr, 0) == 1;
  }

 private:
  void SetNonce(uint64_t nonce) {
    for (int i = 0; i < 8; ++i) nonce_[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  }

  const int tag_length_;
  EVP_AEAD_CTX* ctx_ = nullptr;
  uint8_t nonce_[12] = {};
};

}  // namespace cloud::zentrik::bench

#endif  // BENCH_BARE_GCM_OPENER_H_
