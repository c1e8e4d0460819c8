// The server end of the video channel, run in-process on a thread of its
// own: binds a UDP port, waits for one client's Register, streams a clip to
// it as channel packets (Sender) and keeps every VideoStatus the client
// reports.
//
// Registration: with encryption on, a Register sealed with nonce prefix 2 and
// the client id as associated data; with it off, a clear Register. The
// client id must match, and the key field, when present, must name the key
// (ClientSignalReader). Other datagrams are ignored with a warning. After
// the clip (repeated |loops| times, at |sender.frame_rate| frames per second
// or as fast as possible) the peer goes on reading reports for |linger_ms|
// and then ends; it also ends when no registration arrives within
// |registration_timeout_ms|, when the client has gone (neither a status
// report nor a registration came from it for |client_gone_ms|: one line
// says so) or when Stop is called. It logs a one-line summary at the end.
//
// A peer runs once. Start, Stop and the accessors may be called from any
// thread; the recorded results are copied out under a lock.
//
// With an |encoder| the frames are made as they are sent, |encoder_frames|
// per loop, in place of the clip; with |key_frames_on_loss| as well, a
// client's report of a frame it had to withhold makes the next frame a key
// frame (KeyFrameRequester: at most one per round trip). Frames that do not
// fit one block end the stream, as they cannot be checked before.
#ifndef SERVER_VIDEO_PEER_H_
#define SERVER_VIDEO_PEER_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"
#include "server/bound_udp_socket.h"
#include "server/client_signal_reader.h"
#include "server/clip.h"
#include "server/frame_encoder.h"
#include "server/key_frame_requester.h"
#include "server/sender.h"

namespace cloud::zentrik::server {

struct VideoPeerOptions {
  std::string address = "127.0.0.1";
  // 0: any free port; read it with port() after Start.
  int port = 0;
  std::string client_id = "123e4567-e89b-12d3-a456-426655440000";
  SenderOptions sender;
  // The frames to stream; when empty, the clip at |clip_path| is loaded.
  std::vector<AccessUnit> access_units;
  std::string clip_path;
  // Makes the frames as they are sent, in place of the clip; null: the clip.
  std::shared_ptr<FrameEncoder> encoder;
  int encoder_frames = 120;
  // Answer a report of a withheld frame with a key frame; needs |encoder|.
  bool key_frames_on_loss = false;
  int loops = 1;
  int registration_timeout_ms = 5000;
  int linger_ms = 300;
  // The stream ends once neither a status report nor a registration came
  // from the client for this long (a client reports every frame it
  // assembles, and registers until its first datagram); 0: never. Longer
  // than the player's default frame time-out (3 s), so that an outage the
  // player rides out does not end the stream.
  int client_gone_ms = 5000;
  // An accepted registration from another address moves the stream there
  // (a client whose network changed), when it is newer than every signal
  // the client sent before (sealed: by the replay window; in the clear
  // nothing can tell, and any registration moves it); off: such datagrams
  // are ignored.
  bool follow_client = false;
};

class VideoPeer {
 public:
  explicit VideoPeer(const VideoPeerOptions& options);
  VideoPeer(const VideoPeer&) = delete;
  VideoPeer& operator=(const VideoPeer&) = delete;
  // Stops a run that is still going.
  virtual ~VideoPeer();

  // Loads and checks the frames (every one must fit one block), sets up the
  // sender and the decryptor, binds the socket and starts the run thread.
  // Returns false (logged) when any of that fails; nothing runs then.
  [[nodiscard]] bool Start();
  // Ends the run soon (within about 10 ms) and joins the thread.
  void Stop();
  // Waits up to |timeout_ms| for the run to end by itself; true when it did.
  bool Wait(int timeout_ms);

  int port() const { return socket_.port(); }
  bool registered() const { return registered_.load(); }
  bool finished() const;
  // Frames sent so far, and the frames of the whole stream (the clip times
  // its loops; 0 before Start).
  int frames_sent() const { return frames_sent_.load(); }
  int64_t frames_to_send() const { return frames_to_send_.load(); }
  int64_t datagrams_sent() const { return datagrams_sent_.load(); }
  // The bytes of the datagrams sent so far.
  int64_t bytes_sent() const { return bytes_sent_.load(); }
  // When the first and the last datagram went out, on the monotonic clock
  // (media::MonotonicMicros, which every process of the machine shares); 0
  // before the first.
  int64_t first_datagram_sent_at_us() const { return first_sent_at_us_.load(); }
  int64_t last_datagram_sent_at_us() const { return last_sent_at_us_.load(); }
  // Datagrams the peer ignored: refused registrations, unknown senders,
  // signals that did not open or parse, replayed signals.
  int64_t ignored_datagrams() const { return ignored_datagrams_.load(); }
  // Of those, sealed signals the replay window refused: sent before, or
  // older than the window.
  int64_t replayed_datagrams() const { return replayed_datagrams_.load(); }
  // Reports that showed a frame the client withheld, newer than any before.
  int64_t loss_reports() const { return loss_reports_.load(); }
  // Key frames sent because a loss report asked for one.
  int64_t key_frames_on_loss() const { return key_frames_on_loss_.load(); }
  // Key frames sent in all.
  int64_t key_frames_sent() const { return key_frames_sent_.load(); }
  // The longest time between two reports that named a newer decodable frame,
  // on the client's clock: how long the picture stood still at most, the
  // start and the end of the stream aside. -1 before two such reports.
  int64_t longest_decodable_gap_us() const { return longest_decodable_gap_us_.load(); }
  // Whether the stream ended early because the client had gone silent.
  bool client_gone() const { return client_gone_.load(); }
  std::vector<proto::VideoStatus> statuses() const;
  // Waits until at least |count| reports have arrived; false on time-out.
  bool WaitForStatuses(size_t count, int timeout_ms) const;
  FaultCounts fault_counts() const;
  // One line of what the run did (zentrik-server prints it when it ends).
  std::string Summary() const;

 private:
  void Run();
  bool AwaitRegistration();
  // Handles incoming datagrams until |deadline_us| on the monotonic clock,
  // at least once without waiting.
  void ServeUntil(int64_t deadline_us);
  void HandleDatagram(uint8_t* data, int length, const sockaddr_in& from);
  // Whether the datagram is a registration to accept that is newer than
  // every signal of the client before it (sealed; in the clear any).
  bool FreshRegistrationFrom(uint8_t* data, int length);
  // Counts a datagram that the Read just made (or the judgement of what it
  // read) refused.
  void Ignore();
  void NoteDecodable(const proto::VideoStatus& status);
  // True (and logged, once) when the client has been silent for longer than
  // |client_gone_ms|.
  bool ClientHasGone();
  void SendDatagrams(const std::vector<std::vector<uint8_t>>& datagrams);
  // Sends frame |index| of the loop (the clip's, or a new one from the
  // encoder); false when the stream cannot go on (logged).
  bool SendNextFrame(size_t index, std::vector<std::vector<uint8_t>>* datagrams);
  void Finish();

  const VideoPeerOptions options_;
  std::vector<AccessUnit> frames_;
  Sender sender_;
  std::unique_ptr<media::SignalCryptor> decryptor_;
  std::unique_ptr<ClientSignalReader> reader_;
  BoundUdpSocket socket_;
  sockaddr_in client_ = {};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> registered_{false};
  std::atomic<int> frames_sent_{0};
  std::atomic<int64_t> frames_to_send_{0};
  std::atomic<int64_t> datagrams_sent_{0};
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> first_sent_at_us_{0};
  std::atomic<int64_t> last_sent_at_us_{0};
  std::atomic<int64_t> ignored_datagrams_{0};
  std::atomic<int64_t> replayed_datagrams_{0};
  std::atomic<int64_t> loss_reports_{0};
  std::atomic<int64_t> key_frames_on_loss_{0};
  std::atomic<int64_t> key_frames_sent_{0};
  std::atomic<int64_t> longest_decodable_gap_us_{-1};
  std::atomic<bool> client_gone_{false};
  // The newest decodable frame reported and when (run thread only).
  uint32_t newest_decodable_ = KeyFrameRequester::kNoFrame;
  int64_t newest_decodable_at_us_ = 0;
  // When the client last sent a registration or a status report, on the
  // monotonic clock (run thread only).
  int64_t last_heard_from_client_us_ = 0;
  // Used by the run thread only.
  KeyFrameRequester key_frame_requester_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool finished_ = false;
  std::vector<proto::VideoStatus> statuses_;
  FaultCounts fault_counts_;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_VIDEO_PEER_H_
