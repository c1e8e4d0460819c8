#include "media/common/aes_gcm_cryptor.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "media/common/logging.h"

namespace cloud::zentrik::media {
namespace {

constexpr unsigned int kMinTagLength = 8;
constexpr unsigned int kMaxTagLength = 16;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The error text of a failed library call. Some failures (a wrong tag in
// particular) leave the queue empty; name them rather than print nothing.
std::string FailureText(int reason) {
  if (ERR_peek_error() == 0) ERR_raise(ERR_LIB_EVP, reason);
  return OpenSslErrorText();
}

}  // namespace

AesGcmCryptor::AesGcmCryptor() = default;

AesGcmCryptor::~AesGcmCryptor() {
  if (aead_ctx_ != nullptr) EVP_CIPHER_CTX_free(aead_ctx_);
}

bool AesGcmCryptor::Init(const std::string& key, unsigned int tag_length, NoncePrefix prefix) {
  if (initialized_) return true;

  const char* cipher_name = nullptr;
  if (key.size() == 16) {
    cipher_name = "AES-128-GCM";
  } else if (key.size() == 32) {
    cipher_name = "AES-256-GCM";
  } else {
    LOG(ERROR) << "Supports 128-bit and 256-bit keys only.";
    return false;
  }
  if (tag_length > kMaxTagLength) {
    LOG(ERROR) << "Tag length greater than the max. allowed.";
    return false;
  }
  if (tag_length < kMinTagLength) {
    LOG(ERROR) << "Tag length less than the min. allowed.";
    return false;
  }

  if (aead_ctx_ != nullptr) {
    EVP_CIPHER_CTX_free(aead_ctx_);
    aead_ctx_ = nullptr;
  }
  // The key schedule is computed here, once. GCM runs the block cipher in the
  // encrypt direction both ways, so later operations switch direction and set
  // only the nonce.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool set_up = cipher != nullptr && ctx != nullptr &&
                      EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const uint8_t*>(key.data()),
                                          nullptr, nullptr) == 1;
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  if (!set_up) {
    LOG(ERROR) << "EVP_AEAD_CTX_init failed: " << OpenSslErrorText();
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  aead_ctx_ = ctx;
  opening_ = false;

  initialized_ = true;
  nonce_used_ = false;
  last_nonce_ = 0;
  tag_length_ = tag_length;
  full_nonce_length_ = static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(aead_ctx_));
  CHECK(sizeof(NoncePrefix) + sizeof(Nonce) <= full_nonce_length_)
      << "Size of NoncePrefix plus Nonce exceeds max. allowed.";

  full_nonce_.reset(new uint8_t[full_nonce_length_]());
  for (size_t i = 0; i < sizeof(NoncePrefix); ++i) {
    full_nonce_[i] = static_cast<uint8_t>(prefix >> (8 * i));
  }
  return true;
}

void AesGcmCryptor::SetNonce(Nonce nonce) {
  uint8_t* field = full_nonce_.get() + sizeof(NoncePrefix);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // One store instead of eight: the field is the counter's own byte order.
  std::memcpy(field, &nonce, sizeof(Nonce));
#else
  for (size_t i = 0; i < sizeof(Nonce); ++i) field[i] = static_cast<uint8_t>(nonce >> (8 * i));
#endif
}

bool AesGcmCryptor::Seal(const uint8_t* input, int input_length, const uint8_t* ad, int ad_length,
                         Nonce nonce, uint8_t* output, int* output_length) {
  CHECK(initialized_) << "Not yet initialized.";
  if (!nonce_used_) {
    nonce_used_ = true;
  } else {
    CHECK(nonce > last_nonce_) << "Nonce not greater than the last used.";
  }
  last_nonce_ = nonce;
  SetNonce(nonce);

  int length = 0;
  int final_length = 0;
  opening_ = false;
  bool ok = EVP_EncryptInit_ex2(aead_ctx_, nullptr, nullptr, full_nonce_.get(), nullptr) == 1;
  if (ok && ad_length != 0) {
    ok = EVP_EncryptUpdate(aead_ctx_, nullptr, &length, ad, ad_length) == 1;
  }
  if (ok) ok = EVP_EncryptUpdate(aead_ctx_, output, &length, input, input_length) == 1;
  if (ok) ok = EVP_EncryptFinal_ex(aead_ctx_, output + length, &final_length) == 1;
  if (ok) {
    length += final_length;
    ok = EVP_CIPHER_CTX_ctrl(aead_ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length_),
                             output + length) == 1;
  }
  if (!ok) {
    LOG(ERROR) << "EVP_AEAD_CTX_seal failed: " << FailureText(EVP_R_INVALID_OPERATION);
    return false;
  }
  *output_length = length + static_cast<int>(tag_length_);
  return true;
}

bool AesGcmCryptor::SealWithNextNonce(const uint8_t* input, int input_length, const uint8_t* ad,
                                      int ad_length, Nonce* nonce, uint8_t* output,
                                      int* output_length) {
  CHECK(initialized_) << "Not yet initialized.";
  Nonce next = 0;
  if (nonce_used_) {
    if (last_nonce_ == UINT64_MAX) {
      LOG(ERROR) << "Nonce can no longer be incremented.";
      return false;
    }
    next = last_nonce_ + 1;
  }
  if (nonce != nullptr) *nonce = next;
  return Seal(input, input_length, ad, ad_length, next, output, output_length);
}

bool AesGcmCryptor::Open(const uint8_t* input, int input_length, const uint8_t* ad, int ad_length,
                         Nonce nonce, uint8_t* output, int* output_length) {
  CHECK(initialized_) << "Not yet initialized.";
  const int tag_length = static_cast<int>(tag_length_);
  if (input_length < tag_length) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_LENGTH);
    LOG_LIMITED(ERROR) << "EVP_AEAD_CTX_open failed: " << OpenSslErrorText();
    return false;
  }
  SetNonce(nonce);

  const int ciphertext_length = input_length - tag_length;
  int length = 0;
  int final_length = 0;
  bool ok = true;
  if (!opening_) {
    ok = EVP_DecryptInit_ex2(aead_ctx_, nullptr, nullptr, full_nonce_.get(), nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(aead_ctx_, EVP_CTRL_GCM_SET_IV_FIXED,
                             static_cast<int>(sizeof(NoncePrefix)), full_nonce_.get()) == 1;
    opening_ = ok;
  }
  // The variable part of the nonce and the expected tag in one pass.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                        const_cast<uint8_t*>(input + ciphertext_length),
                                        static_cast<size_t>(tag_length)),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV,
                                        full_nonce_.get() + sizeof(NoncePrefix),
                                        full_nonce_length_ - sizeof(NoncePrefix)),
      OSSL_PARAM_construct_end()};
  if (ok) ok = EVP_CIPHER_CTX_set_params(aead_ctx_, params) == 1;
  if (ok && ad_length != 0) {
    ok = EVP_DecryptUpdate(aead_ctx_, nullptr, &length, ad, ad_length) == 1;
  }
  if (ok) ok = EVP_DecryptUpdate(aead_ctx_, output, &length, input, ciphertext_length) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(aead_ctx_, output + length, &final_length) == 1;
  if (!ok) {
    // Start from a whole initialisation again, whatever state the failure
    // left the context in.
    opening_ = false;
    LOG_LIMITED(ERROR) << "EVP_AEAD_CTX_open failed: " << FailureText(EVP_R_BAD_DECRYPT);
    return false;
  }
  *output_length = length + final_length;
  return true;
}

std::string HexStringToBytes(const std::string& text) {
  if (text.size() % 2 != 0) return std::string();
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::string();
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  return bytes;
}

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "No OpenSSL error.";
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace cloud::zentrik::media
