// The video half of the reference server: turns H.264 access units into the
// datagrams of the channel packet stream, one erasure-coded block per frame,
// block ids from 0.
//
// For every frame the sender
//  1. appends a custom data unit, 00 00 01 7E followed by a serialized
//     VideoCustomData (reference_frame_id: the previous frame's id for a
//     dependent frame, 0xFFFFFFFF for a key frame; flags as configured);
//  2. cuts the result into K source payloads of at most
//     max_content_length() bytes;
//  3. adds ceil(K * redundancy) repair packets (BlockEncoder) and the
//     configured number of filler packets, all with the same trailer K and N;
//  4. optionally lengthens every datagram to |pad_length| with an extension;
//  5. optionally seals every payload with AES-GCM (tag 8 bytes, nonce prefix
//     1, nonce = the six trailer bytes read big-endian, associated data = the
//     last three datagram bytes for a repair packet with an extension);
//  6. passes each datagram through the FaultInjector.
//
// Datagrams of a block go out as sources in order, then repairs, then
// fillers. Every filler of a block has the same plaintext and trailer, hence
// the same nonce: it is sealed once per block and repeated, so that no nonce
// ever seals two different plaintexts. A frame whose packets do not fit one
// block of |max_packets_per_block| is refused with a message. Nonces come
// from the trailer, so every stream that starts again at block 0 repeats
// them: a stream with different content needs a key of its own. The sender
// owns every byte it returns. Single-threaded.
#ifndef SERVER_SENDER_H_
#define SERVER_SENDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "server/block_encoder.h"
#include "server/clip.h"
#include "server/fault_injector.h"

namespace cloud::zentrik::server {

struct SenderOptions {
  // Seal every datagram; needs |key|.
  bool encryption = false;
  // The shared key as hexadecimal text (32 or 64 digits). None is built in.
  std::string key;
  // Repair packets per block: ceil(K * redundancy).
  double redundancy = 0.2;
  // Most source and repair packets of one block: the client's
  // max_num_channel_packets. Fillers come on top (N stays <= 255).
  int max_packets_per_block = 75;
  // Largest source payload; 0 picks the largest that fits a datagram.
  int max_payload_length = 0;
  // Every datagram lengthened to exactly this many bytes; 0: no padding.
  int pad_length = 0;
  int num_filler_packets = 0;
  bool custom_data = true;
  // Field 2 of every frame's VideoCustomData.
  uint32_t flags = 0;
  // Frames per second for the video peer; 0: as fast as possible.
  double frame_rate = 30.0;
  FaultOptions faults;

  // Empty when usable, else the reason.
  std::string Validate() const;
};

class Sender {
 public:
  static constexpr uint8_t kCustomDataNalHeader = 0x7E;
  static constexpr uint32_t kNoReferenceFrame = 0xFFFFFFFF;
  static constexpr uint32_t kMaxBlockId = 0xFFFFFF;

  explicit Sender(const SenderOptions& options);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  virtual ~Sender();

  // Checks the options and sets up sealing. Logs the reason and returns false
  // when they are unusable.
  [[nodiscard]] bool Init();

  // Largest source payload under the options (after Init).
  int max_content_length() const { return max_content_length_; }

  // Whether an access unit of |length| bytes (custom data comes on top) fits
  // one block; otherwise |reason| (when not null) says why.
  bool FrameFits(size_t length, std::string* reason) const;
  // The longest access unit that fits one block (custom data on top); 0
  // when none does.
  size_t MaxFrameLength() const;

  // Appends the datagrams of the next frame that go on the wire now. Returns
  // false (logged) without consuming a block id when the frame does not fit
  // one block or the block ids are used up. Requires: Init succeeded.
  [[nodiscard]] bool SendFrame(const AccessUnit& unit,
                               std::vector<std::vector<uint8_t>>* datagrams);
  // Appends the datagrams still held back by the fault injector.
  void Flush(std::vector<std::vector<uint8_t>>* datagrams);

  // The id the next frame's block gets.
  uint32_t next_block_id() const { return next_block_id_; }
  // Datagrams built, before faults.
  int64_t datagrams_built() const { return datagrams_built_; }
  // Zero before Init.
  FaultCounts fault_counts() const;

 private:
  struct BlockShape {
    int num_source = 0;
    int num_repair = 0;
    int num_packets = 0;
  };

  bool ShapeOf(size_t frame_length, BlockShape* shape, std::string* reason) const;
  std::vector<uint8_t> FrameWithCustomData(const AccessUnit& unit) const;
  // Payload (sealed when encrypting), trailer and extension; empty when
  // sealing failed (logged).
  std::vector<uint8_t> BuildDatagram(const std::vector<uint8_t>& payload, int packet_id,
                                     const BlockShape& shape, bool wrong_key);
  void Emit(std::vector<uint8_t> datagram, std::vector<std::vector<uint8_t>>* datagrams);

  const SenderOptions options_;
  bool initialized_ = false;
  int max_content_length_ = 0;
  int tag_length_ = 0;
  BlockEncoder block_encoder_;
  media::AesGcmCryptor cryptor_;
  // Seals the wrong-key datagrams: the shared key with every bit flipped.
  media::AesGcmCryptor wrong_key_cryptor_;
  std::unique_ptr<FaultInjector> faults_;
  uint32_t next_block_id_ = 0;
  int64_t datagrams_built_ = 0;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_SENDER_H_
