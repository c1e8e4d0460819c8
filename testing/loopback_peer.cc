/*
 * Plays the remote end of a UDP conversation on the loopback interface, with raw datagrams or
 * encrypted signals. Receive stores the sender's address in sender_, and Reply sends there, so a
 * reply follows a receive. ReceiveSignal and ReplySignal add decryption and encryption on top of
 * these two and need InitSignals first. ParseEnvelopeTail reads the unencrypted end of an envelope
 * without any key.
 */
#include "testing/loopback_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::testing {
namespace {

constexpr int kMaxDatagramLength = 65536;
constexpr int kMaxReplyLength = 2048;

template <typename T>
T ReadLittleEndian(const std::string& bytes, size_t offset) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The cast to uint8_t comes first because a plain char may be negative and would spread its
    // sign into the higher bytes. The bytes 34 12 read as 0x1234.
    value |= static_cast<T>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

}  // namespace

bool ParseEnvelopeTail(const std::string& envelope, size_t associated_data_length,
                       EnvelopeTail* tail) {
  // This check keeps the unsigned subtractions below from wrapping on a short envelope.
  if (envelope.size() < associated_data_length + media::kSignalEnvelopeOverhead) return false;
  // The tail is a 4-byte prefix, an 8-byte nonce, then the associated data. With 100 bytes and 10
  // of associated data, the prefix is at 78, the nonce at 82 and the data at 90.
  const size_t nonce_offset = envelope.size() - associated_data_length - 8;
  tail->prefix = ReadLittleEndian<media::NoncePrefix>(envelope, nonce_offset - 4);
  tail->nonce = ReadLittleEndian<media::Nonce>(envelope, nonce_offset);
  tail->associated_data = envelope.substr(envelope.size() - associated_data_length);
  return true;
}

LoopbackPeer::LoopbackPeer(int port) {
  socket_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (socket_fd_ < 0) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // With port 0 the system picks a free port at bind, so getsockname reads the real one back into
  // address.
  if (bind(socket_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(socket_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Close();
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() { Close(); }

int LoopbackPeer::sender_port() const { return ntohs(sender_.sin_port); }

void LoopbackPeer::Close() {
  if (socket_fd_ >= 0) close(socket_fd_);
  // Resetting the descriptor makes a second Close harmless and lets later calls return false.
  socket_fd_ = -1;
}

bool LoopbackPeer::Receive(int timeout_ms, std::string* datagram) {
  if (socket_fd_ < 0) return false;
  pollfd entry = {socket_fd_, POLLIN, 0};
  int ready;
  do {
    // An interrupted poll starts again with the full timeout, so the total wait can exceed
    // timeout_ms.
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  std::vector<char> storage(kMaxDatagramLength);
  socklen_t length = sizeof(sender_);
  // Readiness from poll does not guarantee a datagram, so MSG_DONTWAIT keeps this call from
  // blocking past the timeout. An empty datagram counts as received.
  const ssize_t count = recvfrom(socket_fd_, storage.data(), storage.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender_), &length);
  if (count < 0) return false;
  datagram->assign(storage.data(), static_cast<size_t>(count));
  return true;
}

int LoopbackPeer::Drain(int quiet_ms) {
  // Ends only after a gap of quiet_ms, so steady traffic keeps it going. Each drained datagram
  // also moves sender_.
  int count = 0;
  std::string ignored;
  while (Receive(quiet_ms, &ignored)) ++count;
  return count;
}

bool LoopbackPeer::Reply(const std::string& datagram) {
  if (socket_fd_ < 0 || sender_.sin_family != AF_INET) return false;
  const ssize_t sent = sendto(socket_fd_, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<const sockaddr*>(&sender_), sizeof(sender_));
  return sent == static_cast<ssize_t>(datagram.size());
}

bool LoopbackPeer::InitSignals(const std::string& key, media::NoncePrefix open_prefix,
                               media::NoncePrefix seal_prefix) {
  encryptor_ = std::make_unique<media::SignalCryptor>();
  decryptor_ = std::make_unique<media::SignalCryptor>();
  // Each direction has its own prefix. If the encryptor fails, the decryptor is left without Init
  // although both pointers are set.
  return encryptor_->Init(media::kEncryptorMode, key, seal_prefix,
                          media::ClockBasedInitialNonce(seal_prefix)) &&
         decryptor_->Init(media::kDecryptorMode, key, open_prefix, 0);
}

bool LoopbackPeer::ReceiveSignal(int timeout_ms, size_t associated_data_length,
                                 proto::Signal* signal, std::string* envelope) {
  std::string datagram;
  if (!Receive(timeout_ms, &datagram)) return false;
  // Copied before decryption, so the caller gets the raw bytes even when decryption fails or
  // InitSignals was not called.
  if (envelope != nullptr) *envelope = datagram;
  if (decryptor_ == nullptr) return false;
  media::ByteBuffer input(reinterpret_cast<uint8_t*>(datagram.data()),
                          static_cast<int>(datagram.size()));
  return decryptor_->Decrypt(&input, static_cast<int>(datagram.size()),
                             static_cast<unsigned int>(associated_data_length), signal, nullptr);
}

bool LoopbackPeer::ReplySignal(const proto::Signal& signal) {
  if (encryptor_ == nullptr) return false;
  std::vector<uint8_t> storage(kMaxReplyLength);
  media::ByteBuffer output(storage.data(), static_cast<int>(storage.size()));
  int length = 0;
  if (!encryptor_->Encrypt(signal, &output, &length)) return false;
  // Only the first length bytes of storage hold the envelope; the rest is unused room.
  return Reply(std::string(reinterpret_cast<const char*>(storage.data()), length));
}

}  // namespace cloud::zentrik::testing
