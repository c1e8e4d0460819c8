// The baseline of every AES-GCM figure: an open written directly against
// OpenSSL's EVP interface, with the key schedule set up once, under the
// library's nonce layout (prefix, then the 64-bit nonce, both little-endian).
#ifndef BENCH_BARE_GCM_OPENER_H_
#define BENCH_BARE_GCM_OPENER_H_

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace cloud::zentrik::bench {

class BareGcmOpener {
 public:
  // |key|: 16 raw key bytes (AES-128-GCM). Aborts when OpenSSL refuses it.
  BareGcmOpener(const std::string& key, int tag_length, uint32_t prefix) : tag_length_(tag_length) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr || ctx_ == nullptr ||
        EVP_DecryptInit_ex2(ctx_, cipher_, reinterpret_cast<const uint8_t*>(key.data()), nullptr,
                            nullptr) != 1) {
      std::abort();
    }
    for (int i = 0; i < 4; ++i) iv_[i] = static_cast<uint8_t>(prefix >> (8 * i));
  }
  BareGcmOpener(const BareGcmOpener&) = delete;
  BareGcmOpener& operator=(const BareGcmOpener&) = delete;
  ~BareGcmOpener() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }

  // Opens |ciphertext_length| bytes followed by the tag into |output| (which
  // may be |input|). True when the tag matched.
  bool Open(const uint8_t* input, int ciphertext_length, uint64_t nonce, uint8_t* output) {
    for (int i = 0; i < 8; ++i) iv_[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    int out_length = 0;
    int final_length = 0;
    return EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, iv_, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, tag_length_,
                               const_cast<uint8_t*>(input + ciphertext_length)) == 1 &&
           EVP_DecryptUpdate(ctx_, output, &out_length, input, ciphertext_length) == 1 &&
           EVP_DecryptFinal_ex(ctx_, output + out_length, &final_length) == 1;
  }

 private:
  const int tag_length_;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t iv_[12] = {};
};

}  // namespace cloud::zentrik::bench

#endif  // BENCH_BARE_GCM_OPENER_H_
