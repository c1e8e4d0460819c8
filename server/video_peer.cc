/*
 * Streams video frames to one registered client over UDP and collects what that client reports
 * back. Start validates the options and frames, binds the socket and launches one thread, on which
 * Run waits for the registration, then alternates between serving incoming datagrams up to the
 * next frame's due time and sending that frame. Reports feed the key frame requester, which the
 * next send consults, so receiving and sending share state without a lock as long as both stay on
 * that thread. Other threads see only atomics and the members under mutex_, and Finish publishes
 * the end of the run.
 */
#include "server/video_peer.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/logging.h"
#include "media/common/socket_util.h"

namespace cloud::zentrik::server {
namespace {

// Client signals are at most one 540-byte datagram; room for more keeps a
// longer one from being mistaken for a shorter valid one.
constexpr int kReceiveCapacity = 2048;
// Longest wait of one receive, so that Stop is seen quickly.
constexpr int kPollMs = 10;
// Given to both the decryptor and the reader, which have to agree on it; a signal sealed under the
// control channel's prefix, 4, is refused.
constexpr media::NoncePrefix kVideoPlayerSignalPrefix = 2;

// Both sides are in network byte order, so no conversion is needed. The port counts too: the same
// host on a new port is another address.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

VideoPeer::VideoPeer(const VideoPeerOptions& options)
    : options_(options), sender_(options.sender) {}

// The run thread uses the members, so it has to be joined before they are destroyed; destroying a
// joinable std::thread would also terminate the process.
VideoPeer::~VideoPeer() { Stop(); }

bool VideoPeer::Start() {
  // A run that ended by itself leaves the thread joinable until Stop, and Stop leaves stop_ set,
  // so the two tests together refuse a second run. Stop before Start bars the start as well.
  if (thread_.joinable() || stop_.load()) {
    LOG(ERROR) << "A video peer runs once.";
    return false;
  }
  if (options_.key_frames_on_loss && options_.encoder == nullptr) {
    LOG(ERROR) << "Key frames on loss need a live encoder; a pre-encoded clip cannot make them.";
    return false;
  }
  if (options_.encoder != nullptr && options_.encoder_frames < 1) {
    LOG(ERROR) << "A live stream needs at least one frame per loop.";
    return false;
  }
  frames_ = options_.access_units;
  // The clip is loaded only when neither ready frames nor an encoder were given, so clip_path may
  // stay empty otherwise.
  if (frames_.empty() && options_.encoder == nullptr) {
    Clip clip;
    if (!clip.Load(options_.clip_path)) return false;
    frames_ = clip.access_units();
  }
  if (options_.loops < 1) {
    LOG(ERROR) << "Video peer needs at least one loop of the clip.";
    return false;
  }
  // For example, 5 frames per loop and 1000 loops make 5000 frames to send.
  const int64_t frames_per_loop =
      options_.encoder != nullptr ? options_.encoder_frames : static_cast<int64_t>(frames_.size());
  frames_to_send_.store(frames_per_loop * options_.loops);
  if (!sender_.Init()) return false;
  // Checking here turns an oversized frame into a failed Start instead of a stream that breaks off
  // midway. Frames from an encoder do not exist yet and are checked only when sent.
  for (size_t i = 0; i < frames_.size(); ++i) {
    std::string reason;
    if (!sender_.FrameFits(frames_[i].bytes.size(), &reason)) {
      LOG(ERROR) << "Frame " << i << " of the clip does not fit one block: " << reason << ".";
      return false;
    }
  }
  if (options_.sender.encryption) {
    decryptor_ = std::make_unique<media::SignalCryptor>();
    if (!decryptor_->Init(media::kDecryptorMode, media::HexStringToBytes(options_.sender.key),
                          kVideoPlayerSignalPrefix, 0)) {
      return false;
    }
  }
  // The reader gets a plain pointer, null when encryption is off. decryptor_ is declared before
  // reader_ and is therefore destroyed after it.
  reader_ = std::make_unique<ClientSignalReader>(options_.client_id, options_.sender.key,
                                                 decryptor_.get(), kVideoPlayerSignalPrefix);
  // Bound before the thread exists, so port() is valid once Start returns and a registration sent
  // right then waits in the socket.
  if (!socket_.Bind(options_.address, options_.port)) return false;
  LOG(INFO) << "Video peer listening on " << options_.address << ":" << socket_.port() << ".";
  // Started last: the thread reads frames_, reader_ and the socket without a lock, which holds
  // because they are all set up before it begins.
  thread_ = std::thread(&VideoPeer::Run, this);
  return true;
}

// The thread sees the flag between receives, then still passes through Finish, so waiters wake up.
// A repeated call finds nothing left to join.
void VideoPeer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

// The predicate covers a run that finished before the call. This does not join the thread, and on
// a peer that never started it waits out the full time and returns false.
bool VideoPeer::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return finished_; });
}

bool VideoPeer::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

std::vector<proto::VideoStatus> VideoPeer::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

// The end of the run does not cut this short: with fewer than count reports it lasts until the
// time-out.
bool VideoPeer::WaitForStatuses(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this, count] { return statuses_.size() >= count; });
}

FaultCounts VideoPeer::fault_counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault_counts_;
}

// Holds mutex_ throughout, so it must read the guarded members directly; calling statuses() or
// fault_counts() here would lock the same mutex twice. The fault counts stay at their defaults
// until Finish.
std::string VideoPeer::Summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream text;
  text << "Video peer: " << frames_sent_.load() << " frames in " << datagrams_sent_.load()
       << " datagrams; " << statuses_.size() << " status reports";
  int losses = 0;
  // Counts reports with the loss flag set, whereas loss_reports_ counts those the requester took
  // as news of a withheld frame; the two can differ.
  for (const proto::VideoStatus& status : statuses_) losses += status.loss();
  text << " (" << losses << " with loss, " << loss_reports_.load() << " of withheld frames)";
  if (options_.encoder != nullptr) {
    text << "; " << key_frames_sent_.load() << " key frames, " << key_frames_on_loss_.load()
         << " of them on loss";
  }
  if (!statuses_.empty()) {
    text << ", last decodable frame " << statuses_.back().last_decodable_frame_id()
         << ", last undecodable frame " << statuses_.back().last_undecodable_frame_id();
  }
  text << "; " << ignored_datagrams_.load() << " datagrams ignored (" << replayed_datagrams_.load()
       << " replayed); faults: " << fault_counts_.ToString() << ".";
  return text.str();
}

void VideoPeer::Run() {
  if (AwaitRegistration()) {
    const double frame_rate = options_.sender.frame_rate;
    // 50 frames per second give 20000 us; a rate of 0 gives 0, so each frame is due at once.
    const int64_t interval_us = frame_rate > 0 ? static_cast<int64_t>(1e6 / frame_rate) : 0;
    int64_t next_frame_us = media::MonotonicMicros();
    std::vector<std::vector<uint8_t>> datagrams;
    for (int loop = 0; loop < options_.loops && !stop_.load() && !client_gone_.load(); ++loop) {
      const size_t frames_per_loop = options_.encoder != nullptr
                                         ? static_cast<size_t>(options_.encoder_frames)
                                         : frames_.size();
      for (size_t index = 0; index < frames_per_loop; ++index) {
        // Even when the frame is overdue this makes one receive, so reports are still read while
        // streaming at full speed.
        ServeUntil(next_frame_us);
        // Leaves only the inner loop; the outer one ends because its condition tests the same two
        // flags.
        if (stop_.load() || ClientHasGone()) break;
        datagrams.clear();
        if (!SendNextFrame(index, &datagrams)) {
          stop_.store(true);  // logged by the sender; the stream cannot go on
          break;
        }
        SendDatagrams(datagrams);
        frames_sent_.fetch_add(1);
        // Advances the schedule, not the current time, so a delay does not add up: after a stall
        // the overdue frames go out back to back until the stream has caught up.
        next_frame_us += interval_us;
      }
    }
    // What the sender still hands out goes to the client even after Stop, but not to one that has
    // gone. The linger then gives reports of the last frames time to arrive.
    if (!client_gone_.load()) {
      datagrams.clear();
      sender_.Flush(&datagrams);
      SendDatagrams(datagrams);
      if (!stop_.load()) ServeUntil(media::MonotonicMicros() + options_.linger_ms * 1000LL);
    }
  }
  // Reached on each path, also without a registration; otherwise Wait would run into its time-out.
  Finish();
}

bool VideoPeer::AwaitRegistration() {
  const int64_t deadline_us =
      media::MonotonicMicros() + static_cast<int64_t>(options_.registration_timeout_ms) * 1000;
  uint8_t data[kReceiveCapacity];
  while (!stop_.load()) {
    // Tested before each receive, so a steady flow of refused datagrams cannot extend the wait.
    if (media::MonotonicMicros() > deadline_us) {
      LOG(WARNING) << "Video peer: no registration within " << options_.registration_timeout_ms
                   << " ms.";
      return false;
    }
    sockaddr_in from = {};
    const int length = socket_.Receive(data, sizeof(data), kPollMs, &from);
    // A length of 0 is an empty datagram, not a time-out; it goes on to the reader and is counted
    // as ignored.
    if (length < 0) continue;  // a time-out, or an error already logged
    proto::Signal signal;
    bool with_client_id = false;
    if (reader_->Read(data, length, &signal, &with_client_id) &&
        reader_->Accepts(signal, with_client_id)) {
      client_ = from;
      // The silence is measured from here. Left at 0, the first ClientHasGone would take the whole
      // monotonic time as silence and end the stream.
      last_heard_from_client_us_ = media::MonotonicMicros();
      registered_.store(true);
      std::string address;
      int port = 0;
      media::ParseInetAddress(from, &address, &port);
      LOG(INFO) << "Video peer: client registered from " << address << ":" << port << ".";
      return true;
    }
    Ignore();
  }
  return false;
}

void VideoPeer::ServeUntil(int64_t deadline_us) {
  uint8_t data[kReceiveCapacity];
  bool first = true;
  while (!stop_.load()) {
    const int64_t left_us = deadline_us - media::MonotonicMicros();
    if (left_us <= 0 && !first) return;
    first = false;
    // Rounds up to whole milliseconds: 300 us left wait 1 ms, where rounding down would spin with
    // a wait of 0. 15000 us left are capped at 10 ms.
    const int timeout_ms =
        left_us <= 0 ? 0 : static_cast<int>(std::min<int64_t>(kPollMs, (left_us + 999) / 1000));
    sockaddr_in from = {};
    const int length = socket_.Receive(data, sizeof(data), timeout_ms, &from);
    if (length >= 0) HandleDatagram(data, length, from);
  }
}

void VideoPeer::HandleDatagram(uint8_t* data, int length, const sockaddr_in& from) {
  proto::Signal signal;
  bool with_client_id = false;
  if (!SameAddress(from, client_)) {
    if (options_.follow_client && FreshRegistrationFrom(data, length)) {
      client_ = from;
      last_heard_from_client_us_ = media::MonotonicMicros();
      std::string address;
      int port = 0;
      media::ParseInetAddress(from, &address, &port);
      LOG_LIMITED(INFO) << "Video peer: client moved to " << address << ":" << port << ".";
      return;
    }
    LOG_LIMITED(WARNING) << "Video peer: ignored a datagram from another address.";
    // Read only when following.
    if (options_.follow_client) {
      Ignore();
    } else {
      // Nothing was read here, so replayed() would still describe an earlier datagram; Ignore must
      // not be used.
      ignored_datagrams_.fetch_add(1);
    }
    return;
  }
  if (!reader_->Read(data, length, &signal, &with_client_id)) {
    Ignore();
    return;
  }
  // The client registers again until its first packet arrives; a repeated
  // registration is harmless, and says that the client is there.
  if (signal.payload_case() == proto::Signal::kRegister) {
    if (reader_->Accepts(signal, with_client_id)) {
      last_heard_from_client_us_ = media::MonotonicMicros();
    }
    return;
  }
  if (signal.payload_case() != proto::Signal::kVideoStatus) {
    LOG(WARNING) << "Video peer: ignored a signal of case " << signal.payload_case() << ".";
    ignored_datagrams_.fetch_add(1);
    return;
  }
  last_heard_from_client_us_ = media::MonotonicMicros();
  // The counters and the gap are updated before the report is stored, so a thread woken by
  // WaitForStatuses finds them already including that report.
  if (key_frame_requester_.OnReport(signal.video_status())) loss_reports_.fetch_add(1);
  NoteDecodable(signal.video_status());
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_.push_back(signal.video_status());
  changed_.notify_all();
}

bool VideoPeer::ClientHasGone() {
  // The verdict is final: a later report does not revive the stream, and the line below is logged
  // once.
  if (client_gone_.load()) return true;
  if (options_.client_gone_ms <= 0) return false;
  const int64_t silent_us = media::MonotonicMicros() - last_heard_from_client_us_;
  if (silent_us <= static_cast<int64_t>(options_.client_gone_ms) * 1000) return false;
  client_gone_.store(true);
  LOG(INFO) << "Video peer: the client has gone (no status report or registration for "
            << options_.client_gone_ms << " ms); the stream ends after " << frames_sent_.load()
            << " of " << frames_to_send_.load() << " frames.";
  return true;
}

bool VideoPeer::FreshRegistrationFrom(uint8_t* data, int length) {
  // Only a Register newer than every signal the client sent before may move
  // the stream: a recorded one sent again, from anywhere, is refused by the
  // replay window, and an older one it still takes (late, out of order)
  // tells nothing about where the client is now.
  proto::Signal signal;
  bool with_client_id = false;
  bool newest = false;
  if (!reader_->Read(data, length, &signal, &with_client_id, &newest) ||
      !reader_->Accepts(signal, with_client_id)) {
    return false;
  }
  // A valid registration can still be late: if the client sealed two and sent only the second, the
  // first opens and is accepted when it turns up, yet it is older and must not move the stream.
  if (!newest) {
    LOG_LIMITED(WARNING) << "Video peer: did not follow a registration from another address: "
                            "older than the client's last signal.";
  }
  return newest;
}

void VideoPeer::Ignore() {
  // Called right after a Read, so replayed() is about this datagram.
  ignored_datagrams_.fetch_add(1);
  if (reader_->replayed()) replayed_datagrams_.fetch_add(1);
}

bool VideoPeer::SendNextFrame(size_t index, std::vector<std::vector<uint8_t>>* datagrams) {
  // Taken before SendFrame, while it is still the id this frame is about to get; OnFrameSent needs
  // it below.
  const uint32_t frame_id = sender_.next_block_id();
  const bool asked = options_.key_frames_on_loss && key_frame_requester_.key_frame_requested();
  AccessUnit encoded;
  const AccessUnit* frame = &encoded;
  if (options_.encoder != nullptr) {
    if (!options_.encoder->Encode(asked, &encoded)) return false;
  } else {
    frame = &frames_[index];
  }
  if (!sender_.SendFrame(*frame, datagrams)) return false;
  // Reported for each frame sent, so that the requester can tell old losses from new ones. If 5
  // was withheld and 7 went out as the key frame, a late report of 6 asks for nothing, but one of
  // 7 asks again.
  key_frame_requester_.OnFrameSent(frame_id, frame->key_frame);
  if (frame->key_frame) key_frames_sent_.fetch_add(1);
  if (asked) key_frames_on_loss_.fetch_add(1);
  return true;
}

void VideoPeer::NoteDecodable(const proto::VideoStatus& status) {
  if (!status.has_report_time() || !status.has_last_decodable_frame_id()) return;
  const uint32_t decodable = status.last_decodable_frame_id();
  // kNoFrame is a marker, not an id to compare, so it is tested apart on both sides. Repeated and
  // older frames are no news and must not move the baseline.
  if (decodable == KeyFrameRequester::kNoFrame ||
      (newest_decodable_ != KeyFrameRequester::kNoFrame && decodable <= newest_decodable_)) {
    return;
  }
  const int64_t at_us = status.report_time() / 1000;  // reported in nanoseconds
  // The first decodable frame only sets the baseline, and the gap stays -1. Frame 1 at 40 ms and
  // frame 3 at 158 ms then give 118000 us; frame 4 at 170 ms adds a gap of 12000 us and leaves the
  // maximum.
  if (newest_decodable_ != KeyFrameRequester::kNoFrame) {
    const int64_t gap_us = at_us - newest_decodable_at_us_;
    if (gap_us > longest_decodable_gap_us_.load()) longest_decodable_gap_us_.store(gap_us);
  }
  newest_decodable_ = decodable;
  newest_decodable_at_us_ = at_us;
}

// Reads client_ for each datagram, so after a move the next ones go to the new address.
void VideoPeer::SendDatagrams(const std::vector<std::vector<uint8_t>>& datagrams) {
  for (const std::vector<uint8_t>& datagram : datagrams) {
    // A failed send is logged by the socket and counts like a lost datagram.
    if (socket_.SendTo(datagram.data(), static_cast<int>(datagram.size()), client_) >= 0) {
      const int64_t now_us = media::MonotonicMicros();
      // 0 stands for nothing sent yet, so only the first successful send sets this.
      if (first_sent_at_us_.load() == 0) first_sent_at_us_.store(now_us);
      last_sent_at_us_.store(now_us);
      bytes_sent_.fetch_add(static_cast<int64_t>(datagram.size()));
      datagrams_sent_.fetch_add(1);
    }
  }
}

void VideoPeer::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied before finished_ is set, so whoever returns from Wait with true sees the final
    // counts. Other threads read this copy, never the sender that the run thread uses.
    fault_counts_ = sender_.fault_counts();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

}  // namespace cloud::zentrik::server
