// A UDP socket bound to a local IPv4 address, for the server side of a
// channel: it receives from any client and answers each at the address the
// client's datagram came from. (The library's UdpSocket only connects.)
//
// Binding to port 0 picks a free port, which port() then reports. Failures
// are logged and returned; nothing a client sends can reach a check. The
// socket owns its descriptor. One thread at a time.
#ifndef SERVER_BOUND_UDP_SOCKET_H_
#define SERVER_BOUND_UDP_SOCKET_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace cloud::zentrik::server {

class BoundUdpSocket {
 public:
  BoundUdpSocket();
  BoundUdpSocket(const BoundUdpSocket&) = delete;
  BoundUdpSocket& operator=(const BoundUdpSocket&) = delete;
  virtual ~BoundUdpSocket();

  // Binds to |address| (dotted IPv4 text) and |port| (0: any free port).
  [[nodiscard]] bool Bind(const std::string& address, int port);

  // The bound port, 0 before a successful Bind.
  int port() const { return port_; }

  // Waits up to |timeout_ms| (negative: without limit) for one datagram and
  // receives at most |capacity| bytes of it (the rest is lost). Returns the
  // count, media::kSocketApiOnTimeout or media::kSocketApiOnError (logged).
  // Fills |sender| when it is not null.
  int Receive(uint8_t* data, int capacity, int timeout_ms, sockaddr_in* sender);

  // Sends one datagram; returns |length| or media::kSocketApiOnError (logged).
  int SendTo(const uint8_t* data, int length, const sockaddr_in& destination);

 private:
  int socket_fd_;
  int port_ = 0;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_BOUND_UDP_SOCKET_H_
