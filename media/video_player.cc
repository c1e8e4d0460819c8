#include "media/video_player.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/logging.h"
#include "media/common/registration_pacer.h"
#include "media/common/signal_cryptor.h"
#include "media/common/socket_util.h"
#include "media/common/udp_socket.h"
#include "media/common/wakeup_event.h"
#include "media/video/channel_decoder.h"
#include "media/video/channel_packet.h"
#include "media/video/channel_packet_cryptor.h"
#include "media/video/content_decoder.h"
#include "media/video/depacketizer.h"
#include "media/video/h264_frame.h"
#include "media/video/status_reporter.h"

namespace cloud::zentrik::media {

namespace {

using video::ChannelPacket;
using video::H264Frame;

constexpr int kDatagramArrayLength = ChannelPacket::kMaxLength;
// The shortest wait of the streaming loop when nothing is queued.
constexpr int kMinStreamingWaitMs = 1;
constexpr NoncePrefix kVideoPlayerSignalNoncePrefix = 2;

// The code as the Java side names it, which is what an app developer reads.
const char* ErrorName(VideoPlayerError error) {
  switch (error) {
    case kNoError:
      return "ERROR_NONE (0)";
    case kConnectFailed:
      return "ERROR_CONNECT_FAILED (1)";
    case kSendFailed:
      return "ERROR_SEND_FAILED (2)";
    case kReceiveFailed:
      return "ERROR_RECEIVE_FAILED (3)";
    case kFrameTimeout:
      return "ERROR_FRAME_TIMEOUT (4)";
    case kFirstFrameFailed:
      return "ERROR_FIRST_FRAME_FAILED (5)";
    case kCryptorInitFailed:
      return "ERROR_CRYPTOR_INIT_FAILED (6)";
  }
  return "an unknown error";
}

}  // namespace

VideoPlayerOptions::VideoPlayerOptions() {
  params.set_max_frame_length(65536);
  params.set_max_num_channel_packets(75);
  params.set_register_receive_timeout_ms(10);
  params.set_frame_timeout_ms(3000);
  params.set_receive_timeout_ms(100);
  params.set_first_frame_timeout_ms(150);
  params.set_encryption_enabled(false);
}

void VideoPlayer::Timer::Start() {
  start_ms_ = clock_->NowMillis();
  started_ = true;
}

bool VideoPlayer::Timer::Expired() const {
  // Tested before the check below, so a timer that never expires need not be started.
  if (period_ms_ < 0) return false;
  CHECK(started_) << "Timer not started.";
  // The comparison is strict: with a period of 10 started at 1000, the timer is still running at
  // 1010 and has expired at 1011.
  return clock_->NowMillis() - start_ms_ > period_ms_;
}

int64_t VideoPlayer::Timer::RemainingMillis() const {
  if (period_ms_ < 0) return -1;
  CHECK(started_) << "Timer not started.";
  return std::max<int64_t>(0, start_ms_ + period_ms_ + 1 - clock_->NowMillis());
}

VideoPlayer::VideoPlayer(const VideoPlayerOptions& options, const Clock& clock)
    : id_(options.id),
      key_(options.key),
      address_(options.address),
      port_(options.port),
      params_(options.params),
      clock_(&clock),
      stop_event_(std::make_unique<WakeupEvent>()),
      receive_storage_(new uint8_t[kReceiveBatch * kDatagramArrayLength]()),
      stats_(clock) {
  // Each buffer covers its own slice of the one allocation: with 540-byte arrays, buffer 2 begins
  // at byte 1080.
  for (int i = 0; i < kReceiveBatch; ++i) {
    receive_buffers_.emplace_back(receive_storage_.get() + i * kDatagramArrayLength,
                                  kDatagramArrayLength);
  }
  // Pointers are taken in a second pass because emplace_back may move the elements while the
  // vector grows. For the same reason receive_buffers_ must not grow or shrink afterwards.
  for (ByteBuffer& buffer : receive_buffers_) receive_buffer_pointers_.push_back(&buffer);
  send_storage_.reset(new uint8_t[kDatagramArrayLength]());
  send_buffer_ = std::make_unique<ByteBuffer>(send_storage_.get(), kDatagramArrayLength);
}

VideoPlayer::~VideoPlayer() {
  // Not while a run goes on (checked in debug builds).
  ScopedThreadRole destroying(&receive_thread_);
}

void VideoPlayer::set_renderer(Renderer renderer) {
  ScopedThreadRole role(&receive_thread_);
  renderer_ = std::move(renderer);
}

void VideoPlayer::Start() { Start(nullptr); }

void VideoPlayer::Start(const std::function<bool()>& stop_requested) {
  ScopedThreadRole run(&receive_thread_);
  stop_.store(false);
  // A run makes its socket anew; a renewal asked for before it has nothing to do.
  renew_socket_.store(false);
  // A Stop() that found no wait (before this run, or one that came while an
  // earlier run was busy) must not end this run's first wait. A Stop() from
  // here on is still seen: the loop looks at the flag before its first wait,
  // and the event it signals wakes any later one.
  stop_event_->Drain();
  stats_.StartRun(error_.load());
  if (!stop_requested || !stop_requested()) {
    const VideoPlayerError error = Run();
    if (error != kNoError) error_.store(error);
    LogRunEnd(error);
  }
  stats_.EndRun(error_.load());
  // What a flood of bad datagrams left out is reported now, not at some
  // later line.
  FlushLeftOutLogLines();
  stop_.store(true);
}

void VideoPlayer::Stop() {
  // The flag is stored before the event is signalled, so that a receive woken by the event returns
  // to a loop that can already see the stop.
  stop_.store(true);
  stop_event_->Signal();
}

void VideoPlayer::RenewSocket() {
  renew_socket_.store(true);
  stop_event_->Signal();
}

bool VideoPlayer::SetAddress(const std::string& address) {
  if (!IsInetAddressText(address)) {
    LOG(ERROR) << "Not an IPv4 address: \"" << address << "\"; the address stays.";
    return false;
  }
  sockaddr_in parsed = {};
  MakeInetAddress(&address, 0, &parsed);
  new_address_.store(uint64_t{1} << 32 | parsed.sin_addr.s_addr);
  return true;
}

void VideoPlayer::TakeNewAddress() {
  const uint64_t taken = new_address_.exchange(0);
  if (taken == 0) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = static_cast<uint32_t>(taken);
  ParseInetAddress(address, &address_, nullptr);
}

int VideoPlayer::error() const { return error_.load(); }

VideoPlayerStats VideoPlayer::stats() const { return stats_.Snapshot(); }

// Builds both cryptors from the same key: the channel packets are decrypted, the signals
// encrypted. They become members once both are initialized, so a failure leaves both pointers null
// and never a half-configured pair. Those pointers are also the switch that SendSignal and
// ReceivePacket test to see whether encryption is on.
bool VideoPlayer::InitCryptors() {
  signal_cryptor_.reset();
  channel_packet_cryptor_.reset();
  const std::string key_bytes = HexStringToBytes(key_);
  auto channel_packet_cryptor = std::make_unique<video::ChannelPacketCryptor>();
  auto signal_cryptor = std::make_unique<SignalCryptor>();
  if (!channel_packet_cryptor->Init(kDecryptorMode, key_bytes) ||
      !signal_cryptor->Init(kEncryptorMode, key_bytes, kVideoPlayerSignalNoncePrefix,
                            ClockBasedInitialNonce(kVideoPlayerSignalNoncePrefix, *clock_))) {
    LOG(ERROR) << "Encryption is on but the key setting is not 32 or 64 hexadecimal digits.";
    return false;
  }
  channel_packet_cryptor_ = std::move(channel_packet_cryptor);
  signal_cryptor_ = std::move(signal_cryptor);
  return true;
}

bool VideoPlayer::SendSignal(const proto::Signal& signal) {
  int length = 0;
  if (signal_cryptor_ != nullptr) {
    // The registration is sealed together with id_, the other signals without it.
    const bool sealed = signal.payload_case() == proto::Signal::kRegister
                            ? signal_cryptor_->Encrypt(signal, id_, send_buffer_.get(), &length)
                            : signal_cryptor_->Encrypt(signal, send_buffer_.get(), &length);
    if (!sealed) return false;
  } else {
    const size_t size = signal.ByteSizeLong();
    // This must come before serializing, because writing to a raw array does no bounds check of
    // its own.
    if (size > static_cast<size_t>(send_buffer_->capacity())) {
      LOG(ERROR) << "Failed to send: the signal needs " << size << " bytes, more than the "
                 << send_buffer_->capacity() << " of the send buffer.";
      return false;
    }
    // Relies on the sizes cached by ByteSizeLong above, so the signal must not change between the
    // two calls.
    signal.SerializeWithCachedSizesToArray(send_storage_.get());
    length = static_cast<int>(size);
  }
  send_buffer_->set_position(0);
  // A partial send counts as a failure too.
  return socket_->Send(send_buffer_.get(), length) == length;
}

bool VideoPlayer::ReceivePacket(int timeout_ms, ChannelPacket* packet, bool* came) {
  if (came != nullptr) *came = true;
  // The next datagram of the last batch while one is left. Otherwise a new
  // batch: the loop is done with every earlier datagram by now, so their
  // arrays can be refilled.
  if (batch_next_ == batch_size_) {
    batch_next_ = batch_size_ = 0;
    for (ByteBuffer& buffer : receive_buffers_) buffer.set_position(0);
    // Everything taken so far has been handled: readers see it while the
    // socket is waited on.
    stats_.Publish(&channel_decoder_->stats());
    const int count = socket_->ReceiveMany(receive_buffer_pointers_.data(), kReceiveBatch,
                                           timeout_ms, received_lengths_, stop_event_.get());
    if (count < 0) {
      if (came != nullptr) *came = false;
      *packet = ChannelPacket();
      return count != kSocketApiOnError;
    }
    batch_size_ = count;
    stats_.BatchReceived();
  }
  ByteBuffer* buffer = &receive_buffers_[batch_next_];
  const int received = received_lengths_[batch_next_++];
  stats_.DatagramReceived(received);
  if (received == 0) {
    stats_.DatagramMalformed();
    *packet = ChannelPacket();
    return true;
  }
  if (received > buffer->capacity()) {
    // Only the first bytes were stored; the datagram cannot be a channel
    // packet.
    LOG_LIMITED(ERROR) << "Datagram length " << received << " greater than kMaxLength.";
    stats_.DatagramOversized();
    *packet = ChannelPacket();
  } else {
    *packet = ChannelPacket(*buffer, received);
    if (!packet->IsValid()) {
      stats_.DatagramMalformed();
    } else if (channel_packet_cryptor_ != nullptr) {
      *packet = channel_packet_cryptor_->Decrypt(*packet, buffer);
      if (!packet->IsValid()) stats_.DatagramFailedDecryption();
    }
  }
  if (packet->IsValid()) {
    stats_.ValidPacket(static_cast<uint32_t>(packet->block_id()));
  } else {
    LOG_LIMITED(WARNING) << "Received an invalid channel packet.";
  }
  return true;
}

bool VideoPlayer::Depacketize(const ChannelPacket& packet, H264Frame** frame, bool* loss) {
  *frame = nullptr;
  *loss = false;
  int block_id = 0;
  const bool consumed =
      channel_decoder_->ProcessChannelPacket(packet, &content_packets_, &block_id, loss);
  if (consumed) status_reporter_->AddBytes(packet.length());
  if (*loss) status_reporter_->MarkLoss();
  if (content_packets_.empty()) return consumed;

  // A block larger than the frame array becomes an incomplete frame (never
  // rendered) holding what fitted; see H264Frame.
  *frame = depacketizer_->Depacketize(content_packets_, static_cast<uint32_t>(block_id));
  return consumed;
}

bool VideoPlayer::HandleFrame(const H264Frame& frame, Timer* frame_timer,
                              bool* waiting_for_first_frame) {
  const video::FrameInformation* info = nullptr;
  int render_length = 0;
  if (!channel_decoder_->authenticated()) {
    // A clear frame far ahead of the previous one may be forged: remember
    // where the content decoder stood, to go back there if the channel
    // decoder follows the sender back.
    const uint32_t ahead = (frame.id() - previous_frame_id_) & 0xFFFFFF;
    if (has_previous_frame_ && ahead > video::ChannelDecoder::kMaxUnconfirmedJump &&
        ahead < 0x800000) {
      before_jump_ = content_decoder_->position();
      before_jump_valid_ = true;
    }
  }
  has_previous_frame_ = true;
  previous_frame_id_ = frame.id();
  if (!content_decoder_->Accepts(frame.id())) {
    // (Clear streams only) the channel decoder followed the sender back
    // after a forged jump, or a frame came half the number space ahead.
    // After a jump, frames go on from where they stood before it (a P frame
    // after the last genuine one stays decodable); otherwise they are judged
    // afresh. The channel decoder never emits a block twice, so no frame
    // number is rendered again.
    content_decoder_ = std::make_unique<video::ContentDecoder>();
    if (before_jump_valid_) {
      content_decoder_->set_position(before_jump_);
      if (!content_decoder_->Accepts(frame.id())) {
        content_decoder_ = std::make_unique<video::ContentDecoder>();
      }
    }
    before_jump_valid_ = false;
  }
  if (content_decoder_->Process(frame, &info, &render_length)) {
    frame_timer->Start();
    stats_.FrameRendered(frame.id(), info->key_frame);
    if (!rendered_in_run_) {
      rendered_in_run_ = true;
      LOG(INFO) << "Video player: the first decodable frame (block " << frame.id() << ") came "
                << clock_->NowMillis() - run_started_ms_ << " ms after the start.";
    }
    if (renderer_) {
      const uint32_t frame_number = (info->flags & 1u) != 0 ? 0 : frame.id();
      renderer_(frame.data(), render_length, frame_number);
    }
    if (*waiting_for_first_frame) {
      *waiting_for_first_frame = false;
      channel_decoder_->set_defer_decoding(false);
      stats_.SetState(kStreaming);
    }
  } else {
    stats_.FrameWithheld(frame.complete());
  }
  status_reporter_->SetFrameIds(content_decoder_->last_decodable_frame_id(),
                                content_decoder_->last_undecodable_frame_id());
  status_reporter_->TakeReport(status_signal_.mutable_video_status());
  const bool sent = SendSignal(status_signal_);
  if (sent) stats_.StatusReportSent();
  return sent;
}

VideoPlayerError VideoPlayer::Run() {
  const int max_frame_length = params_.max_frame_length();
  const int max_num_channel_packets = params_.max_num_channel_packets();
  const int register_receive_timeout_ms = params_.register_receive_timeout_ms();
  const int frame_timeout_ms = params_.frame_timeout_ms();
  const int receive_timeout_ms = params_.receive_timeout_ms();
  const int first_frame_timeout_ms = params_.first_frame_timeout_ms();
  const bool encryption_enabled = params_.encryption_enabled();

  run_started_ms_ = clock_->NowMillis();
  lost_before_first_frame_ = rendered_in_run_ = false;
  TakeNewAddress();
  socket_ = std::make_unique<UdpSocket>();
  batch_size_ = batch_next_ = 0;  // what an earlier run left belongs to its socket
  if (!socket_->Connect(address_, port_)) return kConnectFailed;
  stats_.SetState(kRegistering);

  channel_decoder_ = std::make_unique<video::ChannelDecoder>(max_num_channel_packets);
  // Sealed packets that open are the sender's own: no packet can pull the
  // decoder away, so it never needs to follow the sender back.
  channel_decoder_->set_authenticated(encryption_enabled);
  // No block can carry more than the decoder's largest block, so a larger
  // frame array would never be filled: it is not allocated, and a huge
  // max_frame_length costs no memory (frames are cut exactly as before).
  depacketizer_ = std::make_unique<video::Depacketizer>(static_cast<int>(
      std::min<int64_t>(max_frame_length, channel_decoder_->max_block_content_length())));
  content_decoder_ = std::make_unique<video::ContentDecoder>();
  has_previous_frame_ = before_jump_valid_ = false;
  status_reporter_ = std::make_unique<video::StatusReporter>(*clock_);
  content_packets_.reserve(max_num_channel_packets);

  if (encryption_enabled) {
    if (!InitCryptors()) return kCryptorInitFailed;
    LOG(INFO) << "Video player: registering with " << address_ << ":" << port_
              << " (sealed video).";
  } else {
    LOG(INFO) << "Video player: registering with " << address_ << ":" << port_
              << " (video in the clear).";
    signal_cryptor_.reset();
    channel_packet_cryptor_.reset();
    LOG(WARNING) << "Encryption is off: video is received in the clear and the registration "
                    "carries the key setting unprotected.";
  }

  Timer first_frame_timer(first_frame_timeout_ms, *clock_);
  Timer frame_timer(frame_timeout_ms, *clock_);
  bool waiting = first_frame_timeout_ms != 0;
  if (waiting) {
    first_frame_timer.Start();
    channel_decoder_->set_defer_decoding(true);
  }
  frame_timer.Start();

  proto::Signal registration;
  proto::Register* message = registration.mutable_register_();
  message->set_client_id(id_);
  message->set_key(key_);
  message->set_name("video_player");
  proto::Register_Subscription* subscription = message->add_subscriptions();
  subscription->set_name("video_streamer");
  subscription->set_format("raw");
  ChannelPacket packet;

  // The longest a receive may wait: |timeout_ms| (the socket's rules), cut
  // to the time the run's timers have left, so that a time-out the caller
  // set bounds every wait for it.
  auto bounded_wait = [&](int64_t timeout_ms) {
    int64_t limit = timeout_ms;
    auto cut = [&limit](int64_t remaining_ms) {
      if (remaining_ms >= 0 && (limit < 0 || remaining_ms < limit)) limit = remaining_ms;
    };
    if (waiting) cut(first_frame_timer.RemainingMillis());
    cut(frame_timer.RemainingMillis());
    return static_cast<int>(limit < 0 ? timeout_ms : std::min<int64_t>(limit, INT32_MAX));
  };

  // Registering: until the first valid datagram. A Register goes again once
  // the registration time-out passes without one, or sooner when a datagram
  // comes that is not one; never sooner than the pacer lets it, whatever the
  // time-out (see RegistrationPacer).
  RegistrationPacer pacer;
  constexpr int64_t kNever = INT64_MAX;
  for (;;) {
    if (stop_.load()) return kNoError;
    if (renew_socket_.load() && !ReplaceSocket()) return kConnectFailed;
    if (!SendSignal(registration)) return kSendFailed;
    stats_.RegistrationSent();
    const int64_t sent_us = clock_->NowMicros();
    pacer.Spend(sent_us);
    int64_t due_us = register_receive_timeout_ms >= 0
                         ? sent_us + int64_t{register_receive_timeout_ms} * 1000
                         : kNever;
    due_us = std::max(due_us, pacer.EarliestMicros(sent_us));
    bool valid = false;
    for (;;) {
      const int64_t now_us = clock_->NowMicros();
      const int64_t wait_ms = due_us == kNever
                                  ? register_receive_timeout_ms
                                  : (std::max<int64_t>(due_us - now_us, 0) + 999) / 1000;
      bool came = false;
      if (!ReceivePacket(bounded_wait(wait_ms), &packet, &came)) return kReceiveFailed;
      if (packet.IsValid()) {
        valid = true;
        break;
      }
      if (stop_.load()) return kNoError;
      if (waiting && first_frame_timer.Expired()) return kFirstFrameFailed;
      if (frame_timer.Expired()) return kFrameTimeout;
      if (renew_socket_.load()) break;  // registers again at once, from the new socket
      const int64_t after_us = clock_->NowMicros();
      if (came) due_us = std::min(due_us, pacer.EarliestMicros(after_us));
      if (after_us >= due_us) break;
    }
    if (valid) {
      if (stop_.load()) return kNoError;
      stats_.SetState(waiting ? kWaitingForFirstFrame : kStreaming);
      LOG(INFO) << "Video player: streaming: the first channel packet came "
                << clock_->NowMillis() - run_started_ms_ << " ms after the start.";
      break;
    }
  }

  // Streaming: while datagrams are queued take them without waiting; wait
  // (and look at the timers) only when the queue is empty, at least
  // kMinStreamingWaitMs, so that a receive time-out of 0 does not spin.
  // After a renewed socket the registration goes out again, once per
  // registration time-out (so that datagrams which are not channel packets
  // cannot make it go out faster; -1: once) and never faster than the
  // pacer lets it, until a valid datagram arrives on the new one.
  const int streaming_wait_ms =
      receive_timeout_ms >= 0 ? std::max(receive_timeout_ms, kMinStreamingWaitMs) : -1;
  bool reregistering = false;
  int64_t next_registration_us = kNever;
  for (;;) {
    if (!stop_.load() && packet.IsValid()) {
      reregistering = false;
      for (;;) {
        if (stop_.load()) break;
        H264Frame* frame = nullptr;
        bool loss = false;
        const bool consumed = Depacketize(packet, &frame, &loss);
        if (waiting && loss) {
          lost_before_first_frame_ = true;
          return kFirstFrameFailed;
        }
        if (frame != nullptr && !HandleFrame(*frame, &frame_timer, &waiting)) return kSendFailed;
        if (consumed) break;
      }
      if (!ReceivePacket(0, &packet)) return kReceiveFailed;
      continue;
    }
    if (waiting && first_frame_timer.Expired()) return kFirstFrameFailed;
    if (renew_socket_.load()) {
      if (!ReplaceSocket()) return kConnectFailed;
      if (stop_.load()) return kNoError;
      reregistering = true;
      next_registration_us = clock_->NowMicros();
    }
    int64_t wait_ms = streaming_wait_ms;
    if (reregistering) {
      const int64_t now_us = clock_->NowMicros();
      if (now_us >= next_registration_us) {
        if (!SendSignal(registration)) return kSendFailed;
        stats_.RegistrationSent();
        pacer.Spend(now_us);
        next_registration_us = register_receive_timeout_ms >= 0
                                   ? std::max(now_us + int64_t{register_receive_timeout_ms} * 1000,
                                              pacer.EarliestMicros(now_us))
                                   : kNever;
      }
      wait_ms =
          next_registration_us == kNever
              ? -1
              : (std::max<int64_t>(next_registration_us - clock_->NowMicros(), 0) + 999) / 1000;
    }
    if (!ReceivePacket(bounded_wait(wait_ms), &packet)) return kReceiveFailed;
    if (frame_timer.Expired()) return kFrameTimeout;
    if (stop_.load()) return kNoError;
  }
}

void VideoPlayer::LogRunEnd(VideoPlayerError error) {
  const VideoPlayerStats stats = stats_.Snapshot();
  const std::string peer = address_ + ":" + std::to_string(port_);
  if (error == kNoError) {
    LOG(INFO) << "Video player: the run ended: stopped, " << stats.frames_rendered
              << " frames rendered.";
    return;
  }
  // Why no frame could be shown, from what came (or did not).
  const video::ChannelDecoderStats& packets = stats.decoder;
  const int64_t valid = packets.source_packets_received + packets.fec_packets_received +
                        packets.filler_packets_received + packets.packets_duplicated +
                        packets.packets_late + packets.packets_inconsistent;
  std::string nothing_shown;
  if (stats.datagrams_received == 0) {
    nothing_shown = "no datagram came from " + peer + ": check that the server runs there, that " +
                    std::to_string(port_) +
                    " is its video port (not its control port), and that it has this session's "
                    "key and client id (a server ignores a registration it cannot open)";
  } else if (valid == 0 && stats.datagrams_failed_decryption > 0) {
    nothing_shown = "datagrams came (" + std::to_string(stats.datagrams_failed_decryption) +
                    ") but none opened: the server seals under another key";
  } else if (valid == 0) {
    nothing_shown = "datagrams came (" + std::to_string(stats.datagrams_received) +
                    ") but none was a channel packet: is " + peer + " the server's video port?";
  } else {
    nothing_shown =
        "channel packets came, but no frame could be decoded (" +
        std::to_string(stats.frames_withheld_incomplete + stats.frames_withheld_missing_reference) +
        " withheld: incomplete, or their reference missing)";
  }
  const int first_frame_timeout_ms = params_.first_frame_timeout_ms();
  const int frame_timeout_ms = params_.frame_timeout_ms();
  std::string why;
  switch (error) {
    case kConnectFailed:
      why = "the socket could not be connected to " + peer +
            " (the address must be dotted IPv4, the port 0 to 65535)";
      break;
    case kSendFailed:
      why = "a registration or a status report could not be sealed or sent to " + peer +
            " (the line before says why)";
      break;
    case kReceiveFailed:
      why = "the socket reported an error: nothing listens on " + peer +
            " (the port refused), or the network cannot be reached";
      break;
    case kFrameTimeout:
      why = "no decodable frame for " + std::to_string(frame_timeout_ms) +
            " ms (frame_timeout_ms): " +
            (rendered_in_run_ ? "after " + std::to_string(stats.frames_rendered) +
                                    " frames the stream stopped (the server ended, or no longer "
                                    "hears this client) or every frame since was withheld"
                              : nothing_shown);
      break;
    case kFirstFrameFailed:
      why = lost_before_first_frame_
                ? std::string(
                      "a datagram was lost, or the stream did not begin at block 0, before "
                      "the first decodable frame: the first-frame rules allow no loss; "
                      "turn them off (first_frame_timeout_ms 0) on a lossy network or "
                      "with a server that does not start its stream anew, or let a "
                      "restart policy start again")
                : "no decodable frame within " + std::to_string(first_frame_timeout_ms) +
                      " ms of the start (first_frame_timeout_ms): " + nothing_shown;
      break;
    case kCryptorInitFailed:
      why = "encryption is on and the key is not 32 or 64 hexadecimal digits";
      break;
    case kNoError:
      break;
  }
  LOG(ERROR) << "Video player: the run ended with " << ErrorName(error) << ": " << why << ".";
}

bool VideoPlayer::ReplaceSocket() {
  renew_socket_.store(false);
  // The wake-up was for the renewal; a Stop() that came meanwhile is seen
  // through stop_, which it sets first.
  stop_event_->Drain();
  TakeNewAddress();
  auto socket = std::make_unique<UdpSocket>();
  if (!socket->Connect(address_, port_)) return false;
  socket_ = std::move(socket);
  // Datagrams still queued came to the old socket: dropped with it.
  batch_size_ = batch_next_ = 0;
  stats_.SocketRenewed();
  LOG(INFO) << "Socket renewed: registering again from a new local port.";
  return true;
}

}  // namespace cloud::zentrik::media
