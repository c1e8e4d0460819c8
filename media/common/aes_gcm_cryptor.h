// AES-GCM sealing and opening with a prefixed, counting nonce.
//
// Every 12-byte GCM nonce is a 4-byte NoncePrefix, fixed at Init, followed by
// an 8-byte Nonce counter, both little-endian:
//
//    0       4                              12
//   +-------+-------------------------------+
//   |prefix |            nonce              |
//   +-------+-------------------------------+
//
// A 16-byte key selects AES-128-GCM, a 32-byte key AES-256-GCM. The tag is the
// GCM tag truncated to the tag length given at Init (8..16 bytes) and sits
// directly after the ciphertext, which is as long as the plaintext.
//
// Sealing nonces strictly increase: one cryptor never seals twice under the
// same nonce, and a nonce counts as used once a seal has started, whether or
// not it succeeds. Opening accepts nonces in any order.
//
// The AEAD context (BoringSSL's EVP_AEAD, key schedule and tag length) is set
// up once at Init and serves both directions; a seal or an open only writes
// the nonce and runs the cipher, without allocating. The caller owns every byte
// range passed in and must size outputs (input + tag for Seal, input - tag
// for Open). Library failures are logged and returned as false; calling Seal
// or Open before a successful Init, or sealing under a nonce not above the
// last one, is a fatal check. Not thread-safe: one owner thread.
#ifndef MEDIA_COMMON_AES_GCM_CRYPTOR_H_
#define MEDIA_COMMON_AES_GCM_CRYPTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct evp_aead_ctx_st EVP_AEAD_CTX;

namespace cloud::zentrik::media {

using NoncePrefix = uint32_t;
using Nonce = uint64_t;

// Direction of the channel packet and signal cryptors built on this class.
enum Mode { kUninitializedMode = 0, kEncryptorMode = 1, kDecryptorMode = 2 };

class AesGcmCryptor {
 public:
  AesGcmCryptor();
  AesGcmCryptor(const AesGcmCryptor&) = delete;
  AesGcmCryptor& operator=(const AesGcmCryptor&) = delete;
  virtual ~AesGcmCryptor();

  // |key| holds the raw key bytes (16 or 32). A second Init on an initialised
  // cryptor changes nothing and returns true. Logs the reason on failure.
  [[nodiscard]] bool Init(const std::string& key, unsigned int tag_length, NoncePrefix prefix);

  // Seals |input| under |nonce| into |output| (ciphertext then tag) and sets
  // |*output_length| to input_length + tag length. |output| may equal
  // |input|. |ad| may be null when ad_length is 0.
  // Requires: Init succeeded; nonce > the last sealing nonce, if any.
  [[nodiscard]] bool Seal(const uint8_t* input, int input_length, const uint8_t* ad, int ad_length,
                          Nonce nonce, uint8_t* output, int* output_length);

  // Seals under 0 for the first seal after Init, else the last nonce + 1;
  // reports the nonce in |*nonce| when not null. Fails without sealing once
  // the counter is exhausted.
  [[nodiscard]] bool SealWithNextNonce(const uint8_t* input, int input_length, const uint8_t* ad,
                                       int ad_length, Nonce* nonce, uint8_t* output,
                                       int* output_length);

  // Verifies and decrypts |input| (ciphertext then tag) into |output| and sets
  // |*output_length| to input_length - tag length. On failure the content of
  // |output| is unspecified. Does not touch the sealing nonce sequence.
  [[nodiscard]] bool Open(const uint8_t* input, int input_length, const uint8_t* ad, int ad_length,
                          Nonce nonce, uint8_t* output, int* output_length);

  bool initialized() const { return initialized_; }
  unsigned int tag_length() const { return tag_length_; }

 private:
  friend class AesGcmCryptorPeer;

  void SetNonce(Nonce nonce);

  bool initialized_ = false;
  EVP_AEAD_CTX* aead_ctx_ = nullptr;
  unsigned int tag_length_ = 0;
  std::unique_ptr<uint8_t[]> full_nonce_;
  size_t full_nonce_length_ = 0;
  bool nonce_used_ = false;
  Nonce last_nonce_ = 0;
};

// Hexadecimal text (0-9, a-f, A-F, two digits per byte, high digit first) to
// bytes. Odd length or any other character gives an empty result.
std::string HexStringToBytes(const std::string& text);

// The earliest error of this thread's crypto library error queue as one line,
// or "No OpenSSL error."; clears the queue.
std::string OpenSslErrorText();

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_AES_GCM_CRYPTOR_H_
