// The server end of the control channel, run in-process on a thread of its
// own: binds a UDP port, opens the sealed Register signals of a client
// (nonce prefix 4, the client id as associated data) and answers each with
// one sealed Signal (nonce prefix 3, no associated data) carrying
// register_ack, shutdown or pong, or with nothing, as configured; then opens
// and records every signal that client sends.
//
// Every signal on this channel is sealed, so the peer needs the key. A
// registration with another client id or a wrong key field is ignored, as is
// any datagram that does not open, any signal sent before (the replay window
// of ClientSignalReader), and any signal from an address that has not
// registered; each with a warning. The run ends after |run_ms| or at
// Stop. A peer runs once. Start, Stop and the accessors may be called from
// any thread; the recorded signals are copied out under a lock.
#ifndef SERVER_CONTROL_PEER_H_
#define SERVER_CONTROL_PEER_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"
#include "server/bound_udp_socket.h"
#include "server/client_signal_reader.h"

namespace cloud::zentrik::server {

enum class ControlReply { kRegisterAck, kShutdown, kPong, kNothing };

struct ControlPeerOptions {
  std::string address = "127.0.0.1";
  // 0: any free port; read it with port() after Start.
  int port = 0;
  std::string client_id = "123e4567-e89b-12d3-a456-426655440000";
  // The shared key as hexadecimal text (32 or 64 digits). None is built in.
  std::string key;
  ControlReply reply = ControlReply::kRegisterAck;
  // Field 1 of the Shutdown reply, 0 to 5.
  int shutdown_kind = 0;
  // Field 1 of the Pong reply.
  int64_t pong_number = 0;
  // The run ends by itself after this long.
  int run_ms = 10000;
};

class ControlPeer {
 public:
  explicit ControlPeer(const ControlPeerOptions& options);
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;
  virtual ~ControlPeer();

  // Sets up the cryptors, binds the socket and starts the run thread.
  // Returns false (logged) when any of that fails.
  [[nodiscard]] bool Start();
  // Ends the run soon (within about 10 ms) and joins the thread.
  void Stop();
  // Waits up to |timeout_ms| for the run to end by itself; true when it did.
  bool Wait(int timeout_ms);

  int port() const { return socket_.port(); }
  // Accepted registrations and replies sent.
  int registrations() const { return registrations_.load(); }
  int replies_sent() const { return replies_sent_.load(); }
  int64_t ignored_datagrams() const { return ignored_datagrams_.load(); }
  // Of those, signals the replay window refused (sent before, or older than
  // the window): a replayed registration is neither answered nor recorded.
  int64_t replayed_datagrams() const { return replayed_datagrams_.load(); }
  // Every signal opened from a registered client, registrations included,
  // in arrival order.
  std::vector<proto::Signal> signals() const;
  // Waits until at least |count| signals have been recorded.
  bool WaitForSignals(size_t count, int timeout_ms) const;
  // One line of what the run did (zentrik-server prints it when it ends).
  std::string Summary() const;

 private:
  void Run();
  void HandleDatagram(uint8_t* data, int length, const sockaddr_in& from);
  bool IsRegisteredClient(const sockaddr_in& address) const;
  void Reply(const sockaddr_in& to);
  void Record(const proto::Signal& signal);

  const ControlPeerOptions options_;
  media::SignalCryptor encryptor_;
  media::SignalCryptor decryptor_;
  std::unique_ptr<ClientSignalReader> reader_;
  BoundUdpSocket socket_;
  std::vector<sockaddr_in> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> registrations_{0};
  std::atomic<int> replies_sent_{0};
  std::atomic<int64_t> ignored_datagrams_{0};
  std::atomic<int64_t> replayed_datagrams_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool finished_ = false;
  std::vector<proto::Signal> signals_;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_CONTROL_PEER_H_
