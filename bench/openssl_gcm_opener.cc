/*
 * Decrypts AES-GCM messages through a libcrypto found at run time. A table of function pointers is
 * filled once per process and shared by all openers; its error text decides whether any pointer
 * may be called. Create makes a context holding the expanded key, and each Open then supplies only
 * a nonce and tag before decrypting. The 12-byte IV lives in the object, its first 4 bytes fixed
 * at construction and the other 8 rewritten per call, so one opener must not be used by two
 * threads at once.
 */
#include "bench/openssl_gcm_opener.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#if defined(OPENSSL_IS_BORINGSSL)
#error "openssl_gcm_opener.cc must see OpenSSL 3's headers, not BoringSSL's"
#endif

namespace cloud::zentrik::bench {
namespace {

// The entry points used, typed by OpenSSL's own declarations.
struct OpenSsl {
  // decltype does not evaluate its operand, so naming these functions leaves no reference for the
  // linker to resolve.
  decltype(&::OpenSSL_version) version = nullptr;
  decltype(&::EVP_CIPHER_fetch) cipher_fetch = nullptr;
  decltype(&::EVP_CIPHER_free) cipher_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) ctx_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) ctx_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) ctx_ctrl = nullptr;
  decltype(&::EVP_CIPHER_CTX_set_params) ctx_set_params = nullptr;
  decltype(&::EVP_DecryptInit_ex2) decrypt_init = nullptr;
  decltype(&::EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final = nullptr;
  decltype(&::OSSL_PARAM_construct_octet_string) param_octet_string = nullptr;
  decltype(&::OSSL_PARAM_construct_end) param_end = nullptr;
  std::string error;  // why loading failed; empty when it worked
};

template <typename Function>
bool Find(void* handle, const char* name, Function* function, std::string* error) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  // Only the first missing name is recorded; later failures leave the message as it is.
  if (*function == nullptr && error->empty()) error->assign("libcrypto.so.3 lacks ").append(name);
  return *function != nullptr;
}

const OpenSsl& Library() {
  // The static is initialised once, even with concurrent first callers, and a failed load is
  // remembered rather than retried.
  static const OpenSsl library = [] {
    OpenSsl l;
    // Kept loaded for the rest of the process.
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
      const char* reason = dlerror();
      l.error = reason != nullptr ? reason : "dlopen(libcrypto.so.3) failed";
      return l;
    }
    // Every lookup runs even after one fails. A single null pointer leaves the error non-empty,
    // which makes Create return before calling through the table.
    std::string* e = &l.error;
    Find(handle, "OpenSSL_version", &l.version, e);
    Find(handle, "EVP_CIPHER_fetch", &l.cipher_fetch, e);
    Find(handle, "EVP_CIPHER_free", &l.cipher_free, e);
    Find(handle, "EVP_CIPHER_CTX_new", &l.ctx_new, e);
    Find(handle, "EVP_CIPHER_CTX_free", &l.ctx_free, e);
    Find(handle, "EVP_CIPHER_CTX_ctrl", &l.ctx_ctrl, e);
    Find(handle, "EVP_CIPHER_CTX_set_params", &l.ctx_set_params, e);
    Find(handle, "EVP_DecryptInit_ex2", &l.decrypt_init, e);
    Find(handle, "EVP_DecryptUpdate", &l.decrypt_update, e);
    Find(handle, "EVP_DecryptFinal_ex", &l.decrypt_final, e);
    Find(handle, "OSSL_PARAM_construct_octet_string", &l.param_octet_string, e);
    Find(handle, "OSSL_PARAM_construct_end", &l.param_end, e);
    return l;
  }();
  return library;
}

EVP_CIPHER_CTX* Context(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

}  // namespace

std::unique_ptr<OpenSslGcmOpener> OpenSslGcmOpener::Create(const std::string& key, int tag_length,
                                                           uint32_t prefix, Way way,
                                                           std::string* error) {
  const OpenSsl& l = Library();
  if (!l.error.empty()) {
    *error = l.error;
    return nullptr;
  }
  // Any size other than 32 selects AES-128. The key's length is not passed on, so the caller must
  // supply exactly 16 or 32 bytes.
  EVP_CIPHER* cipher =
      l.cipher_fetch(nullptr, key.size() == 32 ? "AES-256-GCM" : "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = l.ctx_new();
  // The key is expanded here without an IV; later initialisations pass a null key to reuse it.
  const bool ok = cipher != nullptr && ctx != nullptr &&
                  l.decrypt_init(ctx, cipher, reinterpret_cast<const uint8_t*>(key.data()), nullptr,
                                 nullptr) == 1;
  if (cipher != nullptr) l.cipher_free(cipher);  // the context keeps its own reference
  if (!ok) {
    if (ctx != nullptr) l.ctx_free(ctx);
    *error = "OpenSSL refused the AES-GCM set-up";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. The opener now owns the context.
  return std::unique_ptr<OpenSslGcmOpener>(new OpenSslGcmOpener(ctx, tag_length, prefix, way));
}

std::string OpenSslGcmOpener::Version() {
  const OpenSsl& l = Library();
  return l.error.empty() ? l.version(OPENSSL_VERSION) : l.error;
}

OpenSslGcmOpener::OpenSslGcmOpener(void* ctx, int tag_length, uint32_t prefix, Way way)
    : ctx_(ctx), tag_length_(tag_length), way_(way) {
  // Least significant byte first: prefix 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) iv_[i] = static_cast<uint8_t>(prefix >> (8 * i));
}

OpenSslGcmOpener::~OpenSslGcmOpener() { Library().ctx_free(Context(ctx_)); }

bool OpenSslGcmOpener::Open(const uint8_t* input, int ciphertext_length, uint64_t nonce,
                            uint8_t* output) {
  const OpenSsl& l = Library();
  EVP_CIPHER_CTX* ctx = Context(ctx_);
  // Also little-endian: nonce 0x0102 gives iv_[4] = 02, iv_[5] = 01 and zeros after.
  for (int i = 0; i < 8; ++i) iv_[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  // The cast only satisfies parameter types that lack const; the tag is read, not written.
  uint8_t* tag = const_cast<uint8_t*>(input + ciphertext_length);
  int length = 0;
  int final_length = 0;
  bool ok = true;
  if (way_ == Way::kNonceOnly) {
    ok = l.decrypt_init(ctx, nullptr, nullptr, iv_, nullptr) == 1 &&
         l.ctx_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag_length_, tag) == 1;
  } else {
    // Runs on the first open and after a failed one. The fixed field must be set before OpenSSL
    // accepts the variable part below.
    if (!opening_) {
      ok = l.decrypt_init(ctx, nullptr, nullptr, iv_, nullptr) == 1 &&
           l.ctx_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, 4, iv_) == 1;
      opening_ = ok;
    }
    const OSSL_PARAM params[] = {
        l.param_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, static_cast<size_t>(tag_length_)),
        l.param_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, iv_ + 4, 8), l.param_end()};
    ok = ok && l.ctx_set_params(ctx, params) == 1;
  }
  // Plaintext is written before the final call compares the tag, so the output must be discarded
  // when this returns false.
  ok = ok && l.decrypt_update(ctx, output, &length, input, ciphertext_length) == 1 &&
       l.decrypt_final(ctx, output + length, &final_length) == 1;
  // Whatever state a failure left, the next open starts from a whole set-up.
  if (!ok) opening_ = false;
  return ok;
}

}  // namespace cloud::zentrik::bench
