/*
 * Packs a signal, its tag, the nonce and optional clear-text associated data into one buffer, and
 * takes such a buffer apart again. Encrypt serializes straight into the caller's storage and seals
 * there in place, while Decrypt opens into an array of its own and parses from that. Init must
 * succeed first and fixes which of the two directions an instance serves. Across calls an instance
 * carries the flag for the unspent initial nonce and the last opened nonce. ClockBasedInitialNonce
 * shares its per-prefix table across the whole process.
 */
#include "media/common/signal_cryptor.h"

#include <atomic>
#include <cstring>

#include "media/common/byte_io.h"
#include "media/common/clock.h"
#include "media/common/logging.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::media {
namespace {

// Offsets behind the N ciphertext bytes.
constexpr int kPrefixOffset = kSignalTagLength;
constexpr int kNonceOffset = kPrefixOffset + sizeof(NoncePrefix);
static_assert(kNonceOffset + sizeof(Nonce) == kSignalEnvelopeOverhead,
              "tag, prefix and nonce make up the envelope overhead");

// The last clock-based value handed out, per prefix. Prefixes beyond the
// table share its last slot, which keeps their sequences increasing too.
constexpr size_t kTrackedPrefixes = 8;
// Static storage starts at zero, so the first call for a slot takes the clock's value whenever
// that is positive.
std::atomic<int64_t> g_last_initial_millis[kTrackedPrefixes];

}  // namespace

Nonce ClockBasedInitialNonce(NoncePrefix prefix, const Clock& clock) {
  std::atomic<int64_t>& last =
      g_last_initial_millis[prefix < kTrackedPrefixes ? prefix : kTrackedPrefixes - 1];
  const int64_t now = clock.NowMillis();
  int64_t previous = last.load(std::memory_order_relaxed);
  int64_t chosen;
  do {
    // With the clock at 5000 and 5000 already handed out, this picks 5001. A clock that stepped
    // back to 4000 would also give 5001. When another thread wins the exchange, previous is
    // reloaded and the choice is made again.
    chosen = previous < now ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, chosen, std::memory_order_relaxed));
  return static_cast<Nonce>(static_cast<uint32_t>(chosen)) << 32;
}

SignalCryptor::SignalCryptor() = default;

SignalCryptor::~SignalCryptor() = default;

bool SignalCryptor::Init(Mode mode, const std::string& key, NoncePrefix prefix,
                         Nonce initial_nonce) {
  // The embedded cryptor keeps its first key and prefix; so must the envelope.
  if (mode_ != kUninitializedMode) return true;
  // mode_ changes only after the cipher has accepted the key, so a failed Init can be called
  // again, whereas a repeated Init after a success returns true and ignores its arguments.
  if (!cryptor_.Init(key, kSignalTagLength, prefix)) {
    mode_ = kUninitializedMode;
    return false;
  }
  initial_nonce_ = initial_nonce;
  mode_ = mode;
  nonce_prefix_ = prefix;
  use_initial_nonce_ = true;
  return true;
}

bool SignalCryptor::Encrypt(const proto::Signal& signal, const std::string& associated_data,
                            ByteBuffer* output, int* envelope_length) {
  CHECK(mode_ == kEncryptorMode) << "Not yet initialized or not in encryptor mode.";
  const size_t signal_length = signal.ByteSizeLong();
  const size_t total = signal_length + associated_data.size() + kSignalEnvelopeOverhead;
  // Done in size_t before the narrowing casts below: a total that passes is at most the int
  // capacity, so each part fits an int too. A 100-byte signal with 5 bytes of associated data
  // needs 133.
  if (total > static_cast<size_t>(output->capacity())) {
    LOG(ERROR) << "Failed to encrypt: Length of the output would exceed the "
               << "capacity of the backing buffer.";
    return false;
  }
  const int n = static_cast<int>(signal_length);
  const int ad_length = static_cast<int>(associated_data.size());
  uint8_t* data = output->data();
  const ByteWriter envelope(data, static_cast<int>(total));

  envelope.WriteLittleEndian32(n + kPrefixOffset, nonce_prefix_);
  const uint8_t* ad = nullptr;
  if (ad_length > 0) {
    // The cipher reads the associated data from its place in the envelope, so the bytes
    // authenticated are the very ones sent.
    std::memcpy(data + n + kSignalEnvelopeOverhead, associated_data.data(), ad_length);
    ad = data + n + kSignalEnvelopeOverhead;
  }
  // Relies on the sizes cached by ByteSizeLong above, so the signal must not change in between.
  // Until the seal succeeds the buffer holds no valid envelope, and on a false return
  // envelope_length is left as it was.
  signal.SerializeWithCachedSizesToArray(data);

  int sealed_length = 0;
  Nonce nonce = initial_nonce_;
  bool sealed;
  if (use_initial_nonce_) {
    // Once handed to the cipher the initial nonce is spent, even if the seal
    // fails: the next envelope moves on to the next nonce.
    use_initial_nonce_ = false;
    sealed = cryptor_.Seal(data, n, ad, ad_length, nonce, data, &sealed_length);
  } else {
    sealed = cryptor_.SealWithNextNonce(data, n, ad, ad_length, &nonce, data, &sealed_length);
  }
  if (!sealed) {
    LOG(ERROR) << "Failed to encrypt.";
    return false;
  }
  // The prefix and nonce sit at fixed offsets behind a 16-byte tag, so any other sealed length
  // would not match the layout.
  if (sealed_length != n + kSignalTagLength) {
    LOG(ERROR) << "Failed to encrypt: Incorrect ciphertext length.";
    return false;
  }
  // Written after the seal because SealWithNextNonce reports the nonce it used only then.
  envelope.WriteLittleEndian64(n + kNonceOffset, nonce);
  *envelope_length = static_cast<int>(total);
  return true;
}

bool SignalCryptor::Encrypt(const proto::Signal& signal, ByteBuffer* output, int* envelope_length) {
  return Encrypt(signal, std::string(), output, envelope_length);
}

bool SignalCryptor::Decrypt(ByteBuffer* input, int input_length,
                            unsigned int associated_data_length, proto::Signal* signal,
                            std::string* associated_data) {
  CHECK(mode_ == kDecryptorMode) << "Not yet initialized or not in decryptor mode.";
  // Compared in 64 bits so that no length can wrap around; a length beyond the
  // buffer would read past it.
  const int64_t length = input_length;
  const int64_t ad_length = associated_data_length;
  // This also refuses negative lengths, since the minimum is 28. For 133 bytes with 5 of
  // associated data, 100 bytes of plaintext remain.
  if (length < ad_length + kSignalEnvelopeOverhead || length > input->capacity()) {
    LOG_LIMITED(ERROR) << "Failed to decrypt: Invalid input length.";
    return false;
  }
  const uint8_t* data = input->data();
  const int plaintext_length = static_cast<int>(length - ad_length - kSignalEnvelopeOverhead);
  const int sealed_length = plaintext_length + kSignalTagLength;
  const uint8_t* ad = ad_length > 0 ? data + (length - ad_length) : nullptr;
  const Nonce nonce = ByteReader(data, static_cast<int>(length))
                          .ReadLittleEndian64(plaintext_length + kNonceOffset);

  // The null test gives even an empty plaintext an array on first use. Moving the storage below
  // keeps its heap address, so the buffer's pointer stays valid.
  if (plaintext_buffer_ == nullptr || plaintext_buffer_->capacity() < plaintext_length) {
    std::unique_ptr<uint8_t[]> storage(new uint8_t[plaintext_length]);
    plaintext_buffer_ = std::make_unique<ByteBuffer>(storage.get(), plaintext_length);
    plaintext_storage_ = std::move(storage);
  }

  int opened_length = 0;
  if (!cryptor_.Open(data, sealed_length, ad, static_cast<int>(ad_length), nonce,
                     plaintext_storage_.get(), &opened_length)) {
    LOG_LIMITED(ERROR) << "Failed to decrypt.";
    return false;
  }
  // A failed parse can leave the signal partly filled, so a caller that reuses it should clear it,
  // as ReceiveSignal does.
  if (!signal->ParseFromArray(plaintext_storage_.get(), opened_length)) {
    LOG_LIMITED(ERROR) << "Failed to decrypt: Failed to parse signal from array.";
    return false;
  }
  if (ad_length > 0 && associated_data != nullptr) {
    associated_data->assign(reinterpret_cast<const char*>(ad), static_cast<size_t>(ad_length));
  }
  // Set only once everything has succeeded, so a rejected envelope leaves the previous nonce in
  // place.
  last_opened_nonce_ = nonce;
  return true;
}

bool SignalCryptor::Decrypt(ByteBuffer* input, int input_length, proto::Signal* signal) {
  return Decrypt(input, input_length, 0, signal, nullptr);
}

}  // namespace cloud::zentrik::media
