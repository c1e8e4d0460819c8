#include "media/control_streamer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/logging.h"
#include "media/common/registration_pacer.h"
#include "media/common/signal_cryptor.h"
#include "media/common/socket_util.h"
#include "media/common/udp_socket.h"
#include "media/common/wakeup_event.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::media {
namespace {

constexpr NoncePrefix kToServerNoncePrefix = 4;
constexpr NoncePrefix kFromServerNoncePrefix = 3;
constexpr char kRegisterName[] = "control_streamer";
// A time that is never reached.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// Whole milliseconds since |start_nanos|: the difference of the seconds and
// of the nanoseconds of the two readings, as seconds in a double, times
// 1000, truncated.
int64_t ElapsedMillis(const Clock& clock, int64_t start_nanos) {
  constexpr int64_t kNanos = Clock::kNanosPerSecond;
  const int64_t now_nanos = clock.NowNanos();
  // The nanosecond part may be negative: from 1.75 s to 3.25 s the parts are 2 and -0.5, which
  // gives 1500.
  const double seconds = static_cast<double>(now_nanos / kNanos - start_nanos / kNanos) +
                         static_cast<double>(now_nanos % kNanos - start_nanos % kNanos) * 1e-9;
  return static_cast<int64_t>(seconds * 1000);
}

}  // namespace

ControlStreamer::ControlStreamer(const ControlStreamerOptions& options, const Clock& clock)
    : id_(options.id),
      key_(options.key),
      address_(options.address),
      port_(options.port),
      handshake_timeout_ms_(options.handshake_timeout_ms),
      receive_timeout_ms_(options.receive_timeout_ms),
      clock_(&clock),
      cancel_event_(std::make_unique<WakeupEvent>()) {
  send_storage_ = std::make_unique<uint8_t[]>(kMaxSignalLength);
  send_buffer_ = std::make_unique<ByteBuffer>(send_storage_.get(), kMaxSignalLength);
  receive_storage_ = std::make_unique<uint8_t[]>(kMaxSignalLength);
  receive_buffer_ = std::make_unique<ByteBuffer>(receive_storage_.get(), kMaxSignalLength);

  const Nonce initial_nonce = ClockBasedInitialNonce(kToServerNoncePrefix, *clock_);
  const std::string key_bytes = HexStringToBytes(key_);
  encryptor_ = std::make_unique<SignalCryptor>();
  const bool encryptor_ready =
      encryptor_->Init(kEncryptorMode, key_bytes, kToServerNoncePrefix, initial_nonce);
  // A key the encryptor refused would only be refused (and logged) again.
  decryptor_ = std::make_unique<SignalCryptor>();
  const bool decryptor_ready =
      encryptor_ready && decryptor_->Init(kDecryptorMode, key_bytes, kFromServerNoncePrefix, 0);
  cryptors_ready_ = encryptor_ready && decryptor_ready;
  if (cryptors_ready_) key_fingerprint_ = NonceFloorTable::FingerprintOf(key_bytes);
}

ControlStreamer::~ControlStreamer() {
  // Not while a Connect, Send or Receive goes on (checked in debug builds).
  ScopedThreadRole destroying(&caller_);
  // Replies that came after the last handshake count as seen for the next
  // streamer under this key.
  DrainQueuedSignals();
}

bool ControlStreamer::Connect() {
  ScopedThreadRole role(&caller_);
  // Reports what a flood of bad replies left out when the handshake ends.
  struct FlushLeftOutLinesOnReturn {
    ~FlushLeftOutLinesOnReturn() { FlushLeftOutLogLines(); }
  } flush_on_return;
  Count(&ControlStreamerStats::connects);
  const int64_t start_ms = clock_->NowMillis();
  const ControlResult result = Handshake();
  last_connect_result_.store(result);
  LogConnectEnd(result, clock_->NowMillis() - start_ms);
  return result == ControlResult::kOk;
}

void ControlStreamer::LogConnectEnd(ControlResult result, int64_t took_ms) const {
  const std::string peer = address_ + ":" + std::to_string(port_);
  switch (result) {
    case ControlResult::kOk:
      LOG(INFO) << "Control streamer: registered with " << peer << " after " << took_ms << " ms.";
      return;
    case ControlResult::kCancelled:
      LOG(INFO) << "Control streamer: the registration with " << peer << " was cancelled.";
      return;
    case ControlResult::kTimedOut:
      LOG(ERROR) << "Control streamer: no answer from " << peer << " within "
                 << handshake_timeout_ms_
                 << " ms (TIMED_OUT): check that the server runs there, that " << port_
                 << " is its control port (not its video port), and that it has this "
                    "session's key and client id (a server ignores a registration it cannot "
                    "open).";
      return;
    case ControlResult::kUnreadableReply:
      LOG(ERROR) << "Control streamer: " << peer
                 << " answered, but nothing it sent opened (UNREADABLE_REPLY): the server "
                    "seals under another key.";
      return;
    case ControlResult::kShutdown:
      LOG(ERROR) << "Control streamer: " << peer
                 << " refused the registration with Shutdown (SHUTDOWN).";
      return;
    case ControlResult::kOpenFailed:
      if (!cryptors_ready_) return;  // the key's own line says all
      LOG(ERROR) << "Control streamer: cannot register with " << peer
                 << " (OPEN_FAILED): an unusable key or address, or the socket reported an "
                    "error (nothing listens on that port); the line before says which.";
      return;
    case ControlResult::kSendFailed:
      LOG(ERROR) << "Control streamer: the registration could not be sent to " << peer
                 << " (SEND_FAILED); the line before says why.";
      return;
    case ControlResult::kNotConnected:
      return;  // a send's result, never a connect's
  }
}

ControlResult ControlStreamer::Handshake() {
  // Before anything else, so that the registered socket stays for Send.
  if (cancelled_.load()) return ControlResult::kCancelled;
  if (!cryptors_ready_) {
    LOG(ERROR) << "Cannot connect: the key is not 32 or 64 hexadecimal digits.";
    return ControlResult::kOpenFailed;
  }
  // What the server sent to the old socket since the last handshake is seen
  // now; then only a signal newer than everything it sent under this key
  // before can answer this Connect.
  DrainQueuedSignals();
  Nonce floor = 0;
  if (NonceFloorTable::ServerReplies().Highest(key_fingerprint_, &floor) || window_.any()) {
    window_.RefuseUpTo(std::max(floor, window_.highest()));
  }
  // The old socket stays open until the new one is connected, so the new one
  // gets another local port.
  auto socket = std::make_unique<UdpSocket>();
  const bool connected = socket->Connect(address_, port_);
  socket_ = std::move(socket);
  registered_ = false;
  if (!connected) return ControlResult::kOpenFailed;

  proto::Signal registration;
  proto::Register* message = registration.mutable_register_();
  message->set_client_id(id_);
  message->set_key(key_);
  message->set_name(kRegisterName);

  const int64_t start_nanos = clock_->NowNanos();
  const int64_t opened_before = counters_.signals_received;
  const int64_t unopened_before = counters_.signals_failed_to_open;
  int64_t seen = opened_before + unopened_before;
  RegistrationPacer pacer;
  proto::Signal reply;
  for (;;) {
    if (cancelled_.load()) return ControlResult::kCancelled;
    if (HandshakeTimedOut(start_nanos)) return TimeOutResult(opened_before, unopened_before);
    if (!SealAndSend(registration)) return ControlResult::kSendFailed;
    Count(&ControlStreamerStats::registrations_sent);
    const int64_t sent_us = clock_->NowMicros();
    pacer.Spend(sent_us);
    // The next Register goes once the receive time-out has passed without a
    // reply, or sooner when a reply that does not end the handshake comes;
    // never sooner than the pacer lets it, so that neither a short receive
    // time-out (0 included) nor a peer that answers every Register makes a
    // busy loop. Until then every reply is looked at.
    int64_t due_us =
        receive_timeout_ms_ >= 0 ? sent_us + int64_t{receive_timeout_ms_} * 1000 : kNoLimit;
    due_us = std::max(due_us, pacer.EarliestMicros(sent_us));
    // At least one receive per Register, even with a receive time-out of 0.
    for (bool first = true;; first = false) {
      const int64_t now_us = clock_->NowMicros();
      if (!first && now_us >= due_us) break;
      if (!ReceiveSignal(WaitMillis(start_nanos, now_us, due_us), &reply)) {
        return ControlResult::kOpenFailed;
      }
      if (cancelled_.load()) return ControlResult::kCancelled;
      // A datagram came (opened or not) rather than the time-out.
      const int64_t arrived = counters_.signals_received + counters_.signals_failed_to_open;
      const bool came = arrived != seen;
      seen = arrived;
      switch (reply.payload_case()) {
        case proto::Signal::kShutdown:
          Count(&ControlStreamerStats::shutdowns_received);
          return ControlResult::kShutdown;
        case proto::Signal::kRegisterAck:
          Count(&ControlStreamerStats::register_acks_received);
          registered_ = true;
          return ControlResult::kOk;
        case proto::Signal::PAYLOAD_NOT_SET:
          break;
        default:
          Count(&ControlStreamerStats::other_replies_received);
          break;
      }
      if (came) {
        // Anything else, readable or not: register again.
        due_us = std::min(due_us, pacer.EarliestMicros(clock_->NowMicros()));
      }
      if (HandshakeTimedOut(start_nanos)) return TimeOutResult(opened_before, unopened_before);
    }
  }
}

bool ControlStreamer::HandshakeTimedOut(int64_t start_nanos) const {
  return handshake_timeout_ms_ != -1 &&
         ElapsedMillis(*clock_, start_nanos) >= handshake_timeout_ms_;
}

ControlResult ControlStreamer::TimeOutResult(int64_t opened_before, int64_t unopened_before) const {
  // Datagrams came but none opened as a signal: most likely a server with
  // another key.
  const bool only_unreadable = counters_.signals_failed_to_open > unopened_before &&
                               counters_.signals_received == opened_before;
  return only_unreadable ? ControlResult::kUnreadableReply : ControlResult::kTimedOut;
}

int ControlStreamer::WaitMillis(int64_t start_nanos, int64_t now_us, int64_t due_us) const {
  int64_t until_us = due_us;
  if (handshake_timeout_ms_ > 0) {
    // The handshake time-out bounds every wait inside it, whatever the
    // receive time-out.
    until_us =
        std::min(until_us, Clock::MicrosOf(start_nanos) + int64_t{handshake_timeout_ms_} * 1000);
  }
  if (until_us == kNoLimit) return receive_timeout_ms_;  // the socket's own rule
  // Whole milliseconds, rounded up: a wait that ends early only comes back here.
  const int64_t wait_ms = (std::max<int64_t>(until_us - now_us, 0) + 999) / 1000;
  return static_cast<int>(std::min<int64_t>(wait_ms, std::numeric_limits<int>::max()));
}

void ControlStreamer::Cancel() {
  // The flag must be set before the signal: a Connect woken first would find it unset, and with
  // the event already drained would start another round.
  cancelled_.store(true);
  cancel_event_->Signal();
}

bool ControlStreamer::SetAddress(const std::string& address) {
  ScopedThreadRole role(&caller_);
  if (!IsInetAddressText(address)) {
    LOG(ERROR) << "Not an IPv4 address: \"" << address << "\"; the address stays.";
    return false;
  }
  address_ = address;
  return true;
}

bool ControlStreamer::Send(const proto::Signal& signal) {
  ScopedThreadRole role(&caller_);
  if (!cryptors_ready_) {
    LOG(ERROR) << "Cannot send a signal: the key is not 32 or 64 hexadecimal digits.";
    Count(&ControlStreamerStats::signals_not_sent);
    last_send_result_.store(ControlResult::kSendFailed);
    return false;
  }
  if (!registered_) {
    LOG_LIMITED(ERROR) << "Cannot send a signal: not connected.";
    Count(&ControlStreamerStats::signals_not_sent);
    last_send_result_.store(ControlResult::kNotConnected);
    return false;
  }
  const bool sent = SealAndSend(signal);
  Count(sent ? &ControlStreamerStats::signals_sent : &ControlStreamerStats::signals_not_sent);
  last_send_result_.store(sent ? ControlResult::kOk : ControlResult::kSendFailed);
  return sent;
}

bool ControlStreamer::SealAndSend(const proto::Signal& signal) {
  int envelope_length = 0;
  const bool sealed = signal.payload_case() == proto::Signal::kRegister
                          ? encryptor_->Encrypt(signal, id_, send_buffer_.get(), &envelope_length)
                          : encryptor_->Encrypt(signal, send_buffer_.get(), &envelope_length);
  if (!sealed) return false;
  // Send reads from the buffer's position, so it goes back to the start of the envelope.
  send_buffer_->set_position(0);
  return socket_->Send(send_buffer_.get(), envelope_length) == envelope_length;
}

bool ControlStreamer::Receive(int timeout_ms, proto::Signal* signal) {
  ScopedThreadRole role(&caller_);
  return ReceiveSignal(timeout_ms, signal);
}

bool ControlStreamer::ReceiveSignal(int timeout_ms, proto::Signal* signal) {
  signal->Clear();
  if (!cryptors_ready_) {
    LOG(ERROR) << "Cannot receive a signal: the key is not 32 or 64 hexadecimal digits.";
    return false;
  }
  if (socket_ == nullptr) {
    LOG(ERROR) << "Cannot receive a signal: not connected.";
    return false;
  }
  receive_buffer_->set_position(0);
  // One datagram, through the call that reports its length on the wire and
  // can be woken by Cancel().
  ByteBuffer* buffer = receive_buffer_.get();
  int length = 0;
  const int received = socket_->ReceiveMany(&buffer, 1, timeout_ms, &length, cancel_event_.get());
  if (received == kSocketApiOnError) return false;
  if (received == kSocketApiOnTimeout) return true;
  bool opened = false;
  if (length > kMaxSignalLength) {
    // Only the first bytes were stored; no signal envelope is that long.
    LOG_LIMITED(ERROR) << "Datagram length " << length << " greater than kMaxSignalLength.";
  } else {
    opened = decryptor_->Decrypt(receive_buffer_.get(), length, signal);
  }
  if (!opened) {
    signal->Clear();
    LOG_LIMITED(WARNING) << "Received an invalid signal.";
    Count(&ControlStreamerStats::signals_failed_to_open);
    return true;
  }
  const Nonce nonce = decryptor_->last_opened_nonce();
  if (!window_.Accept(nonce)) {
    signal->Clear();
    LOG_LIMITED(WARNING) << "Dropped a replayed signal: the server sent it before, or before this "
                            "connect began.";
    Count(&ControlStreamerStats::signals_replayed);
    return true;
  }
  NonceFloorTable::ServerReplies().Record(key_fingerprint_, nonce);
  Count(&ControlStreamerStats::signals_received);
  return true;
}

void ControlStreamer::DrainQueuedSignals() {
  if (socket_ == nullptr || !cryptors_ready_) return;
  // Bounded, so that a flood cannot hold a Connect or the destructor here.
  constexpr int kMaxDrained = 64;
  proto::Signal signal;
  for (int i = 0; i < kMaxDrained; ++i) {
    const int64_t before = SignalsHandled();
    if (!ReceiveSignal(0, &signal) || SignalsHandled() == before) break;  // nothing more queued
  }
}

int64_t ControlStreamer::SignalsHandled() const {
  return counters_.signals_received + counters_.signals_failed_to_open + counters_.signals_replayed;
}

ControlStreamerStats ControlStreamer::stats() const {
  ControlStreamerStats stats = published_.Read();
  stats.taken_at_us = clock_->NowMicros();
  return stats;
}

// Adds one to the field that the member pointer selects, then publishes the whole set, from which
// stats() takes its copy.
void ControlStreamer::Count(int64_t ControlStreamerStats::*counter) {
  ++(counters_.*counter);
  published_.Publish(counters_);
}

}  // namespace cloud::zentrik::media
