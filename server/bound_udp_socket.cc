/*
 * Wraps one IPv4 datagram socket. The constructor creates the descriptor, Bind attaches it to a
 * local address and records the resulting port, Receive and SendTo then exchange datagrams through
 * it, and the destructor closes it.
 */
#include "server/bound_udp_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "media/common/logging.h"
#include "media/common/socket_util.h"

namespace cloud::zentrik::server {

BoundUdpSocket::BoundUdpSocket() : socket_fd_(media::CreateSocket(media::kInetDatagram)) {}

BoundUdpSocket::~BoundUdpSocket() { media::CloseSocket(socket_fd_); }

bool BoundUdpSocket::Bind(const std::string& address, int port) {
  if (!media::IsInetAddressText(address)) {
    LOG(ERROR) << "Failed to bind: " << address << " is not an IPv4 address.";
    return false;
  }
  // Tested while still an int, since the port field of sockaddr_in has only 16 bits. Port 0 passes
  // on purpose.
  if (port < 0 || port > media::kMaxPort) {
    LOG(ERROR) << "Failed to bind: port " << port << " out of range.";
    return false;
  }
  sockaddr_in local;
  media::MakeInetAddress(&address, port, &local);
  if (bind(socket_fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    LOG(ERROR) << "Failed to bind " << address << ":" << port << ": " << std::strerror(errno);
    return false;
  }
  // For port 0 the system picks the number during bind, so the address is read back. port_ is set
  // only after this succeeds; a failed Bind leaves it as it was.
  socklen_t length = sizeof(local);
  if (getsockname(socket_fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    LOG(ERROR) << "Failed to read the bound address: " << std::strerror(errno);
    return false;
  }
  media::ParseInetAddress(local, nullptr, &port_);
  return true;
}

int BoundUdpSocket::Receive(uint8_t* data, int capacity, int timeout_ms, sockaddr_in* sender) {
  // The timeout lies entirely in this wait. The receive is non-blocking, so it cannot hold the
  // thread longer if no datagram is there after all.
  if (!media::WaitForReadable(socket_fd_, timeout_ms)) return media::kSocketApiOnTimeout;
  return media::ReceiveFromSocket(socket_fd_, data, capacity, /*blocking=*/false, sender);
}

int BoundUdpSocket::SendTo(const uint8_t* data, int length, const sockaddr_in& destination) {
  return media::SendToSocket(socket_fd_, data, length, &destination);
}

}  // namespace cloud::zentrik::server
