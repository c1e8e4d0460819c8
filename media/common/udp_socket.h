// An IPv4 UDP socket owned for its whole life. Its owner connects it once to
// the server and then sends datagrams from, and receives datagrams into,
// ByteBuffers with a receive time-out in milliseconds.
//
// Time-outs of Receive/ReceiveFrom: -1 blocks until a datagram arrives; 0
// does not wait (kSocketApiOnTimeout when nothing is queued); a positive value
// waits up to that long; below -1 waits without limit, then does not block.
// A failed send or receive is logged, returns kSocketApiOnError and leaves the
// socket usable. No lock is taken; calls are as thread-safe as the system
// calls behind them.
#ifndef MEDIA_COMMON_UDP_SOCKET_H_
#define MEDIA_COMMON_UDP_SOCKET_H_

#include <cstdint>
#include <string>

#include "media/common/byte_buffer.h"
#include "media/common/socket_util.h"
#include "media/common/wakeup_event.h"

namespace cloud::zentrik::media {

class UdpSocket {
 public:
  // Creates the descriptor; failing to is fatal.
  UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  virtual ~UdpSocket();

  // Fixes the peer. |address| must be dotted IPv4 text: anything else (a
  // host name, a typo) is refused with a log line rather than connecting to
  // 0.0.0.0, and so is a port outside 0..kMaxPort.
  [[nodiscard]] virtual bool Connect(const std::string& address, int port);

  // Send to the connected peer. Return |length| or kSocketApiOnError.
  [[nodiscard]] virtual int Send(ByteBuffer* buffer, int length);
  [[nodiscard]] virtual int Send(const uint8_t* data, int length);

  // Sends |length| bytes from the buffer's position and advances it by the
  // count sent. An empty |address| sends to the connected peer.
  // Requires: length <= buffer->remaining().
  [[nodiscard]] virtual int SendTo(ByteBuffer* buffer, int length, const std::string& address,
                                   int port);
  [[nodiscard]] virtual int SendTo(const uint8_t* data, int length, const std::string& address,
                                   int port);

  // Receives one datagram at the buffer's position, at most remaining()
  // bytes (the rest of a longer datagram is lost), and advances the position
  // by the count. Returns the count, kSocketApiOnTimeout or kSocketApiOnError.
  [[nodiscard]] virtual int Receive(ByteBuffer* buffer, int timeout_ms);
  // As Receive; also reports the sender. |port| is filled only together with
  // |address|; both may be null.
  [[nodiscard]] virtual int ReceiveFrom(ByteBuffer* buffer, int timeout_ms, std::string* address,
                                        int* port);
  // Takes up to |count| queued datagrams with one system call, with the
  // time-out of Receive applied to the first: datagram i goes to
  // |buffers[i]| as Receive would put it there, and its length on the wire
  // to |lengths[i]|; a length above the buffer's remaining() marks a datagram
  // cut short, of which only remaining() bytes were stored. Returns the
  // number taken (1 or more), kSocketApiOnTimeout or kSocketApiOnError; the
  // buffers are untouched unless datagrams came.
  //
  // With a |wakeup| event, a wait of any length (the time-out -1 included)
  // also ends as soon as the event is signalled: the event is drained and the
  // result is kSocketApiOnTimeout.
  // Requires: 1 <= count <= kMaxReceiveBatch.
  [[nodiscard]] virtual int ReceiveMany(ByteBuffer* const* buffers, int count, int timeout_ms,
                                        int* lengths, WakeupEvent* wakeup = nullptr);

  int descriptor() const { return socket_fd_; }

 private:
  int socket_fd_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_UDP_SOCKET_H_
