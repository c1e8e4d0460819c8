/*
 * Keeps one BoringSSL AEAD context and one 12-byte nonce buffer, both made in Init and reused by
 * each seal and open. Init writes the prefix into bytes 0..3; Seal and Open then go through
 * SetNonce, which overwrites bytes 4..11 and leaves the prefix in place. Seal and
 * SealWithNextNonce share the record of the last sealing nonce, which Open leaves alone. When the
 * library refuses an operation, its reason waits in the thread's error queue until
 * OpenSslErrorText turns it into log text.
 */
#include "media/common/aes_gcm_cryptor.h"

#include <openssl/aead.h>
#include <openssl/cipher.h>
#include <openssl/err.h>

#include "media/common/byte_io.h"
#include "media/common/logging.h"

// OpenSSL's headers carry the same names; only BoringSSL's have EVP_AEAD.
#if !defined(OPENSSL_IS_BORINGSSL)
#error "aes_gcm_cryptor.cc must be built against BoringSSL's headers"
#endif

namespace cloud::zentrik::media {
namespace {

constexpr unsigned int kMinTagLength = 8;
constexpr unsigned int kMaxTagLength = 16;

// Valid digits give 0..15, so a negative result can only mean a bad character: 'b' gives 1 + 10 =
// 11, 'g' gives -1.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A negative length would reach the library as a huge size_t: refused here,
// with the reason the library gives for an input it cannot take.
bool LengthsUsable(int input_length, int ad_length, int input_reason) {
  if (input_length < 0) {
    // Queues a reason, so the caller's log line names one instead of "No OpenSSL error."
    ERR_put_error(ERR_LIB_CIPHER, 0, input_reason, __FILE__, __LINE__);
    return false;
  }
  if (ad_length < 0) {
    ERR_put_error(ERR_LIB_CIPHER, 0, CIPHER_R_UNSUPPORTED_AD_SIZE, __FILE__, __LINE__);
    return false;
  }
  return true;
}

}  // namespace

AesGcmCryptor::AesGcmCryptor() = default;

AesGcmCryptor::~AesGcmCryptor() {
  if (aead_ctx_ != nullptr) EVP_AEAD_CTX_free(aead_ctx_);
}

// Arguments are checked before any member changes, so a refused call leaves the cryptor
// uninitialised and Init may be tried again.
bool AesGcmCryptor::Init(const std::string& key, unsigned int tag_length, NoncePrefix prefix) {
  if (initialized_) return true;

  const EVP_AEAD* aead = nullptr;
  if (key.size() == 16) {
    aead = EVP_aead_aes_128_gcm();
  } else if (key.size() == 32) {
    aead = EVP_aead_aes_256_gcm();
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
    EVP_AEAD_CTX_free(aead_ctx_);
    aead_ctx_ = nullptr;
  }
  // No direction: the one context seals and opens.
  aead_ctx_ =
      EVP_AEAD_CTX_new(aead, reinterpret_cast<const uint8_t*>(key.data()), key.size(), tag_length);
  if (aead_ctx_ == nullptr) {
    LOG(ERROR) << "EVP_AEAD_CTX_init failed: " << OpenSslErrorText();
    return false;
  }

  initialized_ = true;
  // last_nonce_ = 0 alone cannot tell "nothing sealed yet" from "sealed under 0"; this flag does,
  // and so lets the first seal use nonce 0.
  nonce_used_ = false;
  last_nonce_ = 0;
  tag_length_ = tag_length;
  full_nonce_length_ = EVP_AEAD_nonce_length(aead);
  // 4 + 8 = 12 bytes must fit, or SetNonce would write past the end of the buffer.
  CHECK(sizeof(NoncePrefix) + sizeof(Nonce) <= full_nonce_length_)
      << "Size of NoncePrefix plus Nonce exceeds max. allowed.";

  full_nonce_.reset(new uint8_t[full_nonce_length_]());
  ByteWriter(full_nonce_.get(), static_cast<int>(full_nonce_length_))
      .WriteLittleEndian32(0, prefix);
  return true;
}

// With prefix 1 and nonce 2 the buffer reads 01 00 00 00 02 00 00 00 00 00 00 00.
void AesGcmCryptor::SetNonce(Nonce nonce) {
  ByteWriter(full_nonce_.get(), static_cast<int>(full_nonce_length_))
      .WriteLittleEndian64(sizeof(NoncePrefix), nonce);
}

bool AesGcmCryptor::Seal(const uint8_t* input, int input_length, const uint8_t* ad, int ad_length,
                         Nonce nonce, uint8_t* output, int* output_length) {
  CHECK(initialized_) << "Not yet initialized.";
  if (!nonce_used_) {
    nonce_used_ = true;
  } else {
    CHECK(nonce > last_nonce_) << "Nonce not greater than the last used.";
  }
  // Recorded before the library runs, so a seal that fails has still used up its nonce.
  last_nonce_ = nonce;
  SetNonce(nonce);

  size_t sealed_length = 0;
  const bool ok =
      LengthsUsable(input_length, ad_length, CIPHER_R_UNSUPPORTED_INPUT_SIZE) &&
      EVP_AEAD_CTX_seal(aead_ctx_, output, &sealed_length,
                        static_cast<size_t>(input_length) + tag_length_, full_nonce_.get(),
                        full_nonce_length_, input, static_cast<size_t>(input_length), ad,
                        static_cast<size_t>(ad_length)) == 1;
  if (!ok) {
    LOG(ERROR) << "EVP_AEAD_CTX_seal failed: " << OpenSslErrorText();
    return false;
  }
  *output_length = static_cast<int>(sealed_length);
  return true;
}

bool AesGcmCryptor::SealWithNextNonce(const uint8_t* input, int input_length, const uint8_t* ad,
                                      int ad_length, Nonce* nonce, uint8_t* output,
                                      int* output_length) {
  CHECK(initialized_) << "Not yet initialized.";
  Nonce next = 0;
  if (nonce_used_) {
    // Adding 1 here would wrap to 0, which Seal's ordering check answers by ending the process.
    // Returning first also leaves |*nonce| unwritten.
    if (last_nonce_ == UINT64_MAX) {
      LOG(ERROR) << "Nonce can no longer be incremented.";
      return false;
    }
    next = last_nonce_ + 1;
  }
  // Written before the seal, so the caller learns the nonce even when Seal then fails.
  if (nonce != nullptr) *nonce = next;
  return Seal(input, input_length, ad, ad_length, next, output, output_length);
}

bool AesGcmCryptor::Open(const uint8_t* input, int input_length, const uint8_t* ad, int ad_length,
                         Nonce nonce, uint8_t* output, int* output_length) {
  CHECK(initialized_) << "Not yet initialized.";
  SetNonce(nonce);

  // The library itself refuses an input shorter than the tag.
  const int tag_length = static_cast<int>(tag_length_);
  size_t opened_length = 0;
  // The lengths are tested first because && stops before the casts to size_t. The room given for
  // output is input minus tag: 21 bytes with a 16-byte tag leave 5, and an input no longer than
  // the tag leaves 0 rather than a negative number.
  const bool ok =
      LengthsUsable(input_length, ad_length, CIPHER_R_BAD_DECRYPT) &&
      EVP_AEAD_CTX_open(
          aead_ctx_, output, &opened_length,
          input_length > tag_length ? static_cast<size_t>(input_length - tag_length) : 0,
          full_nonce_.get(), full_nonce_length_, input, static_cast<size_t>(input_length), ad,
          static_cast<size_t>(ad_length)) == 1;
  if (!ok) {
    LOG_LIMITED(ERROR) << "EVP_AEAD_CTX_open failed: " << OpenSslErrorText();
    // A line left out did not take the error: the next one must not report
    // this failure's reason.
    ERR_clear_error();
    return false;
  }
  *output_length = static_cast<int>(opened_length);
  return true;
}

// An empty result stands for bad text as well as for empty text; a caller that must tell them
// apart has to look at |text|.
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
  // Takes the oldest entry off the queue; the later ones are dropped below so that they cannot be
  // blamed for a later failure.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "No OpenSSL error.";
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace cloud::zentrik::media
