/*
 * Moves datagrams between ByteBuffers and one descriptor, which the constructor makes and the
 * destructor closes. The sends all end in the SendTo that takes a raw pointer, where an empty
 * address stands for the connected peer; the buffer forms add a bounds check and move the
 * position. The receives first wait if the time-out asks for it, then store at the position and
 * advance it once data has come. A send without an address needs an earlier successful Connect.
 */
#include "media/common/udp_socket.h"

#include <algorithm>

#include "media/common/logging.h"
#include "media/common/socket_util.h"

namespace cloud::zentrik::media {

UdpSocket::UdpSocket() : socket_fd_(CreateSocket(kInetDatagram)) {}

UdpSocket::~UdpSocket() {
  if (socket_fd_ >= 0) CloseSocket(socket_fd_);
}

bool UdpSocket::Connect(const std::string& address, int port) {
  if (!IsInetAddressText(address)) {
    LOG(ERROR) << "Failed to connect: \"" << address
               << "\" is not a dotted IPv4 address (names are not resolved).";
    return false;
  }
  if (port < 0 || port > kMaxPort) {
    LOG(ERROR) << "Failed to connect: port " << port << " is outside 0.." << kMaxPort << ".";
    return false;
  }
  sockaddr_in peer;
  MakeInetAddress(&address, port, &peer);
  return ConnectSocket(socket_fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
}

int UdpSocket::Send(ByteBuffer* buffer, int length) {
  return SendTo(buffer, length, std::string(), 0);
}

int UdpSocket::Send(const uint8_t* data, int length) {
  return SendTo(data, length, std::string(), 0);
}

int UdpSocket::SendTo(ByteBuffer* buffer, int length, const std::string& address, int port) {
  CHECK(length <= buffer->remaining())
      << "Send length exceeds number of bytes remaining in buffer.";
  const int result = SendTo(buffer->data() + buffer->position(), length, address, port);
  // A result of 0 or below leaves the position alone, so the same bytes can be sent again.
  if (result > 0) buffer->set_position(buffer->position() + result);
  return result;
}

int UdpSocket::SendTo(const uint8_t* data, int length, const std::string& address, int port) {
  if (address.empty()) return SendToSocket(socket_fd_, data, length, nullptr);
  sockaddr_in destination;
  MakeInetAddress(&address, port, &destination);
  return SendToSocket(socket_fd_, data, length, &destination);
}

int UdpSocket::Receive(ByteBuffer* buffer, int timeout_ms) {
  return ReceiveFrom(buffer, timeout_ms, nullptr, nullptr);
}

int UdpSocket::ReceiveFrom(ByteBuffer* buffer, int timeout_ms, std::string* address, int* port) {
  // 0 and -1 skip the wait, as the receive below can itself return at once or block. A value such
  // as -5 does wait here and then reads without blocking.
  if (timeout_ms != 0 && timeout_ms != -1 && !WaitForReadable(socket_fd_, timeout_ms)) {
    return kSocketApiOnTimeout;
  }
  sockaddr_in sender;
  const int result =
      ReceiveFromSocket(socket_fd_, buffer->data() + buffer->position(), buffer->remaining(),
                        timeout_ms == -1, address != nullptr ? &sender : nullptr);
  if (result < 0) return result;
  if (address != nullptr) ParseInetAddress(sender, address, port);
  buffer->set_position(buffer->position() + result);
  return result;
}

int UdpSocket::ReceiveMany(ByteBuffer* const* buffers, int count, int timeout_ms, int* lengths,
                           WakeupEvent* wakeup) {
  // The two arrays below have room for kMaxReceiveBatch entries, so a larger count would write
  // past them.
  CHECK(count >= 1 && count <= kMaxReceiveBatch) << "Receive batch of " << count << " datagrams.";
  const int wake_fd = wakeup != nullptr ? wakeup->descriptor() : -1;
  bool blocking = timeout_ms == -1;
  // A blocking receive cannot be woken: with an event, wait first (without
  // limit for -1) and then take what is queued.
  if (timeout_ms != 0 && (timeout_ms != -1 || wake_fd >= 0)) {
    const WaitResult waited = WaitForReadableOrWoken(socket_fd_, wake_fd, timeout_ms);
    if (waited == WaitResult::kTimedOut) return kSocketApiOnTimeout;
    if (waited == WaitResult::kWoken) {
      wakeup->Drain();
      return kSocketApiOnTimeout;
    }
    // The wait has already used up the time-out, so the receive may only take what is there.
    blocking = false;
  }
  uint8_t* destinations[kMaxReceiveBatch];
  int sizes[kMaxReceiveBatch];
  for (int i = 0; i < count; ++i) {
    destinations[i] = buffers[i]->data() + buffers[i]->position();
    sizes[i] = buffers[i]->remaining();
  }
  const int received =
      ReceiveManyFromSocket(socket_fd_, destinations, sizes, count, blocking, lengths);
  // A negative result skips the loop and leaves each position as it was.
  for (int i = 0; i < received; ++i) {
    // lengths[i] is the length on the wire. A datagram of 12 bytes with 5 bytes of room moves the
    // position by 5.
    buffers[i]->set_position(buffers[i]->position() + std::min(lengths[i], sizes[i]));
  }
  return received;
}

}  // namespace cloud::zentrik::media
