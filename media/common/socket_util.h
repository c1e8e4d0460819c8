// Thin wrappers over the POSIX socket calls. Each performs one system call
// (retrying it only when a signal interrupted it) and reports failure in one
// fixed way: a log line at error severity and a failure result, or a fatal
// check where the failure means the process cannot go on.
#ifndef MEDIA_COMMON_SOCKET_UTIL_H_
#define MEDIA_COMMON_SOCKET_UTIL_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace cloud::zentrik::media {

// Failure result of the socket calls and of the counting operations here.
constexpr int kSocketApiOnError = -1;
// No datagram within the time-out, or none queued for a receive that must not
// wait.
constexpr int kSocketApiOnTimeout = -2;
constexpr int kMaxPort = 65535;

enum SocketType {
  kInetStream = 0,
  kInetDatagram = 1,
  kLocalStream = 2,
  kLocalDatagram = 3,
};

// Returns a new descriptor. Fatal when the type is unknown or socket() fails.
[[nodiscard]] int CreateSocket(SocketType type);

// Closes |socket_fd| unless it is negative; a failure is logged.
void CloseSocket(int socket_fd);

// Returns false (logged "Failed to connect: ...") when connect() fails.
[[nodiscard]] bool ConnectSocket(int socket_fd, const sockaddr* address, socklen_t length);

// Sends one datagram to |destination|, or to the connected peer when it is
// null. Returns |length|, or kSocketApiOnError (logged) when the call fails or
// reports another count.
[[nodiscard]] int SendToSocket(int socket_fd, const uint8_t* data, int length,
                               const sockaddr_in* destination);

// Receives one datagram into |data| (at most |size| bytes). Returns the byte
// count, kSocketApiOnTimeout without a log when a non-blocking receive finds
// nothing, or kSocketApiOnError (logged). Fills |sender| when it is not null.
[[nodiscard]] int ReceiveFromSocket(int socket_fd, uint8_t* data, int size, bool blocking,
                                    sockaddr_in* sender);

// Most datagrams one ReceiveManyFromSocket call takes.
constexpr int kMaxReceiveBatch = 64;

// Receives up to |count| queued datagrams with one recvmmsg(): datagram i
// goes to |data[i]| (at most |sizes[i]| bytes, the rest of a longer one is
// lost) and its length on the wire to |lengths[i]|, so a length above
// |sizes[i]| marks a datagram that was cut short. A blocking call waits for
// the first datagram only. Returns the number received (1 or more),
// kSocketApiOnTimeout without a log when a non-blocking call finds nothing,
// or kSocketApiOnError (logged "Failed to receive: ..."). An error met after
// some datagrams is kept by the kernel and reported by the next call.
// Requires: 1 <= count <= kMaxReceiveBatch.
[[nodiscard]] int ReceiveManyFromSocket(int socket_fd, uint8_t* const* data, const int* sizes,
                                        int count, bool blocking, int* lengths);

// Waits up to |timeout_ms| (negative: without limit) for input. True when the
// descriptor became ready, false on time-out. A failing poll() is fatal.
[[nodiscard]] bool WaitForReadable(int socket_fd, int timeout_ms);

// How WaitForReadableOrWoken ended.
enum class WaitResult { kTimedOut, kReadable, kWoken };

// As WaitForReadable, but also ends as soon as |wake_fd| becomes readable
// (ignored when negative). The wake-up is not consumed here. When both are
// ready the socket wins.
[[nodiscard]] WaitResult WaitForReadableOrWoken(int socket_fd, int wake_fd, int timeout_ms);

// Builds an IPv4 address. A null or unparsable |address| gives 0.0.0.0; no
// name is resolved. Requires: port <= kMaxPort.
void MakeInetAddress(const std::string* address, int port, sockaddr_in* output);

// True when |address| is an IPv4 address text (inet_aton's forms, such as
// 127.0.0.1) that MakeInetAddress parses whole.
bool IsInetAddressText(const std::string& address);

// Reads the text and port of an IPv4 address; either output may be null.
// Requires: address.sin_family == AF_INET.
void ParseInetAddress(const sockaddr_in& address, std::string* text, int* port);

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_SOCKET_UTIL_H_
