/*
 * Creates, connects, reads, writes and waits on sockets, and converts IPv4 addresses to and from
 * text. Sending, receiving and waiting repeat their system call while a signal interrupts it, then
 * turn errno into a log line and a negative result, or into a fatal check for poll. Both receive
 * functions report an empty queue separately from an error. WaitForReadable is
 * WaitForReadableOrWoken without a wake descriptor. No state is kept between calls.
 */
#include "media/common/socket_util.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "media/common/logging.h"

namespace cloud::zentrik::media {
namespace {

constexpr socklen_t kInetAddressLength = sizeof(sockaddr_in);
static_assert(kInetAddressLength == 16, "sockaddr_in is 16 bytes");

}  // namespace

int CreateSocket(SocketType type) {
  // The defaults describe an Internet datagram socket, so each case sets only what differs and
  // kInetDatagram sets nothing.
  int family = AF_INET;
  int socket_type = SOCK_DGRAM;
  switch (type) {
    case kInetStream:
      socket_type = SOCK_STREAM;
      break;
    case kInetDatagram:
      break;
    case kLocalStream:
      family = AF_UNIX;
      socket_type = SOCK_STREAM;
      break;
    case kLocalDatagram:
      family = AF_UNIX;
      break;
    default:
      LOG(FATAL) << "Unsupported socket type.";
  }
  const int socket_fd = socket(family, socket_type, 0);
  CHECK(socket_fd != kSocketApiOnError) << "Failed to create socket: " << std::strerror(errno);
  return socket_fd;
}

void CloseSocket(int socket_fd) {
  if (socket_fd < 0) return;
  // Not repeated on EINTR, unlike the calls below: Linux has released the descriptor by then, and
  // a second close could hit one that another thread has just opened.
  if (close(socket_fd) != 0) {
    LOG(ERROR) << "Failed to close socket: " << std::strerror(errno);
  }
}

bool ConnectSocket(int socket_fd, const sockaddr* address, socklen_t length) {
  int result;
  do {
    result = connect(socket_fd, address, length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    LOG(ERROR) << "Failed to connect: " << std::strerror(errno);
    return false;
  }
  return true;
}

int SendToSocket(int socket_fd, const uint8_t* data, int length, const sockaddr_in* destination) {
  ssize_t sent;
  do {
    // With a null destination the length must be 0 too, and the socket must already be connected.
    sent = sendto(socket_fd, data, static_cast<size_t>(length), 0,
                  reinterpret_cast<const sockaddr*>(destination),
                  destination != nullptr ? kInetAddressLength : 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    LOG(ERROR) << "Failed to send: " << std::strerror(errno);
    return kSocketApiOnError;
  }
  // A short count is a failure, and the rest is not sent. This matters on stream sockets, where a
  // send may be partial.
  if (sent != length) {
    LOG(ERROR) << "Failed to send: "
               << "number of bytes sent different from specified.";
    return kSocketApiOnError;
  }
  return length;
}

int ReceiveFromSocket(int socket_fd, uint8_t* data, int size, bool blocking, sockaddr_in* sender) {
  // In and out: recvfrom reads it as the room in |sender| and stores the address length in it.
  socklen_t sender_length = kInetAddressLength;
  ssize_t received;
  do {
    // MSG_DONTWAIT affects this call only, so one descriptor can serve both blocking and
    // non-blocking receives.
    received =
        recvfrom(socket_fd, data, static_cast<size_t>(size), blocking ? 0 : MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(sender), sender != nullptr ? &sender_length : nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSocketApiOnTimeout;
    LOG(ERROR) << "Failed to receive: " << std::strerror(errno);
    return kSocketApiOnError;
  }
  // 0 is a valid result, an empty datagram. One longer than |size| is cut and reported as |size|,
  // without the sign that ReceiveManyFromSocket gives.
  return static_cast<int>(received);
}

int ReceiveManyFromSocket(int socket_fd, uint8_t* const* data, const int* sizes, int count,
                          bool blocking, int* lengths) {
  // The arrays below have a fixed size on the stack, so a larger count would write past them.
  CHECK(count >= 1 && count <= kMaxReceiveBatch) << "Receive batch of " << count << " datagrams.";
  iovec vectors[kMaxReceiveBatch];
  mmsghdr messages[kMaxReceiveBatch];
  for (int i = 0; i < count; ++i) {
    vectors[i].iov_base = data[i];
    vectors[i].iov_len = static_cast<size_t>(sizes[i]);
    // Must come before the two assignments, which it would wipe. The zeroed name and control
    // fields mean that no sender is reported.
    std::memset(&messages[i], 0, sizeof(messages[i]));
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_WAITFORONE: a blocking call returns as soon as one datagram is in.
  // MSG_TRUNC: each length is the datagram's own, even when it did not fit.
  const int flags = (blocking ? MSG_WAITFORONE : MSG_DONTWAIT) | MSG_TRUNC;
  int received;
  do {
    received = recvmmsg(socket_fd, messages, static_cast<unsigned int>(count), flags, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSocketApiOnTimeout;
    LOG(ERROR) << "Failed to receive: " << std::strerror(errno);
    return kSocketApiOnError;
  }
  // Entries from |received| on keep their old values. With a size of 1500, a datagram of 2000
  // bytes gives a length of 2000.
  for (int i = 0; i < received; ++i) lengths[i] = static_cast<int>(messages[i].msg_len);
  return received;
}

bool WaitForReadable(int socket_fd, int timeout_ms) {
  // With -1 there is no wake descriptor and kWoken cannot occur, so any result but a time-out
  // means the socket is ready.
  return WaitForReadableOrWoken(socket_fd, -1, timeout_ms) != WaitResult::kTimedOut;
}

WaitResult WaitForReadableOrWoken(int socket_fd, int wake_fd, int timeout_ms) {
  // A signal may interrupt the wait; go on waiting for what is left of the
  // time-out rather than treating it as a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait_ms = timeout_ms;
  while (true) {
    // poll() skips an entry whose descriptor is negative.
    pollfd descriptors[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int result = poll(descriptors, 2, wait_ms);
    if (result == kSocketApiOnError && errno == EINTR) {
      // A negative time-out has no deadline, so wait_ms keeps its value and poll goes on waiting
      // without limit.
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Interrupted after 30 of 100 ms, it waits about 70 more. Past the deadline it must be 0,
        // as a negative value would make poll wait forever; poll then looks once more without
        // waiting.
        wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      continue;
    }
    CHECK(result != kSocketApiOnError) << ": " << std::strerror(errno);
    if (result == 0) return WaitResult::kTimedOut;
    // Any event counts, also POLLERR and POLLHUP, so a broken socket is reported as readable and
    // the caller's next receive gets the error.
    return descriptors[0].revents != 0 ? WaitResult::kReadable : WaitResult::kWoken;
  }
}

void MakeInetAddress(const std::string* address, int port, sockaddr_in* output) {
  CHECK(port <= kMaxPort) << "Port exceeds range (" << kMaxPort << ").";
  std::memset(output, 0, sizeof(*output));
  output->sin_family = AF_INET;
  output->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (address != nullptr) {
    // An unparsable text leaves the address 0.0.0.0; callers that must not
    // connect there test IsInetAddressText first.
    (void)inet_aton(address->c_str(), &output->sin_addr);
  } else {
    output->sin_addr.s_addr = htonl(INADDR_ANY);
  }
}

bool IsInetAddressText(const std::string& address) {
  // inet_aton stops at the first white space and ignores what follows, so
  // "10.0.0.1 junk" would pass; such a text is refused too.
  for (const char c : address) {
    // The cast is needed because isspace is undefined for negative values, which a plain char
    // above 127 can be.
    if (std::isspace(static_cast<unsigned char>(c))) return false;
  }
  in_addr parsed;
  return inet_aton(address.c_str(), &parsed) != 0;
}

void ParseInetAddress(const sockaddr_in& address, std::string* text, int* port) {
  CHECK(address.sin_family == 2) << "Address family not supported.";
  if (text != nullptr) {
    char dotted[INET_ADDRSTRLEN];
    // inet_ntop, unlike inet_ntoa, keeps no static buffer shared by threads.
    *text = inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof(dotted));
  }
  if (port != nullptr) *port = ntohs(address.sin_port);
}

}  // namespace cloud::zentrik::media
