// OpenSSL 3's AES-GCM open, the other library's figure beside BoringSSL's.
//
// The library links BoringSSL, whose symbols carry OpenSSL's names, so no
// program links OpenSSL too: its libcrypto.so.3 is loaded at run time with
// dlopen(RTLD_LOCAL | RTLD_DEEPBIND), which keeps its own references inside
// it, and called through dlsym. This header names no OpenSSL type; the one
// source file that includes OpenSSL's headers is built without BoringSSL's.
//
// Both ways are OpenSSL's best practice, the key schedule made once:
//  - kNonceOnly: per open, a re-initialisation with only the nonce, the tag
//    set, one update and the final check (the documented way);
//  - kParamsPass: the context kept in the opening direction with the prefix
//    as GCM's fixed nonce field; per open, the nonce's variable part and the
//    tag in one parameter pass, one update and the final check (fewer look-
//    ups inside OpenSSL 3, so usually the faster).
#ifndef BENCH_OPENSSL_GCM_OPENER_H_
#define BENCH_OPENSSL_GCM_OPENER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace cloud::zentrik::bench {

class OpenSslGcmOpener {
 public:
  enum class Way { kNonceOnly, kParamsPass };

  // Loads OpenSSL 3's libcrypto on first use and sets up AES-GCM with |key|
  // (16 or 32 bytes). Null, with the reason in |*error|, when the library
  // cannot be loaded or refuses the key.
  static std::unique_ptr<OpenSslGcmOpener> Create(const std::string& key, int tag_length,
                                                  uint32_t prefix, Way way, std::string* error);
  // OpenSSL's version text, or the reason it could not be loaded.
  static std::string Version();

  OpenSslGcmOpener(const OpenSslGcmOpener&) = delete;
  OpenSslGcmOpener& operator=(const OpenSslGcmOpener&) = delete;
  ~OpenSslGcmOpener();

  // Opens |ciphertext_length| bytes followed by the tag into |output| (which
  // may be |input|). True when the tag matched.
  bool Open(const uint8_t* input, int ciphertext_length, uint64_t nonce, uint8_t* output);

 private:
  OpenSslGcmOpener(void* ctx, int tag_length, uint32_t prefix, Way way);

  void* ctx_;  // EVP_CIPHER_CTX
  const int tag_length_;
  const Way way_;
  bool opening_ = false;
  uint8_t iv_[12] = {};
};

}  // namespace cloud::zentrik::bench

#endif  // BENCH_OPENSSL_GCM_OPENER_H_
