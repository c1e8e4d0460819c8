// Seals a Signal into one datagram (the sealed signal envelope) or opens one.
//
// Envelope of a serialized Signal of N bytes with A bytes of associated data:
//
//   0          N          N+16     N+20           N+28         N+28+A
//   +----------+----------+--------+--------------+------------+
//   |ciphertext| GCM tag  | prefix |    nonce     | assoc. data|
//   |          | 16 bytes | 4, LE  |    8, LE     |  in clear  |
//   +----------+----------+--------+--------------+------------+
//
// The twelve bytes at N + 16 are the GCM nonce of the seal. The associated
// data is authenticated but not encrypted, and the envelope carries no length
// for it: the receiver must know A beforehand. The decryptor ignores the
// prefix bytes and completes the nonce with its own prefix.
//
// An encryptor seals its first envelope under the initial nonce given to Init
// and every later one under the next nonce; a nonce once handed to the cipher
// is never offered again, even when that seal failed.
//
// Encrypt writes into the caller's buffer from its start (the position is
// neither used nor changed) without allocating. Decrypt reads from the start
// of the caller's buffer and keeps an owned plaintext array that grows only
// when a larger plaintext arrives. Failures are logged and return false and
// leave the cryptor usable; using a cryptor in the wrong mode (or one whose
// Init failed) is a fatal check. Not thread-safe: one owner thread.
#ifndef MEDIA_COMMON_SIGNAL_CRYPTOR_H_
#define MEDIA_COMMON_SIGNAL_CRYPTOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"

namespace cloud::zentrik::proto {
class Signal;
}  // namespace cloud::zentrik::proto

namespace cloud::zentrik::media {

constexpr int kSignalTagLength = 16;
constexpr int kSignalEnvelopeOverhead = 28;

// The first nonce of a new signal encryptor: the low 32 bits of
// |clock|'s NowMillis() in the upper half, 0 in the lower half. Its upper half is
// made strictly greater than that of the previous value returned for the same
// prefix in this process, so that two encryptors created in the same
// millisecond never share a nonce. Thread-safe.
Nonce ClockBasedInitialNonce(NoncePrefix prefix, const Clock& clock = Clock::Real());

class SignalCryptor {
 public:
  SignalCryptor();
  SignalCryptor(const SignalCryptor&) = delete;
  SignalCryptor& operator=(const SignalCryptor&) = delete;
  virtual ~SignalCryptor();

  // |key| holds the raw key bytes. On failure the cryptor stays uninitialised
  // and must not be used.
  [[nodiscard]] bool Init(Mode mode, const std::string& key, NoncePrefix prefix,
                          Nonce initial_nonce);

  // Writes the envelope to the start of |output|'s storage and its length to
  // |*envelope_length|. Requires: encryptor mode.
  [[nodiscard]] bool Encrypt(const proto::Signal& signal, const std::string& associated_data,
                             ByteBuffer* output, int* envelope_length);
  [[nodiscard]] bool Encrypt(const proto::Signal& signal, ByteBuffer* output, int* envelope_length);

  // Opens the |input_length|-byte envelope at the start of |input|'s storage,
  // whose last |associated_data_length| bytes are associated data, into
  // |*signal|; copies the associated data to |*associated_data| when it is not
  // null and the length is not 0. Requires: decryptor mode.
  [[nodiscard]] bool Decrypt(ByteBuffer* input, int input_length,
                             unsigned int associated_data_length, proto::Signal* signal,
                             std::string* associated_data);
  [[nodiscard]] bool Decrypt(ByteBuffer* input, int input_length, proto::Signal* signal);

  // The nonce of the envelope that the last successful Decrypt opened (0
  // before the first), for the owner's replay window: opening itself puts
  // no order on nonces.
  Nonce last_opened_nonce() const { return last_opened_nonce_; }

  Mode mode() const { return mode_; }

 private:
  friend class SignalCryptorPeer;

  Mode mode_ = kUninitializedMode;
  NoncePrefix nonce_prefix_ = 0;
  Nonce initial_nonce_ = 0;
  bool use_initial_nonce_ = true;
  Nonce last_opened_nonce_ = 0;
  AesGcmCryptor cryptor_;
  std::unique_ptr<ByteBuffer> plaintext_buffer_;
  std::unique_ptr<uint8_t[]> plaintext_storage_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_SIGNAL_CRYPTOR_H_
