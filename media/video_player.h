// The video stream of one client: from UDP datagram to rendered frame.
//
// A VideoPlayer is configured once with VideoPlayerOptions. Start() runs the
// whole stream on the calling thread and returns only when the run ends: it
// connects a UDP socket to the server, sends a Register signal until the first
// valid channel packet arrives, then receives channel packets, opens them when
// encryption is on, decodes blocks into H.264 frames, hands every decodable
// frame to the renderer and sends a VideoStatus report after every frame.
//
// Threads: Start(), the renderer calls and everything in the pipeline run on
// the thread that called Start(). Stop(), error() and stats() may be called
// from any thread (two atomics and the published statistics are the only
// shared state). set_renderer(), destruction and another Start() must not
// overlap a running Start(). The pipeline's state is guarded by the receive
// thread's role, which Start(), set_renderer() and the destructor take: the
// compiler checks that only they and what they call touch it, and debug
// builds check that no two threads hold it at once.
//
// Memory: the 540-byte send array and the receive arrays (kReceiveBatch of
// 540 bytes) are allocated at construction and live as long as the player.
// The pipeline objects (socket, channel decoder, depacketizer, content
// decoder, status reporter, cryptors) are rebuilt at every Start() and stay
// until the next Start() or destruction. The bytes given to the renderer view
// the depacketizer's frame array and are valid only during that call.
//
// Failures end the run with one of the VideoPlayerError codes, read with
// error(). Bad datagrams are logged and dropped; they never end a run, and
// the lines they cause are rate-limited (LOG_LIMITED). A port outside
// 0..65535 fails the connect (kConnectFailed). Broken configuration contracts
// (max_num_channel_packets outside 1..255, a negative max_frame_length) are
// fatal checks.
#ifndef MEDIA_VIDEO_PLAYER_H_
#define MEDIA_VIDEO_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/common/clock.h"
#include "media/common/packet.h"
#include "media/common/thread_annotations.h"
#include "media/common/thread_role.h"
#include "media/video/content_decoder.h"
#include "media/video_player_stats.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::media {

class ByteBuffer;
class SignalCryptor;
class UdpSocket;
class WakeupEvent;

namespace video {
class ChannelDecoder;
class ChannelPacket;
class ChannelPacketCryptor;
class ContentDecoder;
class ContentPacket;
class Depacketizer;
class H264Frame;
class StatusReporter;
}  // namespace video

struct VideoPlayerOptions {
  // Sets the VideoParams fields the player reads to their defaults (presence
  // bits set): max_frame_length 65536, max_num_channel_packets 75,
  // register_receive_timeout_ms 10, frame_timeout_ms 3000,
  // receive_timeout_ms 100, first_frame_timeout_ms 150,
  // encryption_enabled false.
  VideoPlayerOptions();

  // Client identifier: field 1 of the Register message, and the associated
  // data of the sealed Register signal.
  std::string id = "123e4567-e89b-12d3-a456-426655440000";
  // The shared key as hexadecimal text (32 or 64 digits). It is field 2 of
  // the Register message whether or not encryption is on.
  std::string key;
  // Dotted IPv4 text; no name is resolved.
  std::string address = "127.0.0.1";
  int port = 3392;
  // Fields read: 4 max_frame_length, 5 max_num_channel_packets,
  // 6 register_receive_timeout_ms, 7 frame_timeout_ms, 8 receive_timeout_ms,
  // 9 first_frame_timeout_ms (0 turns the first-frame rules off),
  // 16 encryption_enabled. Negative frame or first-frame time-outs never
  // expire; receive time-outs follow UdpSocket (0: do not wait, -1: block),
  // except that no loop of a run spins: Registers never go faster than
  // RegistrationPacer allows, and a streaming wait with nothing queued is
  // at least 1 ms long.
  proto::VideoParams params;
};

// The values of VideoPlayer::error(). A code, once stored, stays until a
// later run fails with another one; a run ended by Stop() leaves it alone.
enum VideoPlayerError {
  // No run has failed since construction.
  kNoError = 0,
  // The UDP socket could not be connected (for instance an address that is
  // not dotted IPv4 text). Nothing else of the run is built.
  kConnectFailed = 1,
  // Sealing or sending a signal (the registration or a status report)
  // failed, or, with encryption off, the serialized signal does not fit the
  // 540-byte send array (an overlong id or key); nothing is sent then.
  kSendFailed = 2,
  // The socket reported a receive error (for instance a refused port).
  kReceiveFailed = 3,
  // No decodable frame for longer than frame_timeout_ms.
  kFrameTimeout = 4,
  // While waiting for the first decodable frame (first_frame_timeout_ms not
  // 0): that time-out expired, or the channel decoder reported loss (a first
  // block other than 0, a block with fewer datagrams than its packet count,
  // or skipped blocks).
  kFirstFrameFailed = 5,
  // Encryption is on and the key text does not give a 16- or 32-byte key.
  // The run ends before anything is sent.
  kCryptorInitFailed = 6,
};

// Receives every decodable frame: its picture bytes (the custom data unit
// cut off), their count, and the frame number (the block id, or 0 when the
// frame's custom data asks for it with bit 0 of its flags).
using Renderer = std::function<void(const uint8_t* data, int length, uint32_t frame_number)>;

class VideoPlayer {
 public:
  using Renderer = media::Renderer;

  // A period in milliseconds on |clock| (which must outlive the timer). A
  // negative period never expires; otherwise the timer has expired once more
  // than |period_ms| whole milliseconds have passed since Start().
  class Timer {
   public:
    explicit Timer(int period_ms, const Clock& clock = Clock::Real())
        : clock_(&clock), period_ms_(period_ms) {}
    void Start();
    // Requires: Start() was called, unless the period is negative.
    bool Expired() const;
    // Whole milliseconds until Expired() turns true (0 once it has), or -1
    // for a negative period.
    int64_t RemainingMillis() const;

   private:
    const Clock* clock_;
    int period_ms_;
    int64_t start_ms_ = 0;
    bool started_ = false;
  };

  // Copies the options; allocates the send and receive arrays. Touches no
  // network. Every time of a run (its timers, statistics, status reports
  // and the first nonce of its signals) is read from |clock|, which must
  // outlive the player.
  explicit VideoPlayer(const VideoPlayerOptions& options, const Clock& clock = Clock::Real());
  VideoPlayer(const VideoPlayer&) = delete;
  VideoPlayer& operator=(const VideoPlayer&) = delete;
  virtual ~VideoPlayer();

  // Must not be called while Start() runs.
  void set_renderer(Renderer renderer) EXCLUDES(receive_thread_);

  // Runs one stream until Stop() or a failure; see VideoPlayerError.
  void Start() EXCLUDES(receive_thread_);
  // As Start(), but first asks |stop_requested|, right after the stop flag
  // was cleared, whether the caller asked for a stop in the meantime; if so
  // the run ends at once as if stopped. A caller that sets its own flag
  // before calling Stop() thus never loses a stop that comes just before the
  // run begins. Called on this thread.
  void Start(const std::function<bool()>& stop_requested) EXCLUDES(receive_thread_);
  // Ends the running Start() promptly: a receive that waits (with any
  // time-out, -1 included) is woken at once, and the loop ends at its next
  // look at the flag. A Stop() before Start() has no effect.
  void Stop();
  // Asks the running Start() to continue from a new socket (a new local
  // address and port, as after a change of network): at its next wait it
  // connects one, drops the old one and sends the registration again at
  // every registration time-out (paced as while registering; -1: once)
  // until a valid datagram arrives on the new socket. The pipeline and the statistics carry on. A
  // new socket that cannot be connected ends the run with kConnectFailed. Any thread, any time; no
  // effect when no run is going.
  void RenewSocket();
  // The server's address from the next Start() or socket renewal on, in
  // place of the options' (a host name the owner resolved again, as after a
  // change of network). False, changing nothing, unless |address| is IPv4
  // address text (no name is resolved here). Any thread, any time.
  [[nodiscard]] bool SetAddress(const std::string& address);
  int error() const;
  // The statistics of the current or last run; any thread, any time, without
  // waiting for the receive thread. See VideoPlayerStats.
  VideoPlayerStats stats() const;

 private:
  // The loop; returns the failure code, or kNoError when stopped.
  VideoPlayerError Run() REQUIRES(receive_thread_);
  // The run's last line: how it ended and, after a failure, what to look at.
  void LogRunEnd(VideoPlayerError error) REQUIRES(receive_thread_);
  [[nodiscard]] bool InitCryptors() REQUIRES(receive_thread_);
  // Connects a new socket in place of the current one (RenewSocket).
  [[nodiscard]] bool ReplaceSocket() REQUIRES(receive_thread_);
  // Takes the address SetAddress left, if any, as the one to connect to.
  void TakeNewAddress() REQUIRES(receive_thread_);
  [[nodiscard]] bool SendSignal(const proto::Signal& signal) REQUIRES(receive_thread_);
  // False only on a receive error. An empty datagram, a time-out or an
  // invalid or unopenable datagram give true and an empty |packet|.
  // |came| (may be null) tells whether a datagram was taken rather than the
  // time-out passing.
  [[nodiscard]] bool ReceivePacket(int timeout_ms, video::ChannelPacket* packet,
                                   bool* came = nullptr) REQUIRES(receive_thread_);
  // Feeds one valid packet to the channel decoder; |frame| is the frame of a
  // block emitted by this call, or null. Returns whether the packet was
  // taken (false: hand it in again).
  bool Depacketize(const video::ChannelPacket& packet, video::H264Frame** frame, bool* loss)
      REQUIRES(receive_thread_);
  // Decides, renders and reports one frame. False when the report could not
  // be sent.
  [[nodiscard]] bool HandleFrame(const video::H264Frame& frame, Timer* frame_timer,
                                 bool* waiting_for_first_frame) REQUIRES(receive_thread_);

  const std::string id_;
  const std::string key_;
  std::string address_ GUARDED_BY(receive_thread_);
  const int port_;
  const proto::VideoParams params_;
  const Clock* const clock_;
  std::atomic<int> error_{kNoError};
  std::atomic<bool> stop_{true};
  std::atomic<bool> renew_socket_{false};
  // An address from SetAddress not yet taken: 1 << 32 | its 32 bits in
  // network order; 0 when none.
  std::atomic<uint64_t> new_address_{0};
  // Taken by the thread that works on the pipeline (see Threads above).
  ThreadRole receive_thread_;
  // Signalled by Stop() to wake the receive.
  const std::unique_ptr<WakeupEvent> stop_event_;
  Renderer renderer_ GUARDED_BY(receive_thread_);
  std::unique_ptr<UdpSocket> socket_ GUARDED_BY(receive_thread_);
  std::unique_ptr<video::ChannelDecoder> channel_decoder_ GUARDED_BY(receive_thread_);
  std::unique_ptr<video::Depacketizer> depacketizer_ GUARDED_BY(receive_thread_);
  std::unique_ptr<video::ContentDecoder> content_decoder_ GUARDED_BY(receive_thread_);
  std::unique_ptr<video::StatusReporter> status_reporter_ GUARDED_BY(receive_thread_);
  // The id of the last frame handled, and (clear streams) the content
  // decoder's position before the last frame far ahead of its predecessor.
  bool has_previous_frame_ GUARDED_BY(receive_thread_) = false;
  uint32_t previous_frame_id_ GUARDED_BY(receive_thread_) = 0;
  bool before_jump_valid_ GUARDED_BY(receive_thread_) = false;
  video::ContentDecoder::Position before_jump_ GUARDED_BY(receive_thread_);
  std::unique_ptr<uint8_t[]> send_storage_ GUARDED_BY(receive_thread_);
  std::unique_ptr<ByteBuffer> send_buffer_ GUARDED_BY(receive_thread_);
  // Queued datagrams are taken from the socket up to kReceiveBatch at a time
  // (one system call for all of them instead of one each) and handed to the
  // loop one by one, in order, each opened in place in its own array.
  static constexpr int kReceiveBatch = 32;
  std::unique_ptr<uint8_t[]> receive_storage_ GUARDED_BY(receive_thread_);
  std::vector<ByteBuffer> receive_buffers_ GUARDED_BY(receive_thread_);
  std::vector<ByteBuffer*> receive_buffer_pointers_ GUARDED_BY(receive_thread_);
  int received_lengths_[kReceiveBatch] GUARDED_BY(receive_thread_) = {};
  // Datagrams of the last batch, and the next one to hand out.
  int batch_size_ GUARDED_BY(receive_thread_) = 0;
  int batch_next_ GUARDED_BY(receive_thread_) = 0;
  std::unique_ptr<SignalCryptor> signal_cryptor_ GUARDED_BY(receive_thread_);
  std::unique_ptr<video::ChannelPacketCryptor> channel_packet_cryptor_ GUARDED_BY(receive_thread_);

  // Reused by every datagram and frame so that the loop does not allocate:
  // the decoder's output (which the depacketizer reads in place) and the
  // status report signal.
  std::vector<video::ContentPacket> content_packets_ GUARDED_BY(receive_thread_);
  proto::Signal status_signal_ GUARDED_BY(receive_thread_);

  // What the run's last line says about how it ended.
  bool lost_before_first_frame_ GUARDED_BY(receive_thread_) = false;
  bool rendered_in_run_ GUARDED_BY(receive_thread_) = false;
  int64_t run_started_ms_ GUARDED_BY(receive_thread_) = 0;

  // Written on the receive thread, read from any: not guarded by its role.
  VideoPlayerStatsRecorder stats_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_VIDEO_PLAYER_H_
