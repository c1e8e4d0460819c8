// The far end of a UDP association for tests: a datagram socket bound to
// 127.0.0.1 (port 0 picks a free one) that receives and sends datagrams with
// time-outs and can seal and open Signals like the server does.
//
// It uses the POSIX calls directly, not the library's UdpSocket, so that a
// test of a socket owner does not check that owner against itself. Every
// receive is bounded by its time-out. Replies go to the sender of the last
// datagram received. One thread at a time.
#ifndef TESTING_LOOPBACK_PEER_H_
#define TESTING_LOOPBACK_PEER_H_

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "media/common/aes_gcm_cryptor.h"

namespace cloud::zentrik::proto {
class Signal;
}  // namespace cloud::zentrik::proto

namespace cloud::zentrik::media {
class SignalCryptor;
}  // namespace cloud::zentrik::media

namespace cloud::zentrik::testing {

// The trailing fields of a sealed signal envelope.
struct EnvelopeTail {
  media::NoncePrefix prefix = 0;
  media::Nonce nonce = 0;
  std::string associated_data;
};

// Reads prefix, nonce and |associated_data_length| bytes of associated data
// from the end of |envelope|. False when it is too short.
bool ParseEnvelopeTail(const std::string& envelope, size_t associated_data_length,
                       EnvelopeTail* tail);

class LoopbackPeer {
 public:
  // Binds 127.0.0.1:|port|; a failure is reported by ok().
  explicit LoopbackPeer(int port = 0);
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  virtual ~LoopbackPeer();

  bool ok() const { return socket_fd_ >= 0; }
  int port() const { return port_; }
  // Port of the last sender, 0 before anything arrived.
  int sender_port() const;

  // Closes the socket: later datagrams to the port are refused by the system.
  void Close();

  // Waits up to |timeout_ms| for one datagram (at most 64 KiB). False on
  // time-out or error.
  [[nodiscard]] bool Receive(int timeout_ms, std::string* datagram);
  // Receives datagrams until none arrives for |quiet_ms|; returns how many.
  int Drain(int quiet_ms);
  // Sends one datagram to the last sender.
  [[nodiscard]] bool Reply(const std::string& datagram);

  // Sets up sealing under |seal_prefix| and opening under |open_prefix| with
  // the raw |key| bytes.
  [[nodiscard]] bool InitSignals(const std::string& key, media::NoncePrefix open_prefix,
                                 media::NoncePrefix seal_prefix);
  // Receives one datagram and opens it as an envelope with
  // |associated_data_length| bytes of associated data. False on time-out or
  // when it does not open; |envelope| (may be null) receives the raw bytes
  // either way.
  [[nodiscard]] bool ReceiveSignal(int timeout_ms, size_t associated_data_length,
                                   proto::Signal* signal, std::string* envelope);
  // Seals |signal| without associated data and sends it to the last sender.
  [[nodiscard]] bool ReplySignal(const proto::Signal& signal);

 private:
  int socket_fd_ = -1;
  int port_ = 0;
  sockaddr_in sender_ = {};
  std::unique_ptr<media::SignalCryptor> encryptor_;
  std::unique_ptr<media::SignalCryptor> decryptor_;
};

}  // namespace cloud::zentrik::testing

#endif  // TESTING_LOOPBACK_PEER_H_
