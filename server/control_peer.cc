/*
 * Runs a registration server on one thread: Start checks the options, prepares cryptors, reader
 * and socket, then launches Run, which polls until Stop or the deadline. HandleDatagram opens each
 * datagram, answers registrations through Reply and stores accepted signals through Record. Once
 * started, the run thread alone uses the reader, cryptors and client list; the mutex guards the
 * recorded signals and the finished flag, and the counters are atomic.
 */
#include "server/control_peer.h"

#include <chrono>
#include <sstream>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/logging.h"
#include "media/common/socket_util.h"

namespace cloud::zentrik::server {
namespace {

constexpr int kReceiveCapacity = 2048;
constexpr int kSendCapacity = 540;
constexpr int kPollMs = 10;
constexpr media::NoncePrefix kFromServerPrefix = 3;
constexpr media::NoncePrefix kToServerPrefix = 4;

}  // namespace

ControlPeer::ControlPeer(const ControlPeerOptions& options) : options_(options) {}

// The join is needed because the thread uses this object's members, and destroying a joinable
// std::thread terminates the process.
ControlPeer::~ControlPeer() { Stop(); }

bool ControlPeer::Start() {
  // A run that ended by itself leaves the thread joinable until Stop, and Stop leaves stop_ set,
  // so a second start is refused either way.
  if (thread_.joinable() || stop_.load()) {
    LOG(ERROR) << "A control peer runs once.";
    return false;
  }
  if (options_.reply == ControlReply::kShutdown &&
      !proto::ShutdownKind_IsValid(options_.shutdown_kind)) {
    LOG(ERROR) << "Control peer: shutdown kind " << options_.shutdown_kind << " out of range.";
    return false;
  }
  const std::string key = media::HexStringToBytes(options_.key);
  if (key.size() != 16 && key.size() != 32) {
    LOG(ERROR) << "Control peer needs a key of 32 or 64 hexadecimal digits.";
    return false;
  }
  // The sending nonce starts from the clock so that a later run under the same key does not begin
  // again with nonces already used, which GCM does not tolerate.
  if (!encryptor_.Init(media::kEncryptorMode, key, kFromServerPrefix,
                       media::ClockBasedInitialNonce(kFromServerPrefix)) ||
      !decryptor_.Init(media::kDecryptorMode, key, kToServerPrefix, 0)) {
    return false;
  }
  reader_ = std::make_unique<ClientSignalReader>(options_.client_id, options_.key, &decryptor_,
                                                 kToServerPrefix);
  if (!socket_.Bind(options_.address, options_.port)) return false;
  LOG(INFO) << "Control peer listening on " << options_.address << ":" << socket_.port() << ".";
  // Started last, because Run uses the reader, cryptors and socket without a lock.
  thread_ = std::thread(&ControlPeer::Run, this);
  return true;
}

void ControlPeer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool ControlPeer::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return finished_; });
}

std::vector<proto::Signal> ControlPeer::signals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signals_;
}

bool ControlPeer::WaitForSignals(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The end of the run also wakes this wait but does not satisfy it: if the count is still short,
  // it goes on to the time-out.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this, count] { return signals_.size() >= count; });
}

std::string ControlPeer::Summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream text;
  text << "Control peer: " << registrations_.load() << " registrations, " << replies_sent_.load()
       << " replies, " << signals_.size() << " signals recorded, " << ignored_datagrams_.load()
       << " datagrams ignored (" << replayed_datagrams_.load() << " replayed).";
  return text.str();
}

void ControlPeer::Run() {
  // Widened before multiplying: a 32-bit product would overflow from 2,147,484 ms, about 36
  // minutes.
  const int64_t end_us = media::MonotonicMicros() + static_cast<int64_t>(options_.run_ms) * 1000;
  uint8_t data[kReceiveCapacity];
  while (!stop_.load() && media::MonotonicMicros() < end_us) {
    sockaddr_in from = {};
    const int length = socket_.Receive(data, sizeof(data), kPollMs, &from);
    // An empty datagram has length 0 and is still handled, so it counts as ignored; time-outs and
    // errors are skipped.
    if (length >= 0) HandleDatagram(data, length, from);
  }
  // Changing the flag under the mutex keeps a waiter from missing the notification between its
  // check and its sleep.
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool ControlPeer::IsRegisteredClient(const sockaddr_in& address) const {
  for (const sockaddr_in& client : clients_) {
    // Both sides are in network byte order, so no conversion is needed. The port counts too: a
    // client returning from another port must register again.
    if (client.sin_addr.s_addr == address.sin_addr.s_addr && client.sin_port == address.sin_port) {
      return true;
    }
  }
  return false;
}

void ControlPeer::HandleDatagram(uint8_t* data, int length, const sockaddr_in& from) {
  proto::Signal signal;
  bool with_client_id = false;
  if (!reader_->Read(data, length, &signal, &with_client_id)) {
    ignored_datagrams_.fetch_add(1);
    if (reader_->replayed()) replayed_datagrams_.fetch_add(1);
    return;
  }
  if (signal.payload_case() == proto::Signal::kRegister) {
    if (!reader_->Accepts(signal, with_client_id)) {
      ignored_datagrams_.fetch_add(1);
      return;
    }
    registrations_.fetch_add(1);
    // A repeated registration under a fresh nonce is answered each time, but its address is listed
    // once.
    if (!IsRegisteredClient(from)) clients_.push_back(from);
    // Answered before it is recorded, so that a test that has seen the
    // registration also sees the reply counted.
    Reply(from);
    Record(signal);
    return;
  }
  // Read has already passed this nonce through the replay window, so the same bytes sent again
  // after registering are refused; the signal must be sealed anew.
  if (!IsRegisteredClient(from)) {
    LOG(WARNING) << "Control peer: ignored a signal from an address that has not registered.";
    ignored_datagrams_.fetch_add(1);
    return;
  }
  Record(signal);
}

void ControlPeer::Reply(const sockaddr_in& to) {
  proto::Signal reply;
  switch (options_.reply) {
    case ControlReply::kRegisterAck:
      // Calling the mutable accessor is enough to select the payload case, even with no field set.
      reply.mutable_register_ack();
      break;
    case ControlReply::kShutdown:
      // Start has already checked the range, so the cast yields a declared kind.
      reply.mutable_shutdown()->set_kind(static_cast<proto::ShutdownKind>(options_.shutdown_kind));
      break;
    case ControlReply::kPong:
      reply.mutable_pong()->set_number_1(options_.pong_number);
      break;
    case ControlReply::kNothing:
      return;
  }
  uint8_t storage[kSendCapacity];
  media::ByteBuffer output(storage, sizeof(storage));
  int length = 0;
  if (!encryptor_.Encrypt(reply, &output, &length)) return;  // logged by the cryptor
  if (socket_.SendTo(storage, length, to) == length) replies_sent_.fetch_add(1);
}

void ControlPeer::Record(const proto::Signal& signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  signals_.push_back(signal);
  changed_.notify_all();
}

}  // namespace cloud::zentrik::server
