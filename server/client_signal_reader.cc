/*
 * Turns one received datagram into a Signal, then judges whether a registration may be accepted.
 * Read parses directly when there is no decryptor; otherwise it derives the associated data from
 * the trailing bytes, opens the envelope and checks its nonce against the replay window. The
 * with_client_id result of Read belongs with that same signal and is passed on to Accepts. Each
 * Read resets the replay flag, so replayed() speaks only of the latest call.
 */
#include "server/client_signal_reader.h"

#include <openssl/crypto.h>

#include <cstring>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/logging.h"

namespace cloud::zentrik::server {

namespace {

// The nonce prefixes the two channels' clients seal with.
constexpr media::NoncePrefix kVideoPlayerPrefix = 2;
constexpr media::NoncePrefix kControlStreamerPrefix = 4;

}  // namespace

ClientSignalReader::ClientSignalReader(const std::string& client_id, const std::string& key_text,
                                       media::SignalCryptor* decryptor, media::NoncePrefix prefix)
    : client_id_(client_id),
      key_bytes_(media::HexStringToBytes(key_text)),
      decryptor_(decryptor),
      prefix_(prefix) {}

bool ClientSignalReader::EndsWithClientId(const uint8_t* data, int length) const {
  // The length test must come first: it keeps the comparison from starting before |data| and
  // leaves room for a whole envelope ahead of the id.
  const size_t id_length = client_id_.size();
  return length >= 0 && static_cast<size_t>(length) >= id_length + media::kSignalEnvelopeOverhead &&
         std::memcmp(data + length - id_length, client_id_.data(), id_length) == 0;
}

bool ClientSignalReader::Read(uint8_t* data, int length, proto::Signal* signal,
                              bool* with_client_id, bool* newest) {
  signal->Clear();
  *with_client_id = false;
  replayed_ = false;
  if (newest != nullptr) *newest = true;
  if (decryptor_ == nullptr) {
    if (!signal->ParseFromArray(data, length)) {
      LOG(WARNING) << "Ignored a datagram of " << length << " bytes: not a Signal.";
      return false;
    }
    return true;
  }
  *with_client_id = EndsWithClientId(data, length);
  const unsigned int associated_data_length =
      *with_client_id ? static_cast<unsigned int>(client_id_.size()) : 0;
  // The envelope's prefix, read before opening may overwrite the bytes:
  // ciphertext | tag (16) | prefix (4, little-endian) | nonce (8) | id.
  media::NoncePrefix prefix = 0;
  // With a 36-byte id and 100 bytes received this is 100 - 36 - 12 = 52: prefix at 52 to 55, nonce
  // at 56 to 63, id from 64. It can be negative for a short datagram, so it is used only under
  // has_prefix.
  const int prefix_at = length - static_cast<int>(associated_data_length) - 12;
  const bool has_prefix =
      length >= static_cast<int>(associated_data_length) + media::kSignalEnvelopeOverhead;
  if (has_prefix) {
    for (int i = 3; i >= 0; --i) prefix = prefix << 8 | data[prefix_at + i];
  }
  media::ByteBuffer input(data, length);
  if (!decryptor_->Decrypt(&input, length, associated_data_length, signal, nullptr)) {
    // The prefix of a datagram that did not open is unproven, so it only chooses the wording of
    // the warning. A reader built with prefix 0 skips the distinction.
    const bool other_channel = has_prefix && prefix_ != 0 && prefix != prefix_ &&
                               (prefix == kVideoPlayerPrefix || prefix == kControlStreamerPrefix);
    if (other_channel) {
      LOG_LIMITED(WARNING) << "Ignored a datagram of " << length << " bytes: sealed for the "
                           << (prefix == kVideoPlayerPrefix ? "video" : "control")
                           << " channel (nonce prefix " << prefix
                           << "): the client has the video and control ports swapped.";
    } else {
      LOG_LIMITED(WARNING) << "Ignored a datagram of " << length
                           << " bytes: it does not open (another key, or damaged bytes).";
    }
    return false;
  }
  // Asked only after the envelope has opened, so damaged or foreign datagrams do not touch the
  // window. Decrypt has filled |signal| by now, hence the clearing on refusal.
  if (!window_.Accept(decryptor_->last_opened_nonce(), newest)) {
    signal->Clear();
    replayed_ = true;
    LOG_LIMITED(WARNING) << "Ignored a replayed signal: its nonce was seen before or is older "
                            "than the replay window.";
    return false;
  }
  return true;
}

bool ClientSignalReader::KeyMatches(const std::string& key_text) const {
  if (key_bytes_.empty()) return true;  // nothing to compare with
  const std::string key = media::HexStringToBytes(key_text);
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both sides; its time
  // does not depend on where the bytes differ.
  return key.size() == key_bytes_.size() &&
         CRYPTO_memcmp(key.data(), key_bytes_.data(), key.size()) == 0;
}

bool ClientSignalReader::Accepts(const proto::Signal& signal, bool with_client_id) const {
  if (signal.payload_case() != proto::Signal::kRegister) {
    LOG(WARNING) << "Ignored a signal that is not a registration (case " << signal.payload_case()
                 << ").";
    return false;
  }
  const proto::Register& registration = signal.register_();
  if (registration.client_id() != client_id_) {
    LOG(WARNING) << "Ignored a registration with another client id.";
    return false;
  }
  // On a clear channel Read reports false for the id, so this test must apply to sealed channels
  // only.
  if (decryptor_ != nullptr && !with_client_id) {
    LOG(WARNING) << "Ignored a registration not sealed with the client id.";
    return false;
  }
  if (registration.has_key() && !KeyMatches(registration.key())) {
    LOG(WARNING) << "Ignored a registration with a wrong key.";
    return false;
  }
  return true;
}

}  // namespace cloud::zentrik::server
