// The client's end of the control channel: a UDP association with the server
// over which sealed Signals travel, one datagram each.
//
// Connect opens a socket and registers: it sends a Register signal again and
// again until the server answers RegisterAck (true), Shutdown (false), or the
// handshake time-out passes (false). A Register goes again after each receive
// time-out without a reply, and sooner after any other reply, never faster
// than a RegistrationPacer lets it (whatever the receive time-out, 0
// included); the handshake time-out bounds every wait inside Connect. Send
// then seals and sends the caller's signals. Every signal is sealed: the encryptor uses nonce
// prefix 4 and a clock-based first nonce, the decryptor prefix 3. The nonce counter runs on across
// every Connect and Send of one streamer.
//
// Replies: the server's signals pass a replay window (ReplayWindow): one
// opened before, or older than the window, is dropped and counted
// (signals_replayed). A reply decides a Connect only when it answers that
// Connect: newer than every signal of the server accepted under this key
// before the Connect began, by this streamer or by any earlier one of the
// process (NonceFloorTable::ServerReplies()). So a RegisterAck or Shutdown
// recorded from an earlier Connect is dropped. Before its socket is
// replaced or closed the streamer opens what is still queued on it, so that
// replies that came after a handshake ended count as seen. Nothing
// survives the process: a streamer of a new process under the same key
// cannot tell a recorded reply from a fresh one.
//
// Signals are serialized and sealed in place in a 540-byte send array and
// received into a 540-byte receive array, both owned here and allocated at
// construction; construction touches no network.
//
// Failures are logged and returned as false, and the reason is kept for
// last_connect_result() and last_send_result(): a key text that is not 32 or
// 64 hexadecimal digits makes Connect and Send refuse; Send refuses unless
// the server acknowledged the current socket's registration (before any
// Connect, and after one that failed, no signal leaves and each refusal is
// counted as not sent); Receive before any Connect refuses as there is no
// socket. The key is never logged.
//
// Threads: none inside. All calls of one streamer run on the caller's thread
// and must not overlap (Send and Connect share the encryptor and the send
// array), except Cancel() and stats(), which any thread may call at any time.
// Connect, Send and Receive each take the caller's role for their duration:
// the compiler checks that only they touch the socket, cryptors, arrays and
// counters, and debug builds check that no two of them overlap.
#ifndef MEDIA_CONTROL_STREAMER_H_
#define MEDIA_CONTROL_STREAMER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/common/clock.h"
#include "media/common/nonce_floor_table.h"
#include "media/common/replay_window.h"
#include "media/common/seqlock_snapshot.h"
#include "media/common/thread_annotations.h"
#include "media/common/thread_role.h"
#include "media/control_streamer_stats.h"

namespace cloud::zentrik::proto {
class Signal;
}  // namespace cloud::zentrik::proto

namespace cloud::zentrik::media {

class ByteBuffer;
class SignalCryptor;
class UdpSocket;
class WakeupEvent;

// Why the latest Connect or Send ended as it did.
enum class ControlResult : int {
  kOk = 0,
  // Connect: no final reply within the handshake time-out.
  kTimedOut = 1,
  // Connect: the server answered with Shutdown (it refuses this client).
  kShutdown = 2,
  // Connect: the key is unusable, or no socket could be connected or
  // received from.
  kOpenFailed = 3,
  // Connect: Cancel() ended it or came before it.
  kCancelled = 4,
  // Send: no Connect has succeeded on the current socket.
  kNotConnected = 5,
  // Send, or a Register of Connect: sealing or the socket's send failed.
  kSendFailed = 6,
  // Connect: datagrams came but none opened or parsed as a signal (a wrong
  // key, for one), until the handshake time-out.
  kUnreadableReply = 7,
};

struct ControlStreamerOptions {
  // Field 1 of the Register message and the associated data of its envelope.
  std::string id = "123e4567-e89b-12d3-a456-426655440000";
  // The shared key as hexadecimal text (32 or 64 digits).
  std::string key;
  // The server's IPv4 address in dotted notation.
  std::string address = "127.0.0.1";
  int port = 3392;
  // Longest time Connect may take; -1: no limit.
  int handshake_timeout_ms = 150;
  // Time-out of each receive during the handshake (UdpSocket's rules).
  int receive_timeout_ms = 10;
};

class ControlStreamer {
 public:
  // The size of the send and receive arrays: the largest envelope.
  static constexpr int kMaxSignalLength = 540;

  // The handshake time-out, the encryptor's first nonce and the statistics'
  // times are read from |clock|, which must outlive the streamer.
  explicit ControlStreamer(const ControlStreamerOptions& options,
                           const Clock& clock = Clock::Real());
  ControlStreamer(const ControlStreamer&) = delete;
  ControlStreamer& operator=(const ControlStreamer&) = delete;
  virtual ~ControlStreamer();

  // Connects a new socket (replacing any earlier one) and runs the
  // registration handshake. True once the server acknowledged it. After
  // Cancel() it returns false at once and leaves the socket as it was.
  [[nodiscard]] bool Connect() EXCLUDES(caller_);

  // Seals |signal| (with the id as associated data when it carries a
  // Register) and sends it as one datagram. True when all of it was sent;
  // false, sending nothing, when the latest Connect did not succeed.
  [[nodiscard]] bool Send(const proto::Signal& signal) EXCLUDES(caller_);

  // Receives and opens at most one signal within |timeout_ms|. False only on
  // a receive error (or before any Connect); on a time-out, an unreadable
  // datagram or one longer than kMaxSignalLength returns true with |signal|
  // empty.
  [[nodiscard]] bool Receive(int timeout_ms, proto::Signal* signal) EXCLUDES(caller_);

  // Ends a Connect in progress within moments (it returns false), whatever
  // its time-outs, and makes every later Connect return false at once; for
  // an owner about to destroy the streamer. Sends are not affected. Any
  // thread, any time.
  void Cancel();
  // The server's address for every later Connect, in place of the options'
  // (a host name the owner resolved again). False, changing nothing, unless
  // |address| is IPv4 address text (no name is resolved here). Not while a
  // Connect, Send or Receive runs.
  [[nodiscard]] bool SetAddress(const std::string& address) EXCLUDES(caller_);

  // What the streamer did so far; any thread, any time, without waiting for
  // a Connect or Send in progress.
  ControlStreamerStats stats() const;

  // Why the latest Connect and the latest Send returned what they did
  // (kOk before the first); any thread, any time.
  ControlResult last_connect_result() const { return last_connect_result_.load(); }
  ControlResult last_send_result() const { return last_send_result_.load(); }

 private:
  // Seals and sends without looking at the cryptors' or the socket's state.
  bool SealAndSend(const proto::Signal& signal) REQUIRES(caller_);
  // Connect's work; the result tells Connect what to return and record.
  ControlResult Handshake() REQUIRES(caller_);
  // One line for the end of every Connect: registered, or what to look at.
  void LogConnectEnd(ControlResult result, int64_t took_ms) const REQUIRES(caller_);
  bool HandshakeTimedOut(int64_t start_nanos) const;
  // kUnreadableReply when, since the counts given, datagrams came and none
  // opened; kTimedOut otherwise.
  ControlResult TimeOutResult(int64_t opened_before, int64_t unopened_before) const
      REQUIRES(caller_);
  // The receive time-out for a wait until |due_us| (kNoLimit: none), cut to
  // the time the handshake has left.
  int WaitMillis(int64_t start_nanos, int64_t now_us, int64_t due_us) const;
  // Receive, for a caller that holds the role already (Connect).
  bool ReceiveSignal(int timeout_ms, proto::Signal* signal) REQUIRES(caller_);
  // Opens (through the replay window) what is queued on socket_, up to a
  // bound, without waiting.
  void DrainQueuedSignals() REQUIRES(caller_);
  // The datagrams ReceiveSignal has handled so far: opened, refused as
  // replays, or not opened.
  int64_t SignalsHandled() const REQUIRES(caller_);
  // Adds one to |counter| and publishes the figures.
  void Count(int64_t ControlStreamerStats::*counter) REQUIRES(caller_);

  const std::string id_;
  const std::string key_;
  std::string address_ GUARDED_BY(caller_);
  const int port_;
  const int handshake_timeout_ms_;
  const int receive_timeout_ms_;
  const Clock* const clock_;
  // Held by the thread in Connect, Send or Receive.
  ThreadRole caller_;
  std::unique_ptr<UdpSocket> socket_ GUARDED_BY(caller_);
  std::unique_ptr<SignalCryptor> encryptor_ GUARDED_BY(caller_);
  std::unique_ptr<SignalCryptor> decryptor_ GUARDED_BY(caller_);
  std::unique_ptr<ByteBuffer> send_buffer_ GUARDED_BY(caller_);
  std::unique_ptr<uint8_t[]> send_storage_ GUARDED_BY(caller_);
  std::unique_ptr<ByteBuffer> receive_buffer_ GUARDED_BY(caller_);
  std::unique_ptr<uint8_t[]> receive_storage_ GUARDED_BY(caller_);
  // Both cryptors accepted the key.
  bool cryptors_ready_ = false;
  // The server's signals accepted so far, and the key's entry in the
  // process's table of them.
  ReplayWindow window_ GUARDED_BY(caller_);
  NonceFloorTable::Fingerprint key_fingerprint_ = {};
  // The server acknowledged the Register sent from socket_: Send needs it.
  bool registered_ GUARDED_BY(caller_) = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<ControlResult> last_connect_result_{ControlResult::kOk};
  std::atomic<ControlResult> last_send_result_{ControlResult::kOk};
  // Signalled by Cancel() to wake the handshake's receive.
  const std::unique_ptr<WakeupEvent> cancel_event_;

  // Written by the calling thread of Connect, Send and Receive; published
  // for any reader.
  ControlStreamerStats counters_ GUARDED_BY(caller_);
  SeqlockSnapshot<ControlStreamerStats> published_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_CONTROL_STREAMER_H_
