// Opens sealed channel packets of the server-to-client video stream.
//
// A sealed datagram is a channel packet whose payload is the AES-GCM
// ciphertext of the plain payload followed by an 8-byte tag; trailer and
// extension stay in clear:
//
//   +---------------------+-------+-------------------+---------------------+
//   | ciphertext (C)      | tag 8 | trailer 6         | extension E (opt.)  |
//   +---------------------+-------+-------------------+---------------------+
//                                  block_id(3) packet_id K N
//
// The nonce is the six trailer bytes read as one big-endian 48-bit number,
// under prefix kChannelPacketNoncePrefix. Only a kExtendedRepair packet has
// associated data: the last three bytes of the datagram (extension length and
// the final 0x00).
//
// Decrypt writes the plaintext to the start of the output buffer and moves
// the trailer and extension right behind it; the output may be the very
// buffer the input views (decryption in place). The returned packet views the
// output buffer. A packet that cannot be opened is logged and yields an empty
// packet; the cryptor stays ready for the next one. Using a cryptor that is
// not a decryptor (or whose Init failed) is a fatal check. Not thread-safe.
#ifndef MEDIA_VIDEO_CHANNEL_PACKET_CRYPTOR_H_
#define MEDIA_VIDEO_CHANNEL_PACKET_CRYPTOR_H_

#include <string>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/video/channel_packet.h"

namespace cloud::zentrik::media::video {

constexpr int kChannelPacketTagLength = 8;
constexpr NoncePrefix kChannelPacketNoncePrefix = 1;

class ChannelPacketCryptor {
 public:
  ChannelPacketCryptor() = default;
  ChannelPacketCryptor(const ChannelPacketCryptor&) = delete;
  ChannelPacketCryptor& operator=(const ChannelPacketCryptor&) = delete;
  virtual ~ChannelPacketCryptor() = default;

  // |key| holds the raw key bytes. On failure the cryptor stays uninitialised
  // and must not be used.
  [[nodiscard]] bool Init(Mode mode, const std::string& key);

  // Requires: decryptor mode.
  [[nodiscard]] ChannelPacket Decrypt(const ChannelPacket& input, ByteBuffer* output);

  Mode mode() const { return mode_; }

 private:
  Mode mode_ = kUninitializedMode;
  AesGcmCryptor cryptor_;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_CHANNEL_PACKET_CRYPTOR_H_
